// Tunnel checks through the stand-in session, as the application runs them: 127.0.0.1:{local port}, the
// session's relay, then the destination.

#include "integration/fake_cli.h"

#include "sessions/tunnel_check.h"
#include "support/protocol_servers.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::sessions
{
namespace
{

using namespace std::chrono_literals;
using test::Protocol;
using ::testing::HasSubstr;
using K = CheckKind;
using O = CheckOutcome;

// Runs one check to its end on the calling thread. The check reports through a signal, so each
// poll handles Qt events for up to 10 ms before looking for a result. The 20 s limit lies above
// the longest timeout used here, 10 s, so the check's own timeout is reported first. If nothing
// arrives, the expectation fails and a default result is returned, so the caller never reads an
// empty optional.
CheckResult check_port(CheckKind kind, int port, std::chrono::milliseconds timeout)
{
    TunnelCheck check(kind, port, timeout);
    std::optional<CheckResult> result;
    QObject::connect(&check, &TunnelCheck::finished, &check, [&result](const CheckResult& got) { result = got; });
    check.start();
    EXPECT_TRUE(test::eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return result.has_value();
        },
        20s));
    return result.value_or(CheckResult{});
}

TEST(TunnelCheckThroughSession, ReachesTheDestinationOrSaysHowTheSessionFailed)
{
    struct Case
    {
        const char* name;
        CheckKind kind;
        Protocol destination;
        core::EnvMap session_env;
        CheckOutcome expected;
        std::string detail;
    };
    // One makes the session stall from the start, the other has it report the destination as
    // refused. Both act inside the session, so the destination server behind it is the same as in
    // the good cases.
    const core::EnvMap stalled = {{"FAKE_AWS_STALL_AFTER_MS", "0"}};
    const core::EnvMap refused = {{"FAKE_AWS_DESTINATION_REFUSED", "1"}};
    // The check kind and the destination are set separately, so a redis check can meet a silent or
    // a closing server. Silence gives NO_ANSWER and a hang-up gives CLOSED. A tcp check sends no
    // question, so a connection that stays open already counts as ANSWERED.
    const std::vector<Case> cases = {
        {"postgres", K::POSTGRES, Protocol::POSTGRES, {}, O::ANSWERED, "N (no TLS)"},
        {"mysql", K::MYSQL, Protocol::MYSQL, {}, O::ANSWERED, "8.0.36"},
        {"redis", K::REDIS, Protocol::REDIS, {}, O::ANSWERED, "+PONG"},
        {"memcached", K::MEMCACHED, Protocol::MEMCACHED, {}, O::ANSWERED, "VERSION 1.6.21"},
        {"http", K::HTTP, Protocol::HTTP, {}, O::ANSWERED, "HTTP/1.0 200 OK"},
        {"ssh", K::GREETING, Protocol::GREETING, {}, O::ANSWERED, "SSH-2.0-OpenSSH_9.2"},
        {"tcp to a quiet destination", K::TCP, Protocol::SILENT, {}, O::ANSWERED, "held open"},
        {"a destination that never answers", K::REDIS, Protocol::SILENT, {}, O::NO_ANSWER, "no answer"},
        {"a destination that hangs up", K::REDIS, Protocol::CLOSING, {}, O::CLOSED, "before answering"},
        {"a stalled session, client speaks first", K::POSTGRES, Protocol::POSTGRES, stalled, O::NO_ANSWER, "no answer"},
        {"a stalled session, server speaks first", K::MYSQL, Protocol::MYSQL, stalled, O::NO_ANSWER, "no answer"},
        // What a bare connection cannot see: the plugin still accepts, so only a protocol check finds the stall.
        {"a stalled session, tcp", K::TCP, Protocol::REDIS, stalled, O::ANSWERED, "held open"},
        {"the destination refused", K::REDIS, Protocol::REDIS, refused, O::CLOSED, "before answering"},
        {"the destination refused, tcp", K::TCP, Protocol::REDIS, refused, O::CLOSED, "before answering"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Started before the tunnel, since the plugin's target needs its port, and destroyed after
        // it.
        test::ProtocolServer destination(c.destination);
        core::EnvMap env = c.session_env;
        env["FAKE_PLUGIN_TARGET"] = "127.0.0.1:" + std::to_string(destination.port());
        const int port = test::free_port();
        test::FakeTunnel tunnel(test::tunnel_argv(port), test::fake_env(env));
        ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();

        // These checks learn their result by waiting out the timeout, so 200 ms keeps the test
        // quick. The others end as soon as the answer or the hang-up arrives, and 10 s only gives
        // a slow machine room.
        const bool silent = c.expected == O::NO_ANSWER || c.kind == K::TCP;
        const CheckResult result = check_port(c.kind, port, silent ? 200ms : 10s);
        EXPECT_EQ(result.outcome, c.expected) << result.detail;
        EXPECT_THAT(result.detail, HasSubstr(c.detail));
        // Only the stalled and refused cases set session variables. No accepted connection there
        // proves that the failure arose in the session and not at the destination.
        if (!c.session_env.empty())
        {
            EXPECT_EQ(destination.accepted(), 0) << "the session never reached the destination";
        }
        // The two are aws and its plugin: neither a check nor its failure may bring the session
        // down.
        EXPECT_EQ(test::live_group_members(tunnel.pid()).size(), 2U) << "the session itself stays up";
    }
}

} // namespace
} // namespace velmora::sessions
