// The AWS shared config and credentials files: the two texts (split at the first NUL byte) either parse
// or raise ConfigParseError, and every profile they hold can be asked for its region, endpoint and
// credentials without a crash. Role chains, sso-sessions and services sections all come from the input.

#include "fuzz_support.h"

#include "aws/api/credentials.h"
#include "aws/api/endpoints.h"
#include "aws/api/errors.h"
#include "aws/api/ini_parser.h"
#include "aws/api/region.h"
#include "aws/api/shared_config.h"

#include <algorithm>
#include <cctype>

using namespace velmora;
using namespace velmora::aws::api;

namespace
{

// Answers every call at once, so that chains of roles and SSO profiles run to their end.
class AnsweringServices : public CredentialServices
{
public:
    // Returns the same non-empty key id whatever the source, so these credentials can serve as the
    // source of the next role in a chain and still pass the first check below.
    Credentials assume_role(const Credentials& source, const AssumeRoleParams& params) override
    {
        fuzz::check(!source.access_key_id.empty(), "a role assumed without source keys");
        fuzz::check(!params.role_arn.empty(), "a role assumed without a role ARN");
        return {"ASIAFUZZROLE", "secret", "token", std::nullopt};
    }
    Credentials get_role_credentials(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override
    {
        return {"ASIAFUZZSSO", "secret", "token", std::nullopt};
    }
    SsoTokenGrant create_token(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return {"access", std::chrono::seconds(3600), std::nullopt};
    }
};

// `lower` must already be lower case, because only `text` is folded: "Credential_Process" in the
// text matches "credential_process", but a capital in `lower` would never match.
bool contains_ignoring_case(std::string_view text, std::string_view lower)
{
    // The cast matters for bytes above 127: where char is signed they would reach tolower as
    // negative values, which is undefined behaviour.
    const auto it = std::search(text.begin(), text.end(), lower.begin(), lower.end(),
                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != text.end();
}

// Compares each key with those before it in the same section: for the keys a, b, a the third step
// finds the first a and fails. The same key in two different sections is fine.
void check_sections(const std::vector<Section>& sections)
{
    for (const Section& section : sections)
    {
        for (auto it = section.values.begin(); it != section.values.end(); ++it)
        {
            fuzz::check(
                std::none_of(section.values.begin(), it, [&it](const auto& kv) { return kv.first == it->first; }),
                "a key appears twice in one section");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The length 1 is given explicitly because a string_view built from "\0" alone would stop at
    // the NUL and be empty.
    const auto [config_text, credentials_text] = fuzz::split_once(fuzz::as_text(data, size), std::string_view("\0", 1));
    try
    {
        // Checks the config text's sections on their own, before the two texts are combined. A
        // parse error here doesn't end the run, as from_texts below has to report its own.
        check_sections(parse_ini_sections(config_text, "config"));
    }
    catch (const ConfigParseError&)
    {}
    SharedConfig config;
    try
    {
        config = SharedConfig::from_texts(config_text, credentials_text);
    }
    catch (const ConfigParseError& error)
    {
        // Either word is enough; whether the error names the right one of the two isn't checked.
        fuzz::check(std::string_view(error.what()).find("config") != std::string_view::npos ||
                        std::string_view(error.what()).find("credentials") != std::string_view::npos,
                    "a parse error that names neither file");
        return 0;
    }
    check_sections(config.profiles());
    // credential_process would start a program the input names: never from a fuzzer.
    const bool runs_programs = contains_ignoring_case(config_text, "credential_process") ||
                               contains_ignoring_case(credentials_text, "credential_process");
    AnsweringServices services;
    // Shared by the profiles of one input but new for each input, so no cached credentials carry
    // over and a failing input can be replayed alone.
    CredentialCache cache;
    for (const Section& profile : config.profiles())
    {
        fuzz::check(config.profile(profile.name) != nullptr, "a listed profile cannot be found by name");
        const auto region = resolve_region(std::nullopt, &profile, {});
        const std::string* services_name = profile.get("services");
        const Section* services_section = services_name != nullptr ? config.services(*services_name) : nullptr;
        std::optional<std::string> service_url;
        if (const Settings* ssm = services_section != nullptr ? services_section->subsection("ssm") : nullptr)
        {
            // There is no break, so if endpoint_url occurred more than once the last value would
            // win.
            for (const auto& [key, value] : *ssm)
            {
                if (key == "endpoint_url")
                {
                    service_url = value;
                }
            }
        }
        const std::string* endpoint_url = profile.get("endpoint_url");
        // A ClientError is an accepted answer to a bad region or URL; another kind of exception
        // escapes and ends the run as a finding.
        try
        {
            (void)resolve_endpoint(
                "ssm", region.value_or(""),
                endpoint_overrides("ssm", {}, endpoint_url ? std::optional(*endpoint_url) : std::nullopt, service_url));
        }
        catch (const ClientError&)
        {}
        if (const std::string* sso_session = profile.get("sso_session"))
        {
            (void)config.sso_session(*sso_session);
        }
        // The flag covers both whole texts rather than this profile, since a role chain can lead
        // to another profile. One mention anywhere, even in a comment, skips credentials for every
        // profile, while the region, endpoint and SSO session lookups above still run.
        if (runs_programs)
        {
            continue;
        }
        CredentialChainOptions options;
        options.config = &config;
        options.services = &services;
        options.cache = &cache;
        // A fixed time, 20440 days after the clock's epoch, so that decisions about expiry don't
        // depend on when the input is run.
        options.clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56); };
        options.sso_cache_dir = "/nonexistent/velmora-fuzz-sso-cache";
        try
        {
            const Credentials credentials = resolve_credentials(profile.name, options);
            fuzz::check(!credentials.access_key_id.empty(), "credentials without an access key id");
        }
        catch (const ClientError&)
        {}
    }
    return 0;
}
