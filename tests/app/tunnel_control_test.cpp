#include "app/app_controller.h"

#include <gtest/gtest.h>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

TEST(RestartBackOff, DoublesFromFiveSecondsAndIsCappedAtFiveMinutes)
{
    const ControlTimings timings;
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
        const std::chrono::milliseconds delay = restart_delay(c.attempt, timings);
        EXPECT_EQ(delay, c.delay) << c.attempt;
        EXPECT_EQ(restart_notice(delay, c.attempt, timings.restart_max_attempts), c.notice);
    }
    // Sub-second test delays round down, as the seconds of the notice always do.
    EXPECT_EQ(restart_notice(1999ms, 2, 6), "Auto-restart: retrying in 1s (attempt 2/6)");
}

} // namespace
} // namespace velmora::app
