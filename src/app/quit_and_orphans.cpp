// Two guards against tunnel processes outliving the application: the orphans an earlier run left behind, and
// the wait for every tunnel to stop before the window may close.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/runtime_record.h"
#include "ui/dialogs.h"

#include <QEventLoop>
#include <QTimer>

#include <fmt/format.h>

#include <csignal>

namespace velmora::app
{

namespace
{

QString orphan_lines(const std::vector<core::OrphanEntry>& orphans)
{
    QStringList lines;
    for (const core::OrphanEntry& orphan : orphans)
    {
        lines.append(QStringLiteral("• pid %1 — profile %2, port %3")
                         .arg(orphan.entry.pid)
                         .arg(QString::fromStdString(orphan.entry.profile))
                         .arg(orphan.entry.local_port));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void AppController::check_for_orphans()
{
    work_.submit(
        window_, [scan = services_.scan_orphans, file = paths_.runtime_file()] { return scan(file); },
        [this](const std::vector<core::OrphanEntry>& orphans) { on_orphans_found(orphans); },
        [](const std::exception_ptr& failure) { log()->warn("Orphan scan failed: {}", core::user_message(failure)); });
}

void AppController::on_orphans_found(const std::vector<core::OrphanEntry>& orphans)
{
    if (closing_ || orphans.empty())
    {
        return;
    }
    const std::optional<std::size_t> answer = dialogs_.ask(
        window_,
        {.icon = QMessageBox::Warning,
         .title = QStringLiteral("Tunnels left running from a previous session"),
         .text = QStringLiteral("%1 tunnel process(es) from a previous run are still active:\n\n%2")
                     .arg(orphans.size())
                     .arg(orphan_lines(orphans)),
         .informative_text = QStringLiteral("These were not started by this run. Stop them, or leave them running?"),
         .buttons = {ui::MessageButton::custom(QStringLiteral("Kill"), QMessageBox::DestructiveRole),
                     ui::MessageButton::custom(QStringLiteral("Ignore"), QMessageBox::RejectRole)},
         .default_button = 0});
    // A quit (SIGTERM) ends the question's event loop too, and the box reads as closed: that is no Ignore, and
    // the entries stay for the next start to offer again.
    if (closing_ || quitting_)
    {
        return;
    }
    if (answer != std::size_t{0})
    {
        log()->info("User chose to leave {} orphaned tunnel process(es) running", orphans.size());
        // This run's manager keeps the live entries of other writers, so without this they would be offered
        // again at every start.
        for (const core::OrphanEntry& orphan : orphans)
        {
            try
            {
                core::remove_runtime_entry(paths_.runtime_file(), orphan.tunnel_id);
            }
            catch (const std::exception& e)
            {
                log()->warn("Could not forget orphan {}: {}", orphan.tunnel_id, core::user_message(e));
            }
        }
        return;
    }
    for (const core::OrphanEntry& orphan : orphans)
    {
        kill_orphan(orphan);
    }
}

void AppController::kill_orphan(const core::OrphanEntry& orphan)
{
    log()->info("Killing orphaned tunnel process pid={} (profile={})", orphan.entry.pid, orphan.entry.profile);
    // The check that the pid is still our tunnel starts `ps`: off the main thread.
    work_.submit(
        window_, [signal_orphan = services_.signal_orphan, orphan] { return signal_orphan(orphan, SIGTERM); },
        [](bool) {},
        [](const std::exception_ptr& failure) {
            log()->warn("Could not signal an orphaned tunnel: {}", core::user_message(failure));
        });
    auto* timer = new QTimer(window_);
    timer->setSingleShot(true);
    timer->setInterval(timings_.orphan_sigterm_wait);
    connect(timer, &QTimer::timeout, this, [this, orphan, timer] {
        orphan_timers_.erase(orphan.tunnel_id);
        timer->deleteLater();
        finish_orphan_kill(orphan);
    });
    orphan_timers_[orphan.tunnel_id] = timer;
    timer->start();
}

void AppController::finish_orphan_kill(const core::OrphanEntry& orphan)
{
    if (closing_)
    {
        return;
    }
    const auto forget = [this, id = orphan.tunnel_id] {
        if (closing_)
        {
            return;
        }
        try
        {
            core::remove_runtime_entry(paths_.runtime_file(), id);
        }
        catch (const std::exception& e)
        {
            log()->warn("Could not remove orphan {} from the runtime file: {}", id, core::user_message(e));
        }
    };
    // SIGKILL only to a process that is alive and still ours; the entry goes in every case.
    work_.submit(
        window_, [signal_orphan = services_.signal_orphan, orphan] { return signal_orphan(orphan, SIGKILL); },
        [forget](bool) { forget(); },
        [forget](const std::exception_ptr& failure) {
            log()->warn("Could not signal an orphaned tunnel: {}", core::user_message(failure));
            forget();
        });
}

bool AppController::confirm_quit()
{
    if (!tunnels_ || !tunnels_->has_active())
    {
        begin_quit();
        if (tunnels_)
        {
            tunnels_->stop_all(); // nothing runs, but starts may still be queued
        }
        return true;
    }
    if (config_.preferences.confirm_quit_with_active_sessions)
    {
        QStringList names;
        for (const std::string& id : tunnels_->active_tunnel_ids())
        {
            names.append(QStringLiteral("• %1").arg(QString::fromStdString(tunnel_display_name(id).value_or(id))));
        }
        const std::optional<std::size_t> answer = dialogs_.ask(
            window_, {.icon = QMessageBox::Warning,
                      .title = QStringLiteral("Quit with active tunnels?"),
                      .text = QStringLiteral("%1 tunnel(s) are still running:\n\n%2")
                                  .arg(names.size())
                                  .arg(names.join(QLatin1Char('\n'))),
                      .informative_text = QStringLiteral("Quitting will stop them."),
                      .buttons = {ui::MessageButton::of(QMessageBox::Yes), ui::MessageButton::of(QMessageBox::Cancel)},
                      .default_button = 1});
        if (answer != std::size_t{0})
        {
            return false;
        }
    }
    begin_quit();
    stop_all_and_wait();
    return true;
}

void AppController::begin_quit()
{
    // From here on nothing starts: a pending restart would spawn a new aws while the quit waits for the others.
    quitting_ = true;
    restarts_->stop_for_good();
}

// Asks the tunnels to stop, waits up to quit_wait_limit, then forces those still active. Needs
// tunnels_ to be set, which confirm_quit checks before it calls.
void AppController::stop_all_and_wait()
{
    // The manager belongs to the window, which stays until this close handler has answered.
    sessions::TunnelManager& manager = *tunnels_;
    const std::unique_ptr<ui::BusyIndicator> busy = dialogs_.show_busy(window_, QStringLiteral("Stopping tunnels…"));
    manager.stop_all();

    // Elapsed time is counted in ticks: a machine that stalls gives the tunnels more time, never less.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(timings_.quit_poll_interval);
    std::chrono::milliseconds elapsed{0};
    // The limit is tested once per tick, so the wait ends on the first tick at or past it: with an
    // interval of 100 ms and a limit of 250 ms, that is the third tick, at 300 ms.
    connect(&poll, &QTimer::timeout, &loop, [&] {
        elapsed += timings_.quit_poll_interval;
        if (!manager.has_active() || elapsed >= timings_.quit_wait_limit)
        {
            loop.quit();
        }
    });
    // Skipped when stop_all has already finished the work; entering the loop would cost at least
    // one poll interval. The local event loop keeps events flowing, so the tunnels' stopping can
    // be noticed while this function waits.
    if (manager.has_active())
    {
        poll.start();
        loop.exec();
        poll.stop();
    }
    // The loop ends for either reason, so the state is asked again to tell a clean stop from a
    // timeout.
    if (manager.has_active())
    {
        log()->warn("Tunnels did not stop within {}ms at quit; forcing", timings_.quit_wait_limit.count());
        manager.force_stop_all();
    }
}

} // namespace velmora::app
