#pragma once

#include "core/paths.h"
#include "core/platform.h"

#include <filesystem>
#include <string>

namespace velmora::core
{

// The option a start at login passes: the app may then stay in the tray instead of raising its window.
inline constexpr const char* AUTOSTART_OPTION = "--autostart";
inline constexpr const char* LAUNCH_AGENT_LABEL = "app.velmora.Velmora";

// What the desktop starts at login, and where it looks for it: an XDG autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart), a LaunchAgent on macOS.
struct LoginItem
{
    std::filesystem::path file;
    std::string text;
    bool operator==(const LoginItem&) const = default;
};

// `home` is the user's home folder; `program` the executable to start.
LoginItem login_item(Platform platform, const EnvMap& env, const std::filesystem::path& home,
                     const std::filesystem::path& program);

// Writes the item whole (readable by the desktop, as the user's other autostart files are) or removes it.
// Throws std::filesystem::filesystem_error.
void set_start_at_login(const LoginItem& item, bool enabled);

} // namespace velmora::core
