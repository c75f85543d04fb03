// velmora-launch on its own: the answers the terminal launcher relies on.

#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the helper binary as a child process and judges it by what a caller can observe: exit
// status, captured output, elapsed time and the state of the process it leaves behind. Each test
// builds an argument list from the helper's path, one of its forms and, after a "--", the program
// to start. The detach tests cover the status reported around the grace period and the new session
// of the started program. The hold test compares the whole of standard output, and the last test
// feeds in malformed command lines.
const std::string HELPER = VELMORA_LAUNCH_HELPER;

TEST(LaunchHelper, DetachAnswersLikeOpen)
{
    TempDir dir;
    const fs::path started = dir.path() / "started";
    struct Case
    {
        const char* name;
        std::vector<std::string> program;
        // Status of the helper itself: 0 when the program ended well or still runs after the grace
        // period, the program's own code when it fails sooner, 127 when it cannot be run. Death by
        // signal 9 gives 1, not 128 + 9 = 137.
        int status;
        std::string err_contains;
    };
    // The 2-second sleep outlasts both the 300 ms grace period and the 1500 ms limit below, so a
    // helper that waited for its end would fail on time.
    const std::vector<Case> cases{
        {"a client that hands over and ends", {"/bin/true"}, 0, ""},
        {"an emulator still up after the grace period", {"/bin/sleep", "2"}, 0, ""},
        {"a refusal with its own words",
         {"/bin/sh", "-c", "echo 'cannot open display' >&2; exit 4"},
         4,
         "cannot open display"},
        {"a program that cannot be run", {"/nonexistent/xterm", "-e", "true"}, 127, "Could not run /nonexistent/xterm"},
        {"killed at once", {"/bin/sh", "-c", "kill -9 $$"}, 1, "ended by signal 9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{HELPER, "detach", "--grace-ms", "300", "--"};
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        const auto before = std::chrono::steady_clock::now();
        const RunResult result = run_process(argv, {}, 10s);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
        // Never waits for the emulator beyond the grace period.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    }
}

TEST(LaunchHelper, DetachedProgramsLeaveOurSessionAndOutliveUs)
{
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    // The argument after the script becomes $0, which hands the shell the path without quoting it
    // into the script. The sleep keeps that pid alive for the checks that follow.
    const RunResult result = run_process(
        {HELPER, "detach", "--grace-ms", "100", "--", "/bin/sh", "-c", "echo $$ > \"$0\"; sleep 2", pid_file.string()},
        {}, 10s);
    ASSERT_EQ(result.status, 0) << result.err;
    // The redirection creates the file before echo fills it, so existence alone could leave
    // std::stol with empty text.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    const long pid = std::stol(read_text(pid_file));
    const auto stat = proc_stat(pid);
    ASSERT_TRUE(stat.has_value()) << "the program ended with the helper";
    EXPECT_EQ(stat->session, pid); // a session leader: a terminal's hang-up of ours never reaches it
}

TEST(LaunchHelper, HoldKeepsTheWindowAndSaysHowTheSessionEnded)
{
    struct Case
    {
        std::vector<std::string> program;
        int status;
        std::string said;
    };
    // The leading newline belongs to the message, hence the blank line after "inside". A status of
    // 0 is left out of the wording.
    const std::vector<Case> cases{
        {{"/bin/sh", "-c", "echo inside"},
         0,
         "inside\n\n[Velmora] The session ended. Press Enter to close this window.\n"},
        {{"/bin/sh", "-c", "exit 255"},
         255,
         "\n[Velmora] The session ended with exit code 255. Press Enter to close this window.\n"},
        {{"/nonexistent/bash"},
         127,
         "\n[Velmora] Could not run /nonexistent/bash: No such file or directory. Press Enter to close this "
         "window.\n"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> argv{HELPER, "hold", "--"};
        argv.insert(argv.end(), c.program.begin(), c.program.end());
        // Standard input at its end stands for the window being closed.
        const RunResult result = run_process(argv, {}, 10s);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.said);
    }
}

TEST(LaunchHelper, RefusesAnythingButItsTwoForms)
{
    // In order: no form, a form with nothing after it, no --grace-ms, a grace period that is not a
    // number, an unknown form.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"detach"},
        {"detach", "--", "true"},
        {"detach", "--grace-ms", "soon", "--", "/bin/true"},
        {"run", "--", "/bin/true"},
    };
    for (const auto& args : cases)
    {
        std::vector<std::string> argv{HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult result = run_process(argv, {}, 10s);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
        EXPECT_NE(result.err.find("usage: velmora-launch"), std::string::npos);
    }
}

} // namespace
} // namespace velmora::test
