#pragma once

#include "aws/api/session.h"
#include "aws/model/profile.h"
#include "core/config.h"
#include "core/paths.h"

#include <optional>
#include <string>
#include <vector>

// The application's door to AWS: which profiles exist, which region one works in, the service clients
// one piece of background work uses, and who the caller is.
namespace velmora::aws
{

// One set of service clients for one piece of background work. Not shared between threads.
struct Clients
{
    std::string profile;
    std::optional<std::string> region;
    api::Client sts;
    api::Client ssm;
    api::Client ec2;
    api::Client rds;
    api::Client elasticache;
};

// Reads the shared config and credentials files (or the two given paths) without any network call.
// Throws core::ProfileError when they cannot be read.
std::vector<Profile> enumerate_profiles(const core::EnvMap& env, const std::optional<std::string>& config_file = {},
                                        const std::optional<std::string>& credentials_file = {});

std::optional<std::string> resolve_region(const Profile& profile, const core::ProfileConfig* saved);

// Builds all five clients; makes no network call. `options` lets tests and tools point the client elsewhere.
Clients create(const std::string& profile, const std::optional<std::string>& region,
               api::SessionOptions options = api::SessionOptions::from_process());

// STS GetCallerIdentity; failures come back translated, with the client failure nested as the cause.
Identity whoami(const Clients& clients);

} // namespace velmora::aws
