#pragma once

#include "core/enum_text.h"

// The terminal emulators a shell or a profile set-up can be handed to, and how each is asked. No Qt here.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sessions
{

enum class EmulatorName
{
    TERMINAL,
    ITERM2,
    WARP,
};

enum class LaunchKind
{
    OPEN,        // the system's open command with the application's name and the script
    APPLESCRIPT, // one AppleScript passed to osascript
};

struct Emulator
{
    EmulatorName name;
    std::string_view bundle_id;
    LaunchKind launch_kind;
    std::string_view open_app_name; // empty for AppleScript emulators
    std::string_view display_label;
    std::string_view install_hint;
};

// In the order the Preferences dialog lists them.
inline constexpr std::array<Emulator, 3> EMULATORS{{
    {EmulatorName::TERMINAL, "com.apple.Terminal", LaunchKind::OPEN, "Terminal", "Terminal.app",
     "Check that Terminal.app is present in /System/Applications/Utilities."},
    {EmulatorName::ITERM2, "com.googlecode.iterm2", LaunchKind::APPLESCRIPT, "", "iTerm2",
     "Check that iTerm2 is installed."},
    {EmulatorName::WARP, "dev.warp.Warp-Stable", LaunchKind::OPEN, "Warp", "Warp", "Check that Warp is installed."},
}};

inline constexpr EmulatorName DEFAULT_EMULATOR = EmulatorName::TERMINAL;

inline constexpr const char* OPEN_BINARY = "/usr/bin/open";
inline constexpr const char* OSASCRIPT_BINARY = "/usr/bin/osascript";
inline constexpr int OPEN_TIMEOUT_MS = 15000;

const Emulator& emulator_record(EmulatorName name);

inline constexpr core::EnumTexts<EmulatorName, 3> EMULATOR_NAME_TEXTS{{
    {EmulatorName::TERMINAL, "Terminal"},
    {EmulatorName::ITERM2, "iTerm2"},
    {EmulatorName::WARP, "Warp"},
}};

inline std::string_view to_text(EmulatorName name)
{
    return core::text_of(EMULATOR_NAME_TEXTS, name);
}

inline constexpr core::EnumTexts<LaunchKind, 2> LAUNCH_KIND_TEXTS{{
    {LaunchKind::OPEN, "open"},
    {LaunchKind::APPLESCRIPT, "applescript"},
}};

inline std::string_view to_text(LaunchKind kind)
{
    return core::text_of(LAUNCH_KIND_TEXTS, kind);
}

// The emulator a stored preference names: exactly "iTerm2" or "Warp", anything else Terminal. Never fails.
EmulatorName normalize(std::string_view text);

// Asks where the application registered under a bundle identifier is; absent when there is none.
using ApplicationLookup = std::function<std::optional<std::filesystem::path>(const std::string& bundle_id)>;

// Where the emulator is installed according to `lookup` (LaunchServices when empty); an empty path counts as
// none. No file-system path is probed, since applications need not live under their usual names.
std::optional<std::filesystem::path> detect(EmulatorName name, const ApplicationLookup& lookup = {});
bool is_installed(EmulatorName name, const ApplicationLookup& lookup = {});

// The AppleScript that has iTerm2 run `bash <script>` in a new window.
std::string render_iterm2_applescript(const std::filesystem::path& script);

} // namespace velmora::sessions
