// The restart policy on its own: failures, runs and stops reported to it as the tunnel manager would, with
// millisecond delays, no processes.

#include "app/restart_policy.h"

#include "support/log_capture.h"
#include "support/widgets.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

TEST(RestartBackOff, DoublesFromFiveSecondsAndIsCappedAtFiveMinutes)
{
    const RestartSettings settings;
    struct Case
    {
        int attempt;
        std::chrono::milliseconds delay;
        const char* notice;
    };
    const Case cases[] = {
        {1, 5s, "Auto-restart: retrying in 5s (attempt 1/6)"},
        {2, 10s, "Auto-restart: retrying in 10s (attempt 2/6)"},
        {3, 20s, "Auto-restart: retrying in 20s (attempt 3/6)"},
        {4, 40s, "Auto-restart: retrying in 40s (attempt 4/6)"},
        {5, 80s, "Auto-restart: retrying in 80s (attempt 5/6)"},
        {6, 160s, "Auto-restart: retrying in 160s (attempt 6/6)"},
        // Beyond the attempts the policy makes: the cap, and no overflow however far.
        {7, 300s, "Auto-restart: retrying in 300s (attempt 7/6)"},
        {1000, 300s, "Auto-restart: retrying in 300s (attempt 1000/6)"},
    };
    for (const Case& c : cases)
    {
        const std::chrono::milliseconds delay = restart_delay(c.attempt, settings);
        EXPECT_EQ(delay, c.delay) << c.attempt;
        EXPECT_EQ(restart_notice(delay, c.attempt, settings.max_attempts), c.notice);
    }
    // Sub-second test delays round down, as the seconds of the notice always do.
    EXPECT_EQ(restart_notice(1999ms, 2, 6), "Auto-restart: retrying in 1s (attempt 2/6)");
}

class RestartPolicyTest : public ::testing::Test
{
protected:
    RestartPolicyTest()
        : policy({.base_delay = 20ms, .max_delay = 80ms, .max_attempts = 3},
                 [this](const std::string& id, std::string line) { notices.emplace_back(id, std::move(line)); })
    {
        policy.set_enabled(true);
    }

    // Fails the tunnel, waits for the restart the policy asks for, and answers whether it came.
    bool fails_and_is_restarted(const std::string& id)
    {
        const int before = requested.count();
        policy.on_failed(id);
        return test::wait_until([&] { return requested.count() > before; }, 2s);
    }

    std::vector<std::pair<std::string, std::string>> notices;
    RestartPolicy policy;
    QSignalSpy requested{&policy, &RestartPolicy::restart_requested};
    QSignalSpy changed{&policy, &RestartPolicy::pending_changed};
};

TEST_F(RestartPolicyTest, EachFailureWaitsLongerUntilTheAttemptsAreSpentThenGivesUp)
{
    test::LogCapture log("tarnlink.app");
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        SCOPED_TRACE(attempt);
        policy.on_failed("db");
        EXPECT_TRUE(policy.pending("db"));
        EXPECT_EQ(policy.pending_ids(), std::vector<std::string>{"db"});
        ASSERT_TRUE(policy.waiting("db"));
        EXPECT_EQ(policy.waiting("db")->attempt, attempt);
        EXPECT_EQ(policy.waiting("db")->max_attempts, 3);
        policy.on_failed("db"); // a second report while one waits schedules nothing more
        ASSERT_TRUE(test::wait_until([&] { return requested.count() == attempt; }, 2s));
        EXPECT_TRUE(policy.pending("db")) << "asked for and not settled: still restarting";
        EXPECT_FALSE(policy.waiting("db")) << "nothing waits for its time once it was asked for";
        policy.on_restart_settled("db");
        EXPECT_FALSE(policy.pending("db"));
    }
    policy.on_failed("db");
    EXPECT_FALSE(policy.pending("db"));
    EXPECT_EQ(log.messages(spdlog::level::info, "Tunnel db:"),
              std::vector<std::string>{"Tunnel db: not restarting again — already retried 3 times"});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"db", "Auto-restart: retrying in 0s (attempt 1/3)"},
        {"db", "Auto-restart: retrying in 0s (attempt 2/3)"},
        {"db", "Auto-restart: retrying in 0s (attempt 3/3)"},
    };
    EXPECT_EQ(notices, expected);
    for (const QList<QVariant>& request : requested)
    {
        EXPECT_EQ(request.at(0).toString(), "db");
    }
}

// A restart asked for is pending until the starter says how it ended: a tunnel whose restart came to nothing
// (its credential check was denied) must not stay listed as restarting, and the views must hear of it.
TEST_F(RestartPolicyTest, ARestartAskedForIsPendingUntilItSettles)
{
    ASSERT_TRUE(fails_and_is_restarted("db"));
    EXPECT_EQ(policy.pending_ids(), std::vector<std::string>{"db"});
    changed.clear();
    policy.on_restart_settled("db");
    EXPECT_FALSE(policy.pending("db"));
    EXPECT_TRUE(policy.pending_ids().empty());
    EXPECT_EQ(changed.count(), 1) << "the views learn that it no longer restarts";
    policy.on_restart_settled("db");
    EXPECT_EQ(changed.count(), 1) << "settling twice says nothing more";
    EXPECT_EQ(policy.retried_ids(), std::vector<std::string>{"db"}) << "still failing until it runs";

    // A spawn that fails at once reports the failure before anything settles: the next attempt is scheduled.
    ASSERT_TRUE(fails_and_is_restarted("db"));
    policy.on_failed("db");
    ASSERT_TRUE(policy.waiting("db"));
    EXPECT_EQ(policy.waiting("db")->attempt, 3);
    policy.on_restart_settled("db");
    EXPECT_TRUE(policy.pending("db")) << "a settle for the earlier attempt leaves the next one waiting";

    // A stop while the restart is asked for ends it too.
    policy.cancel("db");
    ASSERT_TRUE(fails_and_is_restarted("db"));
    policy.on_stopped("db");
    EXPECT_FALSE(policy.pending("db"));
}

TEST_F(RestartPolicyTest, ARunResetsTheBackOffAndAStopCancelsWhatWaits)
{
    ASSERT_TRUE(fails_and_is_restarted("db"));
    EXPECT_EQ(policy.retried_ids(), std::vector<std::string>{"db"}) << "failing until it runs again";
    ASSERT_TRUE(fails_and_is_restarted("db"));
    policy.on_running("db");
    EXPECT_TRUE(policy.retried_ids().empty());
    policy.on_failed("db");
    EXPECT_EQ(notices.back().second, "Auto-restart: retrying in 0s (attempt 1/3)") << "counted afresh after a run";

    changed.clear();
    policy.on_stopped("db");
    EXPECT_FALSE(policy.pending("db"));
    EXPECT_EQ(changed.count(), 1) << "the views learn that nothing waits any more";
    const int requests = requested.count();
    QTest::qWait(100);
    EXPECT_EQ(requested.count(), requests) << "a stopped tunnel is not brought back";

    // Cancelling what does not wait says nothing.
    policy.cancel("db");
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(RestartPolicyTest, OffOrQuittingNothingIsScheduledAndWhatWaitsIsDropped)
{
    policy.set_enabled(false);
    policy.on_failed("db");
    EXPECT_FALSE(policy.pending("db"));
    EXPECT_TRUE(notices.empty());

    policy.set_enabled(true);
    policy.on_failed("db");
    policy.on_failed("cache");
    EXPECT_EQ(policy.pending_ids(), (std::vector<std::string>{"cache", "db"}));
    policy.stop_for_good();
    EXPECT_TRUE(policy.pending_ids().empty());
    policy.on_failed("web");
    EXPECT_FALSE(policy.pending("web"));
    QTest::qWait(100);
    EXPECT_EQ(requested.count(), 0);
}

} // namespace
} // namespace velmora::app
