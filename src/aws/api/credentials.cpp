/*
 * Finds the AWS credentials a named profile stands for, following role and source-profile links
 * until it reaches keys, an SSO token, a credential_process or the environment.
 * resolve_credentials builds one Chain per call. The Chain tries the caches first, then either
 * assumes the profile's role or walks the other providers in a fixed order. Assuming a role first
 * resolves its source, which can lead back into the same steps for another profile. The starting
 * profile and the list of visited profiles are shared along that path, to place the MFA code and
 * to stop loops. CredentialCache holds temporary results between calls under a mutex.
 */
#include "aws/api/credentials.h"

#include "aws/api/credential_process.h"
#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/region.h"
#include "aws/api/sso_token.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace velmora::aws::api
{

// ---- CredentialCache ----

std::optional<Credentials> CredentialCache::get(const std::string& key, std::chrono::system_clock::time_point now,
                                                std::chrono::seconds margin) const
{
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // An entry is refused once exactly the margin is left. With a margin of 300 s and an
    // expiration of 12:05:00, it is served at 11:59:59 but not at 12:00:00. A refused entry stays
    // in the map until put replaces it or clear runs, so size and expiry still see it.
    if (it == entries_.end() || !it->second.expiration || *it->second.expiration - margin <= now)
    {
        return std::nullopt;
    }
    return it->second;
}

void CredentialCache::put(const std::string& key, const Credentials& credentials)
{
    // Credentials without an expiration leave an earlier entry for the same key untouched.
    if (!credentials.expiration)
    {
        return;
    }
    const std::lock_guard lock(mutex_);
    // insert_or_assign replaces an existing entry, which is how renewed credentials take over from
    // ones that ran out.
    entries_.insert_or_assign(key, credentials);
}

std::optional<std::chrono::system_clock::time_point> CredentialCache::expiry(const std::string& key) const
{
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it != entries_.end() ? it->second.expiration : std::nullopt;
}

void CredentialCache::clear()
{
    const std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t CredentialCache::size() const
{
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace
{

std::shared_ptr<spdlog::logger> credentials_log()
{
    return core::logger("tarnlink.aws.api.credentials");
}

// Values the chain reads; an empty value counts as absent.
const std::string* setting(const Section* section, std::string_view key)
{
    const std::string* value = section != nullptr ? section->get(key) : nullptr;
    return value != nullptr && !value->empty() ? value : nullptr;
}

// One of the two keys is enough. A half-configured pair therefore still counts as static keys and
// reaches static_keys, which reports the missing half instead of the profile being treated as
// having none.
bool has_static_keys(const Section& section)
{
    return section.contains("aws_access_key_id") || section.contains("aws_secret_access_key");
}

bool has_role(const Section& section)
{
    return section.contains("role_arn");
}

// The static keys of one file's view of a profile; absent when the file has neither key.
std::optional<Credentials> static_keys(const Section* section, const std::string& profile, std::string_view file)
{
    const std::string* key_id = setting(section, "aws_access_key_id");
    const std::string* secret = setting(section, "aws_secret_access_key");
    if (key_id == nullptr && secret == nullptr)
    {
        return std::nullopt;
    }
    // Half a pair ends the whole resolution with an error; the providers that come later are not
    // tried.
    if (key_id == nullptr || secret == nullptr)
    {
        throw PartialCredentialsError(fmt::format("The profile \"{}\" in the {} file has {} but no {}.", profile, file,
                                                  key_id != nullptr ? "aws_access_key_id" : "aws_secret_access_key",
                                                  key_id != nullptr ? "aws_secret_access_key" : "aws_access_key_id"));
    }
    Credentials credentials{*key_id, *secret, std::nullopt, std::nullopt};
    // aws_security_token wins when both names are set, and the break keeps the second from
    // overwriting it. An empty aws_security_token is skipped, so aws_session_token is used then.
    for (const char* token_key : {"aws_security_token", "aws_session_token"})
    {
        if (const std::string* token = setting(section, token_key))
        {
            credentials.session_token = *token;
            break;
        }
    }
    return credentials;
}

std::optional<std::string> env_value(const core::EnvMap& env, const char* name)
{
    const auto it = env.find(name);
    return it != env.end() && !it->second.empty() ? std::optional(it->second) : std::nullopt;
}

// The state of a single resolution. It keeps references to the options and the SharedConfig, so
// both must outlive it. The clock is read once, in the constructor, so that every expiry check and
// the default role session name of one resolution use the same moment.
class Chain
{
public:
    explicit Chain(const CredentialChainOptions& options)
        : options_(options), config_(*options.config),
          now_(options.clock ? options.clock() : std::chrono::system_clock::now())
    {}

    Credentials resolve(const std::string& name)
    {
        const Section* section = config_.profile(name);
        if (section == nullptr)
        {
            throw ProfileNotFoundError(fmt::format("The config profile ({}) could not be found", name));
        }
        // Both members must be set before resolve_cached runs: assume_role compares against
        // top_profile_, and from_source_profile searches visited_ for loops.
        top_profile_ = name;
        visited_ = {name};
        return resolve_cached(name, *section, false);
    }

private:
    // What resolving `name` on its own gives, reused from the cache while it lasts.
    Credentials resolve_cached(const std::string& name, const Section& section, bool as_source)
    {
        const std::string key = cache_key(name, section);
        if (options_.cache != nullptr)
        {
            if (auto cached = options_.cache->get(key, now_, options_.expiry_margin))
            {
                credentials_log()->debug("Credentials of profile \"{}\" reused from the cache.", name);
                return *cached;
            }
        }
        // role_arn takes precedence over every other provider, so a profile with both a role and
        // its own keys yields the role's credentials. An exception from either branch skips the
        // put below, so failures are never cached.
        Credentials credentials = has_role(section) ? assume_role(name, section) : profile_providers(name, as_source);
        if (options_.cache != nullptr)
        {
            options_.cache->put(key, credentials);
        }
        return credentials;
    }

    // The settings themselves are part of the key, so an edited profile is not served stale credentials.
    static std::string cache_key(const std::string& name, const Section& section)
    {
        // A profile "dev" whose only setting is region=eu-west-1 gets the key "dev", a newline,
        // then "region=eu-west-1". The key holds every setting value, possibly secret keys too, so
        // it must not be written to a log or message.
        std::string key = name;
        for (const auto& [setting_key, value] : section.values)
        {
            key += fmt::format("\n{}={}", setting_key, value);
        }
        return key;
    }

    CredentialServices& services()
    {
        // Checked on use rather than up front, so a profile with static keys or a
        // credential_process resolves without any services object.
        if (options_.services == nullptr)
        {
            throw std::invalid_argument("resolve_credentials: this profile needs CredentialServices");
        }
        return *options_.services;
    }

    // SSO, static keys of the credentials file, credential_process, static keys of the config file.
    Credentials profile_providers(const std::string& name, bool as_source)
    {
        // The order of these steps decides which provider wins. A provider that is not configured
        // returns nothing and the next is tried, while one that is configured but fails throws and
        // ends the search. A key id without a secret in the credentials file, for instance, throws
        // before credential_process is looked at.
        if (auto credentials = sso(name))
        {
            return *credentials;
        }
        if (auto credentials = static_keys(config_.credentials_file_profile(name), name, "credentials"))
        {
            credentials_log()->debug("Credentials of profile \"{}\" from the shared credentials file.", name);
            return *credentials;
        }
        if (const std::string* command = setting(config_.profile(name), "credential_process"))
        {
            credentials_log()->debug("Credentials of profile \"{}\" from credential_process.", name);
            return run_credential_process(name, *command, options_.env, options_.process_timeout, options_.cancel);
        }
        if (auto credentials = static_keys(config_.config_file_profile(name), name, "config"))
        {
            credentials_log()->debug("Credentials of profile \"{}\" from the config file.", name);
            return *credentials;
        }
        // as_source affects only the kind of error. A source profile without credentials is a
        // configuration mistake of the role pointing to it, while the profile asked for simply has
        // none.
        if (as_source)
        {
            throw InvalidConfigError(fmt::format("The source profile \"{}\" must have credentials.", name));
        }
        throw NoCredentialsError(fmt::format("Unable to locate credentials for profile \"{}\". Configure keys, SSO, "
                                             "credential_process or a role for it.",
                                             name));
    }

    std::optional<Credentials> sso(const std::string& name)
    {
        // Dereferenced without a check because resolve and from_source_profile have both confirmed
        // that the profile exists before control gets here.
        const Section& profile = *config_.profile(name);
        // Either of these two settings marks the profile as an SSO one. With only sso_start_url or
        // sso_region it is passed over and the next provider is tried.
        if (!profile.contains("sso_role_name") && !profile.contains("sso_account_id"))
        {
            return std::nullopt;
        }
        // A copy, so the settings taken from the sso-session do not change the loaded
        // configuration.
        Section merged = profile;
        std::optional<std::string> session_name;
        if (const std::string* session = profile.get("sso_session"))
        {
            session_name = *session;
            merge_sso_session(name, *session, merged);
        }
        std::vector<std::string> missing;
        // Collects every missing setting so that one message names them all. A profile with only
        // sso_account_id and no session reports "sso_role_name, sso_start_url, sso_region". The
        // dereferences of merged.get further down rely on this check.
        for (const char* key : {"sso_role_name", "sso_account_id", "sso_start_url", "sso_region"})
        {
            if (setting(&merged, key) == nullptr)
            {
                missing.emplace_back(key);
            }
        }
        if (!missing.empty())
        {
            throw InvalidConfigError(
                fmt::format("The profile \"{}\" is configured to use SSO but is missing required configuration: {}",
                            name, fmt::join(missing, ", ")));
        }
        const SsoTokenSource source{name, session_name, *merged.get("sso_start_url"), *merged.get("sso_region")};
        const std::string token = load_sso_access_token(
            source, SsoTokenContext{sso_cache_dir(), options_.services, now_, options_.sso_refresh_window});
        try
        {
            Credentials credentials = services().get_role_credentials(
                source.sso_region, token, *merged.get("sso_account_id"), *merged.get("sso_role_name"));
            credentials_log()->debug("Credentials of profile \"{}\" from SSO.", name);
            return credentials;
        }
        catch (const ServiceError& e)
        {
            // code() is optional, and an absent code compares unequal to the text, so an error
            // response without one is rethrown unchanged, like any other code.
            if (e.code() == "UnauthorizedException")
            {
                throw SsoTokenExpiredError(fmt::format("The SSO session of profile \"{}\" has expired or is otherwise "
                                                       "invalid. Sign in again with \"aws sso login --profile {}\".",
                                                       name, name));
            }
            throw;
        }
    }

    void merge_sso_session(const std::string& name, const std::string& session_name, Section& merged) const
    {
        const Section* session = config_.sso_session(session_name);
        if (session == nullptr)
        {
            throw InvalidConfigError(
                fmt::format("The sso-session that profile \"{}\" names in sso_session does not exist.", name));
        }
        // A setting may stand in both places only with the same value. If profile and session both
        // say sso_region = us-east-1, the merge goes on; if one says us-west-2, it throws. This
        // holds for every key of the session, not just those starting with "sso_".
        for (const auto& [key, value] : session->values)
        {
            const std::string* own = merged.get(key);
            if (own != nullptr && *own != value)
            {
                throw InvalidConfigError(fmt::format(
                    "The value for {} is inconsistent between profile \"{}\" and its sso-session.", key, name));
            }
            if (own == nullptr)
            {
                merged.values.emplace_back(key, value);
            }
        }
    }

    std::string sso_cache_dir() const
    {
        if (!options_.sso_cache_dir.empty())
        {
            return options_.sso_cache_dir;
        }
        // HOME of the given environment comes before the home directory expand_user finds, so a
        // caller passing its own environment also decides which token cache is read.
        const auto home = options_.env.find("HOME");
        return (home != options_.env.end() ? home->second : core::expand_user("~")) + "/.aws/sso/cache";
    }

    // Resolves the source credentials first, then trades them for the role's. Sources can be roles
    // themselves: if A takes its source from B and B from C, which has static keys, then C's keys
    // assume B's role and the result assumes A's. The configuration and MFA checks come before the
    // source is resolved, so a missing code is reported without running a source's
    // credential_process or making a network call.
    Credentials assume_role(const std::string& name, const Section& section)
    {
        if (section.contains("web_identity_token_file"))
        {
            throw InvalidConfigError(fmt::format(
                "The profile \"{}\" uses web_identity_token_file, which this application does not support.", name));
        }
        const std::string* mfa_serial = setting(&section, "mfa_serial");
        if (mfa_serial != nullptr && options_.mfa_cache != nullptr)
        {
            // Looked up before the code is demanded, so a hit needs neither a code nor source
            // credentials. This also lets a role further down the chain succeed when it has an
            // entry of its own.
            if (auto kept = options_.mfa_cache->get(name, now_, options_.expiry_margin))
            {
                credentials_log()->debug("Credentials of profile \"{}\" from an earlier MFA code.", name);
                return *kept;
            }
        }
        // Only the profile asked for takes the code: a role further down the chain would need its own.
        if (mfa_serial != nullptr && (!options_.mfa_code || name != top_profile_))
        {
            // The final false tells the caller that no code has been tried yet; the throw after a
            // refusal by STS passes true.
            throw MfaCodeRequiredError(fmt::format("The profile \"{}\" needs an MFA code.", name), *mfa_serial, false);
        }
        const std::string* source_profile = section.get("source_profile");
        const std::string* credential_source = section.get("credential_source");
        // Together with the next check this requires exactly one of the two settings, so the
        // choice of source below can dereference whichever is set.
        if (source_profile != nullptr && credential_source != nullptr)
        {
            throw InvalidConfigError(
                fmt::format("The profile \"{}\" contains both source_profile and credential_source.", name));
        }
        if (source_profile == nullptr && credential_source == nullptr)
        {
            throw PartialCredentialsError(
                fmt::format("The profile \"{}\" has role_arn but neither source_profile nor credential_source.", name));
        }
        const Credentials source = credential_source != nullptr ? from_credential_source(name, *credential_source)
                                                                : from_source_profile(name, *source_profile);
        AssumeRoleParams params;
        params.role_arn = *section.get("role_arn");
        params.profile = name;
        const std::string* session_name = setting(&section, "role_session_name");
        params.role_session_name =
            session_name != nullptr
                ? *session_name
                : fmt::format("botocore-session-{}",
                              std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count());
        if (const std::string* external_id = section.get("external_id"))
        {
            params.external_id = *external_id;
        }
        if (const std::string* duration = section.get("duration_seconds"))
        {
            int seconds = 0;
            const auto [end, error] = std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
            // The whole text must be consumed. "3600" is taken as 3600, while "3600s" stops early
            // and a number too large for an int reports an error; in both cases duration_seconds
            // stays unset.
            if (error == std::errc() && end == duration->data() + duration->size())
            {
                params.duration_seconds = seconds; // the CLI ignores a value that is not a number
            }
        }
        params.region = resolve_region(std::nullopt, config_.profile(top_profile_), options_.env);
        credentials_log()->debug("Credentials of profile \"{}\" from assume-role.", name);
        if (mfa_serial == nullptr)
        {
            return services().assume_role(source, params);
        }
        params.serial_number = *mfa_serial;
        params.token_code = *options_.mfa_code;
        // The lambda lets credentials be initialized from a call inside a try block. AccessDenied
        // is turned into a request for a new code only on this path; for a role without mfa_serial
        // it reaches the caller as a ServiceError.
        Credentials credentials = [&] {
            try
            {
                return services().assume_role(source, params);
            }
            catch (const ServiceError& e)
            {
                if (e.code() == "AccessDenied")
                {
                    throw MfaCodeRequiredError(fmt::format("The MFA code for profile \"{}\" was not accepted.", name),
                                               *mfa_serial, true);
                }
                throw;
            }
        }();
        // Reached only when the role was granted, so a refused code leaves the cache as it was.
        if (options_.mfa_cache != nullptr)
        {
            options_.mfa_cache->put(name, credentials);
        }
        return credentials;
    }

    Credentials from_credential_source(const std::string& name, const std::string& credential_source)
    {
        if (credential_source == "Ec2InstanceMetadata" || credential_source == "EcsContainer")
        {
            throw InvalidConfigError(fmt::format("The credential_source {} of profile \"{}\" is not supported by this "
                                                 "application; use source_profile or Environment.",
                                                 credential_source, name));
        }
        if (credential_source != "Environment")
        {
            throw InvalidConfigError(
                fmt::format("The credential_source referenced in profile \"{}\" is not valid.", name));
        }
        // The key id is checked first, so a secret without a key id is reported as no credentials,
        // whereas a key id without a secret is reported as partial ones.
        const auto key_id = env_value(options_.env, "AWS_ACCESS_KEY_ID");
        if (!key_id)
        {
            throw NoCredentialsError(fmt::format(
                "No credentials found in credential_source referenced in profile \"{}\": AWS_ACCESS_KEY_ID is not set.",
                name));
        }
        const auto secret = env_value(options_.env, "AWS_SECRET_ACCESS_KEY");
        if (!secret)
        {
            throw PartialCredentialsError(fmt::format(
                "The environment named by profile \"{}\" has AWS_ACCESS_KEY_ID but no AWS_SECRET_ACCESS_KEY.", name));
        }
        Credentials credentials{*key_id, *secret, env_value(options_.env, "AWS_SECURITY_TOKEN"), std::nullopt};
        // AWS_SESSION_TOKEN is only a fallback for an unset or empty AWS_SECURITY_TOKEN, the same
        // preference static_keys has for the file settings.
        if (!credentials.session_token)
        {
            credentials.session_token = env_value(options_.env, "AWS_SESSION_TOKEN");
        }
        if (const auto expiration = env_value(options_.env, "AWS_CREDENTIAL_EXPIRATION"))
        {
            credentials.expiration = parse_iso8601(*expiration);
        }
        credentials_log()->debug("Source credentials of profile \"{}\" from the environment.", name);
        return credentials;
    }

    Credentials from_source_profile(const std::string& parent, const std::string& name)
    {
        const Section* source = config_.profile(name);
        if (source == nullptr)
        {
            throw InvalidConfigError(fmt::format("The source_profile \"{}\" referenced in the profile \"{}\" does not "
                                                 "exist.",
                                                 name, parent));
        }
        // If A names B and B names A, the second step finds A in the list with B as parent and
        // throws, listing "A, B". If "dev" has a role, its own keys and source_profile = dev, then
        // name equals parent and the keys serve as the source.
        if (std::find(visited_.begin(), visited_.end(), name) != visited_.end())
        {
            // A profile may name itself to take its own static keys; any other repeat is a loop.
            if (name != parent || !has_static_keys(*source))
            {
                throw InvalidConfigError(
                    fmt::format("Infinite loop in credential configuration detected. Attempting to load from profile "
                                "\"{}\" which has already been visited. Visited profiles: {}",
                                name, fmt::join(visited_, ", ")));
            }
        }
        // Recorded before going deeper, so that the checks for the following links see this
        // profile.
        visited_.push_back(name);
        // Without this branch a profile that names itself would go through resolve_cached back
        // into assume_role, because it has role_arn. It would also share a cache key with the
        // role's own credentials.
        if (has_static_keys(*source))
        {
            // Keys beside role_arn are the source, not the role: not what the profile gives on its own.
            return profile_providers(name, true);
        }
        return resolve_cached(name, *source, true);
    }

    const CredentialChainOptions& options_;
    const SharedConfig& config_;
    std::chrono::system_clock::time_point now_;
    std::string top_profile_;
    // The profiles on the path so far, starting with the one asked for, in the order they were
    // reached.
    std::vector<std::string> visited_;
};

} // namespace

Credentials resolve_credentials(const std::string& profile, const CredentialChainOptions& options)
{
    // Must come before the Chain is built, since its constructor dereferences the pointer.
    if (options.config == nullptr)
    {
        throw std::invalid_argument("resolve_credentials: no SharedConfig");
    }
    return Chain(options).resolve(profile);
}

} // namespace velmora::aws::api
