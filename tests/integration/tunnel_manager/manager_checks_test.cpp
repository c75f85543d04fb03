// The tunnel manager's end-to-end checks, through the stand-in session to small protocol servers: a stall and a
// refusing destination end the tunnel with their reasons, a healthy tunnel is never stopped, one slow answer is
// forgiven, checks that are off never connect, and a wake from sleep checks at once.

#include "integration/fake_cli.h"

#include "sessions/manager.h"
#include "support/protocol_servers.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmora::sessions
{
namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using S = SessionState;
using test::Protocol;
using test::ProtocolServer;
using test::ScopedEnv;

// An upper bound, not a delay: qWaitFor returns as soon as its predicate holds.
constexpr auto WAIT_LIMIT = 20s;

// Each test calls make_manager first, with the interval and timeout it is about, and start_to
// after that, because manager_ is null until then. The tunnel id is fixed as "db", and the waits,
// the session lookup and the teardown all rely on it, so a test can run one tunnel at a time.
class TunnelChecks : public ::testing::Test
{
protected:
    // The spy is attached before any tunnel exists, so its count runs over the manager's whole
    // life and adds up across tunnels when a test starts two.
    void make_manager(std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
    {
        manager_ = std::make_unique<TunnelManager>(dir_ / "runtime.json", nullptr,
                                                   TunnelTimings{.startup_timeout_ms = 10s,
                                                                 .poll_interval_ms = 20ms,
                                                                 .sigint_wait_ms = 3s,
                                                                 .sigterm_wait_ms = 3s,
                                                                 .health_poll_interval_ms = 20ms,
                                                                 .force_stop_wait_ms = 2s,
                                                                 .check_timeout_ms = timeout});
        manager_->set_check_interval(interval);
        checked_ = std::make_unique<QSignalSpy>(manager_.get(), &TunnelManager::checked);
    }

    // A tunnel to `server` through the stand-in, checked as `kind`.
    void start_to(const ProtocolServer& server, core::CheckKind kind,
                  std::initializer_list<std::pair<std::string, std::string>> env = {})
    {
        // Both environment objects stay in scope until RUNNING has been reached, so the processes
        // spawned in between can inherit the target address and the test's extra settings.
        const ScopedEnv target("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", server.port()));
        const ScopedEnv extra(env);
        TunnelSpec spec;
        spec.tunnel_id = "db";
        spec.name = "db";
        spec.profile = "dev";
        spec.aws_binary = test::fake_aws();
        spec.target_instance = "i-0123456789abcdef0";
        spec.local_port = port_;
        spec.remote_port = 5432;
        spec.remote_host = "db.internal";
        spec.bin_dirs = {test::fake_bin_dir()};
        spec.check = kind;
        manager_->start(spec);
        ASSERT_TRUE(reaches(S::RUNNING));
    }

    // Keeps the event loop turning while it polls. An id without a session counts as not there
    // yet, so the null check must come before the state is read.
    bool reaches(S state, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        return QTest::qWaitFor(
            [&] {
                const ActiveSession* session = manager_->session("db");
                return session != nullptr && session->state == state;
            },
            static_cast<int>(limit.count()));
    }

    // Dereferences the lookup unchecked, so call it once "db" has been started.
    const ActiveSession& session() const { return *manager_->session("db"); }

    void TearDown() override
    {
        // Tests that end in FAILED or IDLE have nothing active and skip this. For the others the
        // stop is asynchronous, so the loop has to turn until the tunnel is gone.
        if (manager_ && manager_->has_active())
        {
            manager_->stop("db");
            EXPECT_TRUE(QTest::qWaitFor([&] { return !manager_->has_active(); }, 5000));
        }
    }

    // Declared before manager_ and therefore destroyed after it, so the directory of runtime.json
    // outlives the manager that uses it.
    test::TempDir dir_;
    int port_ = test::free_port();
    std::unique_ptr<TunnelManager> manager_;
    std::unique_ptr<QSignalSpy> checked_;
};

TEST_F(TunnelChecks, AStalledSessionEndsFailedWithinTwoIntervalsAndATimeout)
{
    const ProtocolServer postgres(Protocol::POSTGRES);
    make_manager(200ms, 150ms);
    start_to(postgres, core::CheckKind::POSTGRES, {{"FAKE_AWS_STALL_AFTER_MS", "500"}});
    // One answer has to arrive before the stall at 500 ms; with a 200 ms interval there is room
    // for it. Otherwise the test would not show a working tunnel going quiet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked_->count() >= 1; }, 5000)) << "answered before the stall";
    ASSERT_TRUE(session().last_checked.has_value());

    // Timing starts at the first answer, so the bound below is 500 + 400 + 150 + 1500 = 2550 ms.
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(reaches(S::FAILED));
    // The stall began within half a second of the first answer; detection took at most 2 × 200 + 150 ms after.
    EXPECT_LT(since.elapsed(), 500 + 2 * 200 + 150 + 1500) << "generous for a loaded machine";
    EXPECT_THAT(session().last_error.value_or(""),
                StartsWith("No answer from db.internal:5432 through the tunnel for "));
    EXPECT_THAT(session().last_error.value_or(""), HasSubstr("the session may have dropped."));
    EXPECT_TRUE(test::port_bindable(port_)) << "the stalled session's process is gone";
    // The exact line logged after the first miss must be present, which shows that the tunnel got
    // a second check before it was ended.
    const auto& log = session().log_buffer;
    EXPECT_NE(
        std::find(log.begin(), log.end(), "Check: no answer from db.internal:5432 through the tunnel; checking again"),
        log.end());
}

TEST_F(TunnelChecks, ADestinationThatRefusesEndsTheTunnelAtTheFirstCheck)
{
    const ProtocolServer redis(Protocol::REDIS);
    make_manager(100ms, 2s);
    // The 2 s timeout leaves room for the refusal to arrive as an answer of its own, and the error
    // expected below is the refusal's text rather than the "No answer" one.
    start_to(redis, core::CheckKind::REDIS, {{"FAKE_AWS_DESTINATION_REFUSED", "1"}});
    ASSERT_TRUE(reaches(S::FAILED, 5s));
    EXPECT_EQ(session().last_error,
              "The destination refused the connection through the tunnel — is db.internal:5432 listening?");
}

TEST_F(TunnelChecks, AHealthyTunnelIsCheckedAHundredTimesAndNeverStopped)
{
    const ProtocolServer redis(Protocol::REDIS, {.requires_auth = true}); // an error reply proves the path too
    make_manager(5ms, 1s);
    start_to(redis, core::CheckKind::REDIS);
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked_->count() >= 100; }, 20000));
    EXPECT_EQ(session().state, S::RUNNING);
    // Checks are turned off before connections are counted. At a 5 ms interval a new check could
    // otherwise hold one open at the moment of counting.
    manager_->set_check_interval(std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return redis.open_connections() == 0; }, 2000))
        << "no check holds its connection after its answer";
}

TEST_F(TunnelChecks, OneSlowAnswerIsForgivenButTwoInARowEndTheTunnel)
{
    // The first connection answers after 400 ms, well past the 150 ms timeout, and counts as a
    // miss. Later ones answer without that delay.
    const ProtocolServer once_slow(Protocol::HTTP, {.answer_delay = 400ms, .slow_connections = 1});
    make_manager(300ms, 150ms);
    start_to(once_slow, core::CheckKind::HTTP);
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked_->count() >= 2; }, 5000));
    EXPECT_EQ(session().state, S::RUNNING) << "the miss was followed by an answer";
    // The second half reuses the id "db", so the first tunnel must have reached IDLE before
    // another start can take effect.
    manager_->stop("db");
    ASSERT_TRUE(reaches(S::IDLE));

    const ProtocolServer always_slow(Protocol::HTTP, {.answer_delay = 400ms});
    port_ = test::free_port();
    start_to(always_slow, core::CheckKind::HTTP);
    ASSERT_TRUE(reaches(S::FAILED, 5s));
    EXPECT_THAT(session().last_error.value_or(""), StartsWith("No answer from db.internal:5432"));
}

TEST_F(TunnelChecks, NoCheckConnectsWhenTheKindIsNoneOrTheChecksAreOff)
{
    const ProtocolServer postgres(Protocol::POSTGRES);
    make_manager(20ms, 100ms);
    start_to(postgres, core::CheckKind::NONE);
    manager_->set_check_interval(std::nullopt);
    manager_->stop("db");
    ASSERT_TRUE(reaches(S::IDLE));
    port_ = test::free_port();
    start_to(postgres, core::CheckKind::POSTGRES);
    // 300 ms is fifteen of the 20 ms intervals. The two zero counts below cover both tunnels: the
    // one of kind NONE and the one started with checks off.
    QTest::qWait(300);
    EXPECT_EQ(postgres.accepted(), 0);
    EXPECT_EQ(checked_->count(), 0);

    // Turned on again, the running tunnel is checked from then on.
    manager_->set_check_interval(20ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked_->count() >= 1; }, 5000));
}

TEST_F(TunnelChecks, AWakeFromSleepChecksEveryRunningTunnelAtOnce)
{
    const ProtocolServer postgres(Protocol::POSTGRES);
    // With an interval of an hour, no scheduled check can fall within the test, so one that does
    // arrive must come from the wake.
    make_manager(1h, 1s);
    auto steady = std::chrono::steady_clock::now();
    auto wall = std::chrono::system_clock::now();
    manager_->set_clocks({.steady = [&] { return steady; }, .wall = [&] { return wall; }});
    start_to(postgres, core::CheckKind::POSTGRES);
    QTest::qWait(100);
    EXPECT_EQ(checked_->count(), 0) << "the first check is an hour away";

    // Three hours on the wall clock and none on the steady one: the machine slept.
    wall += 3h;
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked_->count() >= 1; }, 5000));
    // Neither clock moves again after the jump. A higher count after the pause would mean the same
    // three-hour gap had been taken for a second wake.
    const int after_wake = checked_->count();
    QTest::qWait(100);
    EXPECT_EQ(checked_->count(), after_wake) << "one wake, one round of checks";
}

} // namespace
} // namespace velmora::sessions
