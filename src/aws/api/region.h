#pragma once

#include "aws/api/shared_config.h"
#include "core/paths.h"

#include <optional>
#include <string>

namespace velmora::aws::api
{

// The region a client uses: the one asked for, else the profile's non-empty `region`, else AWS_REGION,
// else AWS_DEFAULT_REGION (each only when non-empty); absent otherwise.
std::optional<std::string> resolve_region(const std::optional<std::string>& asked, const Section* profile,
                                          const core::EnvMap& env);

} // namespace velmora::aws::api
