#pragma once

#include "ui/notifier.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace velmora::ui
{

// How long the desktop's service has to take a notification before the tray shows it instead.
inline constexpr std::chrono::milliseconds DESKTOP_NOTIFY_TIMEOUT_MS{5000};

// Hands one notification to the desktop's notification service; `done` learns whether it was taken, at once or
// later, on the main thread.
using DesktopSend = std::function<void(const Notification& notification, std::function<void(bool taken)> done)>;

// org.freedesktop.Notifications on the session bus, or on the bus at `bus_address` when one is given. Without a
// session bus (a bare X server, the tests' offscreen runs) or built without D-Bus, every send is refused at
// once; nothing starts a bus.
DesktopSend session_bus_notifications(const QString& bus_address = {},
                                      std::chrono::milliseconds timeout = DESKTOP_NOTIFY_TIMEOUT_MS);

// Shows a notification on the route that works for it: the desktop's own service first (it keeps a history
// and follows do-not-disturb), the tray icon's message where the service refuses (no session bus, nobody
// serving notifications: GNOME without a tray has the one, a bare X server with a tray the other), else
// nowhere, which is logged once. Main thread.
class DesktopNotifications : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        DesktopSend desktop;
        // Answers false where the icon does not show.
        std::function<bool(const Notification& notification)> tray;
    };

    explicit DesktopNotifications(Parts parts, QObject* parent = nullptr);

    void show(const Notification& notification);

private:
    void fall_back(const Notification& notification);

    Parts parts_;
    bool fallback_logged_ = false;
    bool unshown_logged_ = false;
};

} // namespace velmora::ui
