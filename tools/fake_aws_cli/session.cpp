#include "session.h"

#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace velmora::fake
{

namespace
{

using Clock = std::chrono::steady_clock;

// AWS's documented example key id: lets tests check that output is redacted before it is stored.
constexpr const char* EXAMPLE_ACCESS_KEY_ID = "AKIAIOSFODNN7EXAMPLE";

int signal_pipe_write = -1;

void on_signal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    if (::write(signal_pipe_write, &byte, 1) < 0)
    {
        // A full pipe already holds a wake-up; nothing to add.
    }
    errno = saved;
}

// SIGINT ends the session through the main loop; SIGTERM keeps its default (it ends us) unless ignored.
Fd install_signal_pipe(const SessionSettings& settings)
{
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    {
        emit_line(Stream::ERR, fmt::format("fake session: pipe failed: {}", std::generic_category().message(errno)));
        quit(1);
    }
    signal_pipe_write = fds[1];
    if (!settings.ignore_sigint)
    {
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
    }
    return Fd(fds[0]);
}

int milliseconds_until(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

class Session
{
public:
    explicit Session(const SessionSettings& settings) : settings_(settings), started_(Clock::now())
    {
        if (!settings.never_ready)
        {
            ready_at_ = started_ + settings.ready_delay;
        }
        if (settings.exit_after)
        {
            exit_at_ = started_ + *settings.exit_after;
        }
    }

    [[noreturn]] void run()
    {
        signals_ = install_signal_pipe(settings_);
        say("");
        say("Starting session with SessionId: " + settings_.session_id);
        if (settings_.print_access_key)
        {
            say(fmt::format("Using credentials of access key {} for this session.", EXAMPLE_ACCESS_KEY_ID));
        }
        for (;;)
        {
            run_due_steps();
            wait_for_events();
        }
    }

private:
    void say(const std::string& line) const { emit_line(settings_.stream, line, settings_.split_interval); }

    void run_due_steps()
    {
        const auto now = Clock::now();
        if (exit_at_ && now >= *exit_at_)
        {
            quit(settings_.exit_code);
        }
        if (ready_at_ && now >= *ready_at_)
        {
            ready_at_.reset();
            become_ready();
        }
        if (stop_listening_at_ && now >= *stop_listening_at_)
        {
            stop_listening_at_.reset();
            listener_.reset();
        }
        if (stall_at_ && now >= *stall_at_)
        {
            stall();
        }
    }

    void stall()
    {
        stall_at_.reset();
        stalled_ = true;
        stall_relays();
    }

    void become_ready()
    {
        auto listener = listen_on_loopback(settings_.local_port);
        if (!listener)
        {
            emit_line(Stream::ERR, fmt::format("Unable to start port forwarding: listen tcp 127.0.0.1:{}: bind: {}",
                                               settings_.local_port, std::generic_category().message(errno)));
            quit(1);
        }
        listener_ = std::move(listener->socket);
        if (settings_.stall_after)
        {
            stall_at_ = Clock::now() + *settings_.stall_after;
            if (settings_.stall_after->count() == 0)
            {
                stall(); // before the ready lines, so no client that saw them finds the session still forwarding
            }
        }
        stamp_ready();
        say(fmt::format("Port {} opened for sessionId {}.", listener->port, settings_.session_id));
        say("Waiting for connections...");
        for (long i = 1; i <= settings_.flood_lines; ++i)
        {
            say(fmt::format("Fake output line {} of {}", i, settings_.flood_lines));
        }
        if (settings_.stop_listening_after)
        {
            stop_listening_at_ = Clock::now() + *settings_.stop_listening_after;
        }
    }

    // Lets a benchmark measure the delay from this line to its reader's reaction: CLOCK_MONOTONIC is one clock
    // for every process of the machine. One O_APPEND write, so the stamps of concurrent sessions never mix.
    void stamp_ready() const
    {
        if (!settings_.ready_stamp_file)
        {
            return;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string line = fmt::format("{} {}\n", settings_.session_id,
                                             static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        const Fd file(::open(settings_.ready_stamp_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!file.valid() || ::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            emit_line(Stream::ERR, fmt::format("fake session: cannot append to {}: {}", *settings_.ready_stamp_file,
                                               std::generic_category().message(errno)));
        }
    }

    int next_wait_ms() const
    {
        int wait = -1;
        for (const auto& when : {ready_at_, exit_at_, stop_listening_at_, stall_at_})
        {
            if (when)
            {
                const int ms = milliseconds_until(*when);
                wait = wait < 0 ? ms : std::min(wait, ms);
            }
        }
        return wait;
    }

    void wait_for_events()
    {
        std::array<pollfd, 2> fds{{{signals_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}}};
        const nfds_t count = listener_.valid() ? 2 : 1;
        if (::poll(fds.data(), count, next_wait_ms()) <= 0)
        {
            return;
        }
        if (fds[0].revents != 0)
        {
            unsigned char number = 0;
            while (::read(signals_.get(), &number, 1) == 1)
            {
                if (number == SIGINT)
                {
                    end_on_interrupt();
                }
            }
        }
        if (count == 2 && fds[1].revents != 0)
        {
            Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid())
            {
                say(fmt::format("Connection accepted for session [{}]", settings_.session_id));
                serve_accepted(std::move(client));
            }
        }
    }

    void serve_accepted(Fd client)
    {
        if (stalled_)
        {
            held_.push_back(std::move(client)); // accepted, and never a byte either way
        }
        else if (settings_.destination_refused)
        {
            // The agent could not reach the destination: the plugin says so, and the connection ends.
            say("");
            say("Connection to destination port failed, check SSM Agent logs.");
        }
        else
        {
            serve_connection(std::move(client), settings_.target);
        }
    }

    [[noreturn]] void end_on_interrupt() const
    {
        say("");
        say("");
        say(fmt::format("Exiting session with sessionId: {}.", settings_.session_id));
        say("");
        quit(0);
    }

    const SessionSettings& settings_;
    const Clock::time_point started_;
    std::optional<Clock::time_point> ready_at_;
    std::optional<Clock::time_point> exit_at_;
    std::optional<Clock::time_point> stop_listening_at_;
    std::optional<Clock::time_point> stall_at_;
    bool stalled_ = false;
    Fd signals_;
    Fd listener_;
    std::vector<Fd> held_; // connections accepted after a stall
};

} // namespace

std::optional<RelayTarget> parse_target(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    {
        return std::nullopt;
    }
    int port = 0;
    for (const char c : text.substr(colon + 1))
    {
        if (c < '0' || c > '9' || port > 65535)
        {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535)
    {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    {
        host = host.substr(1, host.size() - 2);
    }
    return RelayTarget{host, port};
}

namespace
{

// "i-0a…=60000,i-0b…=5000": the stall of one target's sessions, so one tunnel of many drops.
std::optional<std::chrono::milliseconds> stall_of_target(const std::string& target)
{
    const std::string listed = env_text("FAKE_AWS_STALL_TARGETS").value_or("");
    for (std::size_t start = 0; start < listed.size();)
    {
        const std::size_t end = std::min(listed.find(',', start), listed.size());
        const std::string entry = listed.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && entry.substr(0, equals) == target)
        {
            return std::chrono::milliseconds(std::stoll(entry.substr(equals + 1)));
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

SessionSettings SessionSettings::from_environment(std::string session_id, int local_port,
                                                  const std::string& target_instance)
{
    SessionSettings settings;
    settings.session_id = std::move(session_id);
    settings.local_port = local_port;
    settings.stream = env_stream("FAKE_AWS_OUTPUT_STREAM");
    settings.ready_delay = env_ms("FAKE_AWS_READY_DELAY_MS").value_or(std::chrono::milliseconds(0));
    settings.never_ready = env_flag("FAKE_AWS_NEVER_READY");
    const std::string ignored = env_text("FAKE_AWS_IGNORE_SIGNALS").value_or("");
    settings.ignore_sigint = ignored.find("INT") != std::string::npos;
    settings.ignore_sigterm = ignored.find("TERM") != std::string::npos;
    settings.stop_listening_after = env_ms("FAKE_AWS_STOP_LISTENING_AFTER_MS");
    settings.stall_after = env_ms("FAKE_AWS_STALL_AFTER_MS");
    if (const auto stall = stall_of_target(target_instance))
    {
        settings.stall_after = stall;
    }
    settings.destination_refused = env_flag("FAKE_AWS_DESTINATION_REFUSED");
    settings.exit_after = env_ms("FAKE_AWS_EXIT_AFTER_MS");
    settings.exit_code = static_cast<int>(env_number("FAKE_AWS_EXIT_CODE").value_or(0));
    settings.flood_lines = env_number("FAKE_AWS_FLOOD_LINES").value_or(0);
    settings.print_access_key = env_flag("FAKE_AWS_PRINT_ACCESS_KEY");
    settings.split_interval = env_ms("FAKE_AWS_SPLIT_WRITE_MS").value_or(std::chrono::milliseconds(0));
    if (const auto stamps = env_text("FAKE_AWS_READY_STAMP_FILE"); stamps && !stamps->empty())
    {
        settings.ready_stamp_file = *stamps;
    }
    if (const auto target = env_text("FAKE_PLUGIN_TARGET"); target && !target->empty())
    {
        settings.target = parse_target(*target);
        if (!settings.target)
        {
            emit_line(Stream::ERR,
                      fmt::format("fake session: FAKE_PLUGIN_TARGET must be host:port, not \"{}\"", *target));
            quit(2);
        }
    }
    return settings;
}

void apply_ignored_signals(const SessionSettings& settings)
{
    if (settings.ignore_sigint)
    {
        (void)::signal(SIGINT, SIG_IGN);
    }
    if (settings.ignore_sigterm)
    {
        (void)::signal(SIGTERM, SIG_IGN);
    }
}

void run_session(const SessionSettings& settings)
{
    apply_ignored_signals(settings);
    Session(settings).run();
}

} // namespace velmora::fake
