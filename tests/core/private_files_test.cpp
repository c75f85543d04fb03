/*
 * Pins down who may read or replace what the application keeps in its support folder. The tests
 * build a folder tree in a temporary directory, some with loose modes, a foreign owner or links,
 * and call Paths::ensure(), which either closes the folders to 0700 or throws SupportFolderError.
 * Expected refusals go through expect_refused, which also compares mode and owner before and after
 * the call. The log and the state files are written or loaded by their own modules, and their
 * modes are then read back.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/history.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_file.h"
#include "core/ui_state.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;

// Gives the permission bits including set-id and sticky, without the file type. lstat looks at the
// entry itself, so a link standing in for a file shows its own mode and not its target's. A path
// that cannot be examined gives 0, a value no expectation here accepts, so a missing file fails
// the check.
mode_t mode_of(const fs::path& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The user a folder "of someone else" belongs to: nobody, as only root can give one away.
constexpr uid_t OTHER_UID = 65534;

// lchown changes a link itself and not what it leads to, which the case with another user's link
// depends on. False means the change was not permitted, and the caller turns that into a skip.
bool give_to_another_user(const fs::path& path)
{
    return ::lchown(path.c_str(), OTHER_UID, OTHER_UID) == 0;
}

// The mode is set in a second step because the umask cuts the mode a folder is created with: 0777
// under umask 022 would come out as 0755. A folder that already exists just gets the new mode.
void make_folder(const fs::path& path, unsigned mode)
{
    fs::create_directories(path);
    fs::permissions(path, fs::perms(mode));
}

// The refusal names the folder in both its texts, and the folder (and where a link there leads) is left
// exactly as it was.
void expect_refused(const Paths& paths, const fs::path& named)
{
    struct stat before
    {};
    struct stat behind_before
    {};
    // lstat records the entry itself and stat what it leads to. For a plain folder the two agree;
    // for a link both must stay unchanged, or the refusal came too late.
    ASSERT_EQ(::lstat(named.c_str(), &before), 0) << named;
    ASSERT_EQ(::stat(named.c_str(), &behind_before), 0) << named;
    try
    {
        paths.ensure();
        // ADD_FAILURE does not return, so the comparison of mode and owner below still runs and
        // shows what was changed.
        ADD_FAILURE() << "used " << named;
    }
    catch (const SupportFolderError& error)
    {
        EXPECT_NE(error.cause().find(named.string()), std::string::npos) << error.cause();
        EXPECT_NE(error.next_action().find(named.string()), std::string::npos) << error.next_action();
    }
    struct stat after
    {};
    struct stat behind_after
    {};
    ASSERT_EQ(::lstat(named.c_str(), &after), 0);
    ASSERT_EQ(::stat(named.c_str(), &behind_after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(behind_after.st_mode, behind_before.st_mode);
    EXPECT_EQ(behind_after.st_uid, behind_before.st_uid);
}

// The support folder holds tunnel output and AWS error text in its log: nobody else may read any of it,
// whatever umask the app was started with.
TEST(PrivateFiles, SupportFoldersAre0700AndTheLogAndStateFiles0600UnderAnyUmask)
{
    // Mask 0 takes nothing away, so the owner-only modes have to come from the code itself. Mask
    // 022 removes just the write bits of others: a file created with 0666 would end up as 0644,
    // still readable by all.
    for (const mode_t mask : {mode_t{0}, mode_t{022}})
    {
        SCOPED_TRACE(mask);
        const test::ScopedUmask umask(mask);
        test::TempDir dir;
        const Paths paths(dir / "support");
        paths.ensure();
        configure_logging(paths, LogLevel::INFO, false);
        logger("tarnlink.test")->info("a line");
        // Logging is ended before the round is over, as the next round configures it for a
        // different folder.
        shutdown_logging();
        config::save(AppConfig{}, paths.config_file());
        history::save(History{}, paths.history_file());
        ui_state::save(UIState{}, paths.ui_state_file());
        write_runtime_file(paths.runtime_file(), {});

        for (const fs::path& folder : {paths.home(), paths.logs_dir(), paths.tmp_dir()})
        {
            EXPECT_EQ(mode_of(folder), 0700U) << folder;
        }
        for (const fs::path& file :
             {paths.log_file(), paths.config_file(), paths.history_file(), paths.ui_state_file(), paths.runtime_file()})
        {
            EXPECT_EQ(mode_of(file), 0600U) << file;
        }
    }
}

// An older run may have left them readable by others; the next start closes them again.
TEST(PrivateFiles, StartUpTightensLogsAndScratchFoldersAndAnOldLogFile)
{
    const test::ScopedUmask umask(022);
    test::TempDir dir;
    const Paths paths(dir / "support");
    fs::create_directories(paths.logs_dir());
    fs::create_directories(paths.tmp_dir());
    test::write_text(paths.log_file(), "old line\n");
    for (const fs::path& path : {paths.logs_dir(), paths.tmp_dir()})
    {
        fs::permissions(path, fs::perms(0755));
    }
    // Set explicitly, so that the starting point is too open whatever mode the helper created the
    // file with.
    fs::permissions(paths.log_file(), fs::perms(0644));

    paths.ensure();
    configure_logging(paths, LogLevel::INFO, false);
    shutdown_logging();

    EXPECT_EQ(mode_of(paths.logs_dir()), 0700U);
    EXPECT_EQ(mode_of(paths.tmp_dir()), 0700U);
    EXPECT_EQ(mode_of(paths.log_file()), 0600U);
    // Nothing was logged in between, so the file must hold exactly the old line: closing it may
    // neither truncate nor replace its content.
    EXPECT_EQ(test::read_text(paths.log_file()), "old line\n");
}

// Another user who can write in the support folder could swap a launcher script between its writing and the
// terminal reading it: an existing folder of the user's is closed, the root included, however open it was.
TEST(PrivateFiles, AnExistingSupportFolderOfTheUsersIsMadeOwnerOnlyWithItsSubfolders)
{
    // The three numbers are the modes the folders have before ensure() runs. All cases must end at
    // 0700, also where one folder, such as logs in the last case, is there already.
    struct Case
    {
        const char* name;
        unsigned home;
        unsigned logs;
        unsigned tmp;
    };
    for (const Case& c : {Case{"readable by all", 0755, 0755, 0755}, Case{"writable by all", 0777, 0775, 0777},
                          Case{"closed but for the group", 0770, 0700, 0750}})
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Paths paths(dir / "support");
        make_folder(paths.home(), c.home);
        make_folder(paths.logs_dir(), c.logs);
        make_folder(paths.tmp_dir(), c.tmp);

        paths.ensure();

        for (const fs::path& folder : {paths.home(), paths.logs_dir(), paths.tmp_dir()})
        {
            EXPECT_EQ(mode_of(folder), 0700U) << folder;
        }
    }
}

// The user's own link to a folder of theirs is the user's choice: followed, and what it leads to closed.
TEST(PrivateFiles, ASupportFolderReachedThroughTheUsersOwnLinkIsUsedAndClosed)
{
    test::TempDir dir;
    make_folder(dir / "elsewhere", 0755);
    fs::create_directory_symlink(dir / "elsewhere", dir / "support");
    const Paths paths(dir / "support");

    paths.ensure();

    // The link has to remain a link. Replacing it with a real folder would cut the user off from
    // the place they chose.
    EXPECT_TRUE(fs::is_symlink(paths.home()));
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0700U);
    // The subfolder was not there before, so this also shows that it is created behind the link.
    EXPECT_EQ(mode_of(dir / "elsewhere/logs"), 0700U);
}

// A link is accepted for the root when it is the user's own, as in the test above, but not for
// logs or tmp, even though the same user made it here.
TEST(PrivateFiles, RefusesLinksForSubfoldersAndAFolderSharedByAll)
{
    struct Case
    {
        const char* name;
        std::function<fs::path(const Paths&, const fs::path& outside)> prepare; // answers the folder to name
    };
    const std::vector<Case> cases = {
        {"logs is a link to a folder elsewhere",
         [](const Paths& p, const fs::path& outside) {
             make_folder(p.home(), 0700);
             fs::create_directory_symlink(outside, p.logs_dir());
             return p.logs_dir();
         }},
        {"tmp is a link to a folder elsewhere",
         [](const Paths& p, const fs::path& outside) {
             make_folder(p.home(), 0700);
             fs::create_directory_symlink(outside, p.tmp_dir());
             return p.tmp_dir();
         }},
        {"the root is shared by all like /tmp",
         [](const Paths& p, const fs::path&) {
             // The sticky bit is what sets this apart from the 0777 folder that is accepted and
             // closed in an earlier test. Turning a shared folder like this into 0700 would lock
             // out everyone else who uses it.
             make_folder(p.home(), 01777);
             return p.home();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        make_folder(dir / "outside", 0755);
        const Paths paths(dir / "support");
        const fs::path named = c.prepare(paths, dir / "outside");
        expect_refused(paths, named);
        // Following the link would show here: the folder would have been closed to 0700 or been
        // given files.
        EXPECT_EQ(mode_of(dir / "outside"), 0755U);
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
    }
}

// Runs as root in CI, where a folder can be given to another user.
TEST(PrivateFiles, RefusesASupportFolderOfAnotherUserAndLeavesItAlone)
{
    // Each preparation answers an empty path when the folder could not be given away, which is how
    // the loop learns that the test is not running as root.
    struct Case
    {
        const char* name;
        std::function<fs::path(const Paths&)> prepare; // answers the folder to name
    };
    const std::vector<Case> cases = {
        {"writable by all",
         [](const Paths& p) {
             make_folder(p.home(), 0777);
             return give_to_another_user(p.home()) ? p.home() : fs::path();
         }},
        {"writable by its group",
         [](const Paths& p) {
             make_folder(p.home(), 0770);
             return give_to_another_user(p.home()) ? p.home() : fs::path();
         }},
        {"closed to all others",
         [](const Paths& p) {
             // No mode bit is at fault here, so the owner alone must be enough for the refusal.
             make_folder(p.home(), 0700);
             return give_to_another_user(p.home()) ? p.home() : fs::path();
         }},
        {"the logs folder",
         [](const Paths& p) {
             // The root is the user's own and closed, so the refusal has to come from the check of
             // the subfolder, and the error must name logs and not the root.
             make_folder(p.home(), 0700);
             make_folder(p.logs_dir(), 0777);
             return give_to_another_user(p.logs_dir()) ? p.logs_dir() : fs::path();
         }},
        {"reached through the user's own link",
         [](const Paths& p) {
             // The link belongs to the user but its target does not. The error is expected to name
             // the link, the path the user knows, and expect_refused watches the target's mode and
             // owner through stat.
             const fs::path target = p.home().parent_path() / "theirs";
             make_folder(target, 0777);
             fs::create_directory_symlink(target, p.home());
             return give_to_another_user(target) ? p.home() : fs::path();
         }},
        {"a link of another user's",
         [](const Paths& p) {
             // The reverse of the case before: the target is the user's own and already closed,
             // and just the link belongs to someone else. Whoever owns the link could point it
             // elsewhere later.
             const fs::path target = p.home().parent_path() / "mine";
             make_folder(target, 0700);
             fs::create_directory_symlink(target, p.home());
             return give_to_another_user(p.home()) ? p.home() : fs::path();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Paths paths(dir / "support");
        const fs::path named = c.prepare(paths);
        if (named.empty())
        {
            // This leaves the whole test and not just the round: what fails for the first case for
            // lack of rights would fail for the others too.
            GTEST_SKIP() << "only root can give a folder to another user";
        }
        expect_refused(paths, named);
        // The refusal comes before tmp is created, also when logs is the folder at fault.
        EXPECT_FALSE(fs::exists(paths.tmp_dir()));
    }
}

// A link where one of the app's files should be is never followed: the file it leads to is not read as ours,
// nor written, nor made owner-only.
TEST(PrivateFiles, LinksInPlaceOfTheStateFilesAreNeverFollowed)
{
    // The content differs from the defaults on purpose. A loader that followed the link would
    // return these values, while one that refuses it returns the default, so the two can be told
    // apart.
    AppConfig config;
    config.last_profile = "linked";
    History history;
    history["linked"] = {RecentAccess{"i-0123456789abcdef0", AccessKind::SHELL, "2026-01-01T00:00:00+00:00", {}}};
    UIState state;
    state.favorites["linked"] = {"i-0123456789abcdef0"};
    const RuntimeEntries entries = {{"linked", RuntimeEntry{4242, "linked", 15432, std::nullopt}}};
    struct Case
    {
        const char* name;
        // Holds a pointer to a member function of Paths, which std::function calls on the Paths
        // object it is given.
        std::function<fs::path(const Paths&)> file;
        std::function<void(const fs::path&)> write;
        std::function<bool(const Paths&)> loads_default;
    };
    const std::vector<Case> cases = {
        {"config.json", &Paths::config_file, [&](const fs::path& f) { config::save(config, f); },
         [](const Paths& p) {
             const LoadResult loaded = config::load(p.config_file());
             // The config loader also tells why it fell back to the defaults, so here the reason
             // is checked along with the values.
             return loaded.config == AppConfig{} &&
                    loaded.reason.value_or("").find("symbolic link") != std::string::npos;
         }},
        {"history.json", &Paths::history_file, [&](const fs::path& f) { history::save(history, f); },
         [](const Paths& p) { return history::load(p.history_file()).empty(); }},
        {"ui-state.json", &Paths::ui_state_file, [&](const fs::path& f) { ui_state::save(state, f); },
         [](const Paths& p) { return ui_state::load(p.ui_state_file()) == UIState{}; }},
        {"runtime.json", &Paths::runtime_file, [&](const fs::path& f) { write_runtime_file(f, entries); },
         [](const Paths& p) { return read_runtime_file(p.runtime_file()).empty(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Paths paths(dir / "support");
        paths.ensure();
        const fs::path target = dir / "elsewhere.json";
        // The target is written by the module's own save function, so it is well-formed and a
        // refusal cannot be put down to bad content.
        c.write(target);
        // Opened up after saving, as save leaves files at 0600 and a later tightening through the
        // link would otherwise go unnoticed.
        fs::permissions(target, fs::perms(0644));
        const std::string text = test::read_text(target);
        fs::create_symlink(target, c.file(paths));

        EXPECT_TRUE(c.loads_default(paths));
        EXPECT_EQ(test::read_text(target), text);
        EXPECT_EQ(mode_of(target), 0644U);
    }
}

} // namespace
} // namespace velmora::core
