/*
 * Exercises the file lock against real files in a temporary folder. One test follows a single lock
 * through taking, moving and releasing, probing it from this process and from a forked child. The
 * other puts a link or a folder at the lock's path and expects both try_acquire and acquire to
 * refuse.
 */
#include "core/errors.h"
#include "core/file_lock.h"

#include "support/scoped_umask.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;

// Whether another process can take the lock right now: the answer comes from a forked child's exit status.
bool free_for_another_process(const fs::path& path)
{
    const pid_t child = ::fork();
    // The child ends through _exit on each path, so it never returns into the test runner or runs
    // the parent's exit handlers. Its status is 0 for taken, 1 for refused and 2 for an exception.
    if (child == 0)
    {
        bool taken = false;
        try
        {
            taken = FileLock::try_acquire(path).has_value();
        }
        catch (...)
        {
            ::_exit(2);
        }
        ::_exit(taken ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait, a child killed by a signal, or status 2 throws here, so a broken
    // probe is not mistaken for a held lock.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    {
        throw std::runtime_error("the child could not try the lock");
    }
    return WEXITSTATUS(status) == 0;
}

TEST(FileLock, OneHolderAtATimeInThisProcessAndAnyOther)
{
    // A umask of 0 masks nothing, so the owner-only mode checked below has to come from the lock
    // code itself.
    const test::ScopedUmask umask(0);
    test::TempDir dir;
    const fs::path path = dir / "velmora.lock";

    std::optional<FileLock> held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(FileLock::try_acquire(path).has_value()) << "a second holder in the same process";
    EXPECT_FALSE(free_for_another_process(path));

    // Moving the lock keeps it held; only the last owner's end frees it.
    std::optional<FileLock> moved(std::move(*held));
    // After the move, held still contains a moved-from FileLock. Destroying that one must not
    // release the lock that moved now owns.
    held.reset();
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    moved.reset();
    EXPECT_TRUE(free_for_another_process(path));
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
    EXPECT_TRUE(fs::exists(path)) << "the file stays; only the lock goes";
}

TEST(FileLock, RefusesALinkOrAFolderWhereTheLockFileShouldBe)
{
    test::TempDir dir;
    test::write_text(dir / "target", "someone's file");
    fs::create_symlink(dir / "target", dir / "link.lock");
    fs::create_directory(dir / "folder.lock");
    EXPECT_THROW(FileLock::try_acquire(dir / "folder.lock"), fs::filesystem_error);
    EXPECT_THROW(FileLock::acquire(dir / "folder.lock"), fs::filesystem_error);
    // A link is something the user can remove: the refusal says which one.
    const std::string link = (dir / "link.lock").string();
    // Both ways of taking the lock run through the same checks. An exception of another type
    // escapes the catch below and fails the test.
    for (const auto& take : std::vector<std::function<void()>>{[&] { (void)FileLock::try_acquire(link); },
                                                               [&] { (void)FileLock::acquire(link); }})
    {
        try
        {
            take();
            ADD_FAILURE() << "locked through the link";
        }
        catch (const SupportFolderError& error)
        {
            EXPECT_NE(error.cause().find(link), std::string::npos) << error.cause();
            EXPECT_NE(error.next_action().find(link), std::string::npos) << error.next_action();
        }
    }
    // Neither attempt may have written to or truncated the file behind the link.
    EXPECT_EQ(test::read_text(dir / "target"), "someone's file");
}

} // namespace
} // namespace velmora::core
