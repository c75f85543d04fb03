/*
 * Checks where the program keeps its files and how those folders come into being. Paths::resolve
 * turns environment variables and a platform into a state root and a configuration folder, and
 * most of these tests compare only the resulting strings. ensure() then creates the folders, and
 * move_legacy_folder carries the contents of one older folder over into the two new ones; both are
 * run against temporary directories.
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

// The expected paths start from the home of the account running the tests, so no user name is
// written into them.
std::string home_dir()
{
    return expand_user("~");
}

// An empty TARNLINK_HOME has to behave like a missing one; taken literally it would put the files
// under a relative path.
TEST(Paths, UnsetOrEmptyHomeVariableFallsBackToTheDefaultRootOnMacos)
{
    const std::string expected = home_dir() + "/Library/Application Support/Velmora/config.json";
    EXPECT_EQ(Paths::resolve(EnvMap{}, Platform::MACOS).config_file().string(), expected);
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", ""}}, Platform::MACOS).config_file().string(), expected);
    // XDG variables mean nothing there.
    EXPECT_EQ(Paths::resolve(EnvMap{{"XDG_CONFIG_HOME", "/x"}}, Platform::MACOS).config_file().string(), expected);
}

// TARNLINK_HOME wins over both XDG variables. Without it each XDG variable is judged by itself, so
// one may be used while the other falls back to its default under the home folder.
TEST(Paths, OnLinuxTheConfigurationGoesUnderXdgConfigAndEverythingElseUnderXdgState)
{
    const std::string home = home_dir();
    const struct
    {
        EnvMap env;
        std::string state;
        std::string config;
    } cases[] = {
        {{}, home + "/.local/state/velmora", home + "/.config/velmora"},
        {{{"XDG_STATE_HOME", "/xs"}, {"XDG_CONFIG_HOME", "/xc"}}, "/xs/velmora", "/xc/velmora"},
        {{{"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", "/xc"}}, home + "/.local/state/velmora", "/xc/velmora"},
        // Relative values are invalid under the XDG rules and count as unset.
        {{{"XDG_STATE_HOME", "rel"}, {"XDG_CONFIG_HOME", "rel"}},
         home + "/.local/state/velmora",
         home + "/.config/velmora"},
        // TARNLINK_HOME still makes one folder of it all.
        {{{"TARNLINK_HOME", "/t"}, {"XDG_STATE_HOME", "/xs"}, {"XDG_CONFIG_HOME", "/xc"}}, "/t", "/t"},
        {{{"TARNLINK_HOME", ""}, {"XDG_STATE_HOME", "/xs"}}, "/xs/velmora", home + "/.config/velmora"},
    };
    for (const auto& c : cases)
    {
        const Paths paths = Paths::resolve(c.env, Platform::LINUX);
        // home() is the state root; of the paths checked here only config_file() lies outside it
        // when the two folders differ.
        EXPECT_EQ(paths.home().string(), c.state);
        EXPECT_EQ(paths.config_file().string(), c.config + "/config.json");
        EXPECT_EQ(paths.log_file().string(), c.state + "/logs/velmora.log");
        EXPECT_EQ(paths.history_file().string(), c.state + "/history.json");
        EXPECT_EQ(paths.ui_state_file().string(), c.state + "/ui-state.json");
        EXPECT_EQ(paths.runtime_file().string(), c.state + "/runtime.json");
        EXPECT_EQ(paths.tmp_dir().string(), c.state + "/tmp");
    }
}

// State and configuration have separate parents here, so creating the state root does not bring
// the configuration folder along.
TEST(Paths, EnsureMakesTheConfigFolderOwnerOnlyToo)
{
    test::TempDir dir;
    const Paths paths(dir / "state/velmora", dir / "config/velmora");
    paths.ensure();
    for (const auto& folder : {paths.home(), paths.config_dir(), paths.logs_dir(), paths.tmp_dir()})
    {
        // An exact comparison with 0700: any bit for group or others fails, and so does a missing
        // owner bit.
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    }
}

// Lays out an older single folder with every kind of entry the move has to sort: configuration
// with a set-aside corrupt copy, state files, a logs folder with a backup, and a lock file.
class LegacyFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::write_text(legacy_ / "config.json", "{\"version\": 2}");
        test::write_text(legacy_ / "config.json.corrupt-20240101-000000", "{");
        test::write_text(legacy_ / "history.json", "{}");
        test::write_text(legacy_ / "ui-state.json", "{}");
        test::write_text(legacy_ / "logs/velmora.log", "earlier\n");
        test::write_text(legacy_ / "logs/velmora.log.1", "earliest\n");
        test::write_text(legacy_ / "velmora.lock", "");
    }

    // dir_ has to stay first, as the two members after it are built from it.
    test::TempDir dir_;
    std::filesystem::path legacy_ = dir_ / "Library/Application Support/Velmora";
    Paths paths_{dir_ / "state/velmora", dir_ / "config/velmora"};
};

// The old folder must be gone at the end, which also means that the lock file does not keep it
// alive.
TEST_F(LegacyFolder, MovesOnceConfigurationToConfigAndTheRestToStateThenRemovesTheFolder)
{
    const std::optional<LegacyMove> move = move_legacy_folder(paths_, legacy_);
    // An empty result means there was nothing to do, so this has to stop the test before move is
    // dereferenced.
    ASSERT_TRUE(move);
    EXPECT_TRUE(move->problems.empty());
    // Seven files make five moves: the logs folder counts as one entry with both its files, and
    // velmora.lock is not counted.
    EXPECT_EQ(move->moved.size(), 5U);
    EXPECT_EQ(test::read_text(paths_.config_file()), "{\"version\": 2}");
    // The corrupt copy follows config.json into the configuration folder and is not treated as
    // state.
    EXPECT_TRUE(std::filesystem::exists(paths_.config_dir() / "config.json.corrupt-20240101-000000"));
    EXPECT_EQ(test::read_text(paths_.history_file()), "{}");
    EXPECT_EQ(test::read_text(paths_.ui_state_file()), "{}");
    EXPECT_EQ(test::read_text(paths_.log_file()), "earlier\n");
    EXPECT_EQ(test::read_text(paths_.logs_dir() / "velmora.log.1"), "earliest\n");
    EXPECT_FALSE(std::filesystem::exists(legacy_));
    // The move also leaves the other folders of the new layout ready, although the old folder had
    // no tmp.
    EXPECT_TRUE(std::filesystem::is_directory(paths_.tmp_dir()));

    // Once: the folder is gone, and one that came back later does not replace the configuration.
    test::write_text(legacy_ / "config.json", "{\"version\": 1}");
    EXPECT_FALSE(move_legacy_folder(paths_, legacy_));
    EXPECT_EQ(test::read_text(paths_.config_file()), "{\"version\": 2}");
}

// A Paths built from one folder keeps configuration and state together, so there is nothing to
// split. Neither refusal may touch the old folder or create the new one.
TEST_F(LegacyFolder, NothingMovesIntoOneFolderOrWhenThereIsNoEarlierFolder)
{
    EXPECT_FALSE(move_legacy_folder(Paths(dir_ / "one"), legacy_));
    EXPECT_FALSE(move_legacy_folder(paths_, dir_ / "missing"));
    EXPECT_TRUE(std::filesystem::exists(legacy_ / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "one"));
}

// A conflict stops only the entry concerned. history.json stays where it was and is named in the
// problems, while the configuration still moves.
TEST_F(LegacyFolder, AnEntryWhoseNewPlaceIsTakenStaysAndKeepsTheFolder)
{
    test::write_text(paths_.history_file(), "newer");
    const std::optional<LegacyMove> move = move_legacy_folder(paths_, legacy_);
    ASSERT_TRUE(move);
    // Has to stop the test on a mismatch, because the next line reads element 0.
    ASSERT_EQ(move->problems.size(), 1U);
    EXPECT_NE(move->problems[0].find("history.json"), std::string::npos);
    EXPECT_EQ(test::read_text(paths_.history_file()), "newer");
    EXPECT_EQ(test::read_text(legacy_ / "history.json"), "{}");
    EXPECT_TRUE(std::filesystem::exists(paths_.config_file()));
}

TEST(Paths, ExpandsTildeInTheHomeVariable)
{
    const Paths paths = Paths::resolve(EnvMap{{"TARNLINK_HOME", "~/alt"}});
    EXPECT_EQ(paths.home().string(), home_dir() + "/alt");
    EXPECT_EQ(paths.log_file().string(), home_dir() + "/alt/logs/velmora.log");
}

// Three values that are easy to confuse: ~name is looked up in the account database, a relative
// path stays relative, and an unknown user leaves the text as written.
TEST(Paths, ExpandsTildeUserAndKeepsRelativeValuesAsWritten)
{
    // The home of user 0 is read from the system because it differs between platforms.
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "~root/x"}}).home().string(), std::string(root->pw_dir) + "/x");
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "rel/dir"}}).home().string(), "rel/dir");
    EXPECT_EQ(Paths::resolve(EnvMap{{"TARNLINK_HOME", "~no-such-user-velmora/x"}}).home().string(),
              "~no-such-user-velmora/x");
}

// A Paths built from a single folder puts the files directly below it, with no program name added.
TEST(Paths, NamesEveryOwnedFileUnderTheRoot)
{
    const Paths paths("/r");
    EXPECT_EQ(paths.history_file(), "/r/history.json");
    EXPECT_EQ(paths.ui_state_file(), "/r/ui-state.json");
    EXPECT_EQ(paths.tmp_dir(), "/r/tmp");
    EXPECT_EQ(paths.runtime_file(), "/r/runtime.json");
}

// The second call finds all folders in place and must neither fail nor disturb a file already
// there.
TEST(Paths, EnsureCreatesDirectoriesAndIsSafeToRepeat)
{
    test::TempDir dir;
    const Paths paths(dir / "a/b/home");
    paths.ensure();
    test::write_text(paths.config_file(), "keep");
    paths.ensure();
    EXPECT_TRUE(std::filesystem::is_directory(paths.logs_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(paths.tmp_dir()));
    EXPECT_EQ(test::read_text(paths.config_file()), "keep");
}

// A regular file stands where a parent folder is needed, so creating the folders cannot succeed
// and the error has to reach the caller.
TEST(Paths, EnsureReportsAFailureToCreate)
{
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    EXPECT_THROW(Paths(dir / "file/home").ensure(), std::filesystem::filesystem_error);
}

} // namespace
} // namespace velmora::core
