/*
 * Runs one tunnel in the foreground and reports its life as JSON lines until it ends or is told to
 * stop. Arguments become a checked spec and timings; supervise then builds the Qt application, the
 * signal pipe and the manager, connects the printers, and only then starts the tunnel. After that
 * the event loop is in control: a signal becomes a byte on the pipe, the notifier asks the manager
 * to stop, and the change to an inactive state ends the loop with the exit status.
 */
#include "options.h"
#include "subcommand.h"

#include "core/json_text.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/process_platform.h"
#include "sessions/manager.h"
#include "sessions/tunnel.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace velmora::probe
{

namespace
{

constexpr std::string_view AWS = "--aws";
constexpr std::string_view PROFILE = "--profile";
constexpr std::string_view TARGET = "--target";
constexpr std::string_view LOCAL_PORT = "--local-port";
constexpr std::string_view REMOTE_PORT = "--remote-port";
constexpr std::string_view REMOTE_HOST = "--remote-host";
constexpr std::string_view REGION = "--region";
constexpr std::string_view BIN_DIR = "--bin-dir";
constexpr std::string_view STARTUP_TIMEOUT = "--startup-timeout-ms";
constexpr std::string_view HEALTH_INTERVAL = "--health-interval-ms";
constexpr std::string_view SIGINT_WAIT = "--sigint-wait-ms";
constexpr std::string_view SIGTERM_WAIT = "--sigterm-wait-ms";

// Checked in this order, so the error for missing options names them in the order of the usage
// line.
constexpr std::array<std::string_view, 5> REQUIRED_OPTIONS{AWS, PROFILE, TARGET, LOCAL_PORT, REMOTE_PORT};
// The size must match the list: a larger one would still compile and leave an empty option name at
// the end.
constexpr std::array<std::string_view, 11> VALUE_OPTIONS{
    AWS,    PROFILE,         TARGET,          LOCAL_PORT,  REMOTE_PORT, REMOTE_HOST,
    REGION, STARTUP_TIMEOUT, HEALTH_INTERVAL, SIGINT_WAIT, SIGTERM_WAIT};
constexpr std::array<std::string_view, 1> REPEATED_OPTIONS{BIN_DIR};

// Unique per probe, so probes sharing a runtime file with each other and with the app keep their own entries.
const std::string& tunnel_id()
{
    // Built on the first call and kept, so the spec, the session lookups and the stop request
    // agree on one id; process 4711 gives "probe-4711".
    static const std::string id = fmt::format("probe-{}", ::getpid());
    return id;
}
constexpr std::int64_t MAX_WAIT_MS = std::numeric_limits<int>::max(); // what a QTimer interval can hold

std::string tunnel_usage()
{
    // The defaults shown in the help come from the same default-constructed timings that a run
    // starts with, so the two cannot drift apart.
    const sessions::TunnelTimings defaults;
    return fmt::format(
        "usage: velmora-probe tunnel --aws PATH --profile P --target ID --local-port N --remote-port M\n"
        "                            [--remote-host H] [--region R] [--bin-dir D]... [--startup-timeout-ms T]\n"
        "                            [--health-interval-ms T] [--sigint-wait-ms T] [--sigterm-wait-ms T]\n"
        "\n"
        "Runs one port-forwarding tunnel the way Velmora does (aws ssm start-session under the tunnel manager,\n"
        "recorded as \"probe-PID\" in the runtime file under TARNLINK_HOME, beside the entries of a running\n"
        "Velmora) until SIGINT or SIGTERM stops it or it ends by itself. Prints one JSON object per line as\n"
        "things happen:\n"
        "  {{\"event\": \"state\", \"state\", \"last_error\"}}\n"
        "      on every state change: starting, running, stopping, idle or failed; last_error is null unless failed\n"
        "  {{\"event\": \"line\", \"text\"}}\n"
        "      on every line of the tunnel's output, redacted as the app stores it\n"
        "  {{\"event\": \"terminate_needed\", \"profile\", \"region\", \"session_id\"}}\n"
        "      when the process had to be killed and its session may still be open in AWS; region is null\n"
        "      when the profile's own applies\n"
        "Exits 0 when the tunnel ended idle after a stop, 1 when it failed (its start included).\n"
        "\n"
        "options:\n"
        "  --aws PATH                the aws program to run\n"
        "  --profile P               the AWS profile\n"
        "  --target ID               the instance to forward through\n"
        "  --local-port N            the port to listen on at 127.0.0.1 (1 to {max_port})\n"
        "  --remote-port M           the port on the instance or on the remote host (1 to {max_port})\n"
        "  --remote-host H           forward to this host through the instance (default: the instance)\n"
        "  --region R                the region (default: the profile's)\n"
        "  --bin-dir D               a directory to put first on the tunnel's PATH; repeat for more\n"
        "  --startup-timeout-ms T    how long the tunnel may take to open its port (default: {startup})\n"
        "  --health-interval-ms T    how often a running tunnel's local port is checked (default: {health})\n"
        "  --sigint-wait-ms T        how long a stop waits after SIGINT before SIGTERM (default: {sigint})\n"
        "  --sigterm-wait-ms T       how long it waits after SIGTERM before SIGKILL (default: {sigterm})\n"
        "  -h, --help                show this help and exit\n",
        fmt::arg("max_port", sessions::MAX_PORT), fmt::arg("startup", defaults.startup_timeout_ms.count()),
        fmt::arg("health", defaults.health_poll_interval_ms.count()),
        fmt::arg("sigint", defaults.sigint_wait_ms.count()), fmt::arg("sigterm", defaults.sigterm_wait_ms.count()));
}

// Must stay above TUNNEL_COMMAND, whose usage is a view into this string: globals in one file are
// initialised in order of definition.
const std::string TUNNEL_USAGE = tunnel_usage();

// Answers nullopt only when the option is absent; a value that is present is either a whole number
// from 1 to max or a UsageError.
std::optional<std::int64_t> whole_number(const Options& options, std::string_view name, std::int64_t max)
{
    const auto text = options.value(name);
    if (!text)
    {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // from_chars stops at the first character it cannot use, so "80x" gives 80 with `end` on the x
    // and is refused by the end check. A leading space or plus sign is refused too, and a number
    // too big for 64 bits counts as invalid, not as out of range.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size())
    {
        throw UsageError(fmt::format("argument {}: invalid int value: '{}'", name, *text));
    }
    // A minus sign parses, so "-5" gets past the check above and is refused here, as is "0".
    if (value < 1 || value > max)
    {
        throw UsageError(fmt::format("argument {}: {} is out of range (1 to {})", name, value, max));
    }
    return value;
}

// Leaves the field at its default when the option is absent. A wait of 0 is refused like any other
// value below 1.
void set_wait(const Options& options, std::string_view name, std::chrono::milliseconds& field)
{
    if (const auto value = whole_number(options, name, MAX_WAIT_MS))
    {
        field = std::chrono::milliseconds(*value);
    }
}

struct TunnelRun
{
    sessions::TunnelSpec spec;
    sessions::TunnelTimings timings;
};

// Turns the options into what the manager needs, throwing UsageError before any process or signal
// handler exists.
TunnelRun tunnel_run(const Options& options)
{
    std::vector<std::string> missing;
    for (const std::string_view name : REQUIRED_OPTIONS)
    {
        // Gathers every missing name before throwing: with just --aws and --profile given, the
        // error lists "--target, --local-port, --remote-port" at once.
        if (!options.value(name))
        {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty())
    {
        throw UsageError(fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
    }
    TunnelRun run;
    sessions::TunnelSpec& spec = run.spec;
    spec.tunnel_id = tunnel_id();
    spec.name = "probe";
    // The loop above has proved these options present, so they are dereferenced unchecked. An
    // option read this way must also be in REQUIRED_OPTIONS.
    spec.aws_binary = *options.value(AWS);
    spec.profile = *options.value(PROFILE);
    spec.target_instance = *options.value(TARGET);
    spec.local_port = *whole_number(options, LOCAL_PORT, sessions::MAX_PORT);
    spec.remote_port = *whole_number(options, REMOTE_PORT, sessions::MAX_PORT);
    // Host and region stay optional: an absent option is passed on as nullopt, not as an empty
    // string.
    spec.remote_host = options.value(REMOTE_HOST);
    spec.region = options.value(REGION);
    const std::vector<std::string> bin_dirs = options.list(BIN_DIR);
    spec.bin_dirs.assign(bin_dirs.begin(), bin_dirs.end());
    set_wait(options, STARTUP_TIMEOUT, run.timings.startup_timeout_ms);
    set_wait(options, HEALTH_INTERVAL, run.timings.health_poll_interval_ms);
    set_wait(options, SIGINT_WAIT, run.timings.sigint_wait_ms);
    set_wait(options, SIGTERM_WAIT, run.timings.sigterm_wait_ms);
    return run;
}

// The write end of the self-pipe, for the signal handler.
std::atomic<int> stop_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

// Runs in signal context, where only async-signal-safe work is allowed: an atomic load and
// write(), with no allocation, locking or Qt call.
void on_stop_signal(int)
{
    // The write may change errno, and the interrupted code may be just about to read it after a
    // failed call of its own.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(stop_signal_fd.load(), &byte, 1);
    errno = saved;
}

// SIGINT and SIGTERM as bytes on a pipe the event loop watches: the handler only writes, so the stop
// itself runs in the loop like any other event.
class StopSignals
{
public:
    StopSignals()
    {
        std::array<int, 2> fds{};
        if (const int error = velmora::core::platform::open_pipe(fds, true); error != 0)
        {
            throw std::system_error(error, std::generic_category(), "cannot create the signal pipe");
        }
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        // Published before the handlers are installed, so a signal arriving right after sigaction
        // already finds the pipe.
        stop_signal_fd.store(write_.get());
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        // Lets interrupted system calls elsewhere in the process resume; the loop is woken by the
        // byte in the pipe, not by EINTR.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_int_);
        ::sigaction(SIGTERM, &action, &previous_term_);
    }
    // Puts the old handlers back first, while the pipe members still exist; the other order would
    // let a late signal write to a descriptor that is no longer this pipe.
    ~StopSignals()
    {
        ::sigaction(SIGINT, &previous_int_, nullptr);
        ::sigaction(SIGTERM, &previous_term_, nullptr);
        stop_signal_fd.store(-1);
    }
    // Signal handlers and stop_signal_fd belong to the whole process, so only one instance may be
    // alive at a time.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int read_fd() const { return read_.get(); }

    // Empties the pipe, so the notifier does not fire again for signals already seen.
    void drain() const
    {
        std::array<char, 64> buffer{};
        // Needs a non-blocking read end: with the write end still open, a blocking read on the
        // emptied pipe would hang the event loop here.
        while (::read(read_.get(), buffer.data(), buffer.size()) > 0)
        {}
    }

private:
    core::UniqueFd read_;
    core::UniqueFd write_;
    // The handling in force before the constructor ran, kept for the destructor to restore.
    struct sigaction previous_int_ = {};
    struct sigaction previous_term_ = {};
};

core::Json optional_text(const std::optional<std::string>& text)
{
    return text ? core::Json(*text) : core::Json(nullptr);
}

// A flat object on one line, written like the probe's other JSON (", " and ": " between items, every
// non-ASCII character escaped), and flushed at once so a reader sees each event as it happens.
void print_event(std::ostream& out, const core::Json& event)
{
    // Put together by hand because dump() without indentation leaves no space after commas and
    // colons. Nested values would come out in that tight form, so events must stay flat.
    std::string line = "{";
    for (const auto& item : event.items())
    {
        // A length of 1 means only the brace is there, so the first item gets no comma before it.
        if (line.size() > 1)
        {
            line += ", ";
        }
        line += core::Json(item.key()).dump(-1, ' ', true, core::Json::error_handler_t::replace);
        line += ": ";
        // Tunnel output may hold invalid UTF-8; `replace` writes U+FFFD for it, where the default
        // handler would throw in the middle of an event.
        line += item.value().dump(-1, ' ', true, core::Json::error_handler_t::replace);
    }
    line += "}\n";
    out << line << std::flush;
}

// Gives 0 only for a session that exists and is idle; a missing session counts as failed.
int exit_status(const sessions::ActiveSession* session)
{
    return session != nullptr && session->state == sessions::SessionState::IDLE ? 0 : 1;
}

int supervise(const TunnelRun& run, std::ostream& out)
{
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    std::string program_name(PROGRAM);
    int argc = 1;
    std::array<char*, 2> argv{program_name.data(), nullptr};
    QCoreApplication app(argc, argv.data());
    // Installed before the tunnel starts, so a signal during the start waits in the pipe until the
    // loop runs. Declared before the manager and the notifier, it is destroyed after both.
    const StopSignals signals;
    sessions::TunnelManager manager(core::Paths::resolve().runtime_file(), nullptr, run.timings);

    // Connected before start(), which can already change the state; the signal carries only the
    // id, so the session is looked up for its details.
    QObject::connect(&manager, &sessions::TunnelManager::state_changed, &manager, [&](const QString& tunnel_id) {
        const sessions::ActiveSession* session = manager.session(tunnel_id.toStdString());
        if (session == nullptr)
        {
            return;
        }
        print_event(out, {{"event", "state"},
                          {"state", std::string(sessions::state_name(session->state))},
                          {"last_error", optional_text(session->last_error)}});
        // The event is printed before the loop is told to end, so the final state always reaches
        // the reader.
        if (!sessions::is_active_state(session->state))
        {
            QCoreApplication::exit(exit_status(session));
        }
    });
    QObject::connect(&manager, &sessions::TunnelManager::log_updated, &manager, [&](const QString& tunnel_id) {
        const sessions::ActiveSession* session = manager.session(tunnel_id.toStdString());
        // Prints just the newest line, so it relies on one signal per stored line; the empty check
        // is needed because back() on an empty buffer is undefined.
        if (session != nullptr && !session->log_buffer.empty())
        {
            print_event(out, {{"event", "line"}, {"text", session->log_buffer.back()}});
        }
    });
    QObject::connect(
        &manager, &sessions::TunnelManager::terminate_needed, &manager,
        [&](const QString& profile, const QString& region, const QString& session_id) {
            // The signal has no optional type, so an empty region stands for the profile's own and
            // is printed as null.
            print_event(out, {{"event", "terminate_needed"},
                              {"profile", profile.toStdString()},
                              {"region", region.isEmpty() ? core::Json(nullptr) : core::Json(region.toStdString())},
                              {"session_id", session_id.toStdString()}});
        });

    // The first signal starts the stop sequence; later ones are absorbed, since its escalation already
    // ends in SIGKILL.
    bool stop_requested = false;
    QSocketNotifier notifier(signals.read_fd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &manager, [&] {
        signals.drain();
        if (!stop_requested)
        {
            stop_requested = true;
            // This does not end the loop: it keeps running so the stop can proceed, and the state
            // handler exits once the session is inactive.
            manager.stop(tunnel_id());
        }
    });

    // A start that fails at once (a taken port, a program that cannot be spawned) has already said so.
    manager.start(run.spec);
    // An exit() called before exec() is lost, so a tunnel that already ended during start() must
    // be caught here; entering the loop would then wait for a state change that has already
    // passed.
    const sessions::ActiveSession* session = manager.session(tunnel_id());
    if (session == nullptr || !sessions::is_active_state(session->state))
    {
        return exit_status(session);
    }
    return QCoreApplication::exec();
}

// Help is answered before the required options are checked, so --help works alone. tunnel_run
// throws before supervise touches signals or Qt.
int run_tunnel(const std::vector<std::string>& args, std::ostream& out)
{
    const Options options = parse_options(args, VALUE_OPTIONS, REPEATED_OPTIONS);
    if (options.help)
    {
        out << TUNNEL_USAGE;
        return 0;
    }
    return supervise(tunnel_run(options), out);
}

} // namespace

// The extern declaration in subcommand.h gives this const object external linkage; without that
// include it would be private to this file and main could not link to it.
const Subcommand TUNNEL_COMMAND{
    .name = "tunnel",
    .summary = "run one port-forwarding tunnel, its events as JSON lines",
    .usage = TUNNEL_USAGE,
    .run = run_tunnel,
};

} // namespace velmora::probe
