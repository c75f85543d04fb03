/*
 * Lists the local AWS profiles, picks a region, builds the service clients and asks STS who the
 * caller is. Listing reduces raw config sections to plain Profile values before anything else sees
 * them. The clients from create are what whoami uses for its call, and both config and STS
 * failures are turned into the application's own errors.
 */
#include "aws/profiles.h"

#include "aws/api/errors.h"
#include "aws/api/shared_config.h"
#include "aws/aws_errors.h"
#include "core/errors.h"
#include "core/log.h"

#include <algorithm>

namespace velmora::aws
{

namespace
{

std::shared_ptr<spdlog::logger> log()
{
    return core::logger("tarnlink.aws.profiles");
}

// The only code that looks at a raw profile mapping: it may hold keys in the clear, so nothing of it
// leaves this function except the name, the region and the SSO flag.
Profile project(const api::Section& raw)
{
    Profile profile;
    profile.name = raw.name;
    // An empty region is stored as absent, so display_region falls back to its "no region set"
    // text.
    if (const std::string* region = raw.get("region"); region != nullptr && !region->empty())
    {
        profile.region = *region;
    }
    // Only the presence of either key counts; the values are not read.
    profile.is_sso = raw.contains("sso_session") || raw.contains("sso_start_url");
    return profile;
}

// Puts "default" ahead of names that would sort before it, such as "admin"; the rest follow in
// case-sensitive order.
bool profile_order(const Profile& a, const Profile& b)
{
    if ((a.name == "default") != (b.name == "default"))
    {
        return a.name == "default";
    }
    return a.name < b.name;
}

// Values that are not text come back as JSON, so the number 12 gives "12"; missing and null both
// give an empty string.
std::string as_text(const core::Json& response, const char* key)
{
    const auto it = response.find(key);
    if (it == response.end() || it->is_null())
    {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

std::vector<Profile> enumerate_profiles(const core::EnvMap& env, const std::optional<std::string>& config_file,
                                        const std::optional<std::string>& credentials_file)
{
    api::ConfigFileLocations where = api::ConfigFileLocations::from_environment(env);
    // Each given path replaces only its own location; the other still comes from the environment.
    if (config_file)
    {
        where.config_file = *config_file;
    }
    if (credentials_file)
    {
        where.credentials_file = *credentials_file;
    }
    api::SharedConfig config;
    try
    {
        config = api::SharedConfig::load(where);
    }
    catch (const api::ConfigParseError& error)
    {
        // The log gets the error's type name only, not its message.
        log()->warn("Could not read AWS config: {}", short_type_name(error));
        throw core::ProfileError("Your AWS config could not be read \u2014 it may have a syntax error.",
                                 "Check ~/.aws/config, or run `aws configure` to recreate it.");
    }
    std::vector<Profile> profiles;
    profiles.reserve(config.profiles().size());
    for (const api::Section& raw : config.profiles())
    {
        profiles.push_back(project(raw));
    }
    std::stable_sort(profiles.begin(), profiles.end(), profile_order);
    log()->info("Found {} AWS profile(s)", profiles.size());
    return profiles;
}

// The saved region wins over the profile's own. An empty string counts as unset, so a saved ""
// with profile region "eu-west-1" gives "eu-west-1". `saved` may be null.
std::optional<std::string> resolve_region(const Profile& profile, const core::ProfileConfig* saved)
{
    if (saved != nullptr && saved->region && !saved->region->empty())
    {
        return saved->region;
    }
    if (profile.region && !profile.region->empty())
    {
        return profile.region;
    }
    return std::nullopt;
}

Clients create(const std::string& profile, const std::optional<std::string>& region, api::SessionOptions options)
{
    // Every client comes from this one session, and the region recorded below is the session's,
    // not the argument as passed.
    const api::Session session(profile, region, std::move(options));
    return Clients{
        .profile = profile,
        .region = session.region(),
        .sts = session.client("sts"),
        .ssm = session.client("ssm"),
        // Discovery lists EC2 beside SSM: a connection of its own keeps the two from queueing.
        .ec2 = session.client("ec2", api::Connection::OWN),
        .rds = session.client("rds"),
        .elasticache = session.client("elasticache"),
    };
}

Identity whoami(const Clients& clients)
{
    core::Json response;
    try
    {
        response = clients.sts.call("GetCallerIdentity");
    }
    catch (...)
    {
        // Has to run inside the handler: it is given only the profile name and works on the
        // exception in flight.
        rethrow_translated(clients.profile);
    }
    Identity identity{as_text(response, "Arn"), as_text(response, "Account"), as_text(response, "UserId")};
    log()->info("Caller identity resolved for profile {} (account {})", clients.profile, identity.account_id);
    return identity;
}

} // namespace velmora::aws
