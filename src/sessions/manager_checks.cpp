// The tunnel manager's end-to-end checks: a bound port only says the plugin listens, so each running tunnel's
// destination is asked something small through it at an interval. Two misses in a row, or the plugin saying
// the destination refused, end the tunnel FAILED with a reason the restart policy acts on.

#include "sessions/manager.h"
#include "sessions/manager_internal.h"

#include <fmt/format.h>

#include <QTimer>

#include <algorithm>

namespace velmora::sessions
{

using manager_internal::discard_timer;
using manager_internal::log;

void TunnelManager::set_check_interval(std::optional<std::chrono::milliseconds> interval)
{
    check_interval_ = interval;
    for (auto& [id, entry] : processes_)
    {
        const ActiveSession* session = sessions_.find(id);
        if (session != nullptr && session->state == SessionState::RUNNING)
        {
            end_checks(entry);
            begin_checks(id);
        }
    }
}

void TunnelManager::set_clocks(TunnelClocks clocks)
{
    clocks_ = std::move(clocks);
    last_tick_.reset();
}

void TunnelManager::check_all_now()
{
    std::vector<std::string> running;
    for (const auto& [id, entry] : processes_)
    {
        const ActiveSession* session = sessions_.find(id);
        if (session != nullptr && session->state == SessionState::RUNNING && entry.check_timer &&
            entry.checks_in_flight.empty())
        {
            running.push_back(id);
        }
    }
    for (const std::string& id : running)
    {
        run_check(id);
    }
}

void TunnelManager::begin_checks(const std::string& tunnel_id)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr || !check_interval_ || entry->check == core::CheckKind::NONE)
    {
        return;
    }
    entry->misses = 0;
    entry->last_answer = clocks_.steady();
    // Counted from each check's start, so a stall is found within two intervals and one timeout.
    auto* timer = new QTimer(this);
    timer->setInterval(*check_interval_);
    connect(timer, &QTimer::timeout, this, [this, tunnel_id] { run_check(tunnel_id); });
    entry->check_timer = timer;
    timer->start();
}

void TunnelManager::end_checks(ProcessRecord& entry)
{
    discard_timer(entry.check_timer);
    // Closed now, not later: a stop signals the plugin next, and a connection it closed first would leave the
    // local port in TIME_WAIT, which the next start reads as taken. Never called from a check's own handler.
    for (QPointer<TunnelCheck>& check : entry.checks_in_flight)
    {
        delete check.data();
    }
    entry.checks_in_flight.clear();
}

void TunnelManager::check_now(const std::string& tunnel_id)
{
    const ProcessRecord* entry = record(tunnel_id);
    if (entry != nullptr && entry->check_timer)
    {
        run_check(tunnel_id);
    }
}

void TunnelManager::run_check(const std::string& tunnel_id)
{
    ProcessRecord* entry = record(tunnel_id);
    const ActiveSession* session = sessions_.find(tunnel_id);
    if (entry == nullptr || session == nullptr || session->state != SessionState::RUNNING || !session->local_port ||
        entry->checks_in_flight.size() >= CHECKS_IN_FLIGHT_LIMIT)
    {
        return;
    }
    auto* check = new TunnelCheck(entry->check, *session->local_port, timings_.check_timeout_ms, this);
    connect(check, &TunnelCheck::finished, this,
            [this, tunnel_id, check](const CheckResult& result) { on_check_finished(tunnel_id, check, result); });
    entry->checks_in_flight.emplace_back(check);
    check->start();
}

void TunnelManager::on_check_finished(const std::string& tunnel_id, TunnelCheck* check, const CheckResult& result)
{
    check->deleteLater();
    ProcessRecord* entry = record(tunnel_id);
    ActiveSession* session = sessions_.find(tunnel_id);
    if (entry == nullptr ||
        std::erase_if(entry->checks_in_flight, [check](const QPointer<TunnelCheck>& c) { return c == check; }) == 0 ||
        session == nullptr || session->state != SessionState::RUNNING)
    {
        return;
    }
    if (result.answered())
    {
        entry->misses = 0;
        entry->last_answer = clocks_.steady();
        session->last_checked = local_now();
        Q_EMIT checked(qt_text(tunnel_id));
        return;
    }
    ++entry->misses;
    log()->info("Tunnel {}: check of {} found {} ({}), {} of {}", tunnel_id, entry->destination,
                to_text(result.outcome), result.detail, entry->misses, CHECK_MISSES_TO_FAIL);
    if (entry->misses < CHECK_MISSES_TO_FAIL)
    {
        add_notice(tunnel_id,
                   fmt::format("Check: no answer from {} through the tunnel; checking again", entry->destination));
        // Asked again at once: one miss may be a slow answer, two in a row are not.
        run_check(tunnel_id);
        return;
    }
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(clocks_.steady() - entry->last_answer);
    fail_check(tunnel_id, fmt::format("No answer from {} through the tunnel for {} s — the session may have dropped.",
                                      entry->destination, silent.count()));
}

void TunnelManager::fail_check(const std::string& tunnel_id, std::string failure)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr)
    {
        return;
    }
    log()->warn("Tunnel {}: {}", tunnel_id, failure);
    entry->failure = std::move(failure);
    end_checks(*entry);
    begin_stop(tunnel_id, StopReason::CHECK_FAILED);
}

void TunnelManager::notice_wake()
{
    const auto steady = clocks_.steady();
    const auto wall = clocks_.wall();
    const auto previous = std::exchange(last_tick_, std::make_pair(steady, wall));
    if (!previous || !check_interval_)
    {
        return;
    }
    const auto slept = (wall - previous->second) - (steady - previous->first);
    if (slept > 2 * *check_interval_)
    {
        log()->info("The wall clock moved {} s past the steady one: checking every tunnel now",
                    std::chrono::duration_cast<std::chrono::seconds>(slept).count());
        check_all_now();
    }
}

} // namespace velmora::sessions
