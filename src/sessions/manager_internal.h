/*
 * Shares one cached logger, shortens durations for messages, and retires timers and notifiers
 * through deleteLater(), so a callback may discard the very object that invoked it.
 */
#pragma once

// Helpers shared by the tunnel manager's source files; not for use elsewhere.

#include "core/log.h"
#include "sessions/qt_text.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string_view>

namespace velmora::sessions::manager_internal
{

inline const std::shared_ptr<spdlog::logger>& log()
{
    static const std::shared_ptr<spdlog::logger> logger = core::logger("tarnlink.sessions.manager");
    return logger;
}

inline long whole_seconds(std::chrono::milliseconds duration)
{
    // Fractions are cut off: 2900 ms gives 2.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

inline void discard_notifier(QPointer<QSocketNotifier>& notifier)
{
    if (notifier)
    {
        // Disabled first, since deletion waits for the event loop and it could still fire until
        // then.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifier.clear();
}

inline void discard_timer(QPointer<QTimer>& timer)
{
    if (timer)
    {
        timer->stop();
        timer->deleteLater();
    }
    timer.clear();
}

} // namespace velmora::sessions::manager_internal
