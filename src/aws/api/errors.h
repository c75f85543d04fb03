#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// Failure kinds of our AWS API client. Callers tell them apart by type; `kind()` is the short type
// name shown to users when nothing better is known. No message ever carries a credential or token.
namespace velmora::aws::api
{

class ClientError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    virtual std::string_view kind() const noexcept = 0;
};

// The arguments are a class name and its base, which cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELMORA_AWS_ERROR_KIND(Name, Base)                                                                             \
    class Name : public Base                                                                                           \
    {                                                                                                                  \
    public:                                                                                                            \
        using Base::Base;                                                                                              \
        std::string_view kind() const noexcept override { return #Name; }                                              \
    }
// NOLINTEND(bugprone-macro-parentheses)

// The shared config or credentials file cannot be parsed.
VELMORA_AWS_ERROR_KIND(ConfigParseError, ClientError);
// The configuration is readable but contradictory (source_profile cycle, unknown credential_source, ...).
VELMORA_AWS_ERROR_KIND(InvalidConfigError, ClientError);
// The named profile does not exist in either file.
VELMORA_AWS_ERROR_KIND(ProfileNotFoundError, ClientError);
// No credential source in the chain produced anything.
VELMORA_AWS_ERROR_KIND(NoCredentialsError, ClientError);
// A source produced only part of a credential (a key id without a secret, ...).
VELMORA_AWS_ERROR_KIND(PartialCredentialsError, ClientError);
// credential_process failed or answered something unusable.
VELMORA_AWS_ERROR_KIND(CredentialProcessError, ClientError);
// No region from the request, the profile or the environment.
VELMORA_AWS_ERROR_KIND(NoRegionError, ClientError);
// The endpoint URL (from the environment or the profile) is not usable.
VELMORA_AWS_ERROR_KIND(InvalidEndpointError, ClientError);
// Connecting to the endpoint failed (DNS, refused, unreachable, connect timeout, TLS handshake).
VELMORA_AWS_ERROR_KIND(EndpointConnectionError, ClientError);
// The connection was made but the exchange failed (read timeout, reset mid-response).
VELMORA_AWS_ERROR_KIND(TransportError, ClientError);
// A response that cannot be read: malformed, truncated, oversized, wrong shape.
VELMORA_AWS_ERROR_KIND(ResponseParseError, ClientError);

// The three SSO token failures.
// The cached token has expired or was revoked.
VELMORA_AWS_ERROR_KIND(SsoTokenExpiredError, ClientError);
// The token could not be loaded from the cache (missing, unreadable, malformed).
VELMORA_AWS_ERROR_KIND(SsoTokenLoadError, ClientError);
// Retrieving or refreshing the token from its provider failed.
VELMORA_AWS_ERROR_KIND(SsoTokenRefreshError, ClientError);

// A role that needs an MFA code was asked for without one and no earlier code's credentials are left.
class MfaCodeRequiredError : public ClientError
{
public:
    MfaCodeRequiredError(const std::string& message, std::string serial, bool rejected)
        : ClientError(message), serial_(std::move(serial)), rejected_(rejected)
    {}
    std::string_view kind() const noexcept override { return "MfaCodeRequiredError"; }

    // The mfa_serial of the profile, for the question; an ARN, so never put into a message.
    const std::string& serial() const noexcept { return serial_; }
    // STS refused the code that was given.
    bool rejected() const noexcept { return rejected_; }

private:
    std::string serial_;
    bool rejected_;
};

#undef VELMORA_AWS_ERROR_KIND

// An error response of a service.
class ServiceError : public ClientError
{
public:
    ServiceError(std::string service, std::string operation, std::optional<std::string> code, std::string message,
                 int http_status, std::string request_id);

    std::string_view kind() const noexcept override { return "ServiceError"; }

    const std::string& service() const noexcept { return service_; }
    const std::string& operation() const noexcept { return operation_; }
    // The "Code" of the response's "Error" part; absent when the response carried none.
    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::string& error_message() const noexcept { return message_; }
    int http_status() const noexcept { return http_status_; }
    const std::string& request_id() const noexcept { return request_id_; }

private:
    std::string service_;
    std::string operation_;
    std::optional<std::string> code_;
    std::string message_;
    int http_status_;
    std::string request_id_;
};

} // namespace velmora::aws::api
