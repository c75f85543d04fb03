#pragma once

#include "core/json_members.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::core
{

// Helpers shared by the small state files (history, window state): reading never stops the start,
// writing replaces the whole file but never creates the support directory.

// A read failure that means "there is no file": the state then starts empty, silently.
bool is_missing_file_error(const std::error_code& error);

// Writes `text` through "{name}.tmp" and an atomic rename. Throws std::filesystem::filesystem_error,
// also when the directory does not exist (creating it is the job of start-up, not of a save).
void write_state_file(const std::filesystem::path& path, const std::string& text);

} // namespace velmora::core
