#pragma once

#include "aws/api/aws_credentials.h"
#include "aws/api/shared_config.h"
#include "core/cancel.h"
#include "core/paths.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::aws::api
{

struct AssumeRoleParams
{
    std::string role_arn;
    std::string role_session_name;
    std::optional<std::string> external_id;
    std::optional<int> duration_seconds;
    // The region of the profile the chain was asked for (or the environment's), for the STS endpoint.
    std::optional<std::string> region;
    // The profile holding role_arn.
    std::string profile;
    // mfa_serial and the code typed for it; both or neither.
    std::optional<std::string> serial_number;
    std::optional<std::string> token_code;
};

struct SsoTokenGrant
{
    std::string access_token;
    std::chrono::seconds expires_in{0};
    std::optional<std::string> refresh_token;
};

// The network calls the chain needs; implemented over the real STS / SSO / SSO-OIDC clients.
// Failures are ClientError kinds (ServiceError for an error response).
class CredentialServices
{
public:
    virtual ~CredentialServices() = default;
    // STS AssumeRole signed with `source`.
    virtual Credentials assume_role(const Credentials& source, const AssumeRoleParams& params) = 0;
    // SSO GetRoleCredentials (unsigned, bearer token).
    virtual Credentials get_role_credentials(const std::string& sso_region, const std::string& access_token,
                                             const std::string& account_id, const std::string& role_name) = 0;
    // SSO-OIDC CreateToken with grant type refresh_token.
    virtual SsoTokenGrant create_token(const std::string& sso_region, const std::string& client_id,
                                       const std::string& client_secret, const std::string& refresh_token) = 0;
};

// Temporary credentials per profile, in memory. Thread-safe. An entry is served only while more than
// the caller's margin is left before its expiration; entries without an expiration are never stored.
class CredentialCache
{
public:
    std::optional<Credentials> get(const std::string& key, std::chrono::system_clock::time_point now,
                                   std::chrono::seconds margin) const;
    void put(const std::string& key, const Credentials& credentials);
    // When the entry's credentials end, served or not; absent when there is none.
    std::optional<std::chrono::system_clock::time_point> expiry(const std::string& key) const;
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Credentials> entries_;
};

inline constexpr std::chrono::seconds CREDENTIAL_EXPIRY_MARGIN{300};
inline constexpr std::chrono::seconds SSO_REFRESH_WINDOW{900};
inline constexpr std::chrono::milliseconds CREDENTIAL_PROCESS_TIMEOUT{60000};

struct CredentialChainOptions
{
    const SharedConfig* config = nullptr;
    // Also the environment of credential_process; its PATH finds a bare program name.
    core::EnvMap env;
    // Needed only for assume-role and SSO profiles.
    CredentialServices* services = nullptr;
    // Optional; without one nothing is reused.
    CredentialCache* cache = nullptr;
    // Defaults to the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    std::chrono::seconds expiry_margin = CREDENTIAL_EXPIRY_MARGIN;
    std::chrono::seconds sso_refresh_window = SSO_REFRESH_WINDOW;
    std::chrono::milliseconds process_timeout = CREDENTIAL_PROCESS_TIMEOUT;
    // Ends a running credential_process.
    core::CancelToken cancel;
    // Defaults to $HOME/.aws/sso/cache.
    std::string sso_cache_dir;
    // The credentials of roles with mfa_serial, by profile name, so one code serves until they expire. Without
    // one nothing is kept.
    CredentialCache* mfa_cache = nullptr;
    // The code typed for the profile asked for; without it (and nothing in mfa_cache) such a role throws
    // MfaCodeRequiredError.
    std::optional<std::string> mfa_code;
};

// Credentials for a named profile, in the AWS CLI's order: assume role (role_arn), SSO, static keys of
// the credentials file, credential_process, static keys of the config file. Environment keys are not
// used for a named profile (only through credential_source = Environment).
// Throws ProfileNotFoundError, InvalidConfigError, PartialCredentialsError, NoCredentialsError,
// CredentialProcessError, MfaCodeRequiredError, the SSO token errors, or whatever the services throw.
Credentials resolve_credentials(const std::string& profile, const CredentialChainOptions& options);

} // namespace velmora::aws::api
