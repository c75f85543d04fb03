// The tunnel manager under load, against the stand-in `aws` and plugin from VELMORA_FAKE_BIN_DIR:
//  - N tunnels (default 50) started at once, several rounds: the delay from the stand-in's ready line to the
//    manager's state_changed that makes the tunnel RUNNING (the stand-in stamps CLOCK_MONOTONIC just before
//    printing, so both ends read the same clock);
//  - the main thread's CPU time while they all idle with the default polls, then stop_all and a check that no
//    process, bound port or runtime entry is left;
//  - bytes through one tunnel into a sink of ours, one way and echoed back, in MB/s.
// A program of its own rather than a Google Benchmark: the idle phase is one long measurement, not a loop.
//  - N tunnels (default 100) checked end to end every few seconds against a Redis stand-in: the main thread's
//    CPU time and the longest single event the main thread handled meanwhile.
// Usage: velmora_tunnel_bench [--tunnels N] [--rounds N] [--idle-seconds N] [--one-way-mib N] [--echo-mib N]
//                             [--start each|loop] [--check-tunnels N] [--check-interval-ms N] [--check-seconds N]

#include "loopback.h"

#include "core/process.h"
#include "core/runtime_file.h"
#include "sessions/manager.h"
#include "support/protocol_servers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using velmora::bench::bind_loopback;
using velmora::bench::loopback;
using velmora::core::UniqueFd;
using velmora::sessions::SessionState;
using velmora::sessions::TunnelManager;
using velmora::sessions::TunnelSpec;
namespace fs = std::filesystem;

// Generous limits that only end a run which would otherwise hang; the figures are far below them.
constexpr std::chrono::seconds SETTLE_LIMIT{60};
constexpr int SOCKET_IO_LIMIT_S = 60;
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
constexpr std::size_t MIB = 1024 * 1024;

struct Options
{
    int tunnels = 50;
    int rounds = 5;
    int idle_seconds = 60;
    long one_way_mib = 1024;
    long echo_mib = 256;
    // start_each (one spawn per turn of the event loop, as auto-start does) or start() calls in one go.
    bool start_each = true;
    int check_tunnels = 100;
    int check_interval_ms = 5000;
    int check_seconds = 300;
};

// The longest the main thread spent on one event, while `timing` is set: what a check may cost the loop.
class TimedApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!timing)
        {
            return QCoreApplication::notify(receiver, event);
        }
        // Asked first: the event may delete its receiver. A check's own socket notifiers and timer count.
        const bool of_a_check = qobject_cast<const velmora::sessions::TunnelCheck*>(receiver) != nullptr ||
                                qobject_cast<const velmora::sessions::TunnelCheck*>(receiver->parent()) != nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t cpu0 = thread_cpu_ns();
        const bool handled = QCoreApplication::notify(receiver, event);
        const std::chrono::nanoseconds cpu(thread_cpu_ns() - cpu0);
        const auto took = std::chrono::steady_clock::now() - t0;
        worst = std::max(worst, took);
        if (of_a_check)
        {
            worst_check = std::max(worst_check, took);
            worst_check_cpu = std::max(worst_check_cpu, cpu);
        }
        return handled;
    }

    bool timing = false;
    std::chrono::steady_clock::duration worst{0};
    std::chrono::steady_clock::duration worst_check{0};
    // The same event's CPU time on the main thread: on a busy machine the wall time above also counts the
    // moments the thread was not running at all.
    std::chrono::nanoseconds worst_check_cpu{0};

private:
    static std::int64_t thread_cpu_ns()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
};

std::int64_t monotonic_ns(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double ms(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

// `count` distinct ports that were free a moment ago: all held at once, then let go together.
std::vector<int> free_ports(int count)
{
    std::vector<UniqueFd> held;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i)
    {
        auto [fd, port] = bind_loopback(false);
        held.push_back(std::move(fd));
        ports.push_back(port);
    }
    return ports;
}

void limit_socket_io(int fd)
{
    const timeval limit{SOCKET_IO_LIMIT_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Runs the event loop until `done` holds, checked after every state change of the manager.
bool run_until(TunnelManager& manager, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    if (done())
    {
        return true;
    }
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&manager, &TunnelManager::state_changed, &loop, [&] {
        if (done())
        {
            loop.quit();
        }
    });
    timeout.start(limit);
    loop.exec();
    return done();
}

void idle_for(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

struct ProcStat
{
    char state = '?';
    long ppid = 0;
};

std::optional<ProcStat> proc_stat(long pid)
{
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
    {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 1));
    ProcStat stat;
    rest >> stat.state >> stat.ppid;
    return stat;
}

bool running(long pid)
{
    const auto stat = proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// The tunnels' `aws` processes and every child of theirs (the plugins).
std::vector<long> tunnel_processes(const TunnelManager& manager)
{
    std::set<long> parents;
    for (const auto& session : manager.sessions())
    {
        if (session.process)
        {
            parents.insert(*session.process);
        }
    }
    std::vector<long> found(parents.begin(), parents.end());
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        char* end = nullptr;
        const long pid = std::strtol(entry.path().filename().c_str(), &end, 10);
        if (*end != '\0' || pid <= 0)
        {
            continue;
        }
        if (const auto stat = proc_stat(pid); stat && parents.contains(stat->ppid))
        {
            found.push_back(pid);
        }
    }
    return found;
}

std::map<std::string, std::int64_t> read_stamps(const fs::path& path)
{
    std::map<std::string, std::int64_t> stamps;
    std::ifstream in(path);
    std::string id;
    std::int64_t ns = 0;
    while (in >> id >> ns)
    {
        stamps[id] = ns;
    }
    return stamps;
}

// One tunnel's delay from its ready stamp to RUNNING, and whether the stamp came while start() calls were
// still running: those wait for the start loop to hand the event loop back, the rest show the reaction alone.
struct Delay
{
    std::int64_t ns = 0;
    bool during_start_loop = false;
};

std::string describe(std::vector<std::int64_t> delays)
{
    if (delays.empty())
    {
        return "none";
    }
    std::sort(delays.begin(), delays.end());
    const std::size_t n = delays.size();
    const double median = n % 2 == 1 ? ms(delays[n / 2]) : (ms(delays[n / 2 - 1]) + ms(delays[n / 2])) / 2;
    return fmt::format("{}: median {:.2f} ms, worst {:.2f} ms", n, median, ms(delays.back()));
}

std::string describe(const std::vector<Delay>& delays)
{
    std::vector<std::int64_t> every;
    std::vector<std::int64_t> after;
    for (const Delay& d : delays)
    {
        every.push_back(d.ns);
        if (!d.during_start_loop)
        {
            after.push_back(d.ns);
        }
    }
    return fmt::format("all {}; ready after the start loop {}", describe(every), describe(after));
}

class Bench
{
public:
    Bench(const Options& options, const fs::path& work)
        : options_(options), stamps_(work / "ready-stamps"), runtime_file_(work / "runtime.json"),
          manager_(runtime_file_)
    {
        ::setenv("FAKE_AWS_READY_STAMP_FILE", stamps_.c_str(), 1);
        QObject::connect(&manager_, &TunnelManager::state_changed, &manager_, [this](const QString& id) {
            const auto* session = manager_.session(id.toStdString());
            if (session != nullptr && session->state == SessionState::RUNNING)
            {
                running_at_.try_emplace(session->key, monotonic_ns());
            }
        });
    }

    void run_rounds()
    {
        std::vector<Delay> all;
        for (int round = 1; round <= options_.rounds; ++round)
        {
            const auto delays = start_all(round);
            fmt::print("  round {}: ready -> RUNNING, {}\n", round, describe(delays));
            all.insert(all.end(), delays.begin(), delays.end());
            if (round < options_.rounds)
            {
                stop_all_and_check();
            }
        }
        fmt::print("ready -> RUNNING over {} rounds of {} tunnels, {}\n", options_.rounds, options_.tunnels,
                   describe(all));
    }

    void idle()
    {
        if (options_.idle_seconds == 0)
        {
            return;
        }
        const std::int64_t wall0 = monotonic_ns();
        const std::int64_t cpu0 = monotonic_ns(CLOCK_THREAD_CPUTIME_ID);
        idle_for(std::chrono::seconds(options_.idle_seconds));
        const std::int64_t cpu = monotonic_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        const std::int64_t wall = monotonic_ns() - wall0;
        const auto still =
            static_cast<int>(std::count_if(manager_.sessions().begin(), manager_.sessions().end(),
                                           [](const auto& s) { return s.state == SessionState::RUNNING; }));
        fmt::print("idle {:.1f} s with {} tunnels RUNNING: main thread CPU {:.1f} ms ({:.3f}% of one core); "
                   "{} still RUNNING after\n",
                   ms(wall) / 1000, options_.tunnels, ms(cpu),
                   100.0 * static_cast<double>(cpu) / static_cast<double>(wall), still);
        if (still != options_.tunnels)
        {
            throw std::runtime_error("a tunnel left RUNNING while idle");
        }
    }

    // Tunnels to a Redis stand-in, each checked every interval for the whole phase.
    void checks(TimedApplication& app)
    {
        if (options_.check_tunnels == 0 || options_.check_seconds == 0)
        {
            return;
        }
        const velmora::test::ProtocolServer redis(velmora::test::Protocol::REDIS);
        ::setenv("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", redis.port()).c_str(), 1);
        manager_.set_check_interval(std::chrono::milliseconds(options_.check_interval_ms));
        const std::vector<int> ports = free_ports(options_.check_tunnels);
        std::vector<TunnelSpec> specs;
        for (int i = 0; i < options_.check_tunnels; ++i)
        {
            specs.push_back(spec(fmt::format("checked-{}", i), ports[static_cast<std::size_t>(i)]));
            specs.back().check = velmora::core::CheckKind::REDIS;
        }
        manager_.start_each(std::move(specs));
        ::unsetenv("FAKE_PLUGIN_TARGET");
        const auto running = [this] {
            return std::count_if(manager_.sessions().begin(), manager_.sessions().end(),
                                 [](const auto& s) { return s.state == SessionState::RUNNING; });
        };
        if (!run_until(
                manager_, [&] { return running() == options_.check_tunnels; }, SETTLE_LIMIT))
        {
            throw std::runtime_error("the checked tunnels did not all become RUNNING");
        }
        int answered = 0;
        const QMetaObject::Connection counting =
            QObject::connect(&manager_, &TunnelManager::checked, &manager_, [&answered] { ++answered; });
        app.worst = {};
        app.worst_check = {};
        app.worst_check_cpu = {};
        app.timing = true;
        const std::int64_t wall0 = monotonic_ns();
        const std::int64_t cpu0 = monotonic_ns(CLOCK_THREAD_CPUTIME_ID);
        idle_for(std::chrono::seconds(options_.check_seconds));
        const std::int64_t cpu = monotonic_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        const std::int64_t wall = monotonic_ns() - wall0;
        app.timing = false;
        QObject::disconnect(counting);
        fmt::print(
            "checks of {} tunnels every {} ms for {:.1f} s: {} answered, {} still RUNNING; main thread CPU "
            "{:.1f} ms ({:.3f}% of one core); worst single check event {:.3f} ms ({:.3f} ms of CPU), worst of any "
            "event {:.3f} ms\n",
            options_.check_tunnels, options_.check_interval_ms, ms(wall) / 1000, answered, running(), ms(cpu),
            100.0 * static_cast<double>(cpu) / static_cast<double>(wall),
            std::chrono::duration<double, std::milli>(app.worst_check).count(),
            std::chrono::duration<double, std::milli>(app.worst_check_cpu).count(),
            std::chrono::duration<double, std::milli>(app.worst).count());
        manager_.set_check_interval(std::nullopt);
        if (running() != options_.check_tunnels)
        {
            throw std::runtime_error("a checked tunnel stopped");
        }
        stop_all_and_check();
    }

    void stop_all_and_check()
    {
        const std::vector<long> processes = tunnel_processes(manager_);
        std::vector<std::int64_t> ports;
        for (const auto& session : manager_.sessions())
        {
            if (session.process && session.local_port)
            {
                ports.push_back(*session.local_port);
            }
        }
        const std::int64_t t0 = monotonic_ns();
        manager_.stop_all();
        if (!run_until(
                manager_, [this] { return !manager_.has_active(); }, SETTLE_LIMIT))
        {
            throw std::runtime_error("stop_all did not end every tunnel");
        }
        const std::int64_t took = monotonic_ns() - t0;
        const auto live = std::count_if(processes.begin(), processes.end(), running);
        const auto bound = std::count_if(ports.begin(), ports.end(), [](std::int64_t port) {
            return !velmora::sessions::local_port_available(port);
        });
        const std::size_t entries = velmora::core::read_runtime_file(runtime_file_).size();
        fmt::print(
            "  stop_all: {} processes ended in {:.0f} ms; left: {} processes, {} bound ports, {} runtime entries\n",
            processes.size(), ms(took), live, bound, entries);
        if (live != 0 || bound != 0 || entries != 0)
        {
            throw std::runtime_error("something outlived stop_all");
        }
    }

    TunnelManager& manager() { return manager_; }

    TunnelSpec spec(const std::string& id, int port) const
    {
        TunnelSpec spec;
        spec.tunnel_id = id;
        spec.name = id;
        spec.profile = "bench";
        spec.aws_binary = fs::path(VELMORA_FAKE_BIN_DIR) / "aws";
        spec.target_instance = "i-0123456789abcdef0";
        spec.local_port = port;
        spec.remote_port = 5432;
        spec.region = "eu-west-1";
        spec.bin_dirs = {fs::path(VELMORA_FAKE_BIN_DIR)};
        return spec;
    }

private:
    // Starts every tunnel in one go and answers each one's delay from its ready stamp to RUNNING.
    std::vector<Delay> start_all(int round)
    {
        running_at_.clear();
        const std::vector<int> ports = free_ports(options_.tunnels);
        std::vector<std::string> ids;
        const std::int64_t t0 = monotonic_ns();
        std::vector<TunnelSpec> specs;
        for (int i = 0; i < options_.tunnels; ++i)
        {
            ids.push_back(fmt::format("r{}-tunnel-{}", round, i));
            specs.push_back(spec(ids.back(), ports[static_cast<std::size_t>(i)]));
        }
        if (options_.start_each)
        {
            manager_.start_each(std::move(specs));
        }
        else
        {
            for (const TunnelSpec& one : specs)
            {
                manager_.start(one);
            }
        }
        const std::int64_t loop_end = monotonic_ns();
        const bool settled = run_until(
            manager_, [&] { return running_at_.size() == ids.size(); }, SETTLE_LIMIT);
        if (!settled)
        {
            throw std::runtime_error(
                fmt::format("only {} of {} tunnels became RUNNING", running_at_.size(), ids.size()));
        }
        fmt::print("  round {}: {} start() calls took {:.1f} ms, all RUNNING {:.1f} ms after the first\n", round,
                   ids.size(), ms(loop_end - t0), ms(monotonic_ns() - t0));
        const auto stamps = read_stamps(stamps_);
        std::vector<Delay> delays;
        for (const std::string& id : ids)
        {
            const auto* session = manager_.session(id);
            const auto stamp =
                session && session->aws_session_id ? stamps.find(*session->aws_session_id) : stamps.end();
            if (stamp == stamps.end())
            {
                throw std::runtime_error(fmt::format("no ready stamp for {}", id));
            }
            delays.push_back({running_at_.at(id) - stamp->second, stamp->second < loop_end});
        }
        return delays;
    }

    Options options_;
    fs::path stamps_;
    fs::path runtime_file_;
    TunnelManager manager_;
    std::map<std::string, std::int64_t> running_at_;
};

void send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            throw std::runtime_error(fmt::format("send failed: {}", std::strerror(errno)));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Sends `total` bytes of `pattern` and half-closes.
void send_pattern(int fd, const std::vector<char>& pattern, std::size_t total)
{
    for (std::size_t sent = 0; sent < total; sent += pattern.size())
    {
        send_all(fd, pattern.data(), std::min(pattern.size(), total - sent));
    }
    ::shutdown(fd, SHUT_WR);
}

// Reads to end of stream; answers the byte count, and whether every byte matched `pattern` when given.
std::pair<std::size_t, bool> drain(int fd, const std::vector<char>* pattern)
{
    std::vector<char> buffer(CHUNK_BYTES);
    std::size_t total = 0;
    bool intact = true;
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            throw std::runtime_error(fmt::format("recv failed: {}", std::strerror(errno)));
        }
        if (n == 0)
        {
            return {total, intact};
        }
        if (pattern != nullptr)
        {
            for (std::size_t i = 0; i < static_cast<std::size_t>(n);)
            {
                const std::size_t at = (total + i) % pattern->size();
                const std::size_t run = std::min(static_cast<std::size_t>(n) - i, pattern->size() - at);
                intact = intact && std::memcmp(buffer.data() + i, pattern->data() + at, run) == 0;
                i += run;
            }
        }
        total += static_cast<std::size_t>(n);
    }
}

enum class SinkMode
{
    DISCARD,
    ECHO,
};

// Accepts one connection and serves it on a thread: counts and drops what arrives, or sends it back.
class Sink
{
public:
    explicit Sink(SinkMode mode)
    {
        auto [fd, port] = bind_loopback(true);
        listener_ = std::move(fd);
        port_ = port;
        limit_socket_io(listener_.get());
        thread_ = std::thread([this, mode] { serve(mode); });
    }
    ~Sink() { thread_.join(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int port() const { return port_; }
    // Valid once the connection has ended, i.e. after the client has seen end of stream.
    std::size_t received() const { return received_.load(); }

private:
    void serve(SinkMode mode)
    {
        const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid())
        {
            return;
        }
        limit_socket_io(client.get());
        std::vector<char> buffer(CHUNK_BYTES);
        for (;;)
        {
            const ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                break;
            }
            received_ += static_cast<std::size_t>(n);
            if (mode == SinkMode::ECHO)
            {
                try
                {
                    send_all(client.get(), buffer.data(), static_cast<std::size_t>(n));
                }
                catch (const std::runtime_error&)
                {
                    break;
                }
            }
        }
        ::shutdown(client.get(), SHUT_WR);
    }

    UniqueFd listener_;
    int port_ = 0;
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

UniqueFd connect_to(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        throw std::runtime_error(fmt::format("cannot connect to port {}: {}", port, std::strerror(errno)));
    }
    limit_socket_io(fd.get());
    return fd;
}

std::vector<char> make_pattern()
{
    std::vector<char> pattern(CHUNK_BYTES + 13); // not a divisor of the reads, so a shifted byte shows
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        pattern[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return pattern;
}

// One tunnel whose plugin relays to `sink_port`, started through the manager like any other.
void start_relay_tunnel(Bench& bench, const std::string& id, int sink_port, int local_port)
{
    ::setenv("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", sink_port).c_str(), 1);
    bench.manager().start(bench.spec(id, local_port));
    ::unsetenv("FAKE_PLUGIN_TARGET");
    const auto is_running = [&] {
        const auto* s = bench.manager().session(id);
        return s != nullptr && s->state == SessionState::RUNNING;
    };
    if (!run_until(bench.manager(), is_running, SETTLE_LIMIT))
    {
        throw std::runtime_error("the relay tunnel did not become RUNNING");
    }
}

double mb_per_s(std::size_t bytes, std::int64_t ns)
{
    return static_cast<double>(bytes) / 1e6 / (static_cast<double>(ns) / 1e9);
}

// Sends `bytes` to `port` and waits for the sink's close to come back, which it sends once it has read
// everything; answers the time that took.
std::int64_t send_one_way(const Sink& sink, int port, std::size_t bytes)
{
    static const std::vector<char> pattern = make_pattern();
    const UniqueFd client = connect_to(port);
    const std::int64_t t0 = monotonic_ns();
    send_pattern(client.get(), pattern, bytes);
    drain(client.get(), nullptr);
    const std::int64_t took = monotonic_ns() - t0;
    if (sink.received() != bytes)
    {
        throw std::runtime_error(fmt::format("the sink got {} of {} bytes", sink.received(), bytes));
    }
    return took;
}

// Sends `bytes` to an echo at `port` on a second thread while reading them back; answers the time that took.
std::int64_t send_echo(int port, std::size_t bytes)
{
    static const std::vector<char> pattern = make_pattern();
    const UniqueFd client = connect_to(port);
    const std::int64_t t0 = monotonic_ns();
    std::string send_error;
    std::thread sender([&] {
        try
        {
            send_pattern(client.get(), pattern, bytes);
        }
        catch (const std::runtime_error& error)
        {
            send_error = error.what();
        }
    });
    const auto [received, intact] = drain(client.get(), &pattern);
    sender.join();
    const std::int64_t took = monotonic_ns() - t0;
    if (!send_error.empty())
    {
        throw std::runtime_error(send_error);
    }
    if (received != bytes || !intact)
    {
        throw std::runtime_error(
            fmt::format("{} of {} bytes came back, {}", received, bytes, intact ? "intact" : "altered"));
    }
    return took;
}

void print_rate(std::string_view what, std::size_t bytes, std::int64_t ns)
{
    fmt::print("{}, {} MiB: {:.0f} MB/s ({:.2f} s)\n", what, bytes / MIB, mb_per_s(bytes, ns), ms(ns) / 1000);
}

// Each transfer goes straight to the sink first, so the tunnel's figure can be read against what loopback
// itself gives on this machine at this moment.
void measure_one_way(Bench& bench, std::size_t bytes)
{
    {
        const Sink sink(SinkMode::DISCARD);
        print_rate("one way straight to the sink", bytes, send_one_way(sink, sink.port(), bytes));
    }
    const Sink sink(SinkMode::DISCARD);
    start_relay_tunnel(bench, "one-way", sink.port(), free_ports(1).front());
    const std::int64_t took =
        send_one_way(sink, static_cast<int>(*bench.manager().session("one-way")->local_port), bytes);
    bench.manager().stop("one-way");
    print_rate("one way through one tunnel", bytes, took);
}

void measure_echo(Bench& bench, std::size_t bytes)
{
    {
        const Sink sink(SinkMode::ECHO);
        print_rate("echo round trip straight to the sink", bytes, send_echo(sink.port(), bytes));
    }
    const Sink sink(SinkMode::ECHO);
    start_relay_tunnel(bench, "echo", sink.port(), free_ports(1).front());
    const std::int64_t took = send_echo(static_cast<int>(*bench.manager().session("echo")->local_port), bytes);
    bench.manager().stop("echo");
    print_rate("echo round trip through one tunnel", bytes, took);
}

Options parse_options(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption tunnels("tunnels", "Tunnels started at once.", "N", "50");
    const QCommandLineOption rounds("rounds", "Start rounds; the last one stays up for the idle phase.", "N", "5");
    const QCommandLineOption idle("idle-seconds", "How long the tunnels idle.", "N", "60");
    const QCommandLineOption one_way("one-way-mib", "MiB sent one way through one tunnel (0: skip).", "N", "1024");
    const QCommandLineOption echo("echo-mib", "MiB echoed through one tunnel (0: skip).", "N", "256");
    const QCommandLineOption start(
        "start", "each: one spawn per turn of the event loop (as auto-start does); loop: start() calls in one go.",
        "each|loop", "each");
    const QCommandLineOption check_tunnels("check-tunnels", "Tunnels checked end to end (0: skip).", "N", "100");
    const QCommandLineOption check_interval("check-interval-ms", "How often each is checked.", "N", "5000");
    const QCommandLineOption check_seconds("check-seconds", "How long the checks run (0: skip).", "N", "300");
    parser.addOptions({tunnels, rounds, idle, one_way, echo, start, check_tunnels, check_interval, check_seconds});
    parser.process(app);
    const auto number = [&](const QCommandLineOption& option, int least) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < least)
        {
            fmt::print(stderr, "--{} must be a whole number >= {}\n", option.names().front().toStdString(), least);
            std::exit(2);
        }
        return value;
    };
    const QString mode = parser.value(start);
    if (mode != "each" && mode != "loop")
    {
        fmt::print(stderr, "--start must be each or loop\n");
        std::exit(2);
    }
    return {number(tunnels, 1),       number(rounds, 1),         number(idle, 0),
            number(one_way, 0),       number(echo, 0),           mode == "each",
            number(check_tunnels, 0), number(check_interval, 1), number(check_seconds, 0)};
}

} // namespace

int main(int argc, char** argv)
{
    TimedApplication app(argc, argv);
    const Options options = parse_options(app);
    // A relay that dies mid-transfer must end in an error message, not SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path work = fs::temp_directory_path() / fmt::format("velmora-tunnel-bench-{}", ::getpid());
    fs::create_directories(work);
    int status = 0;
    try
    {
        fmt::print("load average at start: {}; starts: {}\n", load_average(),
                   options.start_each ? "start_each, one spawn per turn of the event loop" : "start() in one loop");
        Bench bench(options, work);
        bench.run_rounds();
        bench.idle();
        bench.stop_all_and_check();
        bench.checks(app);
        if (options.one_way_mib > 0)
        {
            measure_one_way(bench, static_cast<std::size_t>(options.one_way_mib) * MIB);
        }
        if (options.echo_mib > 0)
        {
            measure_echo(bench, static_cast<std::size_t>(options.echo_mib) * MIB);
        }
        if (options.one_way_mib > 0 || options.echo_mib > 0)
        {
            bench.stop_all_and_check();
        }
        fmt::print("load average at end: {}\n", load_average());
    }
    catch (const std::exception& error)
    {
        fmt::print(stderr, "velmora_tunnel_bench: {}\n", error.what());
        status = 1;
    }
    fs::remove_all(work);
    return status;
}
