/*
 * Settles the region by taking the first non-empty value from the argument, the profile and the
 * environment, in that order.
 */
#include "aws/api/region.h"

namespace velmora::aws::api
{

std::optional<std::string> resolve_region(const std::optional<std::string>& asked, const Section* profile,
                                          const core::EnvMap& env)
{
    if (asked && !asked->empty())
    {
        return asked;
    }
    if (profile != nullptr)
    {
        if (const std::string* region = profile->get("region"); region != nullptr && !region->empty())
        {
            return *region;
        }
    }
    for (const char* variable : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    {
        // An empty variable counts as unset, so an empty AWS_REGION still lets AWS_DEFAULT_REGION
        // be used.
        if (const auto it = env.find(variable); it != env.end() && !it->second.empty())
        {
            return it->second;
        }
    }
    return std::nullopt;
}

} // namespace velmora::aws::api
