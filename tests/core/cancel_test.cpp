#include "core/cancel.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

namespace velmora::core
{
namespace
{

using namespace std::chrono_literals;

bool readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

TEST(CancelToken, ACancelFromAnotherThreadEndsASleepAndWakesAPoll)
{
    CancelSource source;
    const CancelToken token = source.token();
    const CancelWake wake(token);
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(readable(wake.fd()));
    EXPECT_NO_THROW(token.throw_if_cancelled());

    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(token.sleep_for(60s));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_LT(elapsed, 5s) << "the full 60 s went by";

    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(source.cancelled());
    EXPECT_THROW(token.throw_if_cancelled(), CancelledError);
    EXPECT_TRUE(readable(wake.fd()));
    // A wake made after the cancellation is readable from the start, and a second cancel changes nothing.
    const CancelWake late(token);
    EXPECT_TRUE(readable(late.fd()));
    source.cancel();
    EXPECT_FALSE(token.sleep_for(0ms));
}

TEST(CancelToken, ADefaultTokenIsNeverCancelledAndHasNothingToPoll)
{
    const CancelToken token;
    EXPECT_FALSE(token.cancellable());
    EXPECT_FALSE(token.cancelled());
    EXPECT_TRUE(token.sleep_for(1ms));
    EXPECT_EQ(CancelWake(token).fd(), -1);
}

// A source that follows others is cancelled by whichever goes first, also one cancelled before it followed, and
// wakes its own sleepers and polls; cancelling the follower leaves the others alone.
TEST(CancelSource, AFollowerIsCancelledByAnyItFollows)
{
    for (const int which : {0, 1})
    {
        const CancelSource quitting;
        const CancelSource replaced;
        const CancelSource load;
        load.follow(quitting.token());
        load.follow(replaced.token());
        load.follow(CancelToken());
        const CancelWake wake(load.token());
        EXPECT_FALSE(load.cancelled());
        std::thread other([&] { (which == 0 ? quitting : replaced).cancel(); });
        EXPECT_FALSE(load.token().sleep_for(std::chrono::seconds(10))) << "woken, not timed out";
        other.join();
        EXPECT_TRUE(load.cancelled());
        pollfd polled{wake.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&polled, 1, 0), 1);
    }
    const CancelSource already;
    already.cancel();
    const CancelSource late;
    late.follow(already.token());
    EXPECT_TRUE(late.cancelled());

    const CancelSource parent;
    const CancelSource child;
    child.follow(parent.token());
    child.cancel();
    EXPECT_FALSE(parent.cancelled());
}

} // namespace
} // namespace velmora::core
