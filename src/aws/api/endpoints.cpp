/*
 * Works out the base URL for a service call. A service key is looked up in a small table that
 * gives its host prefix and the id from which the environment variable and config key names are
 * built. endpoint_overrides gathers the configured URLs into one struct, and resolve_endpoint then
 * walks them in a fixed order, falling back to a host built from prefix, region and partition
 * suffix. No state is kept between calls.
 */
#include "aws/api/endpoints.h"

#include "aws/api/errors.h"
#include "aws/api/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::aws::api
{
namespace
{

struct ServiceNames
{
    std::string_view service;    // botocore's folder name, our key
    std::string_view service_id; // the model's serviceId, which names the variables and config keys
    // The part of the host before the region; it differs from the key for "sso" (portal.sso) and
    // "sso-oidc" (oidc).
    std::string_view host_prefix;
};

constexpr std::array<ServiceNames, 7> SERVICES = {{
    {"sts", "STS", "sts"},
    {"ssm", "SSM", "ssm"},
    {"ec2", "EC2", "ec2"},
    {"rds", "RDS", "rds"},
    {"elasticache", "ElastiCache", "elasticache"},
    {"sso", "SSO", "portal.sso"},
    {"sso-oidc", "SSO OIDC", "oidc"},
}};

struct Partition
{
    // The closing hyphen matters: "us-iso-" does not match "us-isob-east-1", so the order of the
    // entries makes no difference.
    std::string_view region_prefix;
    std::string_view dns_suffix;
};

// From botocore's endpoints.json; every other region (us-gov-* too) uses the amazonaws.com suffix.
constexpr std::array<Partition, 3> PARTITIONS = {{
    {"cn-", "amazonaws.com.cn"},
    {"us-isob-", "sc2s.sgov.gov"},
    {"us-iso-", "c2s.ic.gov"},
}};
constexpr std::string_view DEFAULT_DNS_SUFFIX = "amazonaws.com";

const ServiceNames* find_service(std::string_view service)
{
    const auto* it = std::find_if(SERVICES.begin(), SERVICES.end(),
                                  [&](const ServiceNames& names) { return names.service == service; });
    return it == SERVICES.end() ? nullptr : it;
}

// A service outside the table is its own id, so the name builders below work for it too.
std::string service_id(std::string_view service)
{
    const ServiceNames* names = find_service(service);
    return std::string(names != nullptr ? names->service_id : service);
}

// Spaces and hyphens become underscores: "SSO OIDC" gives "SSO_OIDC" in upper case and "sso_oidc"
// in lower.
std::string transform_id(std::string_view id, bool upper)
{
    std::string out;
    for (const char c : id)
    {
        // toupper and tolower are undefined for negative values, which a plain char may hold.
        const auto u = static_cast<unsigned char>(c);
        out.push_back(c == ' ' || c == '-' ? '_' : static_cast<char>(upper ? std::toupper(u) : std::tolower(u)));
    }
    return out;
}

std::optional<std::string> non_empty(const core::EnvMap& env, const std::string& name)
{
    const auto it = env.find(name);
    if (it == env.end() || it->second.empty())
    {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> non_empty(std::optional<std::string> value)
{
    if (value && value->empty())
    {
        return std::nullopt;
    }
    return value;
}

std::string validated_url(const std::string& url, std::string_view origin)
{
    const std::optional<UrlParts> parts = split_url(url);
    const bool has_control = std::any_of(
        url.begin(), url.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == ' '; });
    if (!parts || parts->host.empty() || has_control || url.find_first_of("?#") != std::string::npos)
    {
        throw InvalidEndpointError(
            fmt::format("Invalid endpoint URL from {}: it must be an http:// or https:// URL with a host name, "
                        "without a query",
                        origin));
    }
    std::string out = url;
    while (out.ends_with('/'))
    {
        out.pop_back();
    }
    return out;
}

// The region becomes part of the host name, so a dot, slash or colon in it would change which host
// is called.
void validate_region(std::string_view region)
{
    if (region.empty())
    {
        throw NoRegionError("You must specify a region.");
    }
    const bool valid = std::all_of(region.begin(), region.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; });
    if (!valid || region.front() == '-' || region.back() == '-')
    {
        throw InvalidEndpointError("Provided region_name is not valid: it may hold only letters, digits and "
                                   "hyphens");
    }
}

} // namespace

std::string endpoint_env_var(std::string_view service)
{
    return "AWS_ENDPOINT_URL_" + transform_id(service_id(service), true);
}

std::string services_config_key(std::string_view service)
{
    return transform_id(service_id(service), false);
}

EndpointOverrides endpoint_overrides(std::string_view service, const core::EnvMap& env,
                                     std::optional<std::string> profile_endpoint_url,
                                     std::optional<std::string> services_section_url)
{
    EndpointOverrides overrides;
    overrides.service_env = non_empty(env, endpoint_env_var(service));
    overrides.global_env = non_empty(env, "AWS_ENDPOINT_URL");
    overrides.profile_service = non_empty(std::move(services_section_url));
    overrides.profile_global = non_empty(std::move(profile_endpoint_url));
    if (const auto ignore = non_empty(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))
    {
        std::string value = *ignore;
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Only "true", in any letter case, turns the overrides off; "1" or "yes" leaves them on.
        overrides.ignore_configured = value == "true";
    }
    return overrides;
}

std::string resolve_endpoint(std::string_view service, std::string_view region, const EndpointOverrides& overrides)
{
    if (!overrides.ignore_configured)
    {
        // The table below holds a view of this string, so it has to stay a named local.
        const std::string env_var = endpoint_env_var(service);
        const std::pair<const std::optional<std::string>*, std::string_view> sources[] = {
            {&overrides.service_env, env_var},
            {&overrides.global_env, "AWS_ENDPOINT_URL"},
            {&overrides.profile_service, "the services section of the profile"},
            {&overrides.profile_global, "the profile's endpoint_url"},
        };
        for (const auto& [value, origin] : sources)
        {
            // The first source that is set decides. If its URL is unusable the call throws instead
            // of trying the next one.
            if (*value)
            {
                return validated_url(**value, origin);
            }
        }
    }
    // Checked only here, so a configured override works with an empty region.
    validate_region(region);
    const ServiceNames* names = find_service(service);
    const std::string_view prefix = names != nullptr ? names->host_prefix : service;
    std::string_view suffix = DEFAULT_DNS_SUFFIX;
    for (const Partition& partition : PARTITIONS)
    {
        if (region.starts_with(partition.region_prefix))
        {
            suffix = partition.dns_suffix;
            break;
        }
    }
    return fmt::format("https://{}.{}.{}", prefix, region, suffix);
}

} // namespace velmora::aws::api
