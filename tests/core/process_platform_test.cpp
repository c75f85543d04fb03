/*
 * Checks the platform layer's pipes and exit watch directly on their descriptors, with fcntl for
 * the flags and poll for readiness. The exit watch only tells that a child has ended;
 * peek_child_exit then reads how, and the guard does the reaping.
 */
#include "core/process.h"
#include "core/process_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora::core
{
namespace
{

TEST(ProcessPlatform, PipesAreCloseOnExecAtBothEndsAndNonBlockingWhenAsked)
{
    for (const bool nonblocking : {false, true})
    {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        std::array<int, 2> fds{-1, -1};
        ASSERT_EQ(platform::open_pipe(fds, nonblocking), 0);
        const UniqueFd read_end(fds[0]);
        const UniqueFd write_end(fds[1]);
        for (const int fd : fds)
        {
            // Close-on-exec belongs to the descriptor and is read with F_GETFD, while O_NONBLOCK
            // is a file status flag and needs F_GETFL.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
        }
        ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
        char byte = 0;
        EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
    }
}

// Whether `fd` polls readable within `timeout_ms`.
bool readable(int fd, int timeout_ms)
{
    pollfd entry = {fd, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both count as not readable. poll also reports POLLHUP
    // and POLLERR unasked, so POLLIN is tested separately.
    return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(ProcessPlatform, AnExitWatchWakesOnlyOnceTheChildHasEnded)
{
    const SpawnedProcess child = spawn_process({"sleep", "30"});
    // Ends the 30 second sleep on the early return below and after a failed assertion.
    const ChildGuard guard(child.pid);
    const UniqueFd watch = platform::open_exit_watch(child.pid);
    if (platform::forms() == "portable")
    {
        EXPECT_FALSE(watch.valid()) << "the portable form looks with waitid instead";
        return;
    }
    ASSERT_TRUE(watch.valid()) << platform::forms();
    EXPECT_NE(::fcntl(watch.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(readable(watch.get(), 0)) << "still running";
    signal_group(child.pid, SIGKILL);
    EXPECT_TRUE(readable(watch.get(), 10000));
    EXPECT_EQ(peek_child_exit(child.pid), (ChildExit{std::nullopt, SIGKILL})) << "left for the reap";
}

} // namespace
} // namespace velmora::core
