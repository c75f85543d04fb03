#pragma once

#include "core/errors.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Turns any failure of the AWS client into one of the user-facing error classes.
namespace velmora::aws
{

class CredentialsExpiredError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class CredentialsMissingError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

// The profile's role asks for an MFA code: none was typed yet, its credentials ran out, or STS refused it.
class MfaCodeNeededError : public core::TarnlinkError
{
public:
    MfaCodeNeededError(std::string cause, std::string next_action, std::string serial, bool rejected)
        : TarnlinkError(std::move(cause), std::move(next_action)), serial_(std::move(serial)), rejected_(rejected)
    {}

    // The device's mfa_serial, shown in the question; an ARN, so it is in no message.
    const std::string& serial() const { return serial_; }
    bool rejected() const { return rejected_; }

private:
    std::string serial_;
    bool rejected_;
};

class AccessDeniedError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class NetworkUnreachableError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class RegionNotSetError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

class AwsCallError : public core::TarnlinkError
{
public:
    using TarnlinkError::TarnlinkError;
};

inline constexpr std::string_view EXPIRED_CODES[] = {"ExpiredToken", "RequestExpired", "InvalidClientTokenId",
                                                     "ExpiredTokenException"};
inline constexpr std::string_view DENIED_CODES[] = {"AccessDenied", "AccessDeniedException", "UnauthorizedOperation"};

std::optional<std::string> error_code(const std::exception& failure);
bool is_access_denied(const std::exception& failure);
bool is_expired(const std::exception& failure);
std::string sso_login_command(std::string_view profile);

// Never throws. A TarnlinkError comes back unchanged, so translating twice gives the same result, and so does
// a core::CancelledError: a call given up is nothing to tell the user about.
std::exception_ptr translate(const std::exception_ptr& failure, std::string_view profile);

// Inside a catch handler: throws the translation of the failure being handled, with that failure nested
// in it as its cause (a core::CancelledError as it is).
[[noreturn]] void rethrow_translated(std::string_view profile);

// Short type name of a failure: the client's kind name, else the runtime type without namespaces.
std::string short_type_name(const std::exception& failure);

} // namespace velmora::aws
