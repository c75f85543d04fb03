// The tunnel manager's stops: the startup watchdog, the escalating signals and the kill at quit.

#include "sessions/manager.h"
#include "sessions/manager_internal.h"

#include "core/process_group.h"

#include <signal.h>

#include <vector>

namespace velmora::sessions
{

using manager_internal::discard_timer;
using manager_internal::log;
using manager_internal::whole_seconds;

// Ends tunnels by signalling their process groups, either in steps or all at once. A stepwise stop
// goes through begin_stop, which marks the session STOPPING, sends SIGINT and arms a timer;
// escalate then sends SIGTERM and, after a second wait, SIGKILL. Each timer callback carries its
// tunnel id and its own timer, and does nothing unless the record still holds that timer, so a
// late timeout cannot hit a newer run. The immediate path, kill_all_now, blocks while it kills and
// reaps, then drops the records.
void TunnelManager::on_watchdog(const std::string& tunnel_id, QTimer* timer)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr || entry->watchdog != timer)
    {
        return;
    }
    const ActiveSession* session = sessions_.find(tunnel_id);
    if (session == nullptr || session->state != SessionState::STARTING)
    {
        return;
    }
    log()->warn("Tunnel {} did not reach RUNNING within {}s", tunnel_id, whole_seconds(timings_.startup_timeout_ms));
    begin_stop(tunnel_id, StopReason::TIMEOUT);
}

void TunnelManager::stop(const std::string& tunnel_id)
{
    // A start still waiting in the queue has no process to signal, so it is withdrawn here.
    std::erase_if(queued_, [&](const TunnelSpec& spec) { return spec.tunnel_id == tunnel_id; });
    const ActiveSession* session = sessions_.find(tunnel_id);
    if (session != nullptr && (session->state == SessionState::STARTING || session->state == SessionState::RUNNING))
    {
        begin_stop(tunnel_id, StopReason::USER);
    }
}

void TunnelManager::stop_all()
{
    queued_.clear();
    // begin_stop leaves a tunnel that is already stopping alone, keeping its first reason.
    for (const std::string& id : active_tunnel_ids())
    {
        begin_stop(id, StopReason::USER);
    }
}

// Returns without waiting for the process to end; the record stays so that escalate can find its
// pid and timer later.
void TunnelManager::begin_stop(const std::string& tunnel_id, StopReason reason)
{
    ActiveSession* session = sessions_.find(tunnel_id);
    ProcessRecord* entry = record(tunnel_id);
    if (session == nullptr || entry == nullptr || session->state == SessionState::STOPPING)
    {
        return;
    }
    discard_timer(entry->watchdog);
    end_checks(*entry);
    entry->stop_reason = reason;
    session->state = SessionState::STOPPING;
    // Copied before announce, after which neither `entry` nor `session` is used again, so the rest
    // does not rely on the record's address.
    const pid_t pid = entry->pid;
    QTimer* timer = single_shot(timings_.sigint_wait_ms);
    connect(timer, &QTimer::timeout, this, [this, tunnel_id, timer] { escalate(tunnel_id, timer, SIGTERM); });
    entry->escalation = timer;
    announce(tunnel_id);

    // The leader stays unreaped while its record exists, so the group's id is still ours.
    core::signal_group(pid, SIGINT);
    // Started after SIGINT is sent, so the wait before SIGTERM counts from the signal.
    timer->start();
}

void TunnelManager::escalate(const std::string& tunnel_id, QTimer* timer, int signal_number)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr || entry->escalation != timer)
    {
        return;
    }
    discard_timer(entry->escalation);
    core::signal_group(entry->pid, signal_number);
    // With SIGINT at time 0, SIGTERM follows after sigint_wait_ms and SIGKILL a further
    // sigterm_wait_ms later; SIGKILL arms no timer.
    if (signal_number == SIGTERM)
    {
        QTimer* next = single_shot(timings_.sigterm_wait_ms);
        connect(next, &QTimer::timeout, this, [this, tunnel_id, next] { escalate(tunnel_id, next, SIGKILL); });
        entry->escalation = next;
        next->start();
        return;
    }
    // SIGKILL cannot be caught, so the process gets no chance to close its AWS session itself;
    // listeners are asked to.
    if (const ActiveSession* session = sessions_.find(tunnel_id))
    {
        emit_terminate_needed(*session, *entry);
    }
}

// Silent when no session id was read from the output, since there is nothing to name; an absent
// region is sent as empty text.
void TunnelManager::emit_terminate_needed(const ActiveSession& session, const ProcessRecord& entry)
{
    if (session.aws_session_id)
    {
        Q_EMIT terminate_needed(qt_text(session.profile), qt_text(entry.region.value_or("")),
                                qt_text(*session.aws_session_id));
    }
}

// Tunnels are handled one after another, so waits add up: with a 500 ms limit, three that do not
// end take about 1.5 s. Inside this method `announce` is the flag, not the member function.
void TunnelManager::kill_all_now(bool announce)
{
    if (exit_poll_)
    {
        exit_poll_->stop();
    }
    if (health_poll_)
    {
        health_poll_->stop();
    }
    struct Termination
    {
        QString profile;
        QString region;
        QString session_id;
    };
    // Holds copies, because the regions live in records that are cleared before the signals go
    // out.
    std::vector<Termination> terminations;
    for (auto& [id, entry] : processes_)
    {
        for (QPointer<QTimer>* timer : {&entry.watchdog, &entry.escalation, &entry.check_timer})
        {
            if (*timer)
            {
                (*timer)->stop();
            }
        }
        // Outside a callback a notifier must not be deleted; the manager's ownership ends them.
        for (OutputPipe& pipe : entry.pipes)
        {
            if (pipe.notifier)
            {
                pipe.notifier->setEnabled(false);
            }
        }
        if (!core::kill_and_reap(entry.pid, timings_.force_stop_wait_ms))
        {
            log()->warn("Tunnel {} (pid {}) did not end within {} ms of SIGKILL", id, entry.pid,
                        timings_.force_stop_wait_ms.count());
        }
        if (ActiveSession* session = sessions_.find(id))
        {
            if (session->aws_session_id)
            {
                terminations.push_back(
                    {qt_text(session->profile), qt_text(entry.region.value_or("")), qt_text(*session->aws_session_id)});
            }
            session->state = SessionState::IDLE;
            session->process.reset();
        }
    }
    processes_.clear();
    write_runtime_file();
    // Announced once the bookkeeping is done, so a slot that calls back into the manager finds it settled.
    if (announce)
    {
        for (const Termination& t : terminations)
        {
            Q_EMIT terminate_needed(t.profile, t.region, t.session_id);
        }
    }
}

void TunnelManager::force_stop_all()
{
    queued_.clear();
    kill_all_now(true);
}

} // namespace velmora::sessions
