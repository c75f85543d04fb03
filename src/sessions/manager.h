#pragma once

#include "core/process.h"
#include "sessions/tunnel.h"
#include "sessions/tunnel_check.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace velmora::sessions
{

inline constexpr std::chrono::milliseconds STARTUP_TIMEOUT_MS{20000};
inline constexpr std::chrono::milliseconds POLL_INTERVAL_MS{500};
inline constexpr std::chrono::milliseconds SIGINT_WAIT_MS{3000};
inline constexpr std::chrono::milliseconds SIGTERM_WAIT_MS{2000};
inline constexpr std::chrono::milliseconds HEALTH_POLL_INTERVAL_MS{3000};
inline constexpr std::chrono::milliseconds FORCE_STOP_WAIT_MS{2000};
inline constexpr std::chrono::milliseconds CHECK_TIMEOUT_MS{10000};
// Failed end-to-end checks in a row that end a tunnel.
inline constexpr int CHECK_MISSES_TO_FAIL = 2;
// Checks of one tunnel waiting for their answer at once, at most (a short interval beside a long timeout).
inline constexpr std::size_t CHECKS_IN_FLIGHT_LIMIT = 3;
// The plugin's line for each connection the destination refuses, while the session itself stays up.
inline constexpr std::string_view DESTINATION_REFUSED_LINE = "Connection to destination port failed";
inline constexpr std::size_t FAILURE_SCAN_LINES = 20;
inline constexpr std::size_t PIPE_READ_BYTES = 65536;
// A longer output line keeps its first bytes; the rest of it, up to its line feed, is dropped.
inline constexpr std::size_t MAX_OUTPUT_LINE_BYTES = 65536;

struct TunnelTimings
{
    std::chrono::milliseconds startup_timeout_ms = STARTUP_TIMEOUT_MS;
    std::chrono::milliseconds poll_interval_ms = POLL_INTERVAL_MS;
    std::chrono::milliseconds sigint_wait_ms = SIGINT_WAIT_MS;
    std::chrono::milliseconds sigterm_wait_ms = SIGTERM_WAIT_MS;
    std::chrono::milliseconds health_poll_interval_ms = HEALTH_POLL_INTERVAL_MS;
    std::chrono::milliseconds force_stop_wait_ms = FORCE_STOP_WAIT_MS;
    std::chrono::milliseconds check_timeout_ms = CHECK_TIMEOUT_MS;
};

// The clocks a manager tells a wake-up from sleep by: the wall clock runs on through a sleep, the steady one does not.
struct TunnelClocks
{
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The child's PATH: `bin_dirs`, then the entries of `inherited` (split at ":", empty ones dropped), each
// directory only at its first position.
std::string tunnel_child_path(const std::vector<std::filesystem::path>& bin_dirs, std::string_view inherited);

// Whether something still holds the tunnel's local port. A bind probe only; it never connects.
bool tunnel_port_still_forwarding(std::int64_t port);

// Owns every tunnel process from its spawn to the end of its stop, on the main thread and without a
// thread of its own: output arrives through socket notifiers, exits and health are found by polling.
// Every change to the set of live processes is written to the runtime file, so a later run can find
// them after a crash.
class TunnelManager : public QObject
{
    Q_OBJECT

public:
    // The polls start now and run for the manager's life. The runtime file is not touched until a spawn.
    explicit TunnelManager(std::filesystem::path runtime_file, QObject* parent = nullptr, TunnelTimings timings = {});
    // Kills whatever still runs (as force_stop_all does, without signals) so no tunnel outlives its owner.
    ~TunnelManager() override;
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    // The outcome is a state change: a taken port or a failed spawn ends FAILED with last_error set.
    void start(const TunnelSpec& spec);
    // Starts each in a turn of the event loop of its own: a spawn waits for its child's exec, and the ready
    // lines of the first tunnels are read between the later spawns instead of after all of them. A stop or
    // stop_all before its turn drops a queued start.
    void start_each(std::vector<TunnelSpec> specs);
    // Starts queued by start_each that have not had their turn yet.
    std::size_t queued_starts() const { return queued_.size(); }
    // A user stop; only a STARTING or RUNNING tunnel is affected.
    void stop(const std::string& tunnel_id);
    // A user stop for every active tunnel; a tunnel already stopping keeps its first reason.
    void stop_all();
    // The last resort at quit: SIGKILL to every group, waiting for each at most force_stop_wait_ms.
    // Callable from plain code outside the event loop; emits terminate_needed but no state_changed.
    void force_stop_all();

    // A line of the application's own (an auto-restart notice) in the tunnel's log, announced like output.
    // Nothing happens for a tunnel without a session.
    void add_notice(const std::string& tunnel_id, std::string line);

    // How often each running tunnel is checked end to end (its spec's check); absent: never. Applies to the
    // tunnels already running too.
    void set_check_interval(std::optional<std::chrono::milliseconds> interval);
    std::optional<std::chrono::milliseconds> check_interval() const { return check_interval_; }
    // Every running tunnel is checked now instead of at its next interval (a wake from sleep, a new network).
    void check_all_now();
    // That tunnel is checked now, if it runs and is checked at all (a script waits for its first answer).
    void check_now(const std::string& tunnel_id);
    void set_clocks(TunnelClocks clocks);

    const SessionMap& sessions() const { return sessions_; }
    const ActiveSession* session(std::string_view tunnel_id) const { return sessions_.find(tunnel_id); }
    bool has_active() const;
    std::vector<std::string> active_tunnel_ids() const;

    const TunnelTimings& timings() const { return timings_; }

Q_SIGNALS:
    // What happened, for listeners that care about one outcome; each comes just before its state_changed.
    void running(const QString& tunnel_id);
    // `reason` is the session's last error (empty when it has none).
    void failed(const QString& tunnel_id, const QString& reason);
    // Ended idle: stopped by hand, or killed at quit.
    void stopped(const QString& tunnel_id);
    void state_changed(const QString& tunnel_id);
    // Its destination answered through it (the session's last_checked moved on).
    void checked(const QString& tunnel_id);
    void log_updated(const QString& tunnel_id);
    void terminate_needed(const QString& profile, const QString& region, const QString& session_id);

private:
    enum class StopReason
    {
        USER,
        TIMEOUT,
        UNHEALTHY,
        CHECK_FAILED, // the destination stopped answering through the tunnel, or refused it
    };

    // One of the child's two output pipes.
    struct OutputPipe
    {
        core::UniqueFd fd;
        QPointer<QSocketNotifier> notifier;
        // Bytes after the last line feed, at most MAX_OUTPUT_LINE_BYTES. Kept undecoded, so a character torn
        // across two reads is decoded whole once its line is complete.
        std::string partial;
        bool cut = false; // bytes of the partial line were dropped at the cap
    };

    // What a live tunnel process needs beside its session; it goes once the process is reaped.
    struct ProcessRecord
    {
        static constexpr std::size_t PIPE_COUNT = 2;

        pid_t pid = -1;
        std::array<OutputPipe, PIPE_COUNT> pipes; // standard output, standard error
        std::optional<std::string> region;
        QPointer<QTimer> watchdog;
        QPointer<QTimer> escalation;
        std::optional<StopReason> stop_reason;
        std::optional<std::string> failure; // what a CHECK_FAILED stop ends in

        // The end-to-end check.
        core::CheckKind check = core::CheckKind::NONE;
        std::string destination;
        QPointer<QTimer> check_timer;
        // Started at each interval even while an earlier one waits for its timeout, so that a stall is found
        // within two intervals and one timeout also when the interval is the shorter.
        std::vector<QPointer<TunnelCheck>> checks_in_flight;
        int misses = 0;
        std::chrono::steady_clock::time_point last_answer{};
    };

    struct TakenPort
    {
        std::int64_t port = 0;
        std::optional<std::int64_t> free_instead; // the port the message offers
    };
    void fail_start(const TunnelSpec& spec, const std::string& message, std::optional<TakenPort> taken = std::nullopt);
    QSocketNotifier* watch(const std::string& tunnel_id, int fd);
    void on_readable(const std::string& tunnel_id, QSocketNotifier* notifier);
    // Reads at most `limit` bytes of `pipe` now and handles the lines they complete; false when nothing
    // more is available.
    bool read_into(const std::string& tunnel_id, OutputPipe& pipe, std::size_t limit);
    void handle_line(const std::string& tunnel_id, std::string_view raw_line);
    void on_watchdog(const std::string& tunnel_id, QTimer* timer);
    void begin_stop(const std::string& tunnel_id, StopReason reason);
    void escalate(const std::string& tunnel_id, QTimer* timer, int signal_number);
    void poll_exits();
    void handle_exit(const std::string& tunnel_id, int code);
    void poll_health();
    // Handles the tunnel's process as an exit when it has ended; answers whether it had.
    bool handle_exit_if_ended(const std::string& tunnel_id);
    void emit_terminate_needed(const ActiveSession& session, const ProcessRecord& entry);
    // The checks of a tunnel that has just become ready, and their end.
    void begin_checks(const std::string& tunnel_id);
    void end_checks(ProcessRecord& entry);
    void run_check(const std::string& tunnel_id);
    void on_check_finished(const std::string& tunnel_id, TunnelCheck* check, const CheckResult& result);
    void fail_check(const std::string& tunnel_id, std::string failure);
    // A jump of the wall clock past the steady one: the machine slept, and every tunnel is checked at once.
    void notice_wake();
    void write_runtime_file();
    // SIGKILL to every group, a bounded wait for each, every session IDLE and an empty runtime file.
    void kill_all_now(bool announce);

    // The outcome signal of the session's new state, then state_changed.
    void announce(const std::string& tunnel_id);
    ProcessRecord* record(const std::string& tunnel_id);
    QTimer* single_shot(std::chrono::milliseconds interval);

    std::filesystem::path runtime_file_;
    TunnelTimings timings_;
    TunnelClocks clocks_;
    std::optional<std::chrono::milliseconds> check_interval_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::system_clock::time_point>> last_tick_;
    SessionMap sessions_;
    std::map<std::string, ProcessRecord, std::less<>> processes_;
    std::vector<char> read_buffer_;
    std::deque<TunnelSpec> queued_;
    QPointer<QTimer> next_start_;
    QPointer<QTimer> exit_poll_;
    QPointer<QTimer> health_poll_;
};

} // namespace velmora::sessions
