/*
 * Carries a quit from the first request to the last tunnel stopped. The window's close handler
 * enters through close_requested and a menu through quit_requested, which closes the window with a
 * flag set so that the tray preference is passed over. Both rely on confirm for the answer: it may
 * ask, then calls decide before any tunnel is stopped. The flag decided_ is set once and never
 * cleared, so the signal goes out a single time.
 */
#include "app/quit_flow.h"

#include "app/controller_common.h"

#include "sessions/manager.h"
#include "ui/dialogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

namespace velmora::app
{

QuitFlow::QuitFlow(Parts parts, QuitTimings timings, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), timings_(timings)
{}

void QuitFlow::decide()
{
    if (!decided_)
    {
        // Set before the signal, so a slot that calls back in here or into close_requested already
        // sees the quit as decided.
        decided_ = true;
        Q_EMIT quit_decided();
    }
}

bool QuitFlow::close_requested()
{
    // After a decided quit the window no longer hides, even with keep_running on. An unset
    // keep_running counts as off.
    if (!quitting_from_menu_ && !decided_ && parts_.keep_running && parts_.keep_running())
    {
        if (parts_.dialog_parent)
        {
            parts_.dialog_parent->hide();
        }
        return false;
    }
    return confirm();
}

void QuitFlow::quit_requested()
{
    quitting_from_menu_ = true;
    const bool closed = !parts_.dialog_parent || parts_.dialog_parent->close();
    quitting_from_menu_ = false;
    if (closed)
    {
        // Closing a window that was already hidden ends nothing by itself. Outside the event loop (tests) this
        // does nothing.
        QCoreApplication::quit();
    }
}

bool QuitFlow::confirm()
{
    sessions::TunnelManager& manager = parts_.tunnels;
    if (!manager.has_active())
    {
        decide();
        manager.stop_all(); // nothing runs, but starts may still be queued
        return true;
    }
    if (parts_.ask_first())
    {
        QStringList names;
        for (const std::string& id : manager.active_tunnel_ids())
        {
            names.append(QStringLiteral("• %1").arg(QString::fromStdString(parts_.display_name(id).value_or(id))));
        }
        const std::optional<std::size_t> answer = parts_.dialogs.ask(
            parts_.dialog_parent,
            {.icon = QMessageBox::Warning,
             .title = QStringLiteral("Quit with active tunnels?"),
             .text = QStringLiteral("%1 tunnel(s) are still running:\n\n%2")
                         .arg(names.size())
                         .arg(names.join(QLatin1Char('\n'))),
             .informative_text = QStringLiteral("Quitting will stop them."),
             .buttons = {ui::MessageButton::of(QMessageBox::Yes), ui::MessageButton::of(QMessageBox::Cancel)},
             .default_button = 1});
        // The answer is an index into buttons: 0 is Yes. Cancel gives 1 and no answer gives
        // nullopt, and both differ from 0, so both keep the tunnels running.
        if (answer != std::size_t{0})
        {
            return false;
        }
    }
    decide();
    stop_all_and_wait();
    return true;
}

void QuitFlow::stop_all_and_wait()
{
    sessions::TunnelManager& manager = parts_.tunnels;
    const std::unique_ptr<ui::BusyIndicator> busy =
        parts_.dialogs.show_busy(parts_.dialog_parent, QStringLiteral("Stopping tunnels…"));
    manager.stop_all();

    // Elapsed time is counted in ticks: a machine that stalls gives the tunnels more time, never less.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(timings_.poll_interval);
    // With the default timings, 100 ticks of 100 ms reach the 10000 ms limit.
    std::chrono::milliseconds elapsed{0};
    connect(&poll, &QTimer::timeout, &loop, [&] {
        elapsed += timings_.poll_interval;
        if (!manager.has_active() || elapsed >= timings_.wait_limit)
        {
            loop.quit();
        }
    });
    if (manager.has_active())
    {
        poll.start();
        loop.exec();
        poll.stop();
    }
    // The loop ends on success and on timeout alike, so the manager is asked again to tell them
    // apart.
    if (manager.has_active())
    {
        log()->warn("Tunnels did not stop within {}ms at quit; forcing", timings_.wait_limit.count());
        manager.force_stop_all();
    }
}

} // namespace velmora::app
