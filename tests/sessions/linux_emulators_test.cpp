/*
 * Checks how Linux terminal emulators are listed, found, stored as a preference and started. Tests
 * that depend on installed programs build a throwaway bin directory with FakePath and pass its
 * environment into the registry calls, so the host's own PATH and TERMINAL stay out of the result.
 * One order runs through the file: the emulator table's order decides what is listed first, which
 * default is picked and what a launch falls back to. The last test needs no files, as it only
 * compares the argument lists built for given program paths.
 */
#include "sessions/terminal_registry.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;

// A PATH directory holding executables of the given names, and the environment that sees only it.
class FakePath
{
public:
    // Leaving terminal out keeps TERMINAL absent from the map, which is a different input from an
    // empty string.
    explicit FakePath(const std::vector<std::string>& programs, std::optional<std::string> terminal = std::nullopt)
    {
        fs::create_directories(bin());
        for (const std::string& name : programs)
        {
            add(name);
        }
        // The real directory sits between one that does not exist and an empty last entry, so the
        // expected results hold only if a search gets past the first and finds nothing through the
        // last.
        env_["PATH"] = "/nonexistent:" + bin().string() + ":";
        if (terminal)
        {
            env_["TERMINAL"] = *terminal;
        }
    }

    // Can be called after construction, because PATH names the directory and not the files in it.
    // The name is joined to bin() as it stands, so "../x" lands beside bin. The mode replaces
    // whatever the write left, which lets a caller make a file that is not executable.
    fs::path add(const std::string& name, fs::perms perms = fs::perms::owner_all) const
    {
        const fs::path program = bin() / name;
        test::write_text(program, "#!/bin/sh\n");
        fs::permissions(program, perms);
        return program;
    }

    fs::path bin() const { return temp_.path() / "bin"; }
    const core::EnvMap& env() const { return env_; }

private:
    test::TempDir temp_;
    core::EnvMap env_;
};

// The views own no text, so this relies on to_text returning storage that outlives the call.
std::vector<std::string_view> names(const std::vector<EmulatorName>& list)
{
    std::vector<std::string_view> out;
    for (const EmulatorName name : list)
    {
        out.push_back(to_text(name));
    }
    return out;
}

TEST(LinuxEmulators, ListedInTheOrderTheDefaultIsChosen)
{
    std::vector<std::string_view> listed;
    for (const Emulator& record : emulators(Platform::LINUX))
    {
        listed.push_back(to_text(record.name));
        EXPECT_EQ(record.launch_kind, LaunchKind::EXEC);
        EXPECT_EQ(platform_of(record.name), Platform::LINUX);
        EXPECT_EQ(record.install_hint, "Install a terminal emulator such as xterm, or set $TERMINAL.");
        // Each display text must map back to its own name, or a saved preference would change when
        // read again.
        EXPECT_EQ(normalize(to_text(record.name), Platform::LINUX), record.name);
        EXPECT_TRUE(record.bundle_id.empty());
    }
    // The comparison is ordered, so adding or moving an emulator in the table means changing this
    // list too.
    EXPECT_EQ(listed,
              (std::vector<std::string_view>{"$TERMINAL", "x-terminal-emulator", "GNOME Terminal", "Konsole",
                                             "Xfce Terminal", "kitty", "Alacritty", "WezTerm", "foot", "xterm"}));
    for (const Emulator& record : emulators(Platform::MACOS))
    {
        EXPECT_EQ(platform_of(record.name), Platform::MACOS) << to_text(record.name);
    }
}

TEST(LinuxEmulators, PreferencesListOnlyTheEmulatorsFoundOnPath)
{
    const FakePath path({"xterm", "kitty", "gnome-terminal"});
    // Not executable, or a directory: the command lookup passes over both.
    path.add("konsole", fs::perms::owner_read | fs::perms::owner_write);
    // A new directory normally has its execute bits set, so a check of permissions alone would
    // take it for a program.
    fs::create_directories(path.bin() / "foot");
    // Results follow the table and not the order of creation: xterm, kitty, gnome-terminal come
    // back as GNOME Terminal, kitty, xterm.
    EXPECT_EQ(names(installed_emulators(Platform::LINUX, {}, path.env())),
              (std::vector<std::string_view>{"GNOME Terminal", "kitty", "xterm"}));
    EXPECT_EQ(detect(EmulatorName::KITTY, {}, path.env()), path.bin() / "kitty");
    EXPECT_FALSE(is_installed(EmulatorName::KONSOLE, {}, path.env()));
    EXPECT_FALSE(is_installed(EmulatorName::FOOT, {}, path.env()));

    const FakePath nothing({});
    EXPECT_TRUE(installed_emulators(Platform::LINUX, {}, nothing.env()).empty());
    // An environment with no PATH entry at all, as opposed to a PATH whose directories hold no
    // emulator.
    core::EnvMap no_path;
    EXPECT_TRUE(installed_emulators(Platform::LINUX, {}, no_path).empty());
}

TEST(LinuxEmulators, TerminalVariableNamesACommandOrAPath)
{
    const FakePath path({"my-term"});
    // This file is outside the PATH directory, so only its full path can reach it. The expected
    // value keeps the ".." because fs::path compares element by element without resolving it.
    const fs::path elsewhere = path.add("../other-term");
    struct Case
    {
        std::optional<std::string> terminal;
        std::optional<fs::path> detected;
    };
    const std::vector<Case> cases{
        {"my-term", path.bin() / "my-term"}, {elsewhere.string(), elsewhere},
        {"missing-term", std::nullopt},      {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.terminal.value_or("(unset)"));
        // A fresh copy for each case keeps one case's TERMINAL from leaking into the next, which
        // the unset case depends on.
        core::EnvMap env = path.env();
        if (c.terminal)
        {
            env["TERMINAL"] = *c.terminal;
        }
        EXPECT_EQ(detect(EmulatorName::TERMINAL_ENV, {}, env), c.detected);
    }
}

TEST(LinuxEmulators, DefaultIsTheFirstFoundAndStoredNamesCrossPlatformsSafely)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> programs;
        std::optional<std::string> terminal;
        std::string stored;
        EmulatorName on_linux;
        EmulatorName on_macos;
    };
    // A stored name that is valid for the platform is kept even if that program is absent, as with
    // Alacritty when only xterm exists. Any other text gives the default: "Kitty" does not match
    // "kitty", so foot wins as it comes before xterm in the table. With nothing installed, Linux
    // still gets XTERM.
    const std::vector<Case> cases{
        {"only xterm", {"xterm"}, std::nullopt, "", EmulatorName::XTERM, EmulatorName::TERMINAL},
        {"Debian's alternative first",
         {"xterm", "konsole", "x-terminal-emulator"},
         std::nullopt,
         "Terminal",
         EmulatorName::X_TERMINAL_EMULATOR,
         EmulatorName::TERMINAL},
        {"$TERMINAL before everything",
         {"xterm", "my-term"},
         "my-term",
         "iTerm2",
         EmulatorName::TERMINAL_ENV,
         EmulatorName::ITERM2},
        {"a Linux name is kept", {"xterm"}, std::nullopt, "Alacritty", EmulatorName::ALACRITTY, EmulatorName::TERMINAL},
        {"other capitalisation", {"foot", "xterm"}, std::nullopt, "Kitty", EmulatorName::FOOT, EmulatorName::TERMINAL},
        {"nothing installed", {}, std::nullopt, "Warp", EmulatorName::XTERM, EmulatorName::WARP},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const FakePath path(c.programs, c.terminal);
        EXPECT_EQ(normalize(c.stored, Platform::LINUX, path.env()), c.on_linux);
        EXPECT_EQ(normalize(c.stored, Platform::MACOS, path.env()), c.on_macos);
        // Without a platform argument the answer has to equal the macOS one.
        EXPECT_EQ(normalize(c.stored), c.on_macos);
    }
    EXPECT_EQ(default_emulator(Platform::MACOS), EmulatorName::TERMINAL);
}

TEST(LinuxEmulators, LaunchGoesToThePreferredOneWhenInstalledElseTheFirstFound)
{
    const FakePath path({"konsole", "xterm"});
    struct Case
    {
        EmulatorName preferred;
        std::optional<FoundEmulator> chosen;
    };
    // KITTY is not installed and TERMINAL belongs to macOS, so both fall back to Konsole, which
    // precedes xterm in the table.
    const std::vector<Case> cases{
        {EmulatorName::XTERM, FoundEmulator{EmulatorName::XTERM, path.bin() / "xterm"}},
        {EmulatorName::KITTY, FoundEmulator{EmulatorName::KONSOLE, path.bin() / "konsole"}},
        {EmulatorName::TERMINAL, FoundEmulator{EmulatorName::KONSOLE, path.bin() / "konsole"}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(choose_linux_emulator(c.preferred, path.env()), c.chosen) << to_text(c.preferred);
    }
    const FakePath nothing({});
    // Unlike normalize, which still names xterm when nothing is found, a launch needs a real
    // program and so gets no value.
    EXPECT_EQ(choose_linux_emulator(EmulatorName::XTERM, nothing.env()), std::nullopt);
}

TEST(LinuxEmulators, EachEmulatorRunsTheCommandAsSeparateArguments)
{
    // The script path contains a space and must stay a single argument, with no quoting or
    // splitting.
    const std::vector<std::string> command{"/opt/velmora/libexec/velmora-launch", "hold", "--", "/bin/bash",
                                           "/home/ana/.local/share/Velmora/tmp/ab 12.sh"};
    struct Case
    {
        EmulatorName name;
        fs::path program;
        // Words placed between the program and the command; empty where the emulator takes the
        // command directly.
        std::vector<std::string> before_command;
    };
    const std::vector<Case> cases{
        {EmulatorName::X_TERMINAL_EMULATOR, "/usr/bin/x-terminal-emulator", {"-e"}},
        {EmulatorName::GNOME_TERMINAL, "/usr/bin/gnome-terminal", {"--"}},
        {EmulatorName::KONSOLE, "/usr/bin/konsole", {"-e"}},
        {EmulatorName::XFCE_TERMINAL, "/usr/bin/xfce4-terminal", {"-x"}},
        {EmulatorName::KITTY, "/usr/bin/kitty", {}},
        {EmulatorName::ALACRITTY, "/usr/bin/alacritty", {"-e"}},
        {EmulatorName::WEZTERM, "/usr/bin/wezterm", {"start", "--"}},
        {EmulatorName::FOOT, "/usr/bin/foot", {}},
        {EmulatorName::XTERM, "/usr/bin/xterm", {"-e"}},
        // $TERMINAL: a known program is asked its own way, anything else with the common -e.
        {EmulatorName::TERMINAL_ENV, "/usr/local/bin/my-term", {"-e"}},
        {EmulatorName::TERMINAL_ENV, "/home/ana/bin/kitty", {}},
        {EmulatorName::TERMINAL_ENV, "/usr/bin/gnome-terminal", {"--"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.program.string());
        // For WezTerm this gives the program, "start", "--" and then the five command words, eight
        // entries in all.
        std::vector<std::string> expected{c.program.string()};
        expected.insert(expected.end(), c.before_command.begin(), c.before_command.end());
        expected.insert(expected.end(), command.begin(), command.end());
        EXPECT_EQ(emulator_argv({c.name, c.program}, command), expected);
    }
}

} // namespace
} // namespace velmora::sessions
