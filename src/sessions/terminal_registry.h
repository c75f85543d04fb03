#pragma once

#include "core/enum_text.h"
#include "core/paths.h"
#include "core/platform.h"

// The terminal emulators a shell or a profile set-up can be handed to, and how each is asked. No Qt here.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sessions
{

using Platform = core::Platform;
inline constexpr Platform HOST_PLATFORM = core::HOST_PLATFORM;

enum class EmulatorName
{
    // macOS, found through LaunchServices
    TERMINAL,
    ITERM2,
    WARP,
    // Linux, found on PATH
    TERMINAL_ENV, // whatever $TERMINAL names
    X_TERMINAL_EMULATOR,
    GNOME_TERMINAL,
    KONSOLE,
    XFCE_TERMINAL,
    KITTY,
    ALACRITTY,
    WEZTERM,
    FOOT,
    XTERM,
};

enum class LaunchKind
{
    OPEN,        // the system's open command with the application's name and the script
    APPLESCRIPT, // one AppleScript passed to osascript
    EXEC,        // the emulator itself, started detached by our launch helper, with the command in its argv
};

struct Emulator
{
    EmulatorName name;
    std::string_view bundle_id; // macOS only
    LaunchKind launch_kind;
    std::string_view open_app_name; // empty but for open-launched emulators
    std::string_view display_label;
    std::string_view install_hint;
    std::string_view program{};                 // EXEC: the command looked up on PATH; empty for $TERMINAL
    std::array<std::string_view, 2> run_args{}; // EXEC: what goes between the program and the command run
};

// macOS, in the order the Preferences dialog lists them.
inline constexpr std::array<Emulator, 3> EMULATORS{{
    {EmulatorName::TERMINAL, "com.apple.Terminal", LaunchKind::OPEN, "Terminal", "Terminal.app",
     "Check that Terminal.app is present in /System/Applications/Utilities."},
    {EmulatorName::ITERM2, "com.googlecode.iterm2", LaunchKind::APPLESCRIPT, "", "iTerm2",
     "Check that iTerm2 is installed."},
    {EmulatorName::WARP, "dev.warp.Warp-Stable", LaunchKind::OPEN, "Warp", "Warp", "Check that Warp is installed."},
}};

inline constexpr std::string_view LINUX_INSTALL_HINT = "Install a terminal emulator such as xterm, or set $TERMINAL.";

// Linux, in the order the default is chosen (the first one found) and the Preferences dialog lists them.
// Each runs one command given as separate arguments; the command itself keeps the window open at its end.
inline constexpr std::array<Emulator, 10> LINUX_EMULATORS{{
    {EmulatorName::TERMINAL_ENV, "", LaunchKind::EXEC, "", "$TERMINAL", LINUX_INSTALL_HINT, "", {"-e"}},
    {EmulatorName::X_TERMINAL_EMULATOR,
     "",
     LaunchKind::EXEC,
     "",
     "x-terminal-emulator",
     LINUX_INSTALL_HINT,
     "x-terminal-emulator",
     {"-e"}},
    {EmulatorName::GNOME_TERMINAL,
     "",
     LaunchKind::EXEC,
     "",
     "GNOME Terminal",
     LINUX_INSTALL_HINT,
     "gnome-terminal",
     {"--"}},
    {EmulatorName::KONSOLE, "", LaunchKind::EXEC, "", "Konsole", LINUX_INSTALL_HINT, "konsole", {"-e"}},
    {EmulatorName::XFCE_TERMINAL,
     "",
     LaunchKind::EXEC,
     "",
     "Xfce Terminal",
     LINUX_INSTALL_HINT,
     "xfce4-terminal",
     {"-x"}},
    {EmulatorName::KITTY, "", LaunchKind::EXEC, "", "kitty", LINUX_INSTALL_HINT, "kitty", {}},
    {EmulatorName::ALACRITTY, "", LaunchKind::EXEC, "", "Alacritty", LINUX_INSTALL_HINT, "alacritty", {"-e"}},
    {EmulatorName::WEZTERM, "", LaunchKind::EXEC, "", "WezTerm", LINUX_INSTALL_HINT, "wezterm", {"start", "--"}},
    {EmulatorName::FOOT, "", LaunchKind::EXEC, "", "foot", LINUX_INSTALL_HINT, "foot", {}},
    {EmulatorName::XTERM, "", LaunchKind::EXEC, "", "xterm", LINUX_INSTALL_HINT, "xterm", {"-e"}},
}};

inline constexpr EmulatorName DEFAULT_EMULATOR = EmulatorName::TERMINAL;

inline constexpr const char* OPEN_BINARY = "/usr/bin/open";
inline constexpr const char* OSASCRIPT_BINARY = "/usr/bin/osascript";
inline constexpr int OPEN_TIMEOUT_MS = 15000;

// The emulators of one platform, in preference order.
std::span<const Emulator> emulators(Platform platform);
// The record of any name; every name has exactly one.
const Emulator& emulator_record(EmulatorName name);
Platform platform_of(EmulatorName name);

// The texts the `terminal` preference stores.
inline constexpr core::EnumTexts<EmulatorName, 13> EMULATOR_NAME_TEXTS{{
    {EmulatorName::TERMINAL, "Terminal"},
    {EmulatorName::ITERM2, "iTerm2"},
    {EmulatorName::WARP, "Warp"},
    {EmulatorName::TERMINAL_ENV, "$TERMINAL"},
    {EmulatorName::X_TERMINAL_EMULATOR, "x-terminal-emulator"},
    {EmulatorName::GNOME_TERMINAL, "GNOME Terminal"},
    {EmulatorName::KONSOLE, "Konsole"},
    {EmulatorName::XFCE_TERMINAL, "Xfce Terminal"},
    {EmulatorName::KITTY, "kitty"},
    {EmulatorName::ALACRITTY, "Alacritty"},
    {EmulatorName::WEZTERM, "WezTerm"},
    {EmulatorName::FOOT, "foot"},
    {EmulatorName::XTERM, "xterm"},
}};

inline std::string_view to_text(EmulatorName name)
{
    return core::text_of(EMULATOR_NAME_TEXTS, name);
}

inline constexpr core::EnumTexts<LaunchKind, 3> LAUNCH_KIND_TEXTS{{
    {LaunchKind::OPEN, "open"},
    {LaunchKind::APPLESCRIPT, "applescript"},
    {LaunchKind::EXEC, "exec"},
}};

inline std::string_view to_text(LaunchKind kind)
{
    return core::text_of(LAUNCH_KIND_TEXTS, kind);
}

// The macOS emulator a stored preference names: exactly "iTerm2" or "Warp", anything else Terminal. Never fails.
EmulatorName normalize(std::string_view text);

// Asks where the application registered under a bundle identifier is; absent when there is none.
using ApplicationLookup = std::function<std::optional<std::filesystem::path>(const std::string& bundle_id)>;

// Where the emulator is installed: a macOS one according to `lookup` (LaunchServices when empty; an empty path
// counts as none, and no file-system path is probed, since applications need not live under their usual
// names); a Linux one by the command lookup on PATH of `env` (the process environment when absent), $TERMINAL
// by the program that variable names.
std::optional<std::filesystem::path> detect(EmulatorName name, const ApplicationLookup& lookup = {},
                                            const std::optional<core::EnvMap>& env = std::nullopt);
bool is_installed(EmulatorName name, const ApplicationLookup& lookup = {},
                  const std::optional<core::EnvMap>& env = std::nullopt);

// The emulators of the platform that are installed, in preference order: what the Preferences list offers.
std::vector<EmulatorName> installed_emulators(Platform platform, const ApplicationLookup& lookup = {},
                                              const std::optional<core::EnvMap>& env = std::nullopt);

// macOS: Terminal. Linux: the first emulator found, xterm when there is none (its launch then says so).
EmulatorName default_emulator(Platform platform, const std::optional<core::EnvMap>& env = std::nullopt);

// The emulator a stored preference names on `platform`: one of that platform's names exactly, else its
// default. A name of the other platform falls back the same way; the stored text itself is never changed.
EmulatorName normalize(std::string_view text, Platform platform, const std::optional<core::EnvMap>& env = std::nullopt);

struct FoundEmulator
{
    EmulatorName name;
    std::filesystem::path program;

    bool operator==(const FoundEmulator&) const = default;
};

// The Linux emulator a launch goes to: `preferred` when it is a Linux one and installed, else the first one
// installed; absent when there is none.
std::optional<FoundEmulator> choose_linux_emulator(EmulatorName preferred,
                                                   const std::optional<core::EnvMap>& env = std::nullopt);

// The argument list (program first) that has a Linux emulator run `command`, given as separate arguments.
// $TERMINAL naming a known emulator takes that emulator's form.
std::vector<std::string> emulator_argv(const FoundEmulator& found, const std::vector<std::string>& command);

// The AppleScript that has iTerm2 run `bash <script>` in a new window.
std::string render_iterm2_applescript(const std::filesystem::path& script);

} // namespace velmora::sessions
