/*
 * Starts logging and writes the state files inside a temporary support folder, then reads the
 * permission bits back from disk. Both tests follow one order: Paths::ensure for the folders,
 * configure_logging for the log, and shutdown_logging before anything is checked. One test begins
 * with an empty place and varies the umask, the other with folders and a log whose modes are too
 * open.
 */
#include "core/config.h"
#include "core/history.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_file.h"
#include "core/ui_state.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path)
{
    struct stat info
    {};
    // lstat looks at the path itself, so a symbolic link would report its own mode. A path that
    // cannot be read gives 0, which matches neither 0700 nor 0600.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The support folder holds tunnel output and AWS error text in its log: nobody else may read any of it,
// whatever umask the app was started with.
TEST(PrivateFiles, SupportFoldersAre0700AndTheLogAndStateFiles0600UnderAnyUmask)
{
    // A file created with 0666 stays 0666 under mask 0 and becomes 0644 under 022, so neither mask
    // can produce 0600 by itself.
    for (const mode_t mask : {mode_t{0}, mode_t{022}})
    {
        SCOPED_TRACE(mask);
        const test::ScopedUmask umask(mask);
        test::TempDir dir;
        const Paths paths(dir / "support");
        paths.ensure();
        configure_logging(paths, LogLevel::INFO, false);
        logger("tarnlink.test")->info("a line");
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
        // fs::permissions is not subject to the umask, so the starting modes are exact.
        fs::permissions(path, fs::perms(0755));
    }
    fs::permissions(paths.log_file(), fs::perms(0644));

    paths.ensure();
    configure_logging(paths, LogLevel::INFO, false);
    shutdown_logging();

    EXPECT_EQ(mode_of(paths.logs_dir()), 0700U);
    EXPECT_EQ(mode_of(paths.tmp_dir()), 0700U);
    EXPECT_EQ(mode_of(paths.log_file()), 0600U);
    // Replacing or truncating the log would satisfy the mode checks too, but lose its text.
    EXPECT_EQ(test::read_text(paths.log_file()), "old line\n");
}

} // namespace
} // namespace velmora::core
