#include "fake_cli.h"

#include "core/process.h"
#include "support/process.h"
#include "support/protocol_servers.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace velmora::test
{
namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TARGET_NOT_CONNECTED =
    "An error occurred (TargetNotConnected) when calling the StartSession operation:";
constexpr const char* PLUGIN_NOT_FOUND = "SessionManagerPlugin is not found. Please refer to SessionManager "
                                         "Documentation here: ";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

TEST(FakeAwsCli, AnswersVersionAsConfigured)
{
    struct Case
    {
        const char* name;
        std::string program;
        std::map<std::string, std::string> env;
        std::string out;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {"aws default", fake_aws(), {}, "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64\n", "", 0},
        {"aws on stderr",
         fake_aws(),
         {{"FAKE_AWS_VERSION_STREAM", "stderr"}},
         "",
         "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64\n",
         0},
        {"aws v1 text",
         fake_aws(),
         {{"FAKE_AWS_VERSION_TEXT", "aws-cli/1.29.0 Python/3.9"}},
         "aws-cli/1.29.0 Python/3.9\n",
         "",
         0},
        {"aws silent", fake_aws(), {{"FAKE_AWS_VERSION_TEXT", ""}}, "", "", 0},
        {"aws failing",
         fake_aws(),
         {{"FAKE_AWS_VERSION_EXIT", "3"}},
         "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64\n",
         "",
         3},
        {"plugin default", fake_plugin(), {}, "1.2.553.0\n", "", 0},
        {"plugin on stderr, failing",
         fake_plugin(),
         {{"FAKE_PLUGIN_VERSION_STREAM", "stderr"}, {"FAKE_PLUGIN_VERSION_EXIT", "1"}},
         "",
         "1.2.553.0\n",
         1},
        {"plugin ignores the aws switches", fake_plugin(), {{"FAKE_AWS_VERSION_TEXT", ""}}, "1.2.553.0\n", "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RunResult result = run_process({c.program, "--version"}, c.env);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

TEST(FakeAwsCli, VersionThatHangsIsCutOffByTheRunner)
{
    core::EnvMap env = fake_env({{"FAKE_AWS_VERSION_HANG", "1"}, {"FAKE_PLUGIN_VERSION_HANG", "1"}});
    for (const auto& program : {fake_aws(), fake_plugin()})
    {
        SCOPED_TRACE(program);
        EXPECT_THROW(core::run_process({program, "--version"}, 100ms, env), core::ProcessError);
    }
}

TEST(FakeAwsCli, RejectsWhatItDoesNotImplementAsAParameterError)
{
    const std::string parameters = R"({"portNumber": ["5432"], "localPortNumber": ["15432"]})";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"ec2", "describe-instances"},
        {"ssm", "start-session", "--document-name", "AWS-StartPortForwardingSession", "--parameters", parameters},
        {"ssm", "start-session", "--target", "i-0123456789abcdef0", "--document-name", "AWS-StartSSHSession"},
        {"ssm", "start-session", "--target", "i-0", "--document-name", "AWS-RunShellScript"},
        {"ssm", "start-session", "--target", "i-0", "--document-name", "AWS-StartPortForwardingSession", "--parameters",
         "{not json"},
        {"ssm", "start-session", "--target", "i-0", "--bogus", "x"},
        {"ssm", "start-session", "--target"},
    };
    for (const auto& args : cases)
    {
        std::vector<std::string> argv = {fake_aws()};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = run_process(argv);
        EXPECT_EQ(result.status, 252);
        EXPECT_THAT(result.err, Not(::testing::IsEmpty()));
        EXPECT_EQ(result.out, "");
    }
}

TEST(FakeShell, ShowsTheRealBannerAndALabelledDemoPromptForEveryShellDocument)
{
    TempDir dir;
    const std::string marker = (dir / "ended.json").string();
    const std::string untouched = (dir / "must-not-exist").string();
    const std::vector<std::vector<std::string>> shells = {
        {},
        {"--document-name", "AWS-StartInteractiveCommand", "--parameters", "command=cd ~ && bash"},
        {"--document-name", "SSM-SessionManagerRunShell"},
    };
    for (const auto& document : shells)
    {
        SCOPED_TRACE(::testing::PrintToString(document));
        std::vector<std::string> argv = {fake_aws(),  "ssm",  "start-session", "--target", "i-0123456789abcdef0",
                                         "--profile", "demo", "--region",      "eu-west-1"};
        argv.insert(argv.end(), document.begin(), document.end());
        const RunResult result = run_process(argv, {{"FAKE_AWS_SESSION_ID", "demo-0123"},
                                                    {"FAKE_AWS_SHELL_INPUT", "whoami;touch " + untouched + ";exit"},
                                                    {"FAKE_AWS_SHELL_MARKER", marker}});
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = lines_of(result.out);
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], "Starting session with SessionId: demo-0123");
        EXPECT_THAT(result.out, HasSubstr("Velmora demo: a stand-in for aws, not a real instance."));
        EXPECT_THAT(result.out, HasSubstr("~]$ whoami\nssm-user\n"));
        EXPECT_THAT(result.out, HasSubstr("demo: touch: not available in this demo"));
        EXPECT_THAT(result.out, HasSubstr("\n\nExiting session with sessionId: demo-0123.\n\n"));
        EXPECT_FALSE(std::filesystem::exists(untouched)); // it never runs what it is given
        const auto record = nlohmann::json::parse(read_text(marker));
        EXPECT_EQ(record["session_id"], "demo-0123");
        EXPECT_EQ(record["commands"], nlohmann::json::array({"whoami", "touch " + untouched, "exit"}));
    }
}

TEST(FakeShell, EndsWithItsInputAndFailsTheWayItIsAsked)
{
    const std::vector<std::string> argv = {fake_aws(), "ssm", "start-session", "--target", "i-0123456789abcdef0"};
    // Standard input is at its end at once: the session closes as a terminal's Ctrl-D would close it.
    const RunResult ended = run_process(argv);
    EXPECT_EQ(ended.status, 0);
    EXPECT_THAT(ended.out, HasSubstr("~]$ exit\n\n\nExiting session with sessionId: "));

    const RunResult failed = run_process(argv, {{"FAKE_AWS_FAIL", "target-not-connected"}});
    EXPECT_EQ(failed.status, 255);
    EXPECT_THAT(failed.err, HasSubstr(TARGET_NOT_CONNECTED));
    EXPECT_EQ(failed.out, "");
}

TEST(FakeAwsCli, RecordsEveryInvocationAsOneJsonArrayLine)
{
    TempDir dir;
    const std::string record = (dir / "argv.jsonl").string();
    const std::vector<std::vector<std::string>> invocations = {
        {fake_aws(), "configure", "--profile", "team \"blue\" ü"},
        {fake_aws(), "configure", "sso", "--profile", "sso-dev"},
        {fake_aws(), "--version"},
        {fake_aws(), "ec2", "describe-instances"},
    };
    for (const auto& argv : invocations)
    {
        run_process(argv, {{"FAKE_AWS_ARGV_FILE", record}});
    }
    std::vector<std::vector<std::string>> recorded;
    for (const auto& line : lines_of(read_text(record)))
    {
        recorded.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    EXPECT_EQ(recorded, invocations);
    EXPECT_EQ(run_process(invocations.front()).status, 0) << "configure succeeds";
}

// A loopback server standing in for the remote end of a tunnel: answers "pong:" and what it read.
class RemoteEnd
{
public:
    RemoteEnd()
        : thread_([this] {
              core::UniqueFd client(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
              if (!client.valid())
              {
                  return;
              }
              std::string got;
              char buffer[4096];
              ssize_t n = 0;
              while ((n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0)
              {
                  got.append(buffer, static_cast<std::size_t>(n));
              }
              const std::string reply = "pong:" + got;
              ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
          })
    {}
    ~RemoteEnd()
    {
        ::shutdown(socket_.fd(), SHUT_RDWR); // unblocks accept when nobody connected
        thread_.join();
    }
    RemoteEnd(const RemoteEnd&) = delete;
    RemoteEnd& operator=(const RemoteEnd&) = delete;
    int port() const { return socket_.port(); }

private:
    LoopbackSocket socket_;
    std::thread thread_;
};

TEST(FakeTunnel, PrintsTheMarkersAndRelaysThroughAPluginInItsGroup)
{
    RemoteEnd remote;
    const int port = free_port();
    FakeTunnel tunnel(tunnel_argv(port),
                      fake_env({{"FAKE_AWS_SESSION_ID", "velmora-fake-0a1b2c3d4e5f"},
                                {"FAKE_PLUGIN_TARGET", "127.0.0.1:" + std::to_string(remote.port())}}));
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...\n")) << tunnel.err();
    EXPECT_EQ(tunnel.out(), "\nStarting session with SessionId: velmora-fake-0a1b2c3d4e5f\n"
                            "Port " +
                                std::to_string(port) +
                                " opened for sessionId velmora-fake-0a1b2c3d4e5f.\nWaiting for connections...\n");
    EXPECT_EQ(live_group_members(tunnel.pid()).size(), 2U) << "aws and its plugin";

    EXPECT_EQ(exchange(port, "ping"), "pong:ping");

    tunnel.signal_group(SIGINT);
    EXPECT_EQ(tunnel.wait_exit(), 0);
    EXPECT_THAT(tunnel.out(), HasSubstr("\n\nExiting session with sessionId: velmora-fake-0a1b2c3d4e5f.\n\n"));
    EXPECT_TRUE(eventually([&] { return live_group_members(tunnel.pid()).empty(); }));
}

TEST(FakeTunnel, EchoesWithoutATargetInBothProcessLayouts)
{
    struct Case
    {
        const char* name;
        core::EnvMap env;
        std::size_t processes;
    };
    for (const auto& c : {Case{"with plugin", {}, 2U}, Case{"inline", {{"FAKE_AWS_INLINE", "1"}}, 1U}})
    {
        SCOPED_TRACE(c.name);
        const int port = free_port();
        FakeTunnel tunnel(tunnel_argv(port), fake_env(c.env));
        ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
        const std::regex session_id("Starting session with SessionId: velmora-fake-[0-9a-f]{12}\n");
        EXPECT_TRUE(std::regex_search(tunnel.out(), session_id)) << tunnel.out();
        EXPECT_EQ(live_group_members(tunnel.pid()).size(), c.processes);
        EXPECT_EQ(exchange(port, "hello"), "hello");
        tunnel.signal_group(SIGINT);
        EXPECT_EQ(tunnel.wait_exit(), 0);
    }
}

TEST(FakeTunnel, FailsTheWayItIsAsked)
{
    LoopbackSocket taken;
    struct Case
    {
        const char* name;
        core::EnvMap env;
        int local_port;
        std::string message;
        int status;
    };
    const std::vector<Case> cases = {
        {"target not connected", fake_env({{"FAKE_AWS_FAIL", "target-not-connected"}}), 0, TARGET_NOT_CONNECTED, 255},
        {"access denied", fake_env({{"FAKE_AWS_FAIL", "access-denied"}}), 0,
         "An error occurred (AccessDeniedException) when calling the StartSession operation:", 255},
        {"plugin not found, asked for", fake_env({{"FAKE_AWS_FAIL", "plugin-not-found"}}), 0, PLUGIN_NOT_FOUND, 255},
        {"plugin not on PATH", {{"PATH", "/nonexistent"}}, 0, PLUGIN_NOT_FOUND, 255},
        {"chosen exit status", fake_env({{"FAKE_AWS_FAIL", "target-not-connected"}, {"FAKE_AWS_FAIL_EXIT", "254"}}), 0,
         TARGET_NOT_CONNECTED, 254},
        {"local port taken", fake_env(), taken.port(), "Unable to start port forwarding", 1},
        {"an offline target", fake_env({{"FAKE_AWS_OFFLINE_TARGETS", "i-0aaaaaaaaaaaaaa01,i-0123456789abcdef0"}}), 0,
         TARGET_NOT_CONNECTED, 255},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeTunnel tunnel(tunnel_argv(c.local_port), c.env);
        EXPECT_EQ(tunnel.wait_exit(), c.status);
        EXPECT_THAT(tunnel.err(), HasSubstr(c.message));
        EXPECT_THAT(tunnel.out(), Not(HasSubstr("Waiting for connections")));
    }
}

TEST(FakeTunnel, NeverBecomesReadyAndExitsByItselfWhenAsked)
{
    FakeTunnel tunnel(
        tunnel_argv(free_port()),
        fake_env({{"FAKE_AWS_NEVER_READY", "1"}, {"FAKE_AWS_EXIT_AFTER_MS", "100"}, {"FAKE_AWS_EXIT_CODE", "7"}}));
    EXPECT_EQ(tunnel.wait_exit(), 7);
    EXPECT_THAT(tunnel.out(), HasSubstr("Starting session with SessionId:"));
    EXPECT_THAT(tunnel.out(), Not(HasSubstr("opened for sessionId")));
    EXPECT_THAT(tunnel.out(), Not(HasSubstr("Waiting for connections")));
}

TEST(FakeTunnel, IgnoresTheSignalsItIsToldToIgnore)
{
    struct Case
    {
        const char* ignored;
        std::vector<int> sent;
    };
    for (const auto& c : {Case{"INT", {SIGINT}}, Case{"INT,TERM", {SIGINT, SIGTERM}}})
    {
        SCOPED_TRACE(c.ignored);
        const int port = free_port();
        FakeTunnel tunnel(tunnel_argv(port), fake_env({{"FAKE_AWS_IGNORE_SIGNALS", c.ignored}}));
        ASSERT_TRUE(tunnel.wait_for("Waiting for connections..."));
        for (const int number : c.sent)
        {
            tunnel.signal_group(number);
        }
        // A connection served after the signals shows the session loop went on past them.
        EXPECT_EQ(exchange(port, "still here"), "still here");
        EXPECT_EQ(live_group_members(tunnel.pid()).size(), 2U);
        tunnel.signal_group(SIGKILL);
        EXPECT_EQ(tunnel.wait_exit(), 128 + SIGKILL);
        EXPECT_THAT(tunnel.out(), Not(HasSubstr("Exiting session")));
    }
}

TEST(FakeTunnel, SigtermEndsBothProcesses)
{
    FakeTunnel tunnel(tunnel_argv(free_port()), fake_env());
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections..."));
    ::kill(tunnel.pid(), SIGTERM); // aws alone: it passes the signal on to its plugin
    EXPECT_EQ(tunnel.wait_exit(), 128 + SIGTERM);
    EXPECT_TRUE(eventually([&] { return live_group_members(tunnel.pid()).empty(); }));
}

TEST(FakeTunnel, StopsListeningButStaysAliveWhenAsked)
{
    const int port = free_port();
    FakeTunnel tunnel(tunnel_argv(port), fake_env({{"FAKE_AWS_STOP_LISTENING_AFTER_MS", "0"}}));
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections..."));
    EXPECT_TRUE(eventually([&] { return port_bindable(port); }));
    EXPECT_EQ(live_group_members(tunnel.pid()).size(), 2U);
    tunnel.signal_group(SIGINT);
    EXPECT_EQ(tunnel.wait_exit(), 0);
}

// A client connection that stays open between exchanges, as a database driver's does.
class OpenConnection
{
public:
    explicit OpenConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in address = loopback(port);
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }

    struct Reply
    {
        std::string bytes;
        bool closed = false;
    };
    // Sends `text`, then reads for `wait`, or until the reply ends with a line feed or the far side closes.
    Reply ask(const std::string& text, std::chrono::milliseconds wait = 5s)
    {
        Reply reply;
        ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!reply.closed && (reply.bytes.empty() || reply.bytes.back() != '\n'))
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            reply.closed = n <= 0;
            reply.bytes.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        return reply;
    }

private:
    core::UniqueFd fd_;
    bool connected_ = false;
};

TEST(FakeTunnel, StallsAfterTheGivenTimeKeepingItsPortAndItsConnections)
{
    ProtocolServer redis(Protocol::REDIS);
    const int port = free_port();
    FakeTunnel tunnel(tunnel_argv(port),
                      fake_env({{"FAKE_AWS_STALL_AFTER_MS", "500"},
                                {"FAKE_PLUGIN_TARGET", "127.0.0.1:" + std::to_string(redis.port())}}));
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
    OpenConnection before(port);
    ASSERT_TRUE(before.connected());
    ASSERT_EQ(before.ask("PING\r\n").bytes, "+PONG\r\n") << "forwards until the stall";

    // Once stalled, a new connection is still accepted but gets no answer, and is not closed either.
    EXPECT_TRUE(eventually([&] {
        OpenConnection probe(port);
        const auto reply = probe.ask("PING\r\n", 200ms);
        return probe.connected() && reply.bytes.empty() && !reply.closed;
    }));
    const auto stalled = before.ask("PING\r\n", 200ms);
    EXPECT_EQ(stalled.bytes, "") << "the open connection stops too";
    EXPECT_FALSE(stalled.closed);
    EXPECT_FALSE(port_bindable(port));
    EXPECT_EQ(live_group_members(tunnel.pid()).size(), 2U);

    tunnel.signal_group(SIGINT);
    EXPECT_EQ(tunnel.wait_exit(), 0);
    EXPECT_THAT(tunnel.out(), HasSubstr("Connection accepted for session ["));
    EXPECT_THAT(tunnel.out() + tunnel.err(), Not(HasSubstr("failed")));
}

TEST(FakeTunnel, StallsOnlyTheSessionsOfTheTargetsListedToStall)
{
    ProtocolServer redis(Protocol::REDIS);
    struct Case
    {
        const char* listed;
        bool stalls;
    };
    for (const Case& c :
         {Case{"i-0ffffffffffffffff=0,i-0123456789abcdef0=0", true}, Case{"i-0ffffffffffffffff=0", false}})
    {
        SCOPED_TRACE(c.listed);
        const int port = free_port();
        FakeTunnel tunnel(tunnel_argv(port),
                          fake_env({{"FAKE_AWS_STALL_TARGETS", c.listed},
                                    {"FAKE_PLUGIN_TARGET", "127.0.0.1:" + std::to_string(redis.port())}}));
        ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
        OpenConnection probe(port);
        EXPECT_EQ(probe.ask("PING\r\n", 500ms).bytes, c.stalls ? "" : "+PONG\r\n");
        tunnel.signal_group(SIGINT);
        EXPECT_EQ(tunnel.wait_exit(), 0);
    }
}

TEST(FakeTunnel, ClosesEachConnectionWithTheDestinationFailureWhileTheSessionStaysUp)
{
    ProtocolServer redis(Protocol::REDIS);
    const int port = free_port();
    FakeTunnel tunnel(tunnel_argv(port),
                      fake_env({{"FAKE_AWS_DESTINATION_REFUSED", "1"},
                                {"FAKE_AWS_SESSION_ID", "velmora-fake-0a1b2c3d4e5f"},
                                {"FAKE_PLUGIN_TARGET", "127.0.0.1:" + std::to_string(redis.port())}}));
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
    for (int i = 0; i < 2; ++i)
    {
        OpenConnection connection(port);
        ASSERT_TRUE(connection.connected());
        const auto reply = connection.ask("PING\r\n");
        EXPECT_EQ(reply.bytes, "");
        EXPECT_TRUE(reply.closed);
    }
    const std::string failure = "Connection accepted for session [velmora-fake-0a1b2c3d4e5f]\n\n"
                                "Connection to destination port failed, check SSM Agent logs.\n";
    ASSERT_TRUE(tunnel.wait_for(failure + failure.substr(0, failure.find('\n'))));
    EXPECT_EQ(redis.accepted(), 0);
    EXPECT_EQ(live_group_members(tunnel.pid()).size(), 2U);
    tunnel.signal_group(SIGINT);
    EXPECT_EQ(tunnel.wait_exit(), 0);
    EXPECT_THAT(tunnel.out(), HasSubstr(failure + failure));
    EXPECT_EQ(tunnel.err(), "");
}

TEST(FakeTunnel, FloodsOutputAndLeaksAnAccessKeyOnTheChosenStream)
{
    FakeTunnel tunnel(tunnel_argv(free_port()), fake_env({{"FAKE_AWS_FLOOD_LINES", "5000"},
                                                          {"FAKE_AWS_PRINT_ACCESS_KEY", "1"},
                                                          {"FAKE_AWS_OUTPUT_STREAM", "stderr"}}));
    ASSERT_TRUE(tunnel.wait_for("Fake output line 5000 of 5000\n"));
    EXPECT_EQ(tunnel.out(), "");
    EXPECT_THAT(tunnel.err(), HasSubstr("AKIAIOSFODNN7EXAMPLE"));
    EXPECT_EQ(lines_of(tunnel.err()).size(), 5U + 5000U);
}

TEST(FakeTunnel, TearsLinesAcrossWritesWhenAsked)
{
    FakeTunnel tunnel(tunnel_argv(free_port()), fake_env({{"FAKE_AWS_SPLIT_WRITE_MS", "40"}}));
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...\n"));
    EXPECT_TRUE(tunnel.saw_partial_line());
    EXPECT_THAT(tunnel.out(), HasSubstr("\nStarting session with SessionId: "));
}

TEST(FakeTunnel, PluginDiesWithItsAwsUnlessToldOtherwise)
{
    for (const bool outlive : {false, true})
    {
        SCOPED_TRACE(outlive ? "outliving" : "default");
        FakeTunnel tunnel(tunnel_argv(free_port()), fake_env({{"FAKE_PLUGIN_OUTLIVE_PARENT", outlive ? "1" : ""}}));
        ASSERT_TRUE(tunnel.wait_for("Waiting for connections..."));
        ::kill(tunnel.pid(), SIGKILL);
        EXPECT_EQ(tunnel.wait_exit(), 128 + SIGKILL);
        if (outlive)
        {
            EXPECT_EQ(live_group_members(tunnel.pid()).size(), 1U);
        }
        else
        {
            EXPECT_TRUE(eventually([&] { return live_group_members(tunnel.pid()).empty(); }));
        }
    }
}

TEST(FakeTunnel, AwsDiesWithTheProgramThatStartedItOnlyWhenAsked)
{
    for (const bool asked : {false, true})
    {
        SCOPED_TRACE(asked ? "asked" : "default");
        // A shell in between: it is the parent that dies, as a crashed app would.
        std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" & wait", "sh"};
        const std::vector<std::string> tunnel = tunnel_argv(free_port());
        argv.insert(argv.end(), tunnel.begin(), tunnel.end());
        FakeTunnel parent(argv, fake_env({{"FAKE_AWS_DIE_WITH_PARENT", asked ? "1" : ""}}));
        ASSERT_TRUE(parent.wait_for("Waiting for connections..."));
        ::kill(parent.pid(), SIGKILL);
        EXPECT_EQ(parent.wait_exit(), 128 + SIGKILL);
        if (asked)
        {
            EXPECT_TRUE(eventually([&] { return live_group_members(parent.pid()).empty(); }));
        }
        else
        {
            EXPECT_FALSE(live_group_members(parent.pid()).empty()) << "the session outlives it";
        }
    }
}

} // namespace
} // namespace velmora::test
