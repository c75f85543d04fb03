#pragma once

#include <optional>
#include <string>

namespace velmora::aws
{

// An AWS profile reduced to what the interface needs; nothing here can carry a credential.
struct Profile
{
    std::string name;
    std::optional<std::string> region;
    bool is_sso = false;

    std::string display_region() const { return region.value_or("no region set"); }
    bool operator==(const Profile&) const = default;
};

// The caller as AWS sees it. The ARN holds the account number: shown, never logged.
struct Identity
{
    std::string arn;
    std::string account_id;
    std::string user_id;

    const std::string& display() const { return arn; }
    std::string short_name() const;
    bool operator==(const Identity&) const = default;
};

} // namespace velmora::aws
