/*
 * Checks where application files live and how their root is chosen. Paths::resolve reads
 * TARNLINK_HOME from the map it is given, expands a leading tilde and falls back to a default
 * below the user's home. The other paths hang off that root, and ensure creates the directories.
 */
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace velmora::core
{
namespace
{

std::string home_dir()
{
    return expand_user("~");
}

TEST(Paths, UnsetOrEmptyHomeVariableFallsBackToTheDefaultRoot)
{
    const std::string expected = home_dir() + "/Library/Application Support/Velmora/config.json";
    EXPECT_EQ(Paths::resolve(EnvMap{}).config_file().string(), expected);
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", ""}}).config_file().string(), expected);
}

TEST(Paths, ExpandsTildeInTheHomeVariable)
{
    const Paths paths = Paths::resolve(EnvMap{{"TARNLINK_HOME", "~/alt"}});
    EXPECT_EQ(paths.home().string(), home_dir() + "/alt");
    EXPECT_EQ(paths.log_file().string(), home_dir() + "/alt/logs/velmora.log");
}

TEST(Paths, ExpandsTildeUserAndKeepsRelativeValuesAsWritten)
{
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Root's home is read from the password database because it differs between systems. An
    // unknown user name cannot be expanded and stays as text instead of failing.
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "~root/x"}}).home().string(), std::string(root->pw_dir) + "/x");
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "rel/dir"}}).home().string(), "rel/dir");
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "~no-such-user-velmora/x"}}).home().string(),
              "~no-such-user-velmora/x");
}

TEST(Paths, NamesEveryOwnedFileUnderTheRoot)
{
    const Paths paths("/r");
    EXPECT_EQ(paths.history_file(), "/r/history.json");
    EXPECT_EQ(paths.ui_state_file(), "/r/ui-state.json");
    EXPECT_EQ(paths.tmp_dir(), "/r/tmp");
    EXPECT_EQ(paths.runtime_file(), "/r/runtime.json");
}

TEST(Paths, EnsureCreatesDirectoriesAndIsSafeToRepeat)
{
    test::TempDir dir;
    const Paths paths(dir / "a/b/home");
    paths.ensure();
    test::write_text(paths.config_file(), "keep");
    // The second call must leave the existing tree and its files as they are.
    paths.ensure();
    EXPECT_TRUE(std::filesystem::is_directory(paths.logs_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(paths.tmp_dir()));
    EXPECT_EQ(test::read_text(paths.config_file()), "keep");
}

TEST(Paths, EnsureReportsAFailureToCreate)
{
    test::TempDir dir;
    // A regular file stands where a parent directory is needed, so creation fails whatever
    // permissions the test runs with.
    test::write_text(dir / "file", "x");
    EXPECT_THROW(Paths(dir / "file/home").ensure(), std::filesystem::filesystem_error);
}

} // namespace
} // namespace velmora::core
