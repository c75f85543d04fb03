/*
 * Checks how a service and a region become an endpoint URL, and how configured override URLs
 * displace the standard host. Most cases call resolve_endpoint with hand-built EndpointOverrides;
 * one checks the step before it, endpoint_overrides, which fills that struct from an environment
 * map and two profile values. The variable name and config key that belong to a service are
 * checked as plain string mappings. The environment is passed in as a map, so a case does not
 * depend on what the machine has set.
 */
#include "aws/api/endpoints.h"

#include "aws/api/errors.h"

#include <gtest/gtest.h>

namespace velmora::aws::api
{
namespace
{

// Leaves the other URLs unset, so an override that shows up in the result can only have come from
// this one.
EndpointOverrides only_global_env(std::string url)
{
    EndpointOverrides overrides;
    overrides.global_env = std::move(url);
    return overrides;
}

// The ignored flag lets a test supply a URL and switch configured endpoints off at the same time.
EndpointOverrides only_service_env(std::string url, bool ignored = false)
{
    EndpointOverrides overrides;
    overrides.service_env = std::move(url);
    overrides.ignore_configured = ignored;
    return overrides;
}

TEST(Endpoints, StandardHostsPerServiceAndPartition)
{
    // The host is not simply service, region and amazonaws.com. The cn- regions end in
    // amazonaws.com.cn, the two us-iso rows have suffixes of their own, sso becomes portal.sso and
    // sso-oidc becomes oidc, while us-gov-west-1 keeps the ordinary suffix.
    const struct
    {
        std::string service;
        std::string region;
        std::string url;
    } cases[] = {
        {"sts", "eu-west-1", "https://sts.eu-west-1.amazonaws.com"},
        {"sts", "us-east-1", "https://sts.us-east-1.amazonaws.com"},
        {"ssm", "ap-southeast-2", "https://ssm.ap-southeast-2.amazonaws.com"},
        {"ec2", "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com"},
        {"rds", "cn-north-1", "https://rds.cn-north-1.amazonaws.com.cn"},
        {"elasticache", "cn-northwest-1", "https://elasticache.cn-northwest-1.amazonaws.com.cn"},
        {"sso", "eu-central-1", "https://portal.sso.eu-central-1.amazonaws.com"},
        {"sso-oidc", "us-west-2", "https://oidc.us-west-2.amazonaws.com"},
        {"ssm", "us-iso-east-1", "https://ssm.us-iso-east-1.c2s.ic.gov"},
        {"ssm", "us-isob-east-1", "https://ssm.us-isob-east-1.sc2s.sgov.gov"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(resolve_endpoint(c.service, c.region, {}), c.url) << c.service << " " << c.region;
    }
}

TEST(Endpoints, RegionMustBeAHostNameLabel)
{
    // The region becomes one label of the host name. A dot would add further labels, and a slash
    // would end the host early: "eu/west" would leave ssm.eu as the host. Spaces, underscores,
    // non-ASCII letters and a hyphen at either end are refused too.
    for (const char* region : {"eu-west-1.evil.com", "eu west", "eu/west", "eu_west_1", "-eu", "eu-", "é"})
    {
        EXPECT_THROW(resolve_endpoint("ssm", region, {}), InvalidEndpointError) << region;
    }
    // A missing region has its own error type, so callers can tell "not configured" from
    // "malformed".
    EXPECT_THROW(resolve_endpoint("ssm", "", {}), NoRegionError);
    // An override needs no region.
    EXPECT_EQ(resolve_endpoint("ssm", "", only_global_env("http://127.0.0.1:4566")), "http://127.0.0.1:4566");
}

TEST(Endpoints, OverridesFollowTheSdkPrecedence)
{
    const std::string service_env = "http://service-env:1";
    const std::string global_env = "http://global-env:2";
    // The trailing slash here is absent from the expected result, while the /base path of the next
    // value has to survive.
    const std::string profile_service = "https://profile-service/";
    const std::string profile_global = "https://profile-global/base";
    // Each of the first four rows unsets the winner of the row before, which exposes the order:
    // service variable, global variable, profile service URL, profile global URL. The "ignored"
    // row sets all four and still expects the standard host.
    const struct
    {
        const char* name;
        EndpointOverrides overrides;
        std::string url;
    } cases[] = {
        {"all", {service_env, global_env, profile_service, profile_global, false}, service_env},
        {"no service env", {std::nullopt, global_env, profile_service, profile_global, false}, global_env},
        {"profile only",
         {std::nullopt, std::nullopt, profile_service, profile_global, false},
         "https://profile-service"},
        {"profile global",
         {std::nullopt, std::nullopt, std::nullopt, profile_global, false},
         "https://profile-global/base"},
        {"ignored",
         {service_env, global_env, profile_service, profile_global, true},
         "https://ssm.eu-west-1.amazonaws.com"},
        {"none", {}, "https://ssm.eu-west-1.amazonaws.com"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(resolve_endpoint("ssm", "eu-west-1", c.overrides), c.url) << c.name;
    }
}

TEST(Endpoints, OverrideUrlsAreValidated)
{
    // The entries cover a missing scheme, a scheme other than http or https, an empty host, ports
    // outside 1 to 65535, user info, a query string, and a space or newline in the host.
    for (const char* url :
         {"127.0.0.1:4566", "ftp://host", "http://", "https://:443", "http://host:0", "http://host:99999",
          "http://user@host", "http://host/?a=b", "http://ho st", "http://host\n", "localhost"})
    {
        EXPECT_THROW(resolve_endpoint("sts", "eu-west-1", only_service_env(url)), InvalidEndpointError) << url;
    }
    // Ignored overrides are not looked at.
    EXPECT_NO_THROW(resolve_endpoint("sts", "eu-west-1", only_service_env("bad", true)));
}

TEST(Endpoints, EnvironmentNamesComeFromTheServiceId)
{
    // The sso-oidc row shows that a hyphen turns into an underscore in both names; the variable
    // suffix is upper case, the config key lower case.
    const struct
    {
        std::string service;
        std::string env_var;
        std::string config_key;
    } cases[] = {
        {"sts", "AWS_ENDPOINT_URL_STS", "sts"},
        {"ssm", "AWS_ENDPOINT_URL_SSM", "ssm"},
        {"ec2", "AWS_ENDPOINT_URL_EC2", "ec2"},
        {"rds", "AWS_ENDPOINT_URL_RDS", "rds"},
        {"elasticache", "AWS_ENDPOINT_URL_ELASTICACHE", "elasticache"},
        {"sso", "AWS_ENDPOINT_URL_SSO", "sso"},
        {"sso-oidc", "AWS_ENDPOINT_URL_SSO_OIDC", "sso_oidc"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(endpoint_env_var(c.service), c.env_var);
        EXPECT_EQ(services_config_key(c.service), c.config_key);
    }
}

TEST(Endpoints, OverridesAreReadFromTheEnvironmentAndProfile)
{
    const core::EnvMap env = {{"AWS_ENDPOINT_URL_SSO_OIDC", "http://oidc.local"},
                              {"AWS_ENDPOINT_URL", "http://all.local"},
                              {"AWS_ENDPOINT_URL_SSM", ""}};
    // The third argument is the profile's global URL and the fourth its service-specific one. Both
    // accept the same kinds of value, so swapping them would compile; the distinct values here
    // catch that.
    const EndpointOverrides oidc = endpoint_overrides("sso-oidc", env, "http://p", "http://s");
    EXPECT_EQ(oidc.service_env, "http://oidc.local");
    EXPECT_EQ(oidc.global_env, "http://all.local");
    EXPECT_EQ(oidc.profile_service, "http://s");
    EXPECT_EQ(oidc.profile_global, "http://p");
    EXPECT_FALSE(oidc.ignore_configured);

    // The empty string passed for the profile's global URL is treated like the empty variable:
    // both end up as nullopt, so neither can win over a later source.
    const EndpointOverrides ssm = endpoint_overrides("ssm", env, "", std::nullopt);
    EXPECT_EQ(ssm.service_env, std::nullopt) << "an empty variable counts as unset";
    EXPECT_EQ(ssm.profile_global, std::nullopt);

    // Of these values only the word true turns the flag on, in lower or upper case; "1" does not
    // count.
    for (const auto& [value, ignored] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"TRUE", true}, {"false", false}, {"1", false}, {"", false}})
    {
        const core::EnvMap with_flag = {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", value}};
        EXPECT_EQ(endpoint_overrides("ssm", with_flag, std::nullopt, std::nullopt).ignore_configured, ignored) << value;
    }
}

} // namespace
} // namespace velmora::aws::api
