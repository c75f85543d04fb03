/*
 * Supplies the profile name, its saved settings and the region to the subcommands that talk to
 * AWS.
 */
#include "saved_profile.h"

#include "subcommand.h"

#include "core/paths.h"

#include <filesystem>

namespace velmora::probe
{

std::optional<core::ProfileConfig> saved_profile(const std::string& profile)
{
    const std::filesystem::path file = core::Paths::resolve().config_file();
    std::error_code error;
    // exists() also returns false when the check itself fails. Only a false without an error means
    // no file; otherwise the read goes ahead and can report the problem.
    if (!std::filesystem::exists(file, error) && !error)
    {
        return std::nullopt;
    }
    // The import reader, not the app's loader: a diagnostic must never move the user's file aside.
    const core::AppConfig config = core::config::import_from(file);
    const core::ProfileConfig* saved = config.profiles.find(profile);
    // Copied, because the pointer leads into config, which ends with this function.
    return saved == nullptr ? std::nullopt : std::optional<core::ProfileConfig>(*saved);
}

std::optional<std::string> region_for(const Options& options, const std::optional<core::ProfileConfig>& saved)
{
    // A given --region wins even when its value is empty, whereas an empty saved region counts as
    // unset.
    if (const auto region = options.values.find("--region"); region != options.values.end())
    {
        return region->second;
    }
    if (saved && saved->region && !saved->region->empty())
    {
        return saved->region;
    }
    return std::nullopt;
}

std::string required_profile(const Options& options)
{
    const auto profile = options.values.find("--profile");
    if (profile == options.values.end() || profile->second.empty())
    {
        throw UsageError("--profile is required");
    }
    return profile->second;
}

} // namespace velmora::probe
