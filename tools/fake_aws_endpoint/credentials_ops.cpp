// STS, the SSO portal and SSO-OIDC: the operations that hand out credentials.

#include "operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velmora::fake_aws::detail
{
namespace
{

constexpr const char* STS_XMLNS = "https://sts.amazonaws.com/doc/2011-06-15/";
// Applies when AssumeRole carries no DurationSeconds, and to all role credentials from the SSO
// portal, where the request has no say in the lifetime.
constexpr long DEFAULT_LIFETIME_S = 3600;

// A parameter sent empty is refused just like one left out, so callers get a non-empty string.
// `name` is the spelling looked up in the request and `member` the one quoted in the error, such
// as "RoleArn" and "roleArn".
std::string required(const Call& call, const std::string& name, const std::string& member)
{
    auto value = param(call, name);
    if (!value || value->empty())
    {
        throw ServiceError(400, "ValidationError",
                           fmt::format("1 validation error detected: Value null at '{}' failed to satisfy constraint: "
                                       "Member must not be null",
                                       member));
    }
    return *value;
}

// Reads call.caller without a check: the server's authenticate step must have filled it before the
// operation is answered.
Reply get_caller_identity(const Call& call)
{
    XmlAnswer answer(call, STS_XMLNS);
    add_text(answer.result(), "UserId", call.caller->user_id);
    add_text(answer.result(), "Account", call.caller->account);
    add_text(answer.result(), "Arn", call.caller->arn);
    return answer.reply();
}

// As STS: a role whose trust policy asks for MFA needs the device's serial and its current code; a serial
// given for any role is checked too.
void check_mfa(const Call& call, const ServerState& state, const std::string& role_arn)
{
    const auto serial = param(call, "SerialNumber");
    const auto code = param(call, "TokenCode");
    const auto& roles = state.scenario.mfa_roles;
    const bool needed = std::find(roles.begin(), roles.end(), role_arn) != roles.end();
    // Only a request with neither value, for a role outside mfa_roles, skips the check. A code
    // sent without a serial goes on and is refused below, even when the role itself asks for no
    // MFA.
    if (!needed && !serial && !code)
    {
        return;
    }
    const auto& devices = state.scenario.mfa_devices;
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const MfaDevice& known) { return serial && known.serial_number == *serial; });
    // The order matters: `device` may be dereferenced only once it is known not to be end().
    // Absent values, an unknown serial and a wrong code all give the same error.
    if (!serial || !code || device == devices.end() || device->code != *code)
    {
        throw ServiceError(403, "AccessDenied",
                           "MultiFactorAuthentication failed with invalid MFA one time pass code. ");
    }
}

// Checks run from the shape of the request to the rights of the caller: parameters, ARN form,
// allowed roles, MFA, then duration. No identity is issued until all have passed, so a refused
// call leaves no new credentials in the state.
Reply assume_role(const Call& call, ServerState& state)
{
    const std::string role_arn = required(call, "RoleArn", "roleArn");
    const std::string session = required(call, "RoleSessionName", "roleSessionName");
    // arn:aws:iam::ACCOUNT:role/[PATH/]NAME
    const auto role_at = role_arn.find(":role/");
    const std::string prefix = "arn:aws:iam::";
    // The prefix is 13 characters long, so a ":role/" found at 13 means an empty account, which
    // the last condition refuses.
    if (role_arn.rfind(prefix, 0) != 0 || role_at == std::string::npos || role_at <= prefix.size())
    {
        throw ServiceError(400, "ValidationError", fmt::format("{} is invalid", role_arn));
    }
    const auto& allowed = state.scenario.assumable_roles;
    // Without a list any well-formed role may be assumed; a list that is present but empty allows
    // none.
    if (allowed && std::find(allowed->begin(), allowed->end(), role_arn) == allowed->end())
    {
        throw ServiceError(403, "AccessDenied",
                           fmt::format("User: {} is not authorized to perform: sts:AssumeRole on resource: {}",
                                       call.caller->arn, role_arn));
    }
    check_mfa(call, state, role_arn);
    long duration_s = DEFAULT_LIFETIME_S;
    if (const auto text = param(call, "DurationSeconds"))
    {
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), duration_s);
        // Comparing `end` with the end of the text refuses trailing characters: "3600s" parses as
        // 3600 but stops one character early. Both limits, 900 and 43200, are themselves accepted.
        if (error != std::errc() || end != text->data() + text->size() || duration_s < 900 || duration_s > 43200)
        {
            throw ServiceError(400, "ValidationError",
                               fmt::format("1 validation error detected: Value '{}' at 'durationSeconds' failed to "
                                           "satisfy constraint: Member must have value between 900 and 43200",
                                           *text));
        }
    }
    // For arn:aws:iam::123456789012:role/team/Deploy, role_at is 25, so the account is the 12
    // characters from 13 on. The name is what follows the last slash, "Deploy"; the path is
    // dropped from the issued ARN.
    const std::string account = role_arn.substr(prefix.size(), role_at - prefix.size());
    const std::string role_name = role_arn.substr(role_arn.rfind('/') + 1);
    // Hashing the ARN gives a role the same id each time it is assumed within one process, while
    // the modulo keeps the number to at most 12 digits.
    const std::string role_id = "AROAFAKE" + std::to_string(std::hash<std::string>{}(role_arn) % 1'000'000'000'000);
    // The identity is registered in the state, where the server's find_identity looks up later
    // requests signed with the new key.
    const Identity& issued =
        state.issue_identity(fmt::format("arn:aws:sts::{}:assumed-role/{}/{}", account, role_name, session), account,
                             role_id + ":" + session, state.issued_lifetime(duration_s));
    XmlAnswer answer(call, STS_XMLNS);
    auto user = answer.result().append_child("AssumedRoleUser");
    add_text(user, "AssumedRoleId", issued.user_id);
    add_text(user, "Arn", issued.arn);
    auto credentials = answer.result().append_child("Credentials");
    add_text(credentials, "AccessKeyId", issued.access_key_id);
    add_text(credentials, "SecretAccessKey", issued.secret_access_key);
    add_text(credentials, "SessionToken", *issued.session_token);
    add_text(credentials, "Expiration", format_iso8601(*issued.expires));
    return answer.reply();
}

// Accepts tokens from the scenario as well as those create_token has handed out. A token without
// an expiry stays valid; one whose expiry equals the current clock value is already refused.
bool sso_token_valid(const ServerState& state, const std::string& token)
{
    const auto now = state.clock();
    const auto valid = [&](const SsoAccessToken& known) {
        return known.token == token && (!known.expires || *known.expires > now);
    };
    return std::any_of(state.scenario.sso_access_tokens.begin(), state.scenario.sso_access_tokens.end(), valid) ||
           std::any_of(state.issued_sso_tokens.begin(), state.issued_sso_tokens.end(), valid);
}

// Authenticated by the bearer token alone, as these requests carry no signature. The role and
// account are taken as given and not compared with any list, so any pair yields credentials once
// the token is valid.
Reply get_role_credentials(const Call& call, ServerState& state)
{
    const auto role_name = param(call, "role_name");
    const auto account_id = param(call, "account_id");
    if (!call.bearer_token || !role_name || !account_id)
    {
        throw ServiceError(400, "InvalidRequestException", "Missing required parameter");
    }
    if (!sso_token_valid(state, *call.bearer_token))
    {
        throw ServiceError(401, "UnauthorizedException", "Session token not found or invalid");
    }
    const Identity& issued = state.issue_identity(
        fmt::format("arn:aws:sts::{}:assumed-role/AWSReservedSSO_{}_fake/fake-sso-user", *account_id, *role_name),
        *account_id, "AROAFAKESSO:fake-sso-user", state.issued_lifetime(DEFAULT_LIFETIME_S));
    // The portal's answer gives the expiry as a number of milliseconds since the epoch, unlike the
    // ISO 8601 text in the AssumeRole answer.
    const auto expiration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(issued.expires->time_since_epoch()).count();
    return json_reply({{"roleCredentials",
                        {{"accessKeyId", issued.access_key_id},
                         {"secretAccessKey", issued.secret_access_key},
                         {"sessionToken", *issued.session_token},
                         {"expiration", expiration_ms}}}},
                      Protocol::REST_JSON);
}

// A missing key and a value that is not a string both come back as an empty string, so
// create_token can compare fields without checking their type first.
std::string body_text(const Call& call, const char* key)
{
    const auto found = call.body.find(key);
    return found != call.body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Reply create_token(const Call& call, ServerState& state)
{
    if (body_text(call, "grantType") != "refresh_token")
    {
        throw ServiceError(400, "UnsupportedGrantTypeException", "Unsupported grant type");
    }
    const auto& grants = state.scenario.sso_refresh_grants;
    // The search stops at the first grant with this client id; the secret and the refresh token
    // are then compared with that grant alone.
    const auto grant = std::find_if(grants.begin(), grants.end(), [&](const SsoRefreshGrant& known) {
        return known.client_id == body_text(call, "clientId");
    });
    if (grant == grants.end() || grant->client_secret != body_text(call, "clientSecret"))
    {
        throw ServiceError(401, "InvalidClientException", "Invalid client");
    }
    if (grant->refresh_token != body_text(call, "refreshToken"))
    {
        throw ServiceError(400, "InvalidGrantException", "Invalid grant provided");
    }
    // The stored expiry and the expiresIn sent to the client come from the same grant value, so
    // sso_token_valid stops accepting the token when the client expects it to. The refresh token
    // is returned unchanged and can be used again.
    SsoAccessToken issued;
    issued.token = "aoaFake" + state.random_text(60, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    issued.expires = state.clock() + std::chrono::seconds(grant->expires_in_s);
    state.issued_sso_tokens.push_back(issued);
    return json_reply({{"accessToken", issued.token},
                       {"tokenType", "Bearer"},
                       {"expiresIn", grant->expires_in_s},
                       {"refreshToken", grant->refresh_token}},
                      Protocol::REST_JSON);
}

} // namespace

// Everything but AssumeRole gets the caller identity, so a further STS operation needs its own
// branch here.
Reply answer_sts(Call& call, ServerState& state)
{
    if (call.operation == "AssumeRole")
    {
        return assume_role(call, state);
    }
    return get_caller_identity(call);
}

// Serves both the portal and the OIDC service: identify sets one of two operation names for their
// paths, and the one that is not CreateToken falls through to the role credentials.
Reply answer_sso(Call& call, ServerState& state)
{
    if (call.operation == "CreateToken")
    {
        return create_token(call, state);
    }
    return get_role_credentials(call, state);
}

} // namespace velmora::fake_aws::detail
