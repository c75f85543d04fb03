/*
 * Sorts a failure by its runtime type, then by its service error code, and turns it into a
 * user-facing error with a cause and a next step. The translation goes through an exception_ptr,
 * so it can be stored or passed on without being thrown. Rethrowing builds on the same
 * translation, but recovers the concrete class so that the original failure can be nested inside
 * it. Errors that are already user-facing, and cancellations, pass through both routes unchanged.
 */
#include "aws/aws_errors.h"

#include "aws/api/errors.h"
#include "core/cancel.h"

#include <fmt/format.h>

#include <algorithm>
#include <typeinfo>

namespace velmora::aws
{

namespace
{

// The quotation marks around a profile name are the typographic ones.
std::string quoted(std::string_view profile)
{
    return fmt::format("\u201c{}\u201d", profile);
}

// An absent code matches no list, so failures that carry none can be passed in directly.
template <std::size_t N> bool contains(const std::string_view (&codes)[N], const std::optional<std::string>& code)
{
    return code && std::find(std::begin(codes), std::end(codes), *code) != std::end(codes);
}

// Expired, unreadable and unrefreshable tokens count as one case, because a new sign-in is the
// remedy offered for all three.
bool is_sso_token_failure(const std::exception& failure)
{
    return dynamic_cast<const api::SsoTokenExpiredError*>(&failure) != nullptr ||
           dynamic_cast<const api::SsoTokenLoadError*>(&failure) != nullptr ||
           dynamic_cast<const api::SsoTokenRefreshError*>(&failure) != nullptr;
}

template <typename T> bool is(const std::exception& failure)
{
    return dynamic_cast<const T*>(&failure) != nullptr;
}

// The tests run in order and the first match decides: specific types come before the service code,
// and the type name is the last resort. Formatting can throw here; translate catches that.
std::exception_ptr translate_known(const std::exception& failure, std::string_view profile)
{
    const std::string name = quoted(profile);
    const std::string login = sso_login_command(profile);
    if (is_sso_token_failure(failure))
    {
        return std::make_exception_ptr(
            CredentialsExpiredError(fmt::format("The SSO session for profile {} has expired.", name),
                                    fmt::format("Run `{}`, then Refresh.", login)));
    }
    // The rejected flag picks both texts and travels on with the serial, so a handler can tell a
    // refused code from a first request.
    if (const auto* mfa = dynamic_cast<const api::MfaCodeRequiredError*>(&failure))
    {
        return std::make_exception_ptr(
            MfaCodeNeededError(mfa->rejected() ? fmt::format("The MFA code for profile {} was not accepted.", name)
                                               : fmt::format("Profile {} needs an MFA code.", name),
                               mfa->rejected() ? "Check the code on your MFA device and enter a fresh one."
                                               : "Enter the code from your MFA device.",
                               mfa->serial(), mfa->rejected()));
    }
    if (is<api::ProfileNotFoundError>(failure))
    {
        return std::make_exception_ptr(
            CredentialsMissingError(fmt::format("Profile {} is no longer in your AWS config.", name),
                                    "Pick another profile, or run `aws configure --profile <name>`."));
    }
    if (is<api::NoCredentialsError>(failure) || is<api::PartialCredentialsError>(failure))
    {
        return std::make_exception_ptr(CredentialsMissingError(
            fmt::format("Profile {} has no usable credentials.", name),
            fmt::format("Run `aws configure --profile {}`, or `{}` if it is an SSO profile.", profile, login)));
    }
    if (is<api::NoRegionError>(failure))
    {
        return std::make_exception_ptr(
            RegionNotSetError(fmt::format("No AWS region is set for profile {}.", name),
                              "Add `region = <name>` to that profile in ~/.aws/config, then Refresh."));
    }
    if (is<api::EndpointConnectionError>(failure))
    {
        return std::make_exception_ptr(
            NetworkUnreachableError("Can't reach AWS.", "Check your network or VPN connection, then Refresh."));
    }
    // From here only the code matters: ExpiredToken becomes CredentialsExpiredError, AccessDenied
    // becomes AccessDeniedError, and a code in neither list, such as Throttling, becomes
    // AwsCallError with the code in its text.
    if (const auto code = error_code(failure))
    {
        if (contains(EXPIRED_CODES, code))
        {
            return std::make_exception_ptr(CredentialsExpiredError(
                fmt::format("The credentials for profile {} have expired.", name),
                fmt::format("Refresh them \u2014 for SSO, run `{}` \u2014 then Refresh.", login)));
        }
        if (contains(DENIED_CODES, code))
        {
            return std::make_exception_ptr(AccessDeniedError(
                fmt::format("Profile {} is not allowed to perform this action ({}).", name, *code),
                "Check the IAM policy for this identity \u2014 see the README for the minimum policy."));
        }
        return std::make_exception_ptr(
            AwsCallError(fmt::format("AWS returned an error ({}).", *code),
                         "See the log file for the full response, then Refresh to try again."));
    }
    // Only the type name is shown; the failure's own message is left out of the user's text.
    return std::make_exception_ptr(AwsCallError(fmt::format("An AWS call failed: {}.", short_type_name(failure)),
                                                "See the log file for details, then Refresh to try again."));
}

// Throws only if the translation is a T, and otherwise returns so that the next class can be
// tried. The static type is needed because std::throw_with_nested builds a new type derived from
// T, which handlers for T still catch.
template <typename T> void nest_if(const std::exception_ptr& translated)
{
    // Holds the copy beyond the catch block below; thrown inside it, the nested cause would be the
    // translation itself instead of the original failure.
    std::optional<T> copy;
    try
    {
        std::rethrow_exception(translated);
    }
    catch (const T& error)
    {
        copy = error;
    }
    catch (...) // NOLINT(bugprone-empty-catch): not this class
    {}
    if (copy)
    {
        std::throw_with_nested(*copy);
    }
}

} // namespace

std::optional<std::string> error_code(const std::exception& failure)
{
    if (const auto* service = dynamic_cast<const api::ServiceError*>(&failure))
    {
        return service->code();
    }
    return std::nullopt;
}

bool is_access_denied(const std::exception& failure)
{
    return contains(DENIED_CODES, error_code(failure));
}

// Covers both ways a sign-in can run out: a local SSO token problem, or a service response with an
// expiry code.
bool is_expired(const std::exception& failure)
{
    return is_sso_token_failure(failure) || contains(EXPIRED_CODES, error_code(failure));
}

std::string sso_login_command(std::string_view profile)
{
    return fmt::format("aws sso login --profile {}", profile);
}

std::string short_type_name(const std::exception& failure)
{
    if (const auto* client = dynamic_cast<const api::ClientError*>(&failure))
    {
        return std::string(client->kind());
    }
    std::string name = core::type_name(failure);
    // A failure thrown with a nested cause has a wrapper type around its own.
    constexpr std::string_view NESTED = "std::_Nested_exception<";
    // Strips the wrapper and its closing bracket, so std::_Nested_exception<a::B> becomes a::B and
    // then B below.
    if (name.starts_with(NESTED) && name.ends_with('>'))
    {
        name = name.substr(NESTED.size(), name.size() - NESTED.size() - 1);
    }
    // Keep the last component of a qualified name, but not one that sits inside template arguments.
    const auto template_start = name.find('<');
    // Searching backwards from the first angle bracket turns a::Box<b::C> into Box<b::C>. Without
    // a bracket the search starts at the end of the name.
    const auto last_scope = name.rfind("::", template_start);
    if (last_scope != std::string::npos)
    {
        name.erase(0, last_scope + 2);
    }
    return name;
}

// Rethrowing is how the pointer's content is inspected, so the pointer must not be null. The two
// pass-through handlers must stay ahead of the std::exception one, which would otherwise translate
// those errors again.
std::exception_ptr translate(const std::exception_ptr& failure, std::string_view profile)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const core::TarnlinkError&)
    {
        return failure;
    }
    catch (const core::CancelledError&)
    {
        return failure;
    }
    catch (const std::exception& error)
    {
        // Building the messages allocates memory, so a failure there is replaced by a fixed text
        // instead of escaping.
        try
        {
            return translate_known(error, profile);
        }
        catch (...)
        {
            return std::make_exception_ptr(AwsCallError("An AWS call failed: bad_alloc.",
                                                        "See the log file for details, then Refresh to try again."));
        }
    }
    catch (...)
    {
        return std::make_exception_ptr(
            AwsCallError("An AWS call failed: unknown.", "See the log file for details, then Refresh to try again."));
    }
}

// Must run while an exception is being handled, since a bare throw with none active terminates the
// program.
void rethrow_translated(std::string_view profile)
{
    try
    {
        throw;
    }
    catch (const core::TarnlinkError&)
    {
        throw;
    }
    catch (const core::CancelledError&)
    {
        throw;
    }
    catch (...) // NOLINT(bugprone-empty-catch): anything else is translated below
    {}
    // The inner handler has ended, so the current exception is again the one the caller is
    // handling.
    const std::exception_ptr translated = translate(std::current_exception(), profile);
    // Nesting captures the failure being handled, so the copy is thrown outside the inner handler.
    nest_if<CredentialsExpiredError>(translated);
    nest_if<MfaCodeNeededError>(translated);
    nest_if<CredentialsMissingError>(translated);
    nest_if<AccessDeniedError>(translated);
    nest_if<NetworkUnreachableError>(translated);
    nest_if<RegionNotSetError>(translated);
    // At most one of these calls throws, as none of the classes derives from another. A class
    // newly returned by translate_known needs its own line here to keep its cause.
    nest_if<AwsCallError>(translated);
    // Reached when no class above matched; the translation is then thrown without a nested cause.
    std::rethrow_exception(translated);
}

} // namespace velmora::aws
