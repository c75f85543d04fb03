#pragma once

#include "core/paths.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

// Endpoint URLs configured outside the code, in the SDKs' order of precedence.
struct EndpointOverrides
{
    std::optional<std::string> service_env;     // AWS_ENDPOINT_URL_<SERVICE>
    std::optional<std::string> global_env;      // AWS_ENDPOINT_URL
    std::optional<std::string> profile_service; // endpoint_url in the profile's services section
    std::optional<std::string> profile_global;  // the profile's endpoint_url
    bool ignore_configured = false;             // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
};

// The SDKs' environment variable for one service: "AWS_ENDPOINT_URL_SSO_OIDC" for "sso-oidc".
std::string endpoint_env_var(std::string_view service);
// The key of the service in a services section of the config file: "sso_oidc", "elasticache".
std::string services_config_key(std::string_view service);

// Reads AWS_ENDPOINT_URL_<SERVICE>, AWS_ENDPOINT_URL and AWS_IGNORE_CONFIGURED_ENDPOINT_URLS from `env`
// (empty values count as unset) and takes the two profile values as found by the config reader.
EndpointOverrides endpoint_overrides(std::string_view service, const core::EnvMap& env,
                                     std::optional<std::string> profile_endpoint_url,
                                     std::optional<std::string> services_section_url);

// The endpoint URL (no trailing slash) of `service` ("sts", "ssm", "ec2", "rds", "elasticache", "sso",
// "sso-oidc") in `region`: the first configured override unless ignored, else the partition's standard host.
// Throws InvalidEndpointError for an unusable override URL or region name, NoRegionError for an empty region
// when no override applies.
std::string resolve_endpoint(std::string_view service, std::string_view region, const EndpointOverrides& overrides);

} // namespace velmora::aws::api
