/*
 * Answers the STS and SSO calls of the credential resolver without a network. Each method first
 * stores its arguments, then throws a ServiceError if the test has asked for one, and otherwise
 * returns made-up credentials or the preset grant. Tests set the public fields before a call and
 * read the call lists afterwards. Nothing here empties those lists, so a test that loops over
 * cases clears them itself.
 */
#pragma once

#include "aws/api/credentials.h"
#include "aws/api/errors.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test
{

// Records every call; answers with credentials derived from the call so tests can follow a chain.
class FakeCredentialServices : public aws::api::CredentialServices
{
public:
    // Holds the signing credentials next to the parameters, which shows what each link of a chain
    // was signed with.
    struct AssumeCall
    {
        aws::api::Credentials source;
        aws::api::AssumeRoleParams params;
    };
    struct RoleCall
    {
        std::string sso_region;
        std::string access_token;
        std::string account_id;
        std::string role_name;
    };
    struct TokenCall
    {
        std::string sso_region;
        std::string client_id;
        std::string client_secret;
        std::string refresh_token;
    };

    std::vector<AssumeCall> assume_calls;
    std::vector<RoleCall> role_calls;
    std::vector<TokenCall> token_calls;

    // Read at call time: a change affects later answers, not credentials already handed out.
    std::chrono::system_clock::time_point expiration = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
    std::optional<std::string> role_error_code;   // get_role_credentials fails with this ServiceError code
    std::optional<std::string> assume_error_code; // assume_role fails with this ServiceError code
    bool create_token_fails = false;
    // Returned as it stands, whichever refresh token was sent. The lifetime is a duration of 8
    // hours, not a point in time.
    aws::api::SsoTokenGrant grant{"refreshed-access-token", std::chrono::hours(8), "rotated-refresh-token"};

    aws::api::Credentials assume_role(const aws::api::Credentials& source,
                                      const aws::api::AssumeRoleParams& params) override
    {
        // Stored before the failure check, so a refused call is counted as well.
        assume_calls.push_back({source, params});
        if (assume_error_code)
        {
            throw aws::api::ServiceError("sts", "AssumeRole", *assume_error_code, "refused", 403, "req-3");
        }
        // For profile mid this gives ASIA-mid, role-secret-mid and role-token-mid, so the next
        // call's source names the link before it.
        return {"ASIA-" + params.profile, "role-secret-" + params.profile, "role-token-" + params.profile, expiration};
    }

    aws::api::Credentials get_role_credentials(const std::string& sso_region, const std::string& access_token,
                                               const std::string& account_id, const std::string& role_name) override
    {
        role_calls.push_back({sso_region, access_token, account_id, role_name});
        if (role_error_code)
        {
            throw aws::api::ServiceError("sso", "GetRoleCredentials", *role_error_code, "denied", 401, "req-1");
        }
        return {"ASIA-SSO-" + role_name, "sso-secret", "sso-session-token", expiration};
    }

    aws::api::SsoTokenGrant create_token(const std::string& sso_region, const std::string& client_id,
                                         const std::string& client_secret, const std::string& refresh_token) override
    {
        token_calls.push_back({sso_region, client_id, client_secret, refresh_token});
        if (create_token_fails)
        {
            // The code is fixed here, whereas the other two methods throw the code that the test
            // chose.
            throw aws::api::ServiceError("sso-oidc", "CreateToken", "InvalidGrantException", "nope", 400, "req-2");
        }
        return grant;
    }
};

} // namespace velmora::test
