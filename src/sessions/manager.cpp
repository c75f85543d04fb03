#include "sessions/manager.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

namespace velmora::sessions
{

namespace
{

const std::shared_ptr<spdlog::logger>& log()
{
    static const std::shared_ptr<spdlog::logger> logger = core::logger("tarnlink.sessions.manager");
    return logger;
}

// After an exit, what the pipes still hold is read before the outcome is judged; a group member that
// outlives `aws` and keeps writing must not hold the main thread, hence the cap.
constexpr std::size_t EXIT_DRAIN_LIMIT_BYTES = 1024 * 1024;
constexpr std::chrono::milliseconds REAP_SLICE{2};

QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

core::LocalDateTime local_now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm parts = {};
    ::localtime_r(&seconds, &parts);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    return core::LocalDateTime(since_epoch + std::chrono::seconds(parts.tm_gmtoff));
}

} // namespace

std::string tunnel_child_path(const std::vector<std::filesystem::path>& bin_dirs, std::string_view inherited)
{
    std::vector<std::string> entries;
    std::set<std::string, std::less<>> seen;
    const auto add = [&](std::string entry) {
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
    while (start <= inherited.size())
    {
        const std::size_t colon = std::min(inherited.find(':', start), inherited.size());
        add(std::string(inherited.substr(start, colon - start)));
        start = colon + 1;
    }
    return fmt::format("{}", fmt::join(entries, ":"));
}

namespace
{

// A group that has gone (or a pid that cannot name one of ours) is not an error here.
void signal_group(pid_t pid, int signal_number)
{
    if (pid > 1)
    {
        (void)::kill(-pid, signal_number);
    }
}

// The exit code of a wait status: the exit status, or the negative signal number.
int exit_code_of(int status)
{
    if (WIFSIGNALED(status))
    {
        return -WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// Reaps `pid` when it has ended; answers its exit code then. A child someone else has reaped counts as
// ended, its status unknown. Whatever still runs in its group (a plugin that outlived its aws would keep
// the local port) is killed first, while the unreaped leader still holds the group's id, so the signal
// cannot reach a process that was given that id afterwards.
std::optional<int> try_reap(pid_t pid)
{
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    {
        if (info.si_pid != pid)
        {
            return std::nullopt;
        }
        signal_group(pid, SIGKILL);
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
    {
        return exit_code_of(status);
    }
    if (done < 0 && errno == ECHILD)
    {
        return 0;
    }
    return std::nullopt;
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        if (try_reap(pid))
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        const struct timespec slice = {0, std::chrono::nanoseconds(REAP_SLICE).count()};
        ::nanosleep(&slice, nullptr);
    }
}

long whole_seconds(std::chrono::milliseconds duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

void discard_notifier(QPointer<QSocketNotifier>& notifier)
{
    if (notifier)
    {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifier.clear();
}

void discard_timer(QPointer<QTimer>& timer)
{
    if (timer)
    {
        timer->stop();
        timer->deleteLater();
    }
    timer.clear();
}

} // namespace

bool tunnel_port_still_forwarding(std::int64_t port)
{
    return !local_port_available(port);
}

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

TunnelManager::ProcessRecord* TunnelManager::record(const std::string& tunnel_id)
{
    const auto found = processes_.find(tunnel_id);
    return found == processes_.end() ? nullptr : &found->second;
}

QTimer* TunnelManager::single_shot(std::chrono::milliseconds interval)
{
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(interval);
    return timer;
}

void TunnelManager::start(const TunnelSpec& spec)
{
    const std::string& id = spec.tunnel_id;
    if (const ActiveSession* existing = sessions_.find(id); existing && is_active_state(existing->state))
    {
        log()->info("Tunnel {} is already active; ignoring start()", id);
        return;
    }
    if (!local_port_available(spec.local_port))
    {
        std::string message = fmt::format("Port {} is already in use.", spec.local_port);
        if (const auto free = next_free_port(spec.local_port))
        {
            message += fmt::format(" Port {} is free, if you would rather use that.", *free);
        }
        fail_start(spec, message);
        return;
    }

    std::vector<std::string> argv{spec.aws_binary.string()};
    for (std::string& arg : session_args(spec))
    {
        argv.push_back(std::move(arg));
    }
    core::EnvMap env = core::process_environment();
    const auto inherited = env.find("PATH");
    env["PATH"] = tunnel_child_path(spec.bin_dirs, inherited == env.end() ? std::string_view() : inherited->second);

    core::SpawnedProcess child;
    try
    {
        child = core::spawn_process(argv, env,
                                    {.input = core::ChildInput::Inherit,
                                     .output = core::ChildOutput::Pipes,
                                     .group = core::ChildGroup::NewSession});
    }
    catch (const core::ProcessError& error)
    {
        fail_start(spec, fmt::format("Could not start the tunnel: {}.", error.what()));
        return;
    }

    log()->info("Started tunnel {} (profile={} target={} local_port={}) pid={}", id, spec.profile, spec.target_instance,
                spec.local_port, child.pid);
    ActiveSession fresh;
    fresh.key = id;
    fresh.profile = spec.profile;
    fresh.state = SessionState::STARTING;
    fresh.process = child.pid;
    fresh.local_port = spec.local_port;
    fresh.started_at = local_now();
    sessions_.insert_or_assign(std::move(fresh));

    for (const int fd : {child.out.get(), child.err.get()})
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ProcessRecord entry;
    entry.pid = child.pid;
    entry.region = spec.region;
    entry.out_notifier = watch(id, child.out.get(), Stream::OUT);
    entry.err_notifier = watch(id, child.err.get(), Stream::ERR);
    entry.out = std::move(child.out);
    entry.err = std::move(child.err);
    QTimer* watchdog = single_shot(timings_.startup_timeout_ms);
    connect(watchdog, &QTimer::timeout, this, [this, id, watchdog] { on_watchdog(id, watchdog); });
    watchdog->start();
    entry.watchdog = watchdog;
    processes_.insert_or_assign(id, std::move(entry));

    write_runtime_file();
    Q_EMIT state_changed(qt_text(id));
}

void TunnelManager::fail_start(const TunnelSpec& spec, const std::string& message)
{
    ActiveSession* session = sessions_.find(spec.tunnel_id);
    if (session == nullptr)
    {
        ActiveSession fresh;
        fresh.key = spec.tunnel_id;
        fresh.profile = spec.profile;
        session = &sessions_.insert_or_assign(std::move(fresh));
    }
    session->state = SessionState::FAILED;
    session->last_error = message;
    session->process.reset();
    log()->warn("Tunnel {} failed to start: {}", spec.tunnel_id, message);
    Q_EMIT state_changed(qt_text(spec.tunnel_id));
}

QSocketNotifier* TunnelManager::watch(const std::string& tunnel_id, int fd, Stream stream)
{
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this,
            [this, tunnel_id, stream, notifier] { on_readable(tunnel_id, stream, notifier); });
    return notifier;
}

void TunnelManager::on_readable(const std::string& tunnel_id, Stream stream, QSocketNotifier* notifier)
{
    ProcessRecord* entry = record(tunnel_id);
    // A notification queued for an earlier run of this tunnel, or for a notifier already let go.
    if (entry == nullptr || (stream == Stream::OUT ? entry->out_notifier : entry->err_notifier) != notifier)
    {
        return;
    }
    read_into(tunnel_id, stream, PIPE_READ_BYTES);
}

bool TunnelManager::read_into(const std::string& tunnel_id, Stream stream, std::size_t limit)
{
    ProcessRecord* entry = record(tunnel_id);
    if (entry == nullptr)
    {
        return false;
    }
    const int fd = stream == Stream::OUT ? entry->out.get() : entry->err.get();
    if (fd < 0)
    {
        return false;
    }
    read_buffer_.resize(std::max(read_buffer_.size(), limit));
    const ssize_t n = ::read(fd, read_buffer_.data(), limit);
    if (n <= 0)
    {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
        {
            // End of stream (or a broken pipe): a read notifier would fire on it without pause until the
            // exit poll notices the end, so it is switched off now.
            QPointer<QSocketNotifier>& notifier = stream == Stream::OUT ? entry->out_notifier : entry->err_notifier;
            if (notifier)
            {
                notifier->setEnabled(false);
            }
        }
        return false;
    }
    std::string& partial = stream == Stream::OUT ? entry->partial_out : entry->partial_err;
    partial.append(read_buffer_.data(), static_cast<std::size_t>(n));
    const std::size_t last_feed = partial.rfind('\n');
    if (last_feed == std::string::npos)
    {
        return true;
    }
    // Lines leave the record before any is handled: a slot connected to our signals may stop tunnels.
    const std::string complete = partial.substr(0, last_feed + 1);
    partial.erase(0, last_feed + 1);
    std::size_t start = 0;
    while (start < complete.size())
    {
        const std::size_t feed = complete.find('\n', start);
        handle_line(tunnel_id, std::string_view(complete).substr(start, feed - start));
        start = feed + 1;
    }
    return true;
}

void TunnelManager::handle_line(const std::string& tunnel_id, std::string_view raw_line)
{
    ActiveSession* session = sessions_.find(tunnel_id);
    if (session == nullptr)
    {
        return;
    }
    const std::string line = core::decode_utf8_lossy(raw_line);
    session->log_buffer.append(core::redact(line));
    Q_EMIT log_updated(qt_text(tunnel_id));

    if (auto id = parse_session_id(line))
    {
        session->aws_session_id = std::move(id);
    }
    if (session->state == SessionState::STARTING && is_running_marker(line))
    {
        session->state = SessionState::RUNNING;
        if (ProcessRecord* entry = record(tunnel_id))
        {
            discard_timer(entry->watchdog);
        }
        Q_EMIT state_changed(qt_text(tunnel_id));
    }
}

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
    const ActiveSession* session = sessions_.find(tunnel_id);
    if (session != nullptr && (session->state == SessionState::STARTING || session->state == SessionState::RUNNING))
    {
        begin_stop(tunnel_id, StopReason::USER);
    }
}

void TunnelManager::stop_all()
{
    // begin_stop leaves a tunnel that is already stopping alone, keeping its first reason.
    for (const std::string& id : active_tunnel_ids())
    {
        begin_stop(id, StopReason::USER);
    }
}

void TunnelManager::begin_stop(const std::string& tunnel_id, StopReason reason)
{
    ActiveSession* session = sessions_.find(tunnel_id);
    ProcessRecord* entry = record(tunnel_id);
    if (session == nullptr || entry == nullptr || session->state == SessionState::STOPPING)
    {
        return;
    }
    discard_timer(entry->watchdog);
    entry->stop_reason = reason;
    session->state = SessionState::STOPPING;
    const pid_t pid = entry->pid;
    QTimer* timer = single_shot(timings_.sigint_wait_ms);
    connect(timer, &QTimer::timeout, this, [this, tunnel_id, timer] { escalate(tunnel_id, timer, SIGTERM); });
    entry->escalation = timer;
    Q_EMIT state_changed(qt_text(tunnel_id));

    signal_group(pid, SIGINT);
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
    signal_group(entry->pid, signal_number);
    if (signal_number == SIGTERM)
    {
        QTimer* next = single_shot(timings_.sigterm_wait_ms);
        connect(next, &QTimer::timeout, this, [this, tunnel_id, next] { escalate(tunnel_id, next, SIGKILL); });
        entry->escalation = next;
        next->start();
        return;
    }
    if (const ActiveSession* session = sessions_.find(tunnel_id))
    {
        emit_terminate_needed(*session, *entry);
    }
}

void TunnelManager::emit_terminate_needed(const ActiveSession& session, const ProcessRecord& entry)
{
    if (session.aws_session_id)
    {
        Q_EMIT terminate_needed(qt_text(session.profile), qt_text(entry.region.value_or("")),
                                qt_text(*session.aws_session_id));
    }
}

void TunnelManager::poll_exits()
{
    std::vector<std::pair<std::string, pid_t>> snapshot;
    snapshot.reserve(processes_.size());
    for (const auto& [id, entry] : processes_)
    {
        snapshot.emplace_back(id, entry.pid);
    }
    for (const auto& [id, pid] : snapshot)
    {
        const ProcessRecord* entry = record(id);
        if (entry == nullptr || entry->pid != pid)
        {
            continue;
        }
        if (const auto code = try_reap(pid))
        {
            handle_exit(id, *code);
        }
    }
}

void TunnelManager::handle_exit(const std::string& tunnel_id, int code)
{
    // What the tool wrote just before it ended may not have been read yet; its last words decide the
    // failure message, so they are read now rather than lost with the pipes.
    for (const Stream stream : {Stream::OUT, Stream::ERR})
    {
        std::size_t drained = 0;
        while (drained < EXIT_DRAIN_LIMIT_BYTES && read_into(tunnel_id, stream, PIPE_READ_BYTES))
        {
            drained += PIPE_READ_BYTES;
        }
    }
    const auto found = processes_.find(tunnel_id);
    if (found == processes_.end())
    {
        return;
    }
    ProcessRecord entry = std::move(found->second);
    processes_.erase(found);
    discard_timer(entry.watchdog);
    discard_timer(entry.escalation);
    discard_notifier(entry.out_notifier);
    discard_notifier(entry.err_notifier);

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
    else
    {
        reason = "unhealthy";
        session->state = SessionState::FAILED;
        session->last_error = "The tunnel's local port is no longer being forwarded — the connection may have dropped.";
    }
    session->process.reset();
    log()->info("Tunnel {} exited (code={}, reason={})", tunnel_id, code, reason);
    write_runtime_file();
    Q_EMIT state_changed(qt_text(tunnel_id));
}

void TunnelManager::poll_health()
{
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
        if (!tunnel_port_still_forwarding(port))
        {
            log()->warn("Tunnel {}'s local port {} is no longer bound; stopping it", id, port);
            begin_stop(id, StopReason::UNHEALTHY);
        }
    }
}

void TunnelManager::write_runtime_file()
{
    core::RuntimeEntries entries;
    for (const ActiveSession& s : sessions_)
    {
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
        core::write_runtime_file(runtime_file_, entries);
    }
    catch (const std::exception& error)
    {
        log()->error("Could not write the runtime file {}: {}", runtime_file_.string(), error.what());
    }
}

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
    std::vector<Termination> terminations;
    for (auto& [id, entry] : processes_)
    {
        for (QPointer<QTimer>* timer : {&entry.watchdog, &entry.escalation})
        {
            if (*timer)
            {
                (*timer)->stop();
            }
        }
        // Outside a callback a notifier must not be deleted; the manager's ownership ends them.
        for (QPointer<QSocketNotifier>* notifier : {&entry.out_notifier, &entry.err_notifier})
        {
            if (*notifier)
            {
                (*notifier)->setEnabled(false);
            }
        }
        signal_group(entry.pid, SIGKILL);
        if (!reap_within(entry.pid, timings_.force_stop_wait_ms))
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
    kill_all_now(true);
}

} // namespace velmora::sessions
