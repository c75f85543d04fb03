#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::sessions
{

// Where LaunchServices says the application registered under `bundle_id` lives: absent when none is
// registered, and always absent away from macOS, which has no LaunchServices.
std::optional<std::filesystem::path> launch_services_application(const std::string& bundle_id);

} // namespace velmora::sessions
