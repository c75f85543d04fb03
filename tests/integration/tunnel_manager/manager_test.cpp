#include "integration/fake_cli.h"

#include "core/runtime_file.h"
#include "sessions/manager.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using S = SessionState;
using test::ScopedEnv;

// Generous on purpose: a passing wait ends when its condition holds, so a long limit costs time
// just when something fails.
constexpr auto WAIT_LIMIT = 20s;

// Timings that keep every test in milliseconds; a SIGINT the stand-in honours ends it well within the wait.
constexpr TunnelTimings FAST = {.startup_timeout_ms = 10s,
                                .poll_interval_ms = 20ms,
                                .sigint_wait_ms = 3s,
                                .sigterm_wait_ms = 3s,
                                .health_poll_interval_ms = 50ms,
                                .force_stop_wait_ms = 2s};

// The arguments of one terminate_needed signal. The defaulted comparison lets whole vectors be
// matched, and a spec without a region shows up here with an empty one.
struct Termination
{
    std::string profile;
    std::string region;
    std::string session_id;
    bool operator==(const Termination&) const = default;
};

// Everything the manager announced, with the state each state_changed found.
struct Events
{
    // Id and state in order of arrival over all tunnels; states_of picks out the sequence of one
    // of them.
    std::vector<std::pair<std::string, S>> states;
    // The newest buffered line at each log_updated. It can hold more lines than the session's own
    // buffer, which is capped.
    std::vector<std::string> log_lines;
    std::vector<Termination> terminations;
    std::vector<std::string> trace;    // both kinds in the order they came: "state running", "line Port ..."
    std::vector<std::string> outcomes; // "running db", "failed db: reason", "stopped db", in the order they came
    std::vector<std::string> order;    // outcomes and "state {name}" together

    // Keeps the order and any repeats, so ElementsAre on the result also catches a state announced
    // twice.
    std::vector<S> states_of(const std::string& id) const
    {
        std::vector<S> found;
        for (const auto& [key, state] : states)
        {
            if (key == id)
            {
                found.push_back(state);
            }
        }
        return found;
    }
};

// Every test gets a manager with the FAST timings from SetUp. One that needs other timings calls
// make_manager again before it starts a tunnel, which discards the first manager unused.
class TunnelManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { make_manager(FAST); }

    void make_manager(const TunnelTimings& timings)
    {
        // The old manager goes first, so whatever it emits while being destroyed lands in the old
        // record, which the next line then clears. Swapping the two could leave stale events in
        // the new one.
        manager_.reset();
        events_ = {};
        manager_ = std::make_unique<TunnelManager>(runtime_file(), nullptr, timings);
        TunnelManager* m = manager_.get();
        // The manager is also the context object, so the connections end with it. Sender and
        // receiver share a thread, which makes the call direct: the state read here is the one in
        // force at the moment of the signal.
        QObject::connect(m, &TunnelManager::state_changed, m, [this, m](const QString& id) {
            events_.states.emplace_back(id.toStdString(), m->session(id.toStdString())->state);
            events_.trace.push_back(fmt::format("state {}", state_name(m->session(id.toStdString())->state)));
            events_.order.push_back(events_.trace.back());
        });
        QObject::connect(m, &TunnelManager::running, m, [this](const QString& id) {
            events_.outcomes.push_back("running " + id.toStdString());
            events_.order.push_back(events_.outcomes.back());
        });
        QObject::connect(m, &TunnelManager::failed, m, [this](const QString& id, const QString& reason) {
            events_.outcomes.push_back("failed " + id.toStdString() + ": " + reason.toStdString());
            events_.order.push_back(events_.outcomes.back());
        });
        QObject::connect(m, &TunnelManager::stopped, m, [this](const QString& id) {
            events_.outcomes.push_back("stopped " + id.toStdString());
            events_.order.push_back(events_.outcomes.back());
        });
        // Reading back() gives the right line because the signal comes once per stored line. If
        // several lines were stored before one signal, the earlier ones would be missing from the
        // record.
        QObject::connect(m, &TunnelManager::log_updated, m, [this, m](const QString& id) {
            events_.log_lines.push_back(m->session(id.toStdString())->log_buffer.back());
            events_.trace.push_back("line " + events_.log_lines.back());
        });
        QObject::connect(
            m, &TunnelManager::terminate_needed, m,
            [this](const QString& profile, const QString& region, const QString& session_id) {
                events_.terminations.push_back({profile.toStdString(), region.toStdString(), session_id.toStdString()});
            });
    }

    // Leaves remote_host unset, so the tunnel goes to the instance itself unless the test sets
    // one. The region is set because termination requests carry it.
    TunnelSpec spec(const std::string& id, int port) const
    {
        TunnelSpec s;
        s.tunnel_id = id;
        s.name = id;
        s.profile = "dev";
        s.aws_binary = test::fake_aws();
        s.target_instance = "i-0123456789abcdef0";
        s.local_port = port;
        s.remote_port = 5432;
        s.region = "eu-west-1";
        s.bin_dirs = {test::fake_bin_dir()};
        return s;
    }

    // A stand-in aws written as a shell script, for output the real stand-in does not produce.
    fs::path script(const std::string& name, const std::string& body) const
    {
        const fs::path path = dir_ / name;
        test::write_text(path, "#!/bin/sh\n" + body);
        // The file is executed directly through its #! line, so it needs the execute bit, which
        // writing the text does not give it.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Unchecked dereference: valid once start() has been called for the id, and not for one that
    // is still queued by start_each.
    const ActiveSession& session(const std::string& id) const { return *manager_->session(id); }

    // Returns false when the limit passes, so callers wrap it in ASSERT_TRUE. A state that comes
    // and goes between two polls can be missed here; events_.states still holds it.
    bool wait_for_state(const std::string& id, S state, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        return QTest::qWaitFor(
            [&] {
                const ActiveSession* s = manager_->session(id);
                return s != nullptr && s->state == state;
            },
            static_cast<int>(limit.count()));
    }

    bool wait_until(const std::function<bool()>& predicate)
    {
        // The limit is held in seconds while qWaitFor takes an int of milliseconds, so 20s becomes
        // 20000.
        return QTest::qWaitFor(predicate, static_cast<int>(std::chrono::milliseconds(WAIT_LIMIT).count()));
    }

    fs::path runtime_file() const { return dir_ / "runtime.json"; }
    core::RuntimeEntries runtime_entries() const { return core::read_runtime_file(runtime_file()); }

    test::TempDir dir_;
    std::unique_ptr<TunnelManager> manager_;
    Events events_;
};

// Lists a process's open descriptors from Linux's /proc, where each entry's name is the descriptor
// number. Directory order is unspecified, hence the sort before the caller compares with {0, 1,
// 2}.
std::vector<int> open_descriptors(long pid)
{
    std::vector<int> fds;
    for (const auto& item : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    {
        fds.push_back(std::stoi(item.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST(TunnelChildPath, PutsBinDirsFirstAndKeepsEachDirectoryOnceAtItsFirstPlace)
{
    struct Case
    {
        std::vector<fs::path> bin_dirs;
        std::string inherited;
        std::string expected;
    };
    // In the fourth case /usr/local/bin is both a bin dir and inherited: it stays at the front,
    // its later occurrence is dropped, and so are the empty entries made by the double and
    // trailing colons. The last case shows that duplicates within the inherited path alone are
    // removed too.
    const std::vector<Case> cases = {
        {{}, "/usr/bin:/bin", "/usr/bin:/bin"},
        {{"/opt/aws/bin"}, "/usr/bin:/bin", "/opt/aws/bin:/usr/bin:/bin"},
        {{"/a", "/b", "/a"}, "", "/a:/b"},
        {{"/usr/local/bin"}, "/usr/bin::/usr/local/bin:/bin:", "/usr/local/bin:/usr/bin:/bin"},
        {{}, "/x:/y:/x", "/x:/y"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inherited);
        EXPECT_EQ(tunnel_child_path(c.bin_dirs, c.inherited), c.expected);
    }
}

TEST_F(TunnelManagerTest, ForwardsBytesThroughTheTunnelAndStopsWithNothingLeft)
{
    test::EchoServer echo;
    for (const bool remote_host : {false, true})
    {
        SCOPED_TRACE(remote_host ? "remote host" : "instance");
        // Set before the start so that the plugin, a grandchild of the test, can inherit the echo
        // server's address.
        ScopedEnv env{{"FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", echo.port())}};
        // A descriptor opened without close-on-exec must still not reach the tunnel.
        const core::UniqueFd stray(::open("/dev/null", O_RDONLY));
        const int port = test::free_port();
        TunnelSpec s = spec("db", port);
        if (remote_host)
        {
            s.remote_host = "db.internal";
        }
        make_manager(FAST);

        manager_->start(s);
        ASSERT_TRUE(wait_for_state("db", S::RUNNING)) << ::testing::PrintToString(events_.log_lines);
        EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::RUNNING));
        // Copied now, because the session's process is cleared by the time the tunnel is IDLE and
        // the group still has to be looked up then.
        const pid_t pid = *session("db").process;
        const auto stat = test::proc_stat(pid);
        ASSERT_TRUE(stat);
        // Leading its own group is what lets one signal to the group reach aws and the plugin
        // together, and keeps the test process out of it.
        EXPECT_EQ(stat->pgrp, pid) << "a process-group leader";
        EXPECT_EQ(stat->session, pid) << "a session leader";
        // Just the three standard streams: neither the stray descriptor above nor one of the
        // manager's own has leaked into the child.
        EXPECT_EQ(open_descriptors(pid), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid)), fs::read_symlink("/proc/self/fd/0"))
            << "standard input is inherited";
        EXPECT_EQ(test::live_group_members(pid).size(), 2U) << "aws and the plugin it found on the child's PATH";

        const auto entries = runtime_entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].first, "db");
        // The entry must repeat the session's own started_at, so file and session have to be
        // filled from the same reading of the clock.
        EXPECT_EQ(entries[0].second, (core::RuntimeEntry{pid, "dev", port, session("db").started_at}));

        EXPECT_EQ(test::exchange(port, "bytes through the tunnel"), "bytes through the tunnel");

        manager_->stop("db");
        ASSERT_TRUE(wait_for_state("db", S::IDLE));
        EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::RUNNING, S::STOPPING, S::IDLE));
        EXPECT_EQ(session("db").last_error, std::nullopt);
        EXPECT_EQ(session("db").process, std::nullopt);
        EXPECT_FALSE(manager_->has_active());
        // Polled rather than checked once, since a group member may take a moment to disappear
        // after the tunnel is reported IDLE.
        EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pid).empty(); }));
        EXPECT_TRUE(runtime_entries().empty());
        // The tunnel ended without being killed, so no request to close its session remotely is
        // expected.
        EXPECT_TRUE(events_.terminations.empty());
    }
}

TEST_F(TunnelManagerTest, EachOutcomeIsAnnouncedOnItsOwnJustBeforeItsStateChange)
{
    const int port = test::free_port();
    manager_->start(spec("db", port));
    ASSERT_TRUE(wait_for_state("db", S::RUNNING));
    manager_->stop("db");
    ASSERT_TRUE(wait_for_state("db", S::IDLE));
    std::optional<test::LoopbackSocket> held;
    // The socket stays bound for the rest of the test, so the start below is certain to find its
    // port in use.
    held.emplace();
    manager_->start(spec("taken", held->port()));
    ASSERT_TRUE(wait_for_state("taken", S::FAILED));

    EXPECT_THAT(events_.outcomes,
                ElementsAre("running db", "stopped db",
                            ::testing::StartsWith("failed taken: Port " + std::to_string(held->port()) +
                                                  " is already in use.")));
    std::vector<std::string> around;
    for (const std::string& entry : events_.order)
    {
        // Cuts the reason off a failure: "failed taken: Port ..." becomes "failed taken". Entries
        // without a colon stay whole, because find then returns npos and substr takes everything.
        around.push_back(entry.substr(0, entry.find(':')));
    }
    // Each outcome stands directly before its state. A listener on running, stopped or failed is
    // therefore called ahead of the state_changed for the same step.
    EXPECT_THAT(around, ElementsAre("state starting", "running db", "state running", "state stopping", "stopped db",
                                    "state idle", "failed taken", "state failed"));
}

TEST_F(TunnelManagerTest, StartingAnActiveTunnelAgainSpawnsNothing)
{
    ScopedEnv env{{"FAKE_AWS_ARGV_FILE", (dir_ / "argv").string()}};
    const TunnelSpec s = spec("db", test::free_port());
    manager_->start(s);
    // The first repeat arrives while the tunnel is still STARTING, the one after the wait while it
    // is RUNNING; both must be ignored.
    manager_->start(s);
    ASSERT_TRUE(wait_for_state("db", S::RUNNING));
    manager_->start(s);
    EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::RUNNING));
    EXPECT_EQ(manager_->active_tunnel_ids(), std::vector<std::string>{"db"});
    // The first line feed has to be the last character. With one 40-character line it sits at
    // index 39, and 39 + 1 equals the size; a second line would make the file longer than that.
    EXPECT_EQ(test::read_text(dir_ / "argv").find('\n') + 1, test::read_text(dir_ / "argv").size())
        << "one aws invocation";
}

TEST_F(TunnelManagerTest, AStartThatCannotSpawnFailsAtOnceAndSpawnsNothing)
{
    // A held port whose next two ports are free, so the message can offer one.
    std::optional<test::LoopbackSocket> held;
    // Each round drops the held socket and takes another until both following ports can be bound.
    // Two are needed because one case reserves the first of them and expects the second to be
    // offered.
    while (!held || !test::port_bindable(held->port() + 1) || !test::port_bindable(held->port() + 2))
    {
        held.emplace();
    }
    const int port = held->port();
    struct Case
    {
        const char* name;
        TunnelSpec spec;
        std::string error;
    };
    TunnelSpec taken = spec("taken", port);
    // The next port is free but another saved tunnel's: offered, it would fail at that tunnel's start.
    TunnelSpec taken_next_reserved = spec("taken-next-reserved", port);
    // With port P held and P + 1 reserved for another tunnel, the message has to skip to P + 2
    // even though P + 1 could be bound right now.
    taken_next_reserved.reserved_ports = {port + 1};
    TunnelSpec missing = spec("missing", test::free_port());
    missing.aws_binary = dir_ / "no-such-aws";
    // Port 0 would bind (the system picks a port) and anything above 65535 would read as taken.
    const auto out_of_range = [this](const std::string& id, std::int64_t local_port) {
        TunnelSpec s = spec(id, 0);
        // Assigned as a 64-bit value after spec(), whose int parameter is given a placeholder 0,
        // so an out-of-range number reaches the manager unchanged.
        s.local_port = local_port;
        return s;
    };
    const std::vector<Case> cases = {
        {"port taken", taken,
         fmt::format("Port {} is already in use. Port {} is free, if you would rather use that.", port, port + 1)},
        {"port taken, the next one another tunnel's", taken_next_reserved,
         fmt::format("Port {} is already in use. Port {} is free, if you would rather use that.", port, port + 2)},
        {"aws missing", missing, "Could not start the tunnel: No such file or directory."},
        {"port 0", out_of_range("zero", 0), "Port 0 is not a valid local port; use one from 1 to 65535."},
        {"negative port", out_of_range("negative", -1), "Port -1 is not a valid local port; use one from 1 to 65535."},
        {"port above 65535", out_of_range("above", 65536),
         "Port 65536 is not a valid local port; use one from 1 to 65535."},
    };
    ScopedEnv env{{"FAKE_AWS_ARGV_FILE", (dir_ / "argv").string()}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        manager_->start(c.spec);
        // There is no wait before this check. FAILED is the sole state announced, without a
        // STARTING before it, so callers can rely on the result as soon as start() returns.
        EXPECT_THAT(events_.states_of(c.spec.tunnel_id), ElementsAre(S::FAILED)) << "decided within start()";
        EXPECT_EQ(session(c.spec.tunnel_id).last_error, c.error);
        EXPECT_EQ(session(c.spec.tunnel_id).process, std::nullopt);
        manager_->stop(c.spec.tunnel_id);
        EXPECT_EQ(events_.states_of(c.spec.tunnel_id).size(), 1U) << "stop leaves a failed tunnel alone";
    }
    EXPECT_FALSE(fs::exists(dir_ / "argv"));
    EXPECT_FALSE(fs::exists(runtime_file())) << "no spawn, no runtime file";
}

TEST_F(TunnelManagerTest, AToolThatEndsByItselfFailsWithTheReasonFoundInItsLastLines)
{
    const std::string not_connected = "The SSM agent on this instance isn't reporting. Is the instance running and "
                                      "does it have the right instance profile?";
    // Lines after the known failure push it out of the 20 searched once there are 20 of them.
    const auto failing_then = [](int trailing) {
        // The session line goes to stdout and the failure to stderr, followed by the given number
        // of filler lines. The manager must search the output for the known failure instead of
        // looking at just the last line.
        return fmt::format("echo 'Starting session with SessionId: s-1'\n"
                           "echo 'An error occurred (TargetNotConnected) when calling the StartSession operation: "
                           "i-0123456789abcdef0 is not connected.' >&2\n"
                           "i=0; while [ $i -lt {} ]; do echo \"trailing line $i\" >&2; i=$((i+1)); done\n"
                           "exit 255\n",
                           trailing);
    };
    struct Case
    {
        const char* name;
        std::string body;
        std::string error;
    };
    // With 19 lines after it the failure is the twentieth from the end and is still found; with 20
    // it is the twenty-first, and the generic exit message is used. A process killed by a signal
    // reports the negated signal number, so SIGTERM gives -15.
    const std::vector<Case> cases = {
        {"known failure as the last line", failing_then(0), not_connected},
        {"known failure with 19 lines after it", failing_then(19), not_connected},
        {"known failure with 20 lines after it", failing_then(20),
         "The tunnel process exited unexpectedly (exit code 255)."},
        {"nothing known, exit 0", "echo 'Starting session with SessionId: s-1'\nexit 0\n",
         "The tunnel process exited unexpectedly (exit code 0)."},
        {"killed by a signal", "kill -TERM $$\n", "The tunnel process exited unexpectedly (exit code -15)."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The index gives each case its own tunnel id, and the script takes its file name from
        // that id, so cases share neither a session nor a script.
        TunnelSpec s = spec(fmt::format("t{}", i), test::free_port());
        s.aws_binary = script(s.tunnel_id, c.body);
        manager_->start(s);
        ASSERT_TRUE(wait_for_state(s.tunnel_id, S::FAILED));
        EXPECT_EQ(session(s.tunnel_id).last_error, c.error);
        EXPECT_EQ(session(s.tunnel_id).process, std::nullopt);
    }
    EXPECT_TRUE(runtime_entries().empty());
}

TEST_F(TunnelManagerTest, APluginThatOutlivesItsAwsIsEndedWithIt)
{
    ScopedEnv env{{"FAKE_PLUGIN_OUTLIVE_PARENT", "1"}};
    const int port = test::free_port();
    manager_->start(spec("db", port));
    ASSERT_TRUE(wait_for_state("db", S::RUNNING));
    const pid_t pid = *session("db").process;
    // Makes sure the plugin is there before aws is killed; without it the emptied group below
    // would prove nothing.
    ASSERT_EQ(test::live_group_members(pid).size(), 2U);
    ::kill(pid, SIGKILL); // aws alone: the plugin would go on holding the port
    ASSERT_TRUE(wait_for_state("db", S::FAILED));
    EXPECT_EQ(session("db").last_error, "The tunnel process exited unexpectedly (exit code -9).");
    // The pid still names the group after its leader has died, so this finds a plugin left behind.
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pid).empty(); }));
    EXPECT_TRUE(test::eventually([&] { return test::port_bindable(port); }));
}

TEST_F(TunnelManagerTest, AMissingPluginIsReportedWithItsNextAction)
{
    // The stand-in aws looks for the plugin on the child's PATH, which then holds no plugin at all.
    ScopedEnv env{{"PATH", "/usr/bin:/bin"}};
    TunnelSpec s = spec("db", test::free_port());
    s.bin_dirs.clear();
    manager_->start(s);
    ASSERT_TRUE(wait_for_state("db", S::FAILED));
    EXPECT_EQ(session("db").last_error, "The session-manager-plugin binary could not be found. Re-run the "
                                        "environment check on the setup screen.");
}

TEST_F(TunnelManagerTest, ATunnelThatNeverBecomesReadyIsStoppedAsTimedOut)
{
    TunnelTimings timings = FAST;
    // One whole second, because the expected message states the limit in seconds.
    timings.startup_timeout_ms = 1000ms;
    make_manager(timings);
    ScopedEnv env{{"FAKE_AWS_NEVER_READY", "1"}, {"FAKE_AWS_ARGV_FILE", (dir_ / "argv").string()}};
    const TunnelSpec s = spec("db", test::free_port());
    // Starts and stops asked for while it is already stopping change nothing, its reason included.
    QObject::connect(manager_.get(), &TunnelManager::state_changed, manager_.get(), [this, s](const QString& id) {
        // Runs inside the manager's own state_changed, so the three calls re-enter it in the
        // middle of a stop. The start must not spawn or queue a second aws, and the stops must not
        // turn the timeout into a user stop, which would end in IDLE with no error.
        if (manager_->session(id.toStdString())->state == S::STOPPING)
        {
            manager_->start(s);
            manager_->stop(id.toStdString());
            manager_->stop_all();
        }
    });
    manager_->start(s);
    ASSERT_TRUE(wait_for_state("db", S::FAILED));
    // RUNNING is absent, and the stop ends in FAILED because the manager began it, where a stop
    // asked for by the user ends in IDLE.
    EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::STOPPING, S::FAILED));
    EXPECT_EQ(session("db").last_error, "The tunnel never finished starting within 1 seconds.");
    const std::string argv = test::read_text(dir_ / "argv");
    EXPECT_EQ(argv.find('\n') + 1, argv.size()) << "one aws invocation";
}

TEST_F(TunnelManagerTest, ATunnelWhosePortIsNoLongerBoundIsStoppedAsUnhealthy)
{
    // The process stays alive but gives up its port after 100 ms, so there is no exit to notice
    // and the 50 ms health poll has to detect it.
    ScopedEnv env{{"FAKE_AWS_STOP_LISTENING_AFTER_MS", "100"}};
    manager_->start(spec("db", test::free_port()));
    ASSERT_TRUE(wait_for_state("db", S::FAILED));
    // The manager passes through STOPPING because it must end a process that is still running. A
    // tunnel that exits by itself goes straight to FAILED.
    EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::RUNNING, S::STOPPING, S::FAILED));
    EXPECT_EQ(session("db").last_error,
              "The tunnel's local port is no longer being forwarded — the connection may have dropped.");
}

TEST_F(TunnelManagerTest, ATunnelThatEndsByItselfIsJudgedAsAnExitWhenTheHealthPollFindsItFirst)
{
    TunnelTimings timings = FAST;
    timings.poll_interval_ms = 1h; // the exit poll never comes round: only the health poll can see the end
    make_manager(timings);
    ScopedEnv env{{"FAKE_AWS_INLINE", "1"}, {"FAKE_AWS_EXIT_AFTER_MS", "200"}, {"FAKE_AWS_EXIT_CODE", "3"}};
    manager_->start(spec("db", test::free_port()));
    ASSERT_TRUE(wait_for_state("db", S::FAILED));
    // No STOPPING here: the health poll sees the port gone but must recognise that the process has
    // ended, and report exit code 3 instead of a lost forward.
    EXPECT_THAT(events_.states_of("db"), ElementsAre(S::STARTING, S::RUNNING, S::FAILED));
    EXPECT_EQ(session("db").last_error, "The tunnel process exited unexpectedly (exit code 3).");
    EXPECT_TRUE(runtime_entries().empty());
}

TEST_F(TunnelManagerTest, AStopThatIsIgnoredEscalatesToSigkillAndAsksToCloseAKnownSession)
{
    TunnelTimings timings = FAST;
    // Both waits have to run out before SIGKILL is sent, so they are cut from 3 s to 100 ms each
    // to keep the cases short.
    timings.sigint_wait_ms = 100ms;
    timings.sigterm_wait_ms = 100ms;
    struct Case
    {
        const char* name;
        std::string ignored;
        bool prints_session_id;
        std::optional<std::string> region;
        std::vector<Termination> expected;
    };
    // A request to close the session is expected when two things hold: the stop went as far as
    // SIGKILL, and a session id had been read. The last case has an id, but SIGTERM ends it in
    // time, so nothing is asked for. A missing region does not hold the request back.
    const std::vector<Case> cases = {
        {"deaf to INT and TERM", "INT TERM", true, "eu-west-1", {{"dev", "eu-west-1", "s-42"}}},
        {"no region", "INT TERM", true, std::nullopt, {{"dev", "", "s-42"}}},
        {"no session id read", "INT TERM", false, "eu-west-1", {}},
        {"SIGTERM still works", "INT", true, "eu-west-1", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        make_manager(timings);
        TunnelSpec s = spec("db", test::free_port());
        s.region = c.region;
        s.aws_binary =
            script("deaf", fmt::format("trap '' {}\n{}while :; do sleep 0.05; done\n", c.ignored,
                                       c.prints_session_id ? "echo 'Starting session with SessionId: s-42'\n" : ""));
        manager_->start(s);
        if (c.prints_session_id)
        {
            // The id must have been read before the stop. Stopping sooner could leave the manager
            // with no session to name, and the expected request would not come.
            ASSERT_TRUE(wait_until([&] { return session("db").aws_session_id.has_value(); }));
        }
        // These scripts never announce an open port, so the tunnel is still STARTING here; its
        // process is set all the same and it can be stopped.
        const pid_t pid = *session("db").process;
        manager_->stop("db");
        ASSERT_TRUE(wait_for_state("db", S::IDLE));
        EXPECT_EQ(events_.terminations, c.expected);
        EXPECT_EQ(session("db").last_error, std::nullopt) << "a user stop, however it ended";
        EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pid).empty(); }));
    }
}

TEST_F(TunnelManagerTest, SigkillReachesAwsAndThePluginTogether)
{
    TunnelTimings timings = FAST;
    timings.sigint_wait_ms = 50ms;
    timings.sigterm_wait_ms = 50ms;
    make_manager(timings);
    // Unlike the shell scripts above, this runs the full pair of aws and plugin, so the group has
    // two members that SIGKILL must reach.
    ScopedEnv env{{"FAKE_AWS_IGNORE_SIGNALS", "INT,TERM"}, {"FAKE_AWS_SESSION_ID", "s-real"}};
    manager_->start(spec("db", test::free_port()));
    ASSERT_TRUE(wait_for_state("db", S::RUNNING));
    const pid_t pid = *session("db").process;
    manager_->stop("db");
    ASSERT_TRUE(wait_for_state("db", S::IDLE));
    EXPECT_EQ(events_.terminations, (std::vector<Termination>{{"dev", "eu-west-1", "s-real"}}));
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pid).empty(); }));
}

TEST_F(TunnelManagerTest, OutputLinesAreStoredWholeRedactedAndFromEitherStream)
{
    for (const char* stream : {"stdout", "stderr"})
    {
        SCOPED_TRACE(stream);
        make_manager(FAST);
        // Each line is written in pieces with pauses between them, so the manager has to join
        // several reads into one line before it can store or redact it.
        ScopedEnv env{{"FAKE_AWS_OUTPUT_STREAM", stream},
                      {"FAKE_AWS_SPLIT_WRITE_MS", "20"},
                      {"FAKE_AWS_PRINT_ACCESS_KEY", "1"},
                      {"FAKE_AWS_SESSION_ID", "s-0123"}};
        const int port = test::free_port();
        manager_->start(spec("db", port));
        // Waits for the last line instead of RUNNING, because RUNNING is already set by the "Port
        // ... opened" line before it and the log would still be one line short.
        ASSERT_TRUE(wait_until([&] {
            const LineRing& lines = session("db").log_buffer;
            return !lines.empty() && lines.back() == "Waiting for connections...";
        }));
        EXPECT_EQ(session("db").state, S::RUNNING);
        // The first entry is an empty line, which is stored and announced like the others. The
        // access key is replaced inside its line while the rest of the text stays.
        const std::vector<std::string> expected = {
            "",
            "Starting session with SessionId: s-0123",
            "Using credentials of access key [redacted] for this session.",
            fmt::format("Port {} opened for sessionId s-0123.", port),
            "Waiting for connections...",
        };
        EXPECT_EQ(std::vector<std::string>(session("db").log_buffer.begin(), session("db").log_buffer.end()), expected);
        EXPECT_EQ(events_.log_lines, expected) << "one log_updated per line";
        const auto running = std::find(events_.trace.begin(), events_.trace.end(), "state running");
        // Not being at the beginning is checked because the element before it is read below; an
        // iterator at the start has none.
        ASSERT_NE(running, events_.trace.begin());
        ASSERT_NE(running, events_.trace.end());
        // expected[3] is the "Port ... opened" line. A listener reacting to RUNNING will therefore
        // find that line in the log already.
        EXPECT_EQ(*(running - 1), "line " + expected[3]) << "the ready line is announced before the state";
        EXPECT_EQ(session("db").aws_session_id, "s-0123");
        manager_->stop("db");
        ASSERT_TRUE(wait_for_state("db", S::IDLE));
    }
}

TEST_F(TunnelManagerTest, ACharacterTornAcrossTwoReadsIsDecodedWholeAndBadBytesAreReplaced)
{
    TunnelSpec s = spec("db", test::free_port());
    // Octal 303 251 is the two-byte UTF-8 form of é, split by a 0.1 s pause so that the halves
    // come in separate reads. Octal 377 cannot occur in UTF-8 and becomes U+FFFD. The final exec
    // keeps the process alive, so the line is seen on a running tunnel.
    s.aws_binary = script("torn", "printf 'caf\\303'\nsleep 0.1\nprintf '\\251 \\377\\n'\nexec sleep 30\n");
    manager_->start(s);
    ASSERT_TRUE(wait_until([&] { return !session("db").log_buffer.empty(); }));
    EXPECT_EQ(session("db").log_buffer.back(), "caf\u00e9 \ufffd");
}

TEST_F(TunnelManagerTest, AnOverlongLineKeepsItsStartAsOneLine)
{
    const std::size_t cap = MAX_OUTPUT_LINE_BYTES;
    struct Case
    {
        const char* name;
        // A run of dots this long (dots, so no redaction shortens it), written in pieces that take several reads.
        std::size_t dots;
        std::string tail;     // printf text written after it, before the line feed
        std::string expected; // the line stored
    };
    // The cap counts bytes, and é takes two. After cap - 1 dots it would end at cap + 1, so it is
    // dropped and cap - 1 bytes remain; after cap - 2 dots it ends exactly at the cap and is kept.
    const std::vector<Case> cases = {
        {"exactly the cap", cap, "", std::string(cap, '.')},
        {"far beyond the cap", 4 * cap, "end", std::string(cap, '.')},
        // A character that would straddle the cut is dropped whole rather than torn into U+FFFD.
        {"a character across the cut", cap - 1, "\\303\\251", std::string(cap - 1, '.')},
        {"a character just inside", cap - 2, "\\303\\251", std::string(cap - 2, '.') + "\u00e9"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        make_manager(FAST);
        TunnelSpec s = spec(fmt::format("t{}", i), test::free_port());
        // Writes the dots in pieces of at most 8192 with a short sleep after each, so the line
        // arrives over many reads. "next line" then shows that normal splitting resumes after the
        // line feed of the overlong one.
        s.aws_binary = script(s.tunnel_id, fmt::format("left={}\n"
                                                       "while [ $left -gt 0 ]; do\n"
                                                       "  n=$((left < 8192 ? left : 8192)); left=$((left - n))\n"
                                                       "  head -c $n /dev/zero | tr '\\0' .; sleep 0.002\n"
                                                       "done\n"
                                                       "printf '{}\\nnext line\\n'\n"
                                                       "exec sleep 30\n",
                                                       c.dots, c.tail));
        manager_->start(s);
        ASSERT_TRUE(wait_until([&] {
            const LineRing& lines = session(s.tunnel_id).log_buffer;
            return !lines.empty() && lines.back() == "next line";
        }));
        const LineRing& lines = session(s.tunnel_id).log_buffer;
        ASSERT_EQ(lines.size(), 2U) << "the rest of the long line is no line of its own";
        // Sizes are compared first, and the contents with a plain ==, so a failure reports two
        // numbers instead of printing two very long strings.
        EXPECT_EQ(lines.begin()->size(), c.expected.size());
        EXPECT_TRUE(*lines.begin() == c.expected);
        manager_->stop(s.tunnel_id);
        ASSERT_TRUE(wait_for_state(s.tunnel_id, S::IDLE));
    }
}

TEST_F(TunnelManagerTest, AFloodOfOutputKeepsTheNewestLines)
{
    ScopedEnv env{{"FAKE_AWS_FLOOD_LINES", "5000"}};
    manager_->start(spec("db", test::free_port()));
    ASSERT_TRUE(wait_until([&] {
        const LineRing& lines = session("db").log_buffer;
        return !lines.empty() && lines.back() == "Fake output line 5000 of 5000";
    }));
    // The buffer is full and its last line is number 5000, so it was the oldest lines that gave
    // way.
    EXPECT_EQ(session("db").log_buffer.size(), LOG_BUFFER_CAPACITY_LINES);
    EXPECT_EQ(session("db").state, S::RUNNING);
    // The 5000 flood lines plus the four of a normal start: the empty one, the session id, the
    // open port and the wait for connections. Lines since dropped from the buffer were still
    // announced.
    EXPECT_EQ(events_.log_lines.size(), 5004U);
}

TEST_F(TunnelManagerTest, ForceStopAllKillsEveryTunnelAtOnceAndEmptiesTheRuntimeFile)
{
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const auto& id : ids)
    {
        manager_->start(spec(id, test::free_port()));
    }
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return session(id).state == S::RUNNING; });
    }));
    ASSERT_EQ(runtime_entries().size(), 3U);
    std::vector<pid_t> pids;
    std::vector<Termination> expected;
    for (const auto& id : ids)
    {
        // Pids and session ids are taken before the kill, because force_stop_all clears each
        // session's process.
        pids.push_back(*session(id).process);
        expected.push_back({"dev", "eu-west-1", *session(id).aws_session_id});
    }
    // Clears the events of the three starts, so what is compared below comes from force_stop_all
    // alone.
    events_ = {};

    // Works synchronously: the states, the processes and the runtime file are checked right after
    // it returns, without turning the event loop. That makes it usable when no loop will run
    // again.
    manager_->force_stop_all();

    EXPECT_TRUE(events_.states.empty()) << "no state_changed";
    EXPECT_EQ(events_.terminations, expected);
    EXPECT_FALSE(manager_->has_active());
    EXPECT_TRUE(manager_->active_tunnel_ids().empty());
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        EXPECT_EQ(session(ids[i]).state, S::IDLE);
        EXPECT_EQ(session(ids[i]).process, std::nullopt);
        // Only the leader is waited for; the rest of its group has its SIGKILL and is on its way out.
        EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pids[i]).empty(); }));
    }
    EXPECT_TRUE(fs::exists(runtime_file()));
    EXPECT_TRUE(runtime_entries().empty());
    // Output and notifications still queued for the killed tunnels change nothing.
    QTest::qWait(100);
    // The loop has now had 100 ms to deliver leftovers from the killed processes, and none of them
    // may move a tunnel out of IDLE.
    EXPECT_TRUE(events_.states.empty());
}

TEST_F(TunnelManagerTest, ForceStopAllWithNothingRunningWritesAnEmptyRuntimeFile)
{
    // No tunnel was started, so the file does not exist yet and this call has to create it; a
    // start that fails before spawning leaves it absent.
    manager_->force_stop_all();
    EXPECT_TRUE(fs::exists(runtime_file()));
    EXPECT_TRUE(runtime_entries().empty());
}

TEST_F(TunnelManagerTest, DestroyingTheManagerLeavesNoTunnelBehind)
{
    manager_->start(spec("db", test::free_port()));
    ASSERT_TRUE(wait_for_state("db", S::RUNNING));
    // Copied out first, since the session goes away with the manager on the next line.
    const pid_t pid = *session("db").process;
    manager_.reset();
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(pid).empty(); }));
    // The file is read from disk, so this works without a manager; its directory belongs to the
    // fixture and is still there.
    EXPECT_TRUE(runtime_entries().empty());
}

TEST_F(TunnelManagerTest, StopAllStopsEveryActiveTunnelSideBySide)
{
    for (const std::string id : {"a", "b"})
    {
        manager_->start(spec(id, test::free_port()));
    }
    ASSERT_TRUE(wait_until([&] { return session("a").state == S::RUNNING && session("b").state == S::RUNNING; }));
    manager_->stop_all();
    // Both are STOPPING as soon as stop_all returns. Stopping them one after the other would leave
    // the second RUNNING here and add up their waits.
    EXPECT_EQ(session("a").state, S::STOPPING);
    EXPECT_EQ(session("b").state, S::STOPPING);
    ASSERT_TRUE(wait_until([&] { return !manager_->has_active(); }));
    EXPECT_EQ(session("a").state, S::IDLE);
    EXPECT_EQ(session("b").state, S::IDLE);
}

TEST_F(TunnelManagerTest, StartEachSpawnsOnePerTurnOfTheEventLoopAndAStopDropsAQueuedStart)
{
    manager_->start_each({spec("a", test::free_port()), spec("b", test::free_port()), spec("c", test::free_port())});
    // A queued start has no session at all, so the lookup gives null; the session() helper must
    // not be used for these ids yet.
    EXPECT_EQ(manager_->session("a"), nullptr) << "nothing is spawned before the event loop turns";
    EXPECT_EQ(manager_->queued_starts(), 3U);

    // The tunnel "b" is still in the queue, so stop removes the entry instead of signalling a
    // process. It is never spawned, and its lookup stays null below.
    manager_->stop("b");
    EXPECT_EQ(manager_->queued_starts(), 2U);
    // An empty queue means that the starts have been made, not that the tunnels are ready, hence
    // the separate waits for RUNNING.
    ASSERT_TRUE(wait_until([&] { return manager_->queued_starts() == 0; }));
    ASSERT_TRUE(wait_for_state("a", S::RUNNING));
    ASSERT_TRUE(wait_for_state("c", S::RUNNING));
    EXPECT_EQ(manager_->session("b"), nullptr);
    std::vector<std::string> first_states;
    for (const auto& [id, state] : events_.states)
    {
        // STARTING is announced once per spawn, so the ids collected here give the spawn order,
        // whichever tunnel becomes ready first.
        if (state == S::STARTING)
        {
            first_states.push_back(id);
        }
    }
    EXPECT_EQ(first_states, (std::vector<std::string>{"a", "c"})) << "in the order given";

    manager_->start_each({spec("d", test::free_port()), spec("e", test::free_port())});
    // Clears the queue as well as stopping "a" and "c", which are still running from the first
    // half.
    manager_->stop_all();
    EXPECT_EQ(manager_->queued_starts(), 0U);
    ASSERT_TRUE(wait_until([&] { return !manager_->has_active(); }));
    // Gives a start that was already scheduled one more turn of the loop to show itself, so the
    // null lookups below mean it was really dropped.
    QCoreApplication::processEvents();
    EXPECT_EQ(manager_->session("d"), nullptr);
    EXPECT_EQ(manager_->session("e"), nullptr);
}

} // namespace
} // namespace velmora::sessions
