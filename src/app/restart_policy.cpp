/*
 * Schedules restarts of failed tunnels with a growing delay. on_failed counts the attempt and
 * starts a single-shot timer; when that ends, fire moves the tunnel from timers_ to asked_ and
 * emits restart_requested. It stays pending until on_restart_settled, a new failure, a run or a
 * cancel takes it out of asked_. The count in attempts_ outlives each timer, which is what makes
 * the delay grow from one failure to the next.
 */
#include "app/restart_policy.h"

#include "app/controller_common.h"

#include <QTimer>

#include <fmt/format.h>

#include <algorithm>

namespace velmora::app
{

std::chrono::milliseconds restart_delay(int attempt, const RestartSettings& settings)
{
    // Doubling stops at the cap, long before the count could overflow.
    std::chrono::milliseconds delay = settings.base_delay;
    // With a 5 s base and a 300 s cap, attempt 1 waits 5 s, attempt 2 10 s and attempt 6 160 s.
    // Attempt 7 would double to 320 s and is cut to 300 s by the min below.
    for (int step = 1; step < attempt && delay < settings.max_delay; ++step)
    {
        delay *= 2;
    }
    return std::min(delay, settings.max_delay);
}

std::string restart_notice(std::chrono::milliseconds delay, int attempt, int max_attempts)
{
    return fmt::format("Auto-restart: retrying in {}s (attempt {}/{})", delay.count() / 1000, attempt, max_attempts);
}

RestartPolicy::RestartPolicy(RestartSettings settings, Notice add_notice, QObject* parent)
    : QObject(parent), settings_(settings), add_notice_(std::move(add_notice))
{}

void RestartPolicy::on_failed(const std::string& tunnel_id)
{
    // A restart that spawned and failed again is settled, whatever was heard of it before.
    asked_.erase(tunnel_id);
    // With asked_ just cleared, pending is true here only while a timer runs. A second failure
    // during that wait is therefore neither counted nor scheduled again.
    if (!enabled_ || stopped_for_good_ || pending(tunnel_id))
    {
        return;
    }
    const auto stored = attempts_.find(tunnel_id);
    const int attempt = (stored == attempts_.end() ? 0 : stored->second) + 1;
    if (attempt > settings_.max_attempts)
    {
        // The count stays: later failures are not restarted either until the tunnel runs or is stopped.
        log()->info("Tunnel {}: not restarting again — already retried {} times", tunnel_id, attempt - 1);
        return;
    }
    const std::chrono::milliseconds delay = restart_delay(attempt, settings_);
    attempts_[tunnel_id] = attempt;
    add_notice_(tunnel_id, restart_notice(delay, attempt, settings_.max_attempts));

    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(delay);
    connect(timer, &QTimer::timeout, this, [this, tunnel_id] { fire(tunnel_id); });
    timers_[tunnel_id] = timer;
    // The wait is kept in whole seconds with the delay rounded up, so 1500 ms adds 2 s.
    waits_[tunnel_id] = {std::chrono::time_point_cast<std::chrono::seconds>(sessions::local_now()) +
                             std::chrono::ceil<std::chrono::seconds>(delay),
                         attempt, settings_.max_attempts};
    timer->start();
    Q_EMIT pending_changed(QString::fromStdString(tunnel_id));
}

void RestartPolicy::on_running(const std::string& tunnel_id)
{
    // A real recovery resets the back-off.
    attempts_.erase(tunnel_id);
    asked_.erase(tunnel_id);
}

void RestartPolicy::on_stopped(const std::string& tunnel_id)
{
    // The user stopped it: a stale timer must not bring it back.
    cancel(tunnel_id);
}

void RestartPolicy::on_restart_settled(const std::string& tunnel_id)
{
    // Signals only when something was erased, so a start that this policy never asked for causes
    // no notification.
    if (asked_.erase(tunnel_id) > 0)
    {
        Q_EMIT pending_changed(QString::fromStdString(tunnel_id));
    }
}

void RestartPolicy::cancel(const std::string& tunnel_id)
{
    // Read before the lines below clear the state it is worked out from.
    const bool was_pending = pending(tunnel_id);
    drop_timer(tunnel_id);
    asked_.erase(tunnel_id);
    attempts_.erase(tunnel_id);
    if (was_pending)
    {
        Q_EMIT pending_changed(QString::fromStdString(tunnel_id));
    }
}

void RestartPolicy::stop_for_good()
{
    stopped_for_good_ = true;
    // pending_ids returns a copy, so drop_timer can erase from timers_ during the loop. No
    // pending_changed is emitted for these.
    for (const std::string& id : pending_ids())
    {
        drop_timer(id);
    }
    asked_.clear();
}

bool RestartPolicy::pending(const std::string& tunnel_id) const
{
    if (asked_.contains(tunnel_id))
    {
        return true;
    }
    const auto found = timers_.find(tunnel_id);
    return found != timers_.end() && found->second && found->second->isActive();
}

std::vector<std::string> RestartPolicy::pending_ids() const
{
    std::vector<std::string> ids(asked_.begin(), asked_.end());
    for (const auto& [id, timer] : timers_)
    {
        if (timer && timer->isActive() && !asked_.contains(id))
        {
            ids.push_back(id);
        }
    }
    // The asked ids come first and the timer ids after them, each group in order, so the joined
    // list needs a sort.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<sessions::RestartWait> RestartPolicy::waiting(const std::string& tunnel_id) const
{
    const auto found = waits_.find(tunnel_id);
    // drop_timer removes the wait along with the timer, so a restart already asked for is pending
    // but has no waiting time to report.
    return found != waits_.end() && pending(tunnel_id) ? std::optional<sessions::RestartWait>(found->second)
                                                       : std::nullopt;
}

std::vector<std::string> RestartPolicy::retried_ids() const
{
    std::vector<std::string> ids;
    for (const auto& [id, attempts] : attempts_)
    {
        ids.push_back(id);
    }
    return ids;
}

void RestartPolicy::fire(const std::string& tunnel_id)
{
    drop_timer(tunnel_id);
    if (!stopped_for_good_)
    {
        // Recorded before the signal, so that pending stays true without a gap and a slot that
        // settles the restart at once finds the entry to erase.
        asked_.insert(tunnel_id);
        Q_EMIT restart_requested(QString::fromStdString(tunnel_id));
    }
}

void RestartPolicy::drop_timer(const std::string& tunnel_id)
{
    if (const auto found = timers_.find(tunnel_id); found != timers_.end())
    {
        if (found->second)
        {
            found->second->stop();
            // Deletion is deferred because fire arrives here from this timer's own timeout signal,
            // while the connected lambda still holds the string that tunnel_id refers to.
            found->second->deleteLater();
        }
        timers_.erase(found);
    }
    waits_.erase(tunnel_id);
}

} // namespace velmora::app
