/*
 * Spawns tunnel processes, notices when they end and turns each end into a session state and Qt
 * signals. Two maps share the tunnel id as key: sessions_ holds what listeners see and outlasts
 * the process, while processes_ holds pid, pipes and timers and loses its entry once the child is
 * reaped. start() fills both; the exit and health polls lead to handle_exit(), which picks the
 * final state from the stop reason left in the process record. Signal handlers may call back into
 * the manager, so loops work on copied ids and look records up again after anything that can emit.
 */
#include "sessions/manager.h"
#include "sessions/manager_internal.h"

#include "core/paths.h"
#include "core/process_group.h"
#include "core/runtime_record.h"

#include <QTimer>

#include <fcntl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace velmora::sessions
{

using manager_internal::discard_notifier;
using manager_internal::discard_timer;
using manager_internal::log;
using manager_internal::whole_seconds;

namespace
{

// After an exit, what the pipes still hold is read before the outcome is judged; a group member that
// outlives `aws` and keeps writing must not hold the main thread, hence the cap.
constexpr std::size_t EXIT_DRAIN_LIMIT_BYTES = std::size_t{1024} * 1024;

// The exit code of an ended tunnel: the exit status, or the negative signal number; 0 when unknown.
int exit_code_of(const core::ChildExit& end)
{
    // A child killed by signal 9 gives -9, one that exits with status 3 gives 3. The sign keeps
    // the two apart in the log and in the failure message.
    return end.signal ? -*end.signal : end.exit_code.value_or(0);
}

} // namespace

// With bin_dirs {"/opt/a"} and inherited "/usr/bin::/opt/a:/bin" the result is
// "/opt/a:/usr/bin:/bin": the empty entry goes, and the second "/opt/a" loses to the first.
std::string tunnel_child_path(const std::vector<std::filesystem::path>& bin_dirs, std::string_view inherited)
{
    std::vector<std::string> entries;
    std::set<std::string, std::less<>> seen;
    const auto add = [&](std::string entry) {
        // An empty PATH entry means the current directory to POSIX lookups, so it is left out. The
        // set takes its own copy, which leaves `entry` intact for the move below.
        if (!entry.empty() && seen.insert(entry).second)
        {
            entries.push_back(std::move(entry));
        }
    };
    for (const auto& dir : bin_dirs)
    {
        add(dir.string());
    }
    std::size_t start = 0;
    // `<=` lets the last entry through when no colon follows it. find() then answers npos, min()
    // caps that to the size, and start becomes size + 1, which ends the loop. Empty text makes one
    // pass that adds nothing.
    while (start <= inherited.size())
    {
        const std::size_t colon = std::min(inherited.find(':', start), inherited.size());
        add(std::string(inherited.substr(start, colon - start)));
        start = colon + 1;
    }
    return fmt::format("{}", fmt::join(entries, ":"));
}

bool tunnel_port_still_forwarding(std::int64_t port)
{
    return !local_port_available(port);
}

// Both polls are repeating timers owned by this object and need a running event loop. With the
// default timings an exit is looked for every 500 ms and the local ports every 3000 ms.
TunnelManager::TunnelManager(std::filesystem::path runtime_file, QObject* parent, TunnelTimings timings)
    : QObject(parent), runtime_file_(std::move(runtime_file)), timings_(timings)
{
    exit_poll_ = new QTimer(this);
    exit_poll_->setInterval(timings_.poll_interval_ms);
    connect(exit_poll_, &QTimer::timeout, this, &TunnelManager::poll_exits);
    exit_poll_->start();

    health_poll_ = new QTimer(this);
    health_poll_->setInterval(timings_.health_poll_interval_ms);
    connect(health_poll_, &QTimer::timeout, this, &TunnelManager::poll_health);
    health_poll_->start();
}

TunnelManager::~TunnelManager()
{
    // With no live process the kill is skipped, so a manager that never spawned anything leaves
    // the runtime file alone on its way out too.
    if (!processes_.empty())
    {
        kill_all_now(false);
    }
}

bool TunnelManager::has_active() const
{
    for (const ActiveSession& s : sessions_)
    {
        if (is_active_state(s.state))
        {
            return true;
        }
    }
    return false;
}

std::vector<std::string> TunnelManager::active_tunnel_ids() const
{
    std::vector<std::string> ids;
    for (const ActiveSession& s : sessions_)
    {
        if (is_active_state(s.state))
        {
            ids.push_back(s.key);
        }
    }
    return ids;
}

// Null once the process has been reaped, even though the session is still listed. The pointer
// survives insertions into the map but not the erase in handle_exit(), so it must be fetched again
// after any call that can end there.
TunnelManager::ProcessRecord* TunnelManager::record(const std::string& tunnel_id)
{
    const auto found = processes_.find(tunnel_id);
    return found == processes_.end() ? nullptr : &found->second;
}

// The timer comes back stopped; the caller connects and starts it. Firing does not delete it, so
// it lives until it is discarded or the manager goes.
QTimer* TunnelManager::single_shot(std::chrono::milliseconds interval)
{
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(interval);
    return timer;
}

void TunnelManager::start_each(std::vector<TunnelSpec> specs)
{
    for (TunnelSpec& spec : specs)
    {
        queued_.push_back(std::move(spec));
    }
    // Created on first use and kept; later calls only add to the queue and reuse it.
    if (next_start_.isNull())
    {
        // Zero interval: fires once the events already waiting (ready lines among them) have been handled.
        next_start_ = new QTimer(this);
        next_start_->setInterval(0);
        next_start_->setSingleShot(true);
        connect(next_start_, &QTimer::timeout, this, [this] {
            // A stop between arming the timer and its firing may have emptied the queue.
            if (queued_.empty())
            {
                return;
            }
            // Taken off the queue before start() runs, since start() emits signals and a handler
            // may queue or drop starts. The local copy stays valid whatever happens to the deque.
            const TunnelSpec spec = std::move(queued_.front());
            queued_.pop_front();
            start(spec);
            if (!queued_.empty())
            {
                next_start_->start();
            }
        });
    }
    // An already armed timer is left alone, as its callback re-arms itself until the queue is
    // empty.
    if (!queued_.empty() && !next_start_->isActive())
    {
        next_start_->start();
    }
}

// Everything that can refuse the start comes before the spawn, so fail_start() never has a child
// to clean up. After the spawn, session and process record are both stored before the runtime file
// is written and listeners are told, because both of those steps look them up.
void TunnelManager::start(const TunnelSpec& spec)
{
    const std::string& id = spec.tunnel_id;
    if (const ActiveSession* existing = sessions_.find(id); existing && is_active_state(existing->state))
    {
        log()->info("Tunnel {} is already active; ignoring start()", id);
        return;
    }
    // Port 0 would bind to whatever port the system picks, and one above 65535 would read as taken.
    if (spec.local_port < 1 || spec.local_port > MAX_PORT)
    {
        fail_start(spec,
                   fmt::format("Port {} is not a valid local port; use one from 1 to {}.", spec.local_port, MAX_PORT));
        return;
    }
    if (!local_port_available(spec.local_port))
    {
        std::string message = fmt::format("Port {} is already in use.", spec.local_port);
        // The reserved ports are passed along so that the search can take them into account. If
        // 5432 is taken and 5433 is found, the message offers 5433 and the session keeps both
        // numbers; if none is found, only the taken port is reported.
        const auto free = next_free_port(spec.local_port, spec.reserved_ports);
        if (free)
        {
            message += fmt::format(" Port {} is free, if you would rather use that.", *free);
        }
        fail_start(spec, message, TakenPort{spec.local_port, free});
        return;
    }

    std::vector<std::string> argv{spec.aws_binary.string()};
    for (std::string& arg : session_args(spec))
    {
        argv.push_back(std::move(arg));
    }
    core::EnvMap env = core::process_environment();
    const auto inherited = env.find("PATH");
    // The new value is built completely before it is assigned, so reading the old PATH through the
    // iterator is sound. Without an inherited PATH only bin_dirs remain.
    env["PATH"] = tunnel_child_path(spec.bin_dirs, inherited == env.end() ? std::string_view() : inherited->second);
    if (!spec.credential_env.empty())
    {
        // A profile named anywhere would send the CLI to resolve it again, asking for a code.
        env.erase("AWS_PROFILE");
        env.erase("AWS_DEFAULT_PROFILE");
        // Set after the erasures and over the inherited environment, so the spec's values win over
        // variables of the same name.
        for (const auto& [name, value] : spec.credential_env)
        {
            env[name] = value;
        }
    }

    core::SpawnedProcess child;
    try
    {
        // A session of its own makes the child a group leader whose pid is also the group id. The
        // polls rely on this when they hand the pid to reap_group_if_ended().
        child = core::spawn_process(argv, env,
                                    {.input = core::ChildInput::INHERIT,
                                     .output = core::ChildOutput::PIPES,
                                     .group = core::ChildGroup::NEW_SESSION});
    }
    catch (const core::ProcessError& error)
    {
        fail_start(spec, fmt::format("Could not start the tunnel: {}.", error.what()));
        return;
    }

    log()->info("Started tunnel {} (profile={} target={} local_port={}) pid={}", id, spec.profile, spec.target_instance,
                spec.local_port, child.pid);
    // A new object rather than an edit of the ended session, so the last run's error and port
    // suggestion do not carry over into this one.
    ActiveSession fresh;
    fresh.key = id;
    fresh.profile = spec.profile;
    fresh.name = spec.name;
    fresh.state = SessionState::STARTING;
    fresh.process = child.pid;
    fresh.local_port = spec.local_port;
    fresh.target = SessionTarget{spec.target_instance, spec.remote_port, spec.remote_host};
    fresh.started_at = local_now();
    sessions_.insert_or_assign(std::move(fresh));

    ProcessRecord entry;
    entry.pid = child.pid;
    entry.region = spec.region;
    entry.check = spec.check;
    entry.destination = spec.destination();
    entry.pipes[0].fd = std::move(child.out);
    entry.pipes[1].fd = std::move(child.err);
    // Non-blocking, because reads happen on the main thread: an empty pipe must return at once,
    // above all in the drain loop of handle_exit().
    for (OutputPipe& pipe : entry.pipes)
    {
        ::fcntl(pipe.fd.get(), F_SETFL, ::fcntl(pipe.fd.get(), F_GETFL) | O_NONBLOCK);
        // Bound to the tunnel id, not to `entry`, which is moved into the map below. Notifiers
        // fire only from the event loop, so the record is in place before the first one can.
        pipe.notifier = watch(id, pipe.fd.get());
    }
    // Bounds the STARTING phase, 20 seconds by default. The record keeps the pointer so that
    // handle_exit() can discard the timer with the process.
    QTimer* watchdog = single_shot(timings_.startup_timeout_ms);
    connect(watchdog, &QTimer::timeout, this, [this, id, watchdog] { on_watchdog(id, watchdog); });
    watchdog->start();
    entry.watchdog = watchdog;
    processes_.insert_or_assign(id, std::move(entry));

    write_runtime_file();
    announce(id);
}

// An existing session is updated in place, so its log stays readable beside the new error. No
// runtime file is written, since the set of live processes has not changed.
void TunnelManager::fail_start(const TunnelSpec& spec, const std::string& message, std::optional<TakenPort> taken)
{
    ActiveSession* session = sessions_.find(spec.tunnel_id);
    if (session == nullptr)
    {
        ActiveSession fresh;
        fresh.key = spec.tunnel_id;
        fresh.profile = spec.profile;
        session = &sessions_.insert_or_assign(std::move(fresh));
    }
    session->name = spec.name;
    session->state = SessionState::FAILED;
    session->last_error = message;
    // Both ports are assigned on every failure, so one without a port conflict clears the
    // suggestion of an earlier one.
    session->taken_port = taken ? std::optional<std::int64_t>(taken->port) : std::nullopt;
    session->suggested_port = taken ? taken->free_instead : std::nullopt;
    session->process.reset();
    log()->warn("Tunnel {} failed to start: {}", spec.tunnel_id, message);
    announce(spec.tunnel_id);
}

void TunnelManager::poll_exits()
{
    // handle_exit() erases from processes_ and emits signals whose handlers may start or stop
    // tunnels, either of which could upset a direct walk over the map.
    std::vector<std::pair<std::string, pid_t>> snapshot;
    snapshot.reserve(processes_.size());
    for (const auto& [id, entry] : processes_)
    {
        snapshot.emplace_back(id, entry.pid);
    }
    for (const auto& [id, pid] : snapshot)
    {
        const ProcessRecord* entry = record(id);
        // A handler run for an earlier tunnel may have ended this one or restarted it under a new
        // pid. The new process is left to the next poll.
        if (entry == nullptr || entry->pid != pid)
        {
            continue;
        }
        // Whatever still runs in its group (a plugin that outlived its aws would keep the local port) is
        // killed while the unreaped leader still holds the group's id.
        if (const auto end = core::reap_group_if_ended(pid))
        {
            handle_exit(id, exit_code_of(*end));
        }
    }
}

// Expects the process to be reaped already. The order matters: drain the pipes, take the record
// out of the map, drop its timers and notifiers, settle the session's state, then write the
// runtime file and announce.
void TunnelManager::handle_exit(const std::string& tunnel_id, int code)
{
    // What the tool wrote just before it ended may not have been read yet; its last words decide the
    // failure message, so they are read now rather than lost with the pipes.
    for (std::size_t pipe = 0; pipe < ProcessRecord::PIPE_COUNT; ++pipe)
    {
        // At most 16 reads of 64 KiB for each pipe. The record is looked up on each pass because
        // handling a line can run code that removes it.
        for (std::size_t drained = 0; drained < EXIT_DRAIN_LIMIT_BYTES; drained += PIPE_READ_BYTES)
        {
            ProcessRecord* entry = record(tunnel_id);
            if (entry == nullptr || !read_into(tunnel_id, entry->pipes[pipe], PIPE_READ_BYTES))
            {
                break;
            }
        }
    }
    const auto found = processes_.find(tunnel_id);
    if (found == processes_.end())
    {
        return;
    }
    // Moved out first, so everything below, write_runtime_file() included, sees a tunnel without a
    // process. The local keeps the descriptors open until return, after their notifiers are gone.
    ProcessRecord entry = std::move(found->second);
    processes_.erase(found);
    discard_timer(entry.watchdog);
    discard_timer(entry.escalation);
    end_checks(entry);
    for (OutputPipe& pipe : entry.pipes)
    {
        discard_notifier(pipe.notifier);
    }

    ActiveSession* session = sessions_.find(tunnel_id);
    if (session == nullptr)
    {
        return;
    }
    std::string_view reason = "None";
    if (!entry.stop_reason)
    {
        // Ending by itself is a failure whatever the exit code; its last lines may say why.
        session->state = SessionState::FAILED;
        const auto tail = session->log_buffer.tail(FAILURE_SCAN_LINES);
        if (const auto known = friendly_failure(fmt::format("{}", fmt::join(tail, "\n"))))
        {
            session->last_error = known->cause + " " + known->next_action;
        }
        else
        {
            session->last_error = fmt::format("The tunnel process exited unexpectedly (exit code {}).", code);
        }
    }
    else if (*entry.stop_reason == StopReason::USER)
    {
        reason = "user";
        session->state = SessionState::IDLE;
        session->last_error.reset();
    }
    else if (*entry.stop_reason == StopReason::TIMEOUT)
    {
        reason = "timeout";
        session->state = SessionState::FAILED;
        session->last_error = fmt::format("The tunnel never finished starting within {} seconds.",
                                          whole_seconds(timings_.startup_timeout_ms));
    }
    else if (*entry.stop_reason == StopReason::CHECK_FAILED)
    {
        reason = "check";
        session->state = SessionState::FAILED;
        // The check's own text is preferred; the general sentence stands in when the stop carried
        // none.
        session->last_error = entry.failure.value_or("The destination stopped answering through the tunnel.");
    }
    else
    {
        // Takes every reason not named above, today only UNHEALTHY. A new StopReason needs its own
        // branch or it will end with this message.
        reason = "unhealthy";
        session->state = SessionState::FAILED;
        session->last_error = "The tunnel's local port is no longer being forwarded — the connection may have dropped.";
    }
    session->process.reset();
    log()->info("Tunnel {} exited (code={}, reason={})", tunnel_id, code, reason);
    write_runtime_file();
    announce(tunnel_id);
}

void TunnelManager::poll_health()
{
    notice_wake();
    // Only RUNNING tunnels are probed: one still STARTING may not have bound its port yet, and the
    // startup watchdog covers it. Copied because handling an exit or a stop can change sessions_.
    std::vector<std::pair<std::string, std::int64_t>> running;
    for (const ActiveSession& s : sessions_)
    {
        if (s.state == SessionState::RUNNING && s.local_port)
        {
            running.emplace_back(s.key, *s.local_port);
        }
    }
    for (const auto& [id, port] : running)
    {
        const ActiveSession* session = sessions_.find(id);
        if (session == nullptr || session->state != SessionState::RUNNING)
        {
            continue;
        }
        // A tool that ended by itself frees its port too; its own last lines, not the free port, say why.
        // Asked again after a free port, since the listener closes a moment before the process is gone.
        if (handle_exit_if_ended(id))
        {
            continue;
        }
        // The second exit check runs only when the port is free. If it finds the process ended,
        // that exit is already handled and no stop is begun.
        if (!tunnel_port_still_forwarding(port) && !handle_exit_if_ended(id))
        {
            log()->warn("Tunnel {}'s local port {} is no longer bound; stopping it", id, port);
            begin_stop(id, StopReason::UNHEALTHY);
        }
    }
}

bool TunnelManager::handle_exit_if_ended(const std::string& tunnel_id)
{
    const ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr)
    {
        return false;
    }
    // Reaping works once for each process, so a result must go straight to handle_exit(). That
    // call erases the record, and `entry` must not be used after it.
    const auto end = core::reap_group_if_ended(entry->pid);
    if (!end)
    {
        return false;
    }
    handle_exit(tunnel_id, exit_code_of(*end));
    return true;
}

// A handler of the outcome signal may already have changed the tunnel, for instance by restarting
// it, when state_changed goes out. That signal carries just the id, so its listeners read the
// current state from the session.
void TunnelManager::announce(const std::string& tunnel_id)
{
    const QString id = qt_text(tunnel_id);
    if (const ActiveSession* session = sessions_.find(tunnel_id))
    {
        switch (session->state)
        {
        case SessionState::RUNNING:
            Q_EMIT running(id);
            break;
        case SessionState::FAILED:
            Q_EMIT failed(id, qt_text(session->last_error.value_or(std::string())));
            break;
        case SessionState::IDLE:
            Q_EMIT stopped(id);
            break;
        case SessionState::STARTING:
        case SessionState::STOPPING:
            break;
        }
    }
    Q_EMIT state_changed(id);
}

void TunnelManager::write_runtime_file()
{
    core::RuntimeEntries entries;
    // Every tunnel this manager ever started: their entries, and no other writer's, are its to replace.
    std::set<std::string> owned;
    for (const ActiveSession& s : sessions_)
    {
        // Ended tunnels are listed as owned but get no entry, which is how a finished process
        // disappears from the file.
        owned.insert(s.key);
        if (const ProcessRecord* entry = record(s.key))
        {
            entries.emplace_back(s.key, core::RuntimeEntry{entry->pid, s.profile,
                                                           static_cast<int>(s.local_port.value_or(0)), s.started_at});
        }
    }
    // Most writes happen inside event-loop callbacks, where an exception would end the application; the
    // tunnels themselves are unaffected, so the failure is logged and the next change tries again.
    try
    {
        core::record_runtime_entries(runtime_file_, owned, entries);
    }
    catch (const std::exception& error)
    {
        log()->error("Could not write the runtime file {}: {}", runtime_file_.string(), error.what());
    }
}

} // namespace velmora::sessions
