// The terminal launcher handing scripts to Linux emulators through the real velmora-launch, with stand-in
// emulators that record how they were called.

#include "sessions/terminal.h"

#include "event_loop.h"
#include "support/temp_home.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::process_until;
using test::settle;

// One report from the launcher, where success tells which of its two signals delivered it.
struct Outcome
{
    bool success;
    QString message;
};

class LinuxLauncherTest : public testing::Test
{
protected:
    // The scratch directory is deliberately not made here, so launch and write_script start from a
    // path that does not exist yet.
    void SetUp() override
    {
        fs::create_directories(records);
        fs::create_directories(bin);
    }

    // A stand-in emulator under that command name: records its argv, then answers as FAKE_LAUNCH_* ask.
    fs::path emulator(const std::string& name) const
    {
        const fs::path program = bin / name;
        // copy_file throws when the target exists, so a loop that installs the same name again has
        // to empty bin first.
        fs::copy_file(fs::path(VELMORA_SOURCE_DIR) / "tests/sessions/fakes/launch_program.sh", program);
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    // Both signals feed the one outcomes list, so a second report of either kind shows up in its
    // size. The lambdas hold this fixture, so the launcher must not outlive it; the tests keep it
    // in a local variable.
    std::unique_ptr<TerminalLauncher> make_launcher(EmulatorName name, std::chrono::milliseconds timeout = 15s)
    {
        // The 30 s cleanup delay keeps the script on disk while a test looks at it. The 200 ms
        // grace period is how long an emulator has to stay up to count as opened, which keeps the
        // case with a running emulator short.
        LauncherSettings settings{.cleanup_delay = 30s,
                                  .open_timeout = timeout,
                                  .launch_helper = VELMORA_LAUNCH_HELPER,
                                  .launch_grace = 200ms};
        auto launcher = std::make_unique<TerminalLauncher>(scratch, nullptr, name, settings);
        QObject::connect(launcher.get(), &TerminalLauncher::launched, [this](const QString&, const QString& message) {
            outcomes.push_back({true, message});
        });
        QObject::connect(launcher.get(), &TerminalLauncher::failed, [this](const QString&, const QString& message) {
            outcomes.push_back({false, message});
        });
        return launcher;
    }

    // Only the stand-ins are on PATH; $TERMINAL is whatever the case says, never the caller's own.
    core::EnvMap env(const core::EnvMap& extra = {}) const
    {
        core::EnvMap values{{"FAKE_LAUNCH_RECORD_DIR", records.string()}, {"PATH", bin.string()}, {"TERMINAL", ""}};
        for (const auto& [name, value] : extra)
        {
            // Assignment lets a case override a default. A plain insert would leave TERMINAL empty
            // even when the case sets it.
            values[name] = value;
        }
        return values;
    }

    // Rebuilds the argument lists from the record files, one file for each call. Directory order
    // is unspecified, so comparing the whole result is only reliable when a single call was
    // recorded.
    std::vector<std::vector<std::string>> calls() const
    {
        std::vector<std::vector<std::string>> all;
        for (const auto& entry : fs::directory_iterator(records))
        {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::vector<std::string> args;
            // Each argument ends with a NUL, so spaces and newlines inside it survive. For
            // "xterm", NUL, "-e", NUL, start goes 0, 6, 9 and the search at 9 finds nothing, which
            // leaves two arguments. An empty argument is kept as an empty string, while text after
            // the last NUL is dropped.
            for (std::size_t start = 0, end = 0; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            {
                args.push_back(text.substr(start, end - start));
            }
            all.push_back(std::move(args));
        }
        return all;
    }

    fs::path only_script() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(scratch))
        {
            found.push_back(entry.path());
        }
        // A fatal assertion needs a void function, so this one only records the failure, and an
        // empty path is returned when nothing was found.
        EXPECT_EQ(found.size(), 1U);
        return found.empty() ? fs::path() : found.front();
    }

    static ShellSpec shell()
    {
        ShellSpec spec;
        spec.instance_id = "i-0123456789abcdef0";
        spec.profile = "dev";
        spec.aws_binary = "/usr/local/bin/aws";
        return spec;
    }

    // What the emulator is asked to run: the shell script, kept open by the helper once it ends.
    static std::vector<std::string> held(const fs::path& script)
    {
        return {VELMORA_LAUNCH_HELPER, "hold", "--", "/bin/bash", script.string()};
    }

    // Declared before the paths because members are initialised in this order and each path is
    // built from it. It is also destroyed after them.
    test::TempDir temp;
    fs::path scratch = temp.path() / "share" / "Velmora" / "tmp";
    fs::path records = temp.path() / "records";
    fs::path bin = temp.path() / "bin";
    std::vector<Outcome> outcomes;
};

// Takes the emulators one at a time and compares the complete recorded command line, so an extra,
// absent or reordered argument fails the case.
TEST_F(LinuxLauncherTest, EachEmulatorIsStartedWithItsOwnArgumentForm)
{
    struct Case
    {
        EmulatorName name;
        std::string program;
        // What goes between the program and the command to run. It is empty for kitty and foot,
        // which take the command directly.
        std::vector<std::string> before_command;
        // The default lets a row leave this out; only the $TERMINAL row needs it.
        core::EnvMap extra{};
    };
    const std::vector<Case> cases{
        {EmulatorName::TERMINAL_ENV, "my-term", {"-e"}, {{"TERMINAL", "my-term"}}},
        {EmulatorName::X_TERMINAL_EMULATOR, "x-terminal-emulator", {"-e"}},
        {EmulatorName::GNOME_TERMINAL, "gnome-terminal", {"--"}},
        {EmulatorName::KONSOLE, "konsole", {"-e"}},
        {EmulatorName::XFCE_TERMINAL, "xfce4-terminal", {"-x"}},
        {EmulatorName::KITTY, "kitty", {}},
        {EmulatorName::ALACRITTY, "alacritty", {"-e"}},
        {EmulatorName::WEZTERM, "wezterm", {"start", "--"}},
        {EmulatorName::FOOT, "foot", {}},
        {EmulatorName::XTERM, "xterm", {"-e"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.program);
        // Every case starts from empty directories: calls() must hold this launch alone,
        // only_script() expects a single file, and bin may offer only the emulator under test, or
        // the launcher could pick another one.
        fs::remove_all(records);
        fs::create_directories(records);
        fs::remove_all(scratch);
        fs::remove_all(bin);
        fs::create_directories(bin);
        const fs::path program = emulator(c.program);
        outcomes.clear();
        auto launcher = make_launcher(c.name);
        ASSERT_TRUE(launcher->launch(shell(), env(c.extra)));
        ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
        // Waiting on after the first outcome gives a duplicate report time to arrive before the
        // count is checked.
        settle();
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_TRUE(outcomes[0].success) << outcomes[0].message.toStdString();
        EXPECT_EQ(outcomes[0].message.toStdString(), "Launched in " + std::string(to_text(c.name)));
        // The recorded program is the full path found through PATH, not the bare command name. For
        // wezterm the list becomes the path, "start", "--", then the helper with "hold", "--",
        // "/bin/bash" and the script.
        std::vector<std::string> expected{program.string()};
        expected.insert(expected.end(), c.before_command.begin(), c.before_command.end());
        const auto command = held(only_script());
        expected.insert(expected.end(), command.begin(), command.end());
        EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{expected});
    }
}

// Covers failures as well as the fallbacks that still succeed, since both depend on what is
// installed in bin. Records are not emptied between cases because only the messages and counters
// are checked here.
TEST_F(LinuxLauncherTest, FailuresAreReportedOnceWithTheLinuxHint)
{
    const std::string hint = " Install a terminal emulator such as xterm, or set $TERMINAL.";
    struct Case
    {
        std::string name;
        // Command names to put into bin. Their order has no effect on the launcher's choice:
        // Konsole wins below although xterm is listed before it.
        std::vector<std::string> installed;
        EmulatorName chosen;
        core::EnvMap extra;
        bool success;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no emulator at all", {}, EmulatorName::XTERM, {}, false, "No terminal emulator was found." + hint},
        {"$TERMINAL unset goes to the first found",
         {"xterm", "konsole"},
         EmulatorName::TERMINAL_ENV,
         {},
         true,
         "Launched in Konsole"},
        {"the chosen one is gone", {"foot"}, EmulatorName::KITTY, {}, true, "Launched in foot"},
        {"the emulator refuses at once",
         {"xterm"},
         EmulatorName::XTERM,
         {{"FAKE_LAUNCH_EXIT", "1"}, {"FAKE_LAUNCH_STDERR", "xterm: Xt error: Can't open display: :99\n"}},
         false,
         "xterm could not be opened (exit code 1). xterm: Xt error: Can't open display: :99" + hint},
        // Up after the grace period: the window is open, whatever the emulator does later.
        {"the emulator keeps running",
         {"kitty"},
         EmulatorName::KITTY,
         {{"FAKE_LAUNCH_HANG", "1"}, {"FAKE_LAUNCH_HANG_SECONDS", "2"}},
         true,
         "Launched in kitty"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const std::string& program : c.installed)
        {
            emulator(program);
        }
        outcomes.clear();
        // A new launcher for each case starts its counters at zero, so the single pending cleanup
        // below belongs to this launch even though scripts from earlier cases are still in
        // scratch.
        auto launcher = make_launcher(c.chosen);
        // True even when no emulator exists, because that failure is reported later from the event
        // loop rather than by the return value.
        ASSERT_TRUE(launcher->launch(shell(), env(c.extra)));
        EXPECT_TRUE(outcomes.empty()); // never from inside launch
        ASSERT_TRUE(process_until([&] { return !outcomes.empty(); }));
        settle();
        ASSERT_EQ(outcomes.size(), 1U);
        EXPECT_EQ(outcomes[0].success, c.success);
        EXPECT_EQ(outcomes[0].message.toStdString(), c.message);
        EXPECT_EQ(launcher->in_flight(), 0U);
        EXPECT_EQ(launcher->pending_cleanups(), 1U); // the script goes after the delay, whatever happened
    }
}

// Here the caller writes the script and supplies the key and the reporters, but the emulator must
// still receive the same held command as for a shell.
TEST_F(LinuxLauncherTest, ProfileSetupGoesTheSameWay)
{
    const fs::path program = emulator("foot");
    auto launcher = make_launcher(EmulatorName::FOOT);
    const fs::path script = write_script(ProfileSetupSpec{"team-dev", ProfileSetupKind::SSO, "/usr/bin/aws"}, scratch);
    // Both reporters fill this list. The prefix added by the failure reporter keeps a failure from
    // matching the expected success text.
    std::vector<std::pair<QString, QString>> reported;
    launcher->launch_script(
        script, "profile:team-dev",
        [&reported](const QString& key, const QString& message) { reported.emplace_back(key, message); },
        [&reported](const QString& key, const QString& message) { reported.emplace_back(key, "failed: " + message); },
        env());
    ASSERT_TRUE(process_until([&] { return !reported.empty(); }));
    settle();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0].first, "profile:team-dev");
    EXPECT_EQ(reported[0].second, "Launched in foot");
    std::vector<std::string> expected{program.string()};
    const auto command = held(script);
    expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{expected});
    EXPECT_EQ(launcher->pending_cleanups(), 1U);
}

TEST_F(LinuxLauncherTest, AMissingHelperIsReportedThroughTheErrorPath)
{
    // The emulator has to be present, otherwise the launcher would stop at finding none and never
    // get as far as the helper.
    emulator("xterm");
    LauncherSettings settings{.launch_helper = "/nonexistent/velmora-launch"};
    TerminalLauncher launcher(scratch, nullptr, EmulatorName::XTERM, settings);
    std::vector<QString> failures;
    // Connected by hand because make_launcher always sets the real helper.
    QObject::connect(&launcher, &TerminalLauncher::failed,
                     [&failures](const QString&, const QString& message) { failures.push_back(message); });
    ASSERT_TRUE(launcher.launch(shell(), env()));
    ASSERT_TRUE(process_until([&] { return !failures.empty(); }));
    settle();
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].toStdString(), "Could not run /nonexistent/velmora-launch to open xterm. Install a terminal "
                                         "emulator such as xterm, or set $TERMINAL.");
}

TEST_F(LinuxLauncherTest, AHelperThatHangsIsKilledByTheWatchdog)
{
    // A launch program that never answers: the same watchdog as on macOS, reported as not responding.
    const fs::path hanging = emulator("hanging-helper");
    emulator("xterm");
    LauncherSettings settings{.open_timeout = 50ms, .launch_helper = hanging};
    TerminalLauncher launcher(scratch, nullptr, EmulatorName::XTERM, settings);
    std::vector<QString> failures;
    QObject::connect(&launcher, &TerminalLauncher::failed,
                     [&failures](const QString&, const QString& message) { failures.push_back(message); });
    ASSERT_TRUE(launcher.launch(shell(), env({{"FAKE_LAUNCH_HANG", "1"}})));
    ASSERT_TRUE(process_until([&] { return !failures.empty(); }));
    settle();
    ASSERT_EQ(failures.size(), 1U);
    // The limit is given in whole seconds, and 50 ms appears as 1 rather than 0.
    EXPECT_EQ(failures[0].toStdString(),
              "xterm did not respond within 1 seconds. Install a terminal emulator such as xterm, or set $TERMINAL.");
}

} // namespace
} // namespace velmora::sessions
