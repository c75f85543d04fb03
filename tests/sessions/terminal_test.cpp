#include "sessions/terminal.h"

#include "event_loop.h"
#include "support/temp_home.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::process_until;
using test::settle;

// ---------------------------------------------------------------------------------------------- launcher

struct Outcome
{
    bool success;
    // Identifies the launch: the instance ID for a shell, or whatever key the caller gave
    // launch_script.
    QString key;
    QString message;
};

class TerminalLauncherTest : public testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(records);
        fs::create_directories(open.parent_path());
        // Copies, so the test never depends on the checkout keeping the executable bit.
        for (const fs::path& program : {open, osascript})
        {
            fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "tests/sessions/fakes/launch_program.sh", program);
            fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        }
    }

    // Without settings the launcher uses the system's own programs, so tests that expect a launch
    // to work pass fakes(). The lambdas refer to this fixture, which has to outlive the launcher.
    std::unique_ptr<TerminalLauncher> make_launcher(EmulatorName emulator, LauncherSettings settings = {})
    {
        auto launcher = std::make_unique<TerminalLauncher>(scratch, nullptr, emulator, std::move(settings));
        QObject::connect(launcher.get(), &TerminalLauncher::launched,
                         [this](const QString& key, const QString& message) {
                             outcomes.push_back({true, key, message});
                         });
        QObject::connect(launcher.get(), &TerminalLauncher::failed, [this](const QString& key, const QString& message) {
            outcomes.push_back({false, key, message});
        });
        return launcher;
    }

    // The long cleanup delay leaves scripts in place for inspection, and the generous default
    // timeout keeps a slow machine from turning an answer into a watchdog failure.
    LauncherSettings fakes(std::chrono::milliseconds timeout = 15s) const
    {
        return {.open_binary = open, .osascript_binary = osascript, .cleanup_delay = 30s, .open_timeout = timeout};
    }

    core::EnvMap env(const core::EnvMap& extra = {}) const
    {
        core::EnvMap values{{"FAKE_LAUNCH_RECORD_DIR", records.string()}};
        // insert keeps entries that already exist, so a case can add variables but cannot redirect
        // the record directory.
        values.insert(extra.begin(), extra.end());
        return values;
    }

    // Every argument list the stand-in recorded, program first.
    std::vector<std::vector<std::string>> calls() const
    {
        std::vector<std::vector<std::string>> all;
        for (const auto& entry : fs::directory_iterator(records))
        {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::vector<std::string> args;
            // Splits at the NUL that ends each argument. This matters for the iTerm2 launch, where
            // a single argument is a whole AppleScript with newlines in it.
            for (std::size_t start = 0, end = 0; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            {
                args.push_back(text.substr(start, end - start));
            }
            all.push_back(std::move(args));
        }
        return all;
    }

    std::vector<fs::path> scripts() const
    {
        std::vector<fs::path> found;
        // Iterating over a directory that does not exist throws, and scratch may never be created
        // when a launch is refused.
        if (fs::exists(scratch))
        {
            for (const auto& entry : fs::directory_iterator(scratch))
            {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    // A spec that passes validation. Its instance ID is also the key that the signals carry.
    static ShellSpec shell()
    {
        ShellSpec spec;
        spec.instance_id = "i-0123456789abcdef0";
        spec.profile = "dev";
        spec.aws_binary = "/usr/local/bin/aws";
        return spec;
    }

    // Has to come first: the paths below are initialised from it in declaration order.
    test::TempDir temp;
    // The space in the directory name is useful, as it forces the quoting that the iTerm2 script
    // needs.
    fs::path scratch = temp.path() / "Application Support" / "tmp";
    fs::path records = temp.path() / "records";
    fs::path open = temp.path() / "bin" / "open";
    fs::path osascript = temp.path() / "bin" / "osascript";
    std::vector<Outcome> outcomes;
};

// Covers the ways a started program can end: accepted, refused with or without an error text,
// killed, and never finished. Each must give exactly one outcome and leave nothing in flight.
TEST_F(TerminalLauncherTest, EveryOutcomeIsReportedOnceWithItsMessage)
{
    // Terminal has a hint of its own about where the application lives, while the other emulators
    // are told to check that they are installed.
    const std::string terminal_hint = " Check that Terminal.app is present in /System/Applications/Utilities.";
    struct Case
    {
        std::string name;
        EmulatorName emulator;
        core::EnvMap env;
        bool success;
        std::string message;
        // Only the case that never answers shortens this, so the others do not race the watchdog.
        std::chrono::milliseconds timeout = 15s;
    };
    // In the refusal with a text, the surrounding whitespace is removed, the valid two-byte
    // character is kept and the lone byte FF becomes the replacement character, EF BF BD in UTF-8.
    // A silent refusal adds nothing between the exit code and the hint. The 30 ms limit is
    // reported as 1 seconds.
    const std::vector<Case> cases{
        {"Terminal accepts", EmulatorName::TERMINAL, {}, true, "Launched in Terminal"},
        {"iTerm2 accepts", EmulatorName::ITERM2, {}, true, "Launched in iTerm2"},
        {"Warp accepts", EmulatorName::WARP, {}, true, "Launched in Warp"},
        {"refused with a text",
         EmulatorName::TERMINAL,
         {{"FAKE_LAUNCH_EXIT", "1"}, {"FAKE_LAUNCH_STDERR", "  LSOpenURLsWithRole() failed \xC3\xBC\xFF\n"}},
         false,
         "Terminal.app could not be opened (exit code 1). LSOpenURLsWithRole() failed \xC3\xBC\xEF\xBF\xBD" +
             terminal_hint},
        {"refused silently",
         EmulatorName::WARP,
         {{"FAKE_LAUNCH_EXIT", "3"}},
         false,
         "Warp could not be opened (exit code 3). Check that Warp is installed."},
        {"killed",
         EmulatorName::ITERM2,
         {{"FAKE_LAUNCH_KILL_SELF", "1"}},
         false,
         "The launch process was killed before iTerm2 answered. Check that iTerm2 is installed."},
        {"never answers",
         EmulatorName::TERMINAL,
         {{"FAKE_LAUNCH_HANG", "1"}},
         false,
         "Terminal.app did not respond within 1 seconds." + terminal_hint,
         30ms},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        auto launcher = make_launcher(c.emulator, fakes(c.timeout));
        ASSERT_TRUE(launcher->launch(shell(), env(c.env)));
        // The count is certain at this point, because the end of the process is only handled once
        // the event loop runs.
        EXPECT_EQ(launcher->in_flight(), 1U);
        ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
        // A late duplicate, such as a watchdog report after an exit report, would have to appear
        // during this wait.
        settle();
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes[0].success, c.success);
        EXPECT_EQ(outcomes[0].key, "i-0123456789abcdef0");
        EXPECT_EQ(outcomes[0].message.toStdString(), c.message);
        EXPECT_EQ(launcher->in_flight(), 0U);
    }
}

// Compares the exact argument list for both kinds of launch. open takes the script path as an
// argument of its own, so it needs no quoting, while osascript takes program text with the path
// embedded in it.
TEST_F(TerminalLauncherTest, HandsTheScriptOverAsAnArgumentList)
{
    for (const EmulatorName emulator : {EmulatorName::TERMINAL, EmulatorName::WARP, EmulatorName::ITERM2})
    {
        SCOPED_TRACE(std::string(to_text(emulator)));
        // Old records and scripts are removed so that the checks below see only the launch of this
        // round.
        fs::remove_all(records);
        fs::create_directories(records);
        fs::remove_all(scratch);
        auto launcher = make_launcher(emulator, fakes());
        ASSERT_TRUE(launcher->launch(shell(), env()));
        // Waits on the counter and not on outcomes, which still holds the reports of earlier
        // rounds and would end the wait at once.
        ASSERT_TRUE(process_until([&] { return launcher->in_flight() == 0; }));
        const auto written = scripts();
        ASSERT_EQ(written.size(), 1U);
        const fs::path script = written.front();
        std::vector<std::string> expected;
        if (emulator == EmulatorName::ITERM2)
        {
            expected = {osascript.string(), "-e", render_iterm2_applescript(script)};
            // The expected text comes from the same function the launcher may use, so the quoting
            // is also checked against a literal.
            EXPECT_NE(expected[2].find("write text \"bash '" + script.string() + "'\""), std::string::npos);
        }
        else
        {
            expected = {open.string(), "-a", std::string(emulator_record(emulator).open_app_name), script.string()};
        }
        EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{expected});
    }
}

TEST_F(TerminalLauncherTest, ProgramsThatCannotStartReportThroughTheErrorPath)
{
    // This file exists but has no execute permission, a different reason for a failed start than a
    // path that does not exist. Both must give the same message.
    const fs::path not_executable = temp.path() / "bin" / "plain-file";
    test::write_text(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case
    {
        EmulatorName emulator;
        LauncherSettings settings;
        std::string message;
    };
    std::vector<Case> cases{
        {EmulatorName::TERMINAL,
         {.open_binary = "/nonexistent/open"},
         "Could not run /nonexistent/open to open Terminal. Check that Terminal.app is present in "
         "/System/Applications/Utilities."},
        {EmulatorName::WARP,
         {.open_binary = not_executable},
         "Could not run " + not_executable.string() + " to open Warp. Check that Warp is installed."},
        {EmulatorName::ITERM2,
         {.osascript_binary = "/nonexistent/osascript"},
         "Could not run /nonexistent/osascript to open iTerm2. Check that iTerm2 is installed."},
    };
#if !defined(__APPLE__)
    // Elsewhere the system's open (run-mailcap or openvt on Debian) is not the program the arguments are for.
    cases.push_back({EmulatorName::TERMINAL,
                     {},
                     "Could not run /usr/bin/open to open Terminal. Check that Terminal.app is present in "
                     "/System/Applications/Utilities."});
    cases.push_back(
        {EmulatorName::ITERM2, {}, "Could not run /usr/bin/osascript to open iTerm2. Check that iTerm2 is installed."});
#endif
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        outcomes.clear();
        auto launcher = make_launcher(c.emulator, c.settings);
        // Returns true although the program cannot start: the script was accepted, and the start
        // failure follows through the signal.
        ASSERT_TRUE(launcher->launch(shell()));
        EXPECT_TRUE(outcomes.empty()); // reported from the event loop, never from inside launch
        ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
        settle();
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_FALSE(outcomes[0].success);
        EXPECT_EQ(outcomes[0].message.toStdString(), c.message);
        EXPECT_EQ(launcher->in_flight(), 0U);
    }
}

// Validation comes before any side effect, so a refused spec must leave no process, script or
// pending deletion behind.
TEST_F(TerminalLauncherTest, RefusedSpecFailsAtOnceWithoutAProcessOrACleanup)
{
    auto launcher = make_launcher(EmulatorName::TERMINAL, fakes());
    ShellSpec spec = shell();
    // The trailing newline alone makes the ID invalid. A check that ignored it would let a line
    // break into the generated script.
    spec.instance_id = "i-0123456789abcdef0\n";
    EXPECT_FALSE(launcher->launch(spec, env()));
    // The event loop has not run yet, so this failure was signalled from inside launch, unlike a
    // program that cannot start. Callers must expect the signal before launch returns false.
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_FALSE(outcomes[0].success);
    // The key keeps the real newline so that it still matches the caller's ID, while the message
    // shows it escaped.
    EXPECT_EQ(outcomes[0].key.toStdString(), spec.instance_id);
    EXPECT_EQ(outcomes[0].message.toStdString(),
              R"('i-0123456789abcdef0\n' is not a valid instance ID. Instance IDs look like i-0123456789abcdef0.)");
    EXPECT_EQ(launcher->in_flight(), 0U);
    EXPECT_EQ(launcher->pending_cleanups(), 0U);
    // Gives a process or second report the chance to appear before the checks that there is none.
    settle();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(scripts().empty());
    EXPECT_EQ(outcomes.size(), 1U);
}

// The launcher's emulator can change while an attempt is running, so each attempt has to remember
// the one it started with.
TEST_F(TerminalLauncherTest, OutcomeDescribesTheEmulatorOfTheAttempt)
{
    auto launcher = make_launcher(EmulatorName::TERMINAL, fakes());
    ASSERT_TRUE(launcher->launch(shell(), env({{"FAKE_LAUNCH_EXIT", "1"}})));
    // Nothing has been reported yet, so looking up the current emulator at reporting time would
    // blame Warp for Terminal's failure.
    launcher->set_emulator(EmulatorName::WARP);
    ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes[0].message.toStdString(), "Terminal.app could not be opened (exit code 1). Check that "
                                                 "Terminal.app is present in /System/Applications/Utilities.");
}

// Deletion depends on the delay alone, so it is tried with an accepted launch and a refused one.
TEST_F(TerminalLauncherTest, ScriptsAreDeletedAfterTheDelayWhateverTheOutcome)
{
    for (const std::string exit_code : {"0", "1"})
    {
        SCOPED_TRACE(exit_code);
        LauncherSettings settings = fakes();
        settings.cleanup_delay = 1ms;
        auto launcher = make_launcher(EmulatorName::TERMINAL, settings);
        ASSERT_TRUE(launcher->launch(shell(), env({{"FAKE_LAUNCH_EXIT", exit_code}})));
        // Even with a 1 ms delay the deletion is still pending, because its timer cannot fire
        // before the event loop runs.
        EXPECT_EQ(launcher->pending_cleanups(), 1U);
        // The deletion and the end of the process can come in either order, so the wait covers
        // both.
        ASSERT_TRUE(process_until([&] { return launcher->pending_cleanups() == 0 && launcher->in_flight() == 0; }));
        EXPECT_TRUE(scripts().empty());
    }

    // With the usual delay the script is still there for the emulator after the hand-over.
    outcomes.clear();
    auto launcher = make_launcher(EmulatorName::TERMINAL, fakes());
    ASSERT_TRUE(launcher->launch(shell(), env()));
    ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
    // The hand-over being finished does not mean the emulator has read the file, so a report must
    // not trigger the deletion.
    EXPECT_EQ(scripts().size(), 1U);
    EXPECT_EQ(launcher->pending_cleanups(), 1U);
}

TEST_F(TerminalLauncherTest, LaunchScriptReportsThroughItsOwnReporters)
{
    auto launcher = make_launcher(EmulatorName::WARP, fakes());
    // One script serves both launches below. It survives the first because of the 30 s cleanup
    // delay in fakes().
    const fs::path script = write_script(ProfileSetupSpec{"team", ProfileSetupKind::SSO, "/usr/bin/aws"}, scratch);
    std::vector<Outcome> reported;
    for (const std::string exit_code : {"0", "2"})
    {
        launcher->launch_script(
            script, "profile:team",
            [&](const QString& key, const QString& m) {
                reported.push_back({true, key, m});
            },
            [&](const QString& key, const QString& m) {
                reported.push_back({false, key, m});
            },
            env({{"FAKE_LAUNCH_EXIT", exit_code}}));
        // Finishing one launch before starting the next fixes the order of the reports and keeps
        // the captured loop state simple.
        ASSERT_TRUE(process_until([&] { return launcher->in_flight() == 0; }));
    }
    settle();
    ASSERT_EQ(reported.size(), 2U);
    EXPECT_TRUE(reported[0].success);
    EXPECT_EQ(reported[0].key, "profile:team");
    EXPECT_EQ(reported[0].message, "Launched in Warp");
    EXPECT_FALSE(reported[1].success);
    EXPECT_EQ(reported[1].message, "Warp could not be opened (exit code 2). Check that Warp is installed.");
    EXPECT_TRUE(outcomes.empty()); // the signals belong to shells
    // Each launch schedules its own deletion, even for the same path, so the second one has to
    // cope with a file that is already gone.
    EXPECT_EQ(launcher->pending_cleanups(), 2U);
}

// The sweep at quit leaves recent scripts alone, since an emulator may not have read them yet,
// while the sweep at start removes them whatever their age here.
TEST_F(TerminalLauncherTest, SweepsSpareYoungScriptsOnlyAtQuit)
{
    // Needed because the scripts are written directly into scratch, without launch or
    // write_script.
    fs::create_directories(scratch);
    const auto now = fs::file_time_type::clock::now();
    const std::string young = random_script_stem() + SCRIPT_SUFFIX;
    // The names are built from the same stem and suffix as real scripts, so that the sweeps
    // recognise them. The ages of 40 s and 10 s lie on either side of the limit used at quit.
    for (const auto& [name, age] : {std::pair{random_script_stem() + SCRIPT_SUFFIX, 40s}, std::pair{young, 10s}})
    {
        test::write_text(scratch / name, "#!/bin/bash\n");
        // Setting the time back makes a file old without waiting. It has to follow the write,
        // which would set the time to the present again.
        fs::last_write_time(scratch / name, now - age);
    }
    auto launcher = make_launcher(EmulatorName::TERMINAL, fakes());
    // A sweep returns how many files it deleted: first the one aged 40 s, then the remaining one
    // at start.
    EXPECT_EQ(launcher->sweep_on_quit(), 1U);
    EXPECT_EQ(scripts(), std::vector<fs::path>{scratch / young});
    EXPECT_EQ(launcher->sweep_on_start(), 1U);
    EXPECT_TRUE(scripts().empty());
}

} // namespace
} // namespace velmora::sessions
