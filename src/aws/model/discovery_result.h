#pragma once

#include "aws/model/instance.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::aws
{

// One profile's merged, sorted instance list and what discovery was not allowed (or able) to see.
struct DiscoveryResult
{
    std::vector<Instance> instances{};
    bool ssm_denied = false;
    bool ec2_denied = false;
    bool unreachable = false; // AWS could not be reached; only manual entries are listed

    bool degraded() const { return ssm_denied || ec2_denied || unreachable; }
    // The banner text explaining what is missing; absent when nothing is.
    std::optional<std::string> note() const;

    bool operator==(const DiscoveryResult&) const = default;
};

} // namespace velmora::aws
