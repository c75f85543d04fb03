/*
 * Finds tunnel processes left by an earlier run, asks the user about them once, and ends or
 * forgets them. check() scans in the background and hands the result to on_found(), which asks.
 * Kill sends SIGTERM and starts a timer per tunnel; when it fires, finish_kill() sends SIGKILL and
 * removes the runtime entry. closed_ is tested again after each wait, because shut() may have run
 * in between.
 */
#include "app/orphan_guard.h"

#include "app/controller_common.h"

#include "core/errors.h"
#include "core/runtime_record.h"
#include "ui/dialogs.h"
#include "ui/workers.h"

#include <QTimer>

#include <csignal>

namespace velmora::app
{

namespace
{

// Builds one line per process, such as "• pid 4242 — profile dev, port 5432", with no newline
// after the last.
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

OrphanGuard::OrphanGuard(Parts parts, std::chrono::milliseconds sigterm_wait, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), sigterm_wait_(sigterm_wait)
{}

void OrphanGuard::check()
{
    parts_.work.submit(
        this, [scan = parts_.scan, file = parts_.runtime_file] { return scan(file); },
        [this](const std::vector<core::OrphanEntry>& orphans) { on_found(orphans); },
        [](const std::exception_ptr& failure) { log()->warn("Orphan scan failed: {}", core::user_message(failure)); });
}

// Stopping the timers prevents the SIGKILL step, and closed_ covers answers still on their way
// from the pool. The timers are children of the guard, so clearing the map does not leak them.
void OrphanGuard::shut()
{
    closed_ = true;
    for (auto& [id, timer] : timers_)
    {
        if (timer)
        {
            timer->stop();
        }
    }
    timers_.clear();
}

void OrphanGuard::on_found(const std::vector<core::OrphanEntry>& orphans)
{
    if (closed_ || orphans.empty())
    {
        return;
    }
    const std::optional<std::size_t> answer = parts_.dialogs.ask(
        parts_.dialog_parent,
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
    if (closed_ || parts_.quitting())
    {
        return;
    }
    // Index 0 is Kill, the first button above, so the two must change together. A closed box gives
    // no value, which also differs from 0 and is handled as Ignore.
    if (answer != std::size_t{0})
    {
        log()->info("User chose to leave {} orphaned tunnel process(es) running", orphans.size());
        // This run's manager keeps the live entries of other writers, so without this they would be offered
        // again at every start.
        for (const core::OrphanEntry& orphan : orphans)
        {
            forget(orphan.tunnel_id);
        }
        return;
    }
    for (const core::OrphanEntry& orphan : orphans)
    {
        kill(orphan);
    }
}

// Failures are logged here and not passed on, so one entry that cannot be removed does not keep
// the rest of the loop in on_found() from running.
void OrphanGuard::forget(const std::string& tunnel_id)
{
    try
    {
        core::remove_runtime_entry(parts_.runtime_file, tunnel_id);
    }
    catch (const std::exception& e)
    {
        log()->warn("Could not forget orphan {}: {}", tunnel_id, core::user_message(e));
    }
}

void OrphanGuard::kill(const core::OrphanEntry& orphan)
{
    log()->info("Killing orphaned tunnel process pid={} (profile={})", orphan.entry.pid, orphan.entry.profile);
    // The check that the pid is still our tunnel starts `ps`: off the main thread.
    parts_.work.submit(
        this, [signal = parts_.signal, orphan] { return signal(orphan, SIGTERM); }, [](bool) {},
        [](const std::exception_ptr& failure) {
            log()->warn("Could not signal an orphaned tunnel: {}", core::user_message(failure));
        });
    // The wait counts from here, not from the moment the pool sends SIGTERM. It uses the value of
    // sigterm_wait_ at this point, so a later change does not affect a kill under way.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(sigterm_wait_);
    connect(timer, &QTimer::timeout, this, [this, orphan, timer] {
        timers_.erase(orphan.tunnel_id);
        // Deleted later because this runs inside the timer's own signal; the captured orphan must
        // also outlive the call below.
        timer->deleteLater();
        finish_kill(orphan);
    });
    timers_[orphan.tunnel_id] = timer;
    timer->start();
}

void OrphanGuard::finish_kill(const core::OrphanEntry& orphan)
{
    if (closed_)
    {
        return;
    }
    // Holds the id by value since it runs after this method has returned. If shut() comes before
    // the pool answers, the entry stays in the file.
    const auto forget_it = [this, id = orphan.tunnel_id] {
        if (!closed_)
        {
            forget(id);
        }
    };
    // SIGKILL only to a process that is alive and still ours; the entry goes in every case.
    parts_.work.submit(
        this, [signal = parts_.signal, orphan] { return signal(orphan, SIGKILL); }, [forget_it](bool) { forget_it(); },
        [forget_it](const std::exception_ptr& failure) {
            log()->warn("Could not signal an orphaned tunnel: {}", core::user_message(failure));
            forget_it();
        });
}

} // namespace velmora::app
