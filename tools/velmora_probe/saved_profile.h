#pragma once

#include "options.h"

#include "core/config.h"

#include <optional>
#include <string>

namespace velmora::probe
{

// The profile's saved settings from the app's own config.json (under TARNLINK_HOME), read without changing
// the file: none when the file or the profile is not there. Throws core::ConfigError for a file the app
// could not use.
std::optional<core::ProfileConfig> saved_profile(const std::string& profile);

// The region the app would ask in: --region, else the profile's saved override; absent leaves the choice
// to the profile and the environment.
std::optional<std::string> region_for(const Options& options, const std::optional<core::ProfileConfig>& saved);

// The value of --profile; throws UsageError when it is missing or empty.
std::string required_profile(const Options& options);

} // namespace velmora::probe
