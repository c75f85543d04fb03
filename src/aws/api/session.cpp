/*
 * Ties one AWS profile, its region, its config and an HTTP transport into a shared state from
 * which service clients are made. The session's clients get their credentials through a callback
 * into that state, which runs the credential chain once and keeps the result until it nears
 * expiry. When the chain itself has to call STS or SSO, it gets clients built from the same state
 * but with fixed credentials or none, so that resolving does not wait on itself.
 */
#include "aws/api/session.h"

#include "aws/api/credential_time.h"
#include "aws/api/endpoints.h"
#include "aws/api/errors.h"
#include "aws/api/region.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace velmora::aws::api
{

namespace
{

// STS has a global endpoint in us-east-1; an assume-role chain without any region uses it, as the CLI does.
constexpr std::string_view STS_FALLBACK_REGION = "us-east-1";

// A setting that is present but empty counts as unset, which lets the next source in a fallback
// order apply.
std::optional<std::string> non_empty(const std::string* value)
{
    return value != nullptr && !value->empty() ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string> env_value(const core::EnvMap& env, const std::string& name)
{
    const auto it = env.find(name);
    return it != env.end() && !it->second.empty() ? std::optional<std::string>(it->second) : std::nullopt;
}

// An empty string is refused like a missing or non-text value, so no blank key or token gets into
// a Credentials object. `what` names the operation in the error.
std::string required_text(const core::Json& object, const char* key, std::string_view what)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    {
        throw ResponseParseError(fmt::format("The {} response has no {}", what, key));
    }
    return it->get<std::string>();
}

} // namespace

// Shared by the Session, its clients' callbacks and the credential chain. The constructor fills
// the plain fields; the methods are const, and what they change later is the mutable pair guarded
// by resolved_lock.
struct Session::State
{
    std::string profile;
    std::optional<std::string> region;
    SessionOptions options;
    SharedConfig config;
    std::shared_ptr<HttpTransport> transport;

    const Section* profile_section() const { return config.profile(profile); }

    // Follows the profile's `services` setting to the section of that name, then to the block for
    // this service. With `services = local`, a lookup for STS reads endpoint_url from the STS
    // block of the services section `local`. A missing link on the way ends in nullopt.
    std::optional<std::string> services_section_url(std::string_view service) const
    {
        const Section* section = profile_section();
        const std::string* services_name = section != nullptr ? section->get("services") : nullptr;
        const Section* services = services_name != nullptr ? config.services(*services_name) : nullptr;
        const Settings* settings = services != nullptr ? services->subsection(services_config_key(service)) : nullptr;
        if (settings == nullptr)
        {
            return std::nullopt;
        }
        for (const auto& [key, value] : *settings)
        {
            if (key == "endpoint_url" && !value.empty())
            {
                return value;
            }
        }
        return std::nullopt;
    }

    // `credentials` decides how the client signs: the session's callback, a fixed set, or an empty
    // source for unsigned operations. A null `own_transport` means the session's shared transport.
    ServiceClient make_client(std::string_view service, const std::string& in_region, CredentialSource credentials,
                              std::shared_ptr<HttpTransport> own_transport = nullptr) const
    {
        const Section* section = profile_section();
        const auto overrides = endpoint_overrides(
            service, options.env, non_empty(section != nullptr ? section->get("endpoint_url") : nullptr),
            services_section_url(service));
        ServiceClientOptions client_options;
        client_options.service = std::string(service);
        client_options.region = in_region;
        client_options.endpoint_url = resolve_endpoint(service, in_region, overrides);
        client_options.credentials = std::move(credentials);
        client_options.transport = own_transport ? std::move(own_transport) : transport;
        client_options.retry = options.retry;
        client_options.clock = options.clock;
        client_options.sleep = options.sleep;
        client_options.random = options.random;
        client_options.cancel = options.cancel;
        return ServiceClient(std::move(client_options));
    }

    // `self` must own this very object: resolve hands it on to SessionCredentialServices, which
    // shares ownership while the chain runs.
    Credentials credentials(const std::shared_ptr<const State>& self) const;
    Credentials resolve(const std::shared_ptr<const State>& self) const;

    // The credentials every client of this session signs with, resolved once: a credential_process that
    // prompts must not prompt again for every page of a listing.
    mutable std::mutex resolved_lock;
    // Empty until the first resolution succeeds. Credentials without an expiration stay here for
    // the life of the state.
    mutable std::optional<Credentials> resolved;
    // Has meaning only while `resolved` holds credentials with an expiration.
    mutable std::chrono::system_clock::time_point resolved_until{};
};

namespace
{

// The chain's network calls, made with clients of the same session (same endpoints, same pool).
class SessionCredentialServices final : public CredentialServices
{
public:
    explicit SessionCredentialServices(std::shared_ptr<const Session::State> state) : state_(std::move(state)) {}

    Credentials assume_role(const Credentials& source, const AssumeRoleParams& params) override
    {
        // The region given in the parameters wins, then the session's, then the STS fallback.
        const std::string region = params.region.value_or(state_->region.value_or(std::string(STS_FALLBACK_REGION)));
        // Signs with the source credentials captured by value. Going through State::credentials
        // here would lock resolved_lock again on a thread that already holds it.
        const ServiceClient sts = state_->make_client("sts", region, [source] { return source; });
        core::Json request = core::Json::object();
        request["RoleArn"] = params.role_arn;
        request["RoleSessionName"] = params.role_session_name;
        if (params.external_id)
        {
            request["ExternalId"] = *params.external_id;
        }
        if (params.duration_seconds)
        {
            request["DurationSeconds"] = *params.duration_seconds;
        }
        // The MFA serial and code go out as a pair; if either is absent, neither is sent.
        if (params.serial_number && params.token_code)
        {
            request["SerialNumber"] = *params.serial_number;
            request["TokenCode"] = *params.token_code;
        }
        const core::Json response = sts.call("AssumeRole", request);
        const auto found = response.find("Credentials");
        if (found == response.end() || !found->is_object())
        {
            throw ResponseParseError("The AssumeRole response has no Credentials");
        }
        Credentials credentials;
        credentials.access_key_id = required_text(*found, "AccessKeyId", "AssumeRole");
        credentials.secret_access_key = required_text(*found, "SecretAccessKey", "AssumeRole");
        credentials.session_token = required_text(*found, "SessionToken", "AssumeRole");
        credentials.expiration = parse_iso8601(required_text(*found, "Expiration", "AssumeRole"));
        // An unreadable time must fail here: credentials left without an expiration would be taken
        // as lasting and not renewed by State::credentials.
        if (!credentials.expiration)
        {
            throw ResponseParseError("The AssumeRole response has an unreadable Expiration");
        }
        return credentials;
    }

    Credentials get_role_credentials(const std::string& sso_region, const std::string& access_token,
                                     const std::string& account_id, const std::string& role_name) override
    {
        // GetRoleCredentials is an unsigned operation, so the client gets an empty credential
        // source and the access token travels in the request instead.
        const ServiceClient sso = state_->make_client("sso", sso_region, {});
        core::Json request = core::Json::object();
        request["roleName"] = role_name;
        request["accountId"] = account_id;
        request["accessToken"] = access_token;
        const core::Json response = sso.call("GetRoleCredentials", request);
        const auto found = response.find("roleCredentials");
        if (found == response.end() || !found->is_object())
        {
            throw ResponseParseError("The GetRoleCredentials response has no roleCredentials");
        }
        Credentials credentials;
        credentials.access_key_id = required_text(*found, "accessKeyId", "GetRoleCredentials");
        credentials.secret_access_key = required_text(*found, "secretAccessKey", "GetRoleCredentials");
        credentials.session_token = required_text(*found, "sessionToken", "GetRoleCredentials");
        // Unlike the ISO-8601 text of STS, this is a whole number of milliseconds since the epoch:
        // 1700000000000 stands for 1700000000 seconds.
        const auto expiration = found->find("expiration");
        if (expiration == found->end() || !expiration->is_number_integer())
        {
            throw ResponseParseError("The GetRoleCredentials response has no expiration");
        }
        credentials.expiration = clamp_expiry(std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::milliseconds(expiration->get<std::int64_t>())));
        return credentials;
    }

    // Trades a refresh token for a new access token. The call is unsigned; the client id and
    // secret in the request identify the caller.
    SsoTokenGrant create_token(const std::string& sso_region, const std::string& client_id,
                               const std::string& client_secret, const std::string& refresh_token) override
    {
        const ServiceClient oidc = state_->make_client("sso-oidc", sso_region, {});
        core::Json request = core::Json::object();
        request["clientId"] = client_id;
        request["clientSecret"] = client_secret;
        request["grantType"] = "refresh_token";
        request["refreshToken"] = refresh_token;
        const core::Json response = oidc.call("CreateToken", request);
        SsoTokenGrant grant;
        grant.access_token = required_text(response, "accessToken", "CreateToken");
        const auto expires_in = response.find("expiresIn");
        // A zero or negative lifetime is refused like a missing one, since such a token would be
        // expired on arrival.
        if (expires_in == response.end() || !expires_in->is_number_integer() || expires_in->get<std::int64_t>() <= 0)
        {
            throw ResponseParseError("The CreateToken response has no expiresIn");
        }
        // Added to now in nanoseconds: a lifetime beyond a century is taken as one rather than overflowing.
        constexpr std::int64_t century = std::int64_t{100} * 366 * 24 * 3600;
        // A lifetime of 3600 passes unchanged; the limit is 3162240000 seconds, about 3.2e18 ns,
        // which still fits a signed 64-bit count after the present time is added.
        grant.expires_in = std::chrono::seconds(std::min(expires_in->get<std::int64_t>(), century));
        // A new refresh token is optional. When it is absent or empty the field keeps its initial
        // value, and the call still succeeds.
        const auto refreshed = response.find("refreshToken");
        if (refreshed != response.end() && refreshed->is_string() && !refreshed->get_ref<const std::string&>().empty())
        {
            grant.refresh_token = refreshed->get<std::string>();
        }
        return grant;
    }

private:
    std::shared_ptr<const Session::State> state_;
};

} // namespace

// Returns the kept credentials while they are fresh, otherwise resolves and stores new ones.
Credentials Session::State::credentials(const std::shared_ptr<const State>& self) const
{
    // Held while resolving, so threads sharing the session wait for one resolution instead of running their own.
    const std::lock_guard lock(resolved_lock);
    const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    if (resolved && (!resolved->expiration || now < resolved_until))
    {
        return *resolved;
    }
    // If this throws, `resolved` and its deadline stay as they were, and the next caller tries
    // again.
    Credentials fresh = resolve(self);
    if (fresh.expiration)
    {
        // Renewed shortly before they expire; credentials that arrive already inside that margin are used as
        // long as they last rather than resolved again for every request.
        const auto renew_at = *fresh.expiration - options.expiry_margin;
        // With a margin of 5 minutes, credentials lasting 60 minutes are renewed after 55, while
        // ones lasting 3 minutes are used for all 3. Already expired ones get a deadline in the
        // past, so the next call resolves again.
        resolved_until = renew_at > now ? renew_at : *fresh.expiration;
    }
    resolved = fresh;
    return fresh;
}

// Runs the credential chain for the profile. The chain receives raw pointers to the local
// `services`, to this state's config and to the caches, all of which outlive the call.
Credentials Session::State::resolve(const std::shared_ptr<const State>& self) const
{
    SessionCredentialServices services(self);
    CredentialChainOptions chain;
    chain.config = &config;
    chain.env = options.env;
    chain.services = &services;
    // Null when the options carry no cache, as with the MFA cache below.
    chain.cache = options.cache.get();
    chain.clock = options.clock;
    chain.process_timeout = options.credential_process_timeout;
    chain.cancel = options.cancel;
    chain.expiry_margin = options.expiry_margin;
    chain.mfa_cache = options.mfa_cache.get();
    chain.mfa_code = options.mfa_code;
    return resolve_credentials(profile, chain);
}

// Sessions built from these options share the two process-wide caches, so credentials cached for
// one can serve another.
SessionOptions SessionOptions::from_process()
{
    SessionOptions options;
    options.env = core::process_environment();
    options.cache = process_credential_cache();
    options.mfa_cache = process_mfa_credential_cache();
    return options;
}

std::shared_ptr<CredentialCache> process_credential_cache()
{
    // A function-local static is initialized once even when threads race to the first call.
    static const auto cache = std::make_shared<CredentialCache>();
    return cache;
}

std::shared_ptr<CredentialCache> process_mfa_credential_cache()
{
    // A separate object from the one in process_credential_cache, which keeps the two sets of
    // entries apart.
    static const auto cache = std::make_shared<CredentialCache>();
    return cache;
}

// An absent `inner` marks a client made without a region.
Client::Client(std::string service, std::string profile, std::optional<ServiceClient> inner)
    : service_(std::move(service)), profile_(std::move(profile)), inner_(std::move(inner))
{}

core::Json Client::call(std::string_view operation, const core::Json& params) const
{
    // The missing region is reported here, not when the client is made, so a client can be created
    // and passed around before a region is known to be needed.
    if (!inner_)
    {
        throw NoRegionError(
            fmt::format("No region is configured for profile {} ({} {})", profile_, service_, operation));
    }
    return inner_->call(operation, params);
}

// The order matters: the config must be loaded before the profile is looked up, and the region and
// CA bundle depend on that profile. The transport comes last because it is built from the finished
// HTTP options.
Session::Session(std::string profile, const std::optional<std::string>& region, SessionOptions options)
    : state_(std::make_shared<State>())
{
    State& state = *state_;
    state.profile = std::move(profile);
    state.options = std::move(options);
    if (!state.options.clock)
    {
        state.options.clock = [] { return std::chrono::system_clock::now(); };
    }
    state.config =
        SharedConfig::load(state.options.files.value_or(ConfigFileLocations::from_environment(state.options.env)));
    const Section* section = state.profile_section();
    if (section == nullptr)
    {
        throw ProfileNotFoundError(fmt::format("The profile {} is not in the AWS config", state.profile));
    }
    // An empty requested region counts as none asked for, so the profile and environment get their
    // turn.
    state.region = resolve_region(region && !region->empty() ? region : std::nullopt, section, state.options.env);
    if (!state.options.http.ca_bundle)
    {
        // An explicit option wins over AWS_CA_BUNDLE, which wins over the profile's ca_bundle.
        state.options.http.ca_bundle = env_value(state.options.env, "AWS_CA_BUNDLE");
        if (!state.options.http.ca_bundle)
        {
            state.options.http.ca_bundle = non_empty(section != nullptr ? section->get("ca_bundle") : nullptr);
        }
    }
    // Set before the transport is made, and kept in the options because client() builds further
    // transports from them.
    state.options.http.cancel = state.options.cancel;
    // A supplied transport is used as it is; the HTTP options above do not reach it.
    state.transport = state.options.transport ? state.options.transport : make_curl_transport(state.options.http);
}

const std::string& Session::profile() const
{
    return state_->profile;
}

const std::optional<std::string>& Session::region() const
{
    return state_->region;
}

const SharedConfig& Session::config() const
{
    return state_->config;
}

Client Session::client(std::string_view service, Connection connection) const
{
    if (!state_->region)
    {
        return Client(std::string(service), state_->profile, std::nullopt);
    }
    // The client keeps the session state alive; the state holds no client, so there is no cycle.
    std::shared_ptr<const State> strong = state_;
    std::shared_ptr<HttpTransport> own;
    // Connection::OWN gives the client a new curl transport of its own, except when the options
    // supply a transport: then the client uses that one.
    if (connection == Connection::OWN && !state_->options.transport)
    {
        own = make_curl_transport(state_->options.http);
    }
    // The callback holds `strong`, so a client can still obtain credentials after its Session is
    // gone.
    return Client(std::string(service), state_->profile,
                  state_->make_client(
                      service, *state_->region, [strong] { return strong->credentials(strong); }, std::move(own)));
}

// Goes through the same kept result as the clients, so calling this first spares them a
// resolution, and the reverse.
Credentials Session::credentials() const
{
    return state_->credentials(state_);
}

} // namespace velmora::aws::api
