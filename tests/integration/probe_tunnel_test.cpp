// velmora-probe tunnel run as a script would run it: the stand-in aws, a temporary home, events as JSON lines.

#include "fake_cli.h"

#include "core/json_text.h"
#include "core/runtime_file.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora
{
namespace
{

using namespace std::chrono_literals;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound for the waits on a running probe; a wait ends as soon as its condition holds, so a
// passing test doesn't take this long.
constexpr auto LIMIT = 30s;
const std::string INSTANCE = "i-0123456789abcdef0";

// One probe running one tunnel in its own home. Whatever a test asserts, the tunnel's process group is
// killed when this goes, before the probe itself: the group lives in a session of its own, so killing the
// probe alone would leave it running.
class ProbeTunnel
{
public:
    // `recorded`: what the runtime file already holds when the probe starts.
    ProbeTunnel(std::vector<std::string> extra_args, std::map<std::string, std::string> env,
                int local_port = test::free_port(), core::RuntimeEntries recorded = {})
        : local_port_(local_port), recorded_(std::move(recorded)),
          probe_(argv(std::move(extra_args)), with_home(std::move(env)))
    {}
    // The body runs before any member is destroyed, so the runtime file can still be read here and
    // a tunnel whose pid no test asked for is found as well. With no pid ever recorded there is no
    // group to end.
    ~ProbeTunnel()
    {
        if (const auto pid = aws_pid())
        {
            core::kill_orphan_group(*pid, SIGKILL);
        }
    }
    ProbeTunnel(const ProbeTunnel&) = delete;
    ProbeTunnel& operator=(const ProbeTunnel&) = delete;

    int local_port() const { return local_port_; }
    int pid() const { return probe_.pid(); }
    std::filesystem::path runtime_file() const { return home_ / "runtime.json"; }
    void send(int signal_number) const { probe_.send(signal_number); }
    std::optional<int> wait_exit() { return probe_.wait(LIMIT); }
    std::string err() const { return probe_.err(); }

    // Every complete line printed so far.
    std::vector<std::string> lines() const
    {
        // getline sets eof when it meets the end of the text before a line feed, so a line the
        // probe is still writing is left out: "a\nb" gives only "a". The whole output is split
        // anew on each call, so that line appears in a later call once it is finished.
        std::vector<std::string> complete;
        std::istringstream out(probe_.out());
        std::string line;
        while (std::getline(out, line) && !out.eof())
        {
            complete.push_back(line);
        }
        return complete;
    }

    std::vector<Json> events() const
    {
        std::vector<Json> parsed;
        for (const std::string& line : lines())
        {
            parsed.push_back(core::parse_json_text(line));
        }
        return parsed;
    }

    std::vector<std::string> states() const
    {
        std::vector<std::string> found;
        for (const Json& event : events())
        {
            if (event["event"] == "state")
            {
                found.push_back(event["state"].get<std::string>());
            }
        }
        return found;
    }

    // Searches every state printed so far, not just the latest, so a short one such as "stopping"
    // is still found after the probe has moved on. False means that LIMIT passed without it.
    bool wait_for_state(const std::string& state)
    {
        return test::eventually(
            [&] {
                const auto seen = states();
                return std::find(seen.begin(), seen.end(), state) != seen.end();
            },
            LIMIT);
    }

    // The aws process the runtime file records; remembered, so the guard can still reach its group after
    // the file has been emptied.
    std::optional<std::int64_t> aws_pid()
    {
        // The runtime file may hold other tunnels too, so the entry is picked by its key, "probe-"
        // followed by the probe's own pid: probe 4711 owns "probe-4711".
        for (const auto& [id, entry] : core::read_runtime_file(runtime_file()))
        {
            if (id == "probe-" + std::to_string(probe_.pid()))
            {
                aws_pid_ = entry.pid;
            }
        }
        // Falls back to the last pid seen when the entry is gone, and is empty if no call ever
        // found one. A test that needs the pid after a stop must therefore ask while the tunnel is
        // up.
        return aws_pid_;
    }

private:
    std::vector<std::string> argv(std::vector<std::string> extra_args) const
    {
        std::vector<std::string> args{VELMORA_PROBE_BINARY,
                                      "tunnel",
                                      "--aws",
                                      test::fake_aws(),
                                      "--profile",
                                      "dev",
                                      "--target",
                                      INSTANCE,
                                      "--local-port",
                                      std::to_string(local_port_),
                                      "--remote-port",
                                      "5432",
                                      "--bin-dir",
                                      test::fake_bin_dir()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return args;
    }

    // Called for the constructor argument of probe_, so the file is on disk before the probe
    // starts. With nothing recorded no file is written and the probe meets an empty home.
    std::map<std::string, std::string> with_home(std::map<std::string, std::string> env) const
    {
        if (!recorded_.empty())
        {
            core::write_runtime_file(runtime_file(), recorded_);
        }
        env["TARNLINK_HOME"] = home_.path().string();
        return env;
    }

    // The order of these members matters: argv() and with_home() read home_, local_port_ and
    // recorded_ while probe_ is initialised, so these three must stand before it. Destruction runs
    // the other way, so the home outlives the probe that uses it.
    test::TempDir home_;
    int local_port_;
    core::RuntimeEntries recorded_;
    test::ChildProcess probe_;
    std::optional<std::int64_t> aws_pid_;
};

// The exact text of a state event, key order and spaces included, because the tests compare whole
// lines. The null last_error means that it matches only a state reported without a cause.
std::string state_line(const std::string& state)
{
    return R"({"event": "state", "state": ")" + state + R"(", "last_error": null})";
}

TEST(ProbeTunnel, ForwardsBytesUntilSigintThenStopsIdleLeavingNothingBehind)
{
    test::EchoServer echo;
    ProbeTunnel probe(
        {"--region", "eu-west-1", "--health-interval-ms", "20"},
        {{"FAKE_PLUGIN_TARGET", "127.0.0.1:" + std::to_string(echo.port())}, {"FAKE_AWS_SESSION_ID", "sess-forward"}});
    ASSERT_TRUE(probe.wait_for_state("running")) << probe.err();

    const auto lines = probe.lines();
    // Holds both the port chosen for this run and the session id set through the environment; with
    // port 40001 the text reads "Port 40001 opened for sessionId sess-forward."
    const std::string ready_line = R"({"event": "line", "text": "Port )" + std::to_string(probe.local_port()) +
                                   R"( opened for sessionId sess-forward."})";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), state_line("starting"));
    // A superset check leaves room for further lines and ignores the order; the one order that
    // matters is checked after it.
    EXPECT_THAT(lines, ::testing::IsSupersetOf({std::string(R"({"event": "line", "text": ""})"),
                                                std::string(R"({"event": "line", "text": "Starting session with )"
                                                            R"(SessionId: sess-forward"})"),
                                                ready_line}));
    // The ready line is what makes it running.
    const auto ready = std::find(lines.begin(), lines.end(), ready_line);
    const auto running = std::find(lines.begin(), lines.end(), state_line("running"));
    EXPECT_LT(ready, running);

    const auto pid = probe.aws_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(test::live_group_members(*pid).size(), 2U) << "aws and its plugin";
    EXPECT_EQ(test::exchange(probe.local_port(), "bytes through the tunnel"), "bytes through the tunnel");

    probe.send(SIGINT);
    // The output is complete once the probe has exited, so from here the whole list of states can
    // be compared.
    EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_EQ(probe.states(), (std::vector<std::string>{"starting", "running", "stopping", "idle"}));
    EXPECT_EQ(probe.lines().back(), state_line("idle"));
    EXPECT_TRUE(test::live_group_members(*pid).empty());
    EXPECT_TRUE(core::read_runtime_file(probe.runtime_file()).empty());
    EXPECT_TRUE(std::filesystem::exists(probe.runtime_file()));
}

TEST(ProbeTunnel, RecordsItsTunnelBesideTheAppsAndRemovesOnlyItsOwnEntry)
{
    // A live tunnel of the app in the same home; this test process stands in for it.
    const core::RuntimeEntries app_tunnels{{"app-db", core::RuntimeEntry{::getpid(), "prod", 15432, std::nullopt}}};
    // The probe has to add its own entry to a file that is already filled, so a rewrite that
    // starts from nothing would lose the first one.
    ProbeTunnel probe({}, {}, test::free_port(), app_tunnels);
    ASSERT_TRUE(probe.wait_for_state("running")) << probe.err();

    const core::RuntimeEntries while_running = core::read_runtime_file(probe.runtime_file());
    ASSERT_EQ(while_running.size(), 2U);
    EXPECT_EQ(while_running[0], app_tunnels[0]);
    EXPECT_EQ(while_running[1].second.pid, probe.aws_pid());
    EXPECT_EQ(while_running[1].second.local_port, probe.local_port());

    probe.send(SIGINT);
    EXPECT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_EQ(core::read_runtime_file(probe.runtime_file()), app_tunnels);
}

TEST(ProbeTunnel, AStartThatFailsEndsFailedWithItsCauseAndExitsOne)
{
    test::LoopbackSocket taken;
    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int local_port;
        std::string error;
    };
    // Each case breaks the start at another point: aws runs and reports an error, the local port
    // is occupied, the program doesn't exist. error is only a part of the message, so the wording
    // around it may differ.
    const std::vector<Case> cases{
        {"instance not connected",
         {},
         {{"FAKE_AWS_FAIL", "target-not-connected"}},
         test::free_port(),
         "The SSM agent on this instance isn't reporting."},
        {"local port taken", {}, {}, taken.port(), "Port " + std::to_string(taken.port()) + " is already in use."},
        {"no aws program", {"--aws", "/nonexistent/aws"}, {}, test::free_port(), "Could not start the tunnel"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProbeTunnel probe(c.args, c.env, c.local_port);
        EXPECT_EQ(probe.wait_exit(), 1) << probe.err();
        const auto events = probe.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "state");
        EXPECT_EQ(events.back()["state"], "failed");
        ASSERT_TRUE(events.back()["last_error"].is_string());
        EXPECT_THAT(events.back()["last_error"].get<std::string>(), HasSubstr(c.error));
        EXPECT_TRUE(core::read_runtime_file(probe.runtime_file()).empty());
        if (const auto pid = probe.aws_pid())
        {
            EXPECT_TRUE(test::live_group_members(*pid).empty());
        }
    }
}

TEST(ProbeTunnel, CommandLineMistakesAreUsageErrors)
{
    // A complete command line with `changes` on top: a later option overrides an earlier one.
    const auto with = [](std::vector<std::string> changes) {
        std::vector<std::string> args{"--aws",  "/usr/bin/aws", "--profile", "dev",           "--target",
                                      INSTANCE, "--local-port", "15432",     "--remote-port", "5432"};
        args.insert(args.end(), changes.begin(), changes.end());
        return args;
    };
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // The first case leaves out three required options and expects all of them in one message. The
    // port numbers 0 and 65536 lie just outside the range at each end; "54x", an empty text and
    // "1.5" are no whole numbers; a trailing "--bin-dir" has no value after it.
    const std::vector<Case> cases{
        {{"--profile", "dev", "--local-port", "15432"},
         "the following arguments are required: --aws, --target, --remote-port"},
        {with({"--local-port", "0"}), "argument --local-port: 0 is out of range (1 to 65535)"},
        {with({"--local-port", "65536"}), "argument --local-port: 65536 is out of range (1 to 65535)"},
        {with({"--remote-port", "54x"}), "argument --remote-port: invalid int value: '54x'"},
        {with({"--remote-port", ""}), "argument --remote-port: invalid int value: ''"},
        {with({"--sigint-wait-ms", "-5"}), "argument --sigint-wait-ms: -5 is out of range (1 to 2147483647)"},
        {with({"--health-interval-ms", "1.5"}), "argument --health-interval-ms: invalid int value: '1.5'"},
        {with({"--poll"}), "unrecognized arguments: --poll"},
        {with({"--bin-dir"}), "argument --bin-dir: expected one argument"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        test::TempDir home;
        std::vector<std::string> args{VELMORA_PROBE_BINARY, "tunnel"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::RunResult result = test::run_process(args, {{"TARNLINK_HOME", home.path().string()}});
        // Status 2 sets a usage error apart from a start that failed, which ends with 1. Standard
        // output stays empty, so a script reading JSON lines gets none.
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, StartsWith("usage: velmora-probe tunnel --aws PATH"));
        EXPECT_THAT(result.err, HasSubstr("velmora-probe tunnel: error: " + c.message + "\n"));
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing was started";
    }
}

TEST(ProbeTunnel, ATunnelThatIgnoresSignalsIsKilledAndItsSessionReportedForTermination)
{
    ProbeTunnel probe({"--region", "eu-west-1", "--sigint-wait-ms", "20", "--sigterm-wait-ms", "20"},
                      {{"FAKE_AWS_IGNORE_SIGNALS", "INT,TERM"}, {"FAKE_AWS_SESSION_ID", "sess-stuck"}});
    ASSERT_TRUE(probe.wait_for_state("running")) << probe.err();
    const auto pid = probe.aws_pid();
    ASSERT_TRUE(pid);

    probe.send(SIGINT);
    // Waits until the first signal has taken effect, so the ones after it arrive with the stop
    // already under way.
    ASSERT_TRUE(probe.wait_for_state("stopping"));
    // More signals while it stops change nothing: the escalation already ends in SIGKILL.
    probe.send(SIGTERM);
    probe.send(SIGINT);
    EXPECT_EQ(probe.wait_exit(), 0) << probe.err();

    const auto lines = probe.lines();
    // SIGKILL gives aws no chance to close its session, so the probe reports what identifies it:
    // the profile, the region and the session id.
    EXPECT_THAT(lines, ::testing::Contains(R"({"event": "terminate_needed", "profile": "dev", )"
                                           R"("region": "eu-west-1", "session_id": "sess-stuck"})"));
    EXPECT_EQ(probe.states(), (std::vector<std::string>{"starting", "running", "stopping", "idle"}));
    // Only the leader is waited for; the plugin has its SIGKILL and may still be on its way out.
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(*pid).empty(); }, LIMIT));
    EXPECT_TRUE(core::read_runtime_file(probe.runtime_file()).empty());
}

TEST(ProbeTunnel, AfterTheProbeIsKilledItsTunnelIsFoundAsAnOrphanAndEndedWithItsGroup)
{
    ProbeTunnel probe({}, {});
    ASSERT_TRUE(probe.wait_for_state("running")) << probe.err();
    const auto pid = probe.aws_pid();
    ASSERT_TRUE(pid);

    // SIGKILL cannot be caught, so the probe gets no chance to stop the tunnel or remove its
    // entry, and both remain for the scan below.
    probe.send(SIGKILL);
    // A death by signal is reported the way a shell does it, as 128 plus the signal's number: 137
    // for SIGKILL.
    ASSERT_EQ(probe.wait_exit(), 128 + SIGKILL);
    const auto members = test::live_group_members(*pid);
    ASSERT_EQ(members.size(), 2U) << "aws and its plugin outlive the probe";
    const auto leader = test::proc_stat(*pid);
    ASSERT_TRUE(leader);
    // The group id equals the recorded pid, which is what lets the pid alone reach aws and its
    // plugin together.
    EXPECT_EQ(leader->pgrp, *pid);

    const auto orphans = core::scan_for_orphans(core::read_runtime_file(probe.runtime_file()));
    ASSERT_EQ(orphans.size(), 1U);
    EXPECT_EQ(orphans[0].tunnel_id, "probe-" + std::to_string(probe.pid()));
    EXPECT_EQ(orphans[0].entry.pid, *pid);
    EXPECT_EQ(orphans[0].entry.profile, "dev");
    EXPECT_EQ(orphans[0].entry.local_port, probe.local_port());

    // Uses the pid from the scan result rather than the one known to the test, so the recorded
    // entry has to suffice to end the tunnel.
    core::kill_orphan_group(orphans[0].entry.pid, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(*pid).empty(); }, LIMIT));
}

} // namespace
} // namespace velmora
