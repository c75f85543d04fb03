/*
 * Checks how failures of the API layer become the errors a user reads: their class, their exact
 * text, and which exceptions go through untouched. translate() takes and returns an exception_ptr,
 * while rethrow_translated() works on the exception being handled, so its tests call it from
 * inside a catch block. The last test covers the predicates that sort errors by code or class
 * without translating them.
 */
#include "aws/aws_errors.h"

#include "aws/api/errors.h"
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace velmora::aws
{
namespace
{

// Status, operation and message stay fixed, so the code alone makes the difference between rows.
api::ServiceError service_error(std::optional<std::string> code)
{
    return api::ServiceError("ssm", "DescribeInstanceInformation", std::move(code), "details", 400, "req-1");
}

// The failure and the class check are type-erased, which lets one table hold exceptions of
// unrelated types.
struct TranslationCase
{
    const char* name;
    std::function<std::exception_ptr()> failure;
    std::function<bool(const std::exception&)> has_class;
    std::string message;
};

// Uses dynamic_cast, so a class derived from T passes as well.
template <typename T> std::function<bool(const std::exception&)> is_a()
{
    return [](const std::exception& e) { return dynamic_cast<const T*>(&e) != nullptr; };
}

// T is deduced from the argument, so the exception_ptr holds the concrete class and nothing is
// sliced off. A new exception_ptr is made on each call.
template <typename T> std::function<std::exception_ptr()> raise(T failure)
{
    return [failure] { return std::make_exception_ptr(failure); };
}

// The three SSO failures share one text, and the MFA text depends on the rejected flag. The text
// for a vanished profile suggests a literal <name>, since a command for “prod” would be of no use
// there. Errors without a service code are named by their type alone: the invalid_argument row
// proves that what() stays out of the text shown.
TEST(AwsErrorTranslation, EveryRowGivesItsClassAndExactTexts)
{
    const std::vector<TranslationCase> cases{
        {"sso expired", raise(api::SsoTokenExpiredError("x")), is_a<CredentialsExpiredError>(),
         "The SSO session for profile \u201cprod\u201d has expired. Run `aws sso login --profile prod`, then Refresh."},
        {"sso load", raise(api::SsoTokenLoadError("x")), is_a<CredentialsExpiredError>(),
         "The SSO session for profile \u201cprod\u201d has expired. Run `aws sso login --profile prod`, then Refresh."},
        {"sso refresh", raise(api::SsoTokenRefreshError("x")), is_a<CredentialsExpiredError>(),
         "The SSO session for profile \u201cprod\u201d has expired. Run `aws sso login --profile prod`, then Refresh."},
        {"MFA code needed", raise(api::MfaCodeRequiredError("x", "arn:aws:iam::1:mfa/d", false)),
         is_a<MfaCodeNeededError>(),
         "Profile \u201cprod\u201d needs an MFA code. Enter the code from your MFA device."},
        {"MFA code refused", raise(api::MfaCodeRequiredError("x", "arn:aws:iam::1:mfa/d", true)),
         is_a<MfaCodeNeededError>(),
         "The MFA code for profile \u201cprod\u201d was not accepted. Check the code on your MFA device and enter a "
         "fresh one."},
        {"profile gone", raise(api::ProfileNotFoundError("x")), is_a<CredentialsMissingError>(),
         "Profile \u201cprod\u201d is no longer in your AWS config. Pick another profile, or run `aws configure "
         "--profile <name>`."},
        {"no credentials", raise(api::NoCredentialsError("x")), is_a<CredentialsMissingError>(),
         "Profile \u201cprod\u201d has no usable credentials. Run `aws configure --profile prod`, or `aws sso login "
         "--profile prod` if it is an SSO profile."},
        {"partial credentials", raise(api::PartialCredentialsError("x")), is_a<CredentialsMissingError>(),
         "Profile \u201cprod\u201d has no usable credentials. Run `aws configure --profile prod`, or `aws sso login "
         "--profile prod` if it is an SSO profile."},
        {"no region", raise(api::NoRegionError("x")), is_a<RegionNotSetError>(),
         "No AWS region is set for profile \u201cprod\u201d. Add `region = <name>` to that profile in ~/.aws/config, "
         "then Refresh."},
        {"no connection", raise(api::EndpointConnectionError("x")), is_a<NetworkUnreachableError>(),
         "Can't reach AWS. Check your network or VPN connection, then Refresh."},
        {"expired code", raise(service_error("InvalidClientTokenId")), is_a<CredentialsExpiredError>(),
         "The credentials for profile \u201cprod\u201d have expired. Refresh them \u2014 for SSO, run `aws sso login "
         "--profile prod` \u2014 then Refresh."},
        {"denied code", raise(service_error("AccessDeniedException")), is_a<AccessDeniedError>(),
         "Profile \u201cprod\u201d is not allowed to perform this action (AccessDeniedException). Check the IAM "
         "policy for this identity \u2014 see the README for the minimum policy."},
        {"other code", raise(service_error("ThrottlingException")), is_a<AwsCallError>(),
         "AWS returned an error (ThrottlingException). See the log file for the full response, then Refresh to try "
         "again."},
        {"service error without code", raise(service_error(std::nullopt)), is_a<AwsCallError>(),
         "An AWS call failed: ServiceError. See the log file for details, then Refresh to try again."},
        {"client kind", raise(api::ResponseParseError("x")), is_a<AwsCallError>(),
         "An AWS call failed: ResponseParseError. See the log file for details, then Refresh to try again."},
        {"runtime failure", raise(std::invalid_argument("secret-looking text")), is_a<AwsCallError>(),
         "An AWS call failed: invalid_argument. See the log file for details, then Refresh to try again."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::exception_ptr translated = translate(c.failure(), "prod");
        try
        {
            // An exception_ptr can only be inspected by rethrowing it. A result that isn't a
            // TarnlinkError escapes the handler below and fails the test.
            std::rethrow_exception(translated);
        }
        catch (const core::TarnlinkError& e)
        {
            EXPECT_TRUE(c.has_class(e)) << core::type_name(e);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// The device ARN has to survive as data, because the prompt for a code needs it, while the text
// shown to the user must not contain it.
TEST(AwsErrorTranslation, AnMfaFailureKeepsItsDeviceForTheQuestionButNotInItsText)
{
    try
    {
        try
        {
            throw api::MfaCodeRequiredError("x", "arn:aws:iam::111122223333:mfa/dev", true);
        }
        catch (...)
        {
            rethrow_translated("prod");
        }
    }
    catch (const MfaCodeNeededError& e)
    {
        EXPECT_EQ(e.serial(), "arn:aws:iam::111122223333:mfa/dev");
        EXPECT_TRUE(e.rejected());
        EXPECT_EQ(e.message().find("arn:"), std::string::npos);
        // Returning from the handler leaves the FAIL below for the case where nothing was thrown.
        return;
    }
    FAIL() << "not an MfaCodeNeededError";
}

// Two exception_ptr values are equal only when they refer to the same exception object, so these
// checks rule out a copy or a second wrapping. Passing “other” the second time would show up as a
// text naming the wrong profile.
TEST(AwsErrorTranslation, TarnlinkErrorsPassThroughUnchangedSoTranslatingTwiceIsStable)
{
    const auto original = std::make_exception_ptr(core::PreflightError("cause.", "next."));
    EXPECT_EQ(translate(original, "prod"), original);
    const auto once = translate(std::make_exception_ptr(service_error("AccessDenied")), "prod");
    EXPECT_EQ(translate(once, "other"), once);
}

// Covers both entry points. Callers tell a cancel from a failure by its class, so wrapping it
// would turn a user's own cancel into an error message.
TEST(AwsErrorTranslation, ACancelledCallStaysCancelledInsteadOfBecomingAnErrorToShow)
{
    const auto cancelled = std::make_exception_ptr(core::CancelledError());
    EXPECT_EQ(translate(cancelled, "prod"), cancelled);
    try
    {
        std::rethrow_exception(cancelled);
    }
    catch (...)
    {
        // The handler makes the cancelled exception the current one, which is what
        // rethrow_translated() reads.
        EXPECT_THROW(rethrow_translated("prod"), core::CancelledError);
    }
}

// An int has no what() and isn't a std::exception, so only a catch-all handler can translate it.
TEST(AwsErrorTranslation, NonStandardThrownValuesStillTranslate)
{
    const auto translated = translate(std::make_exception_ptr(42), "prod");
    EXPECT_THROW(std::rethrow_exception(translated), AwsCallError);
}

TEST(AwsErrorTranslation, RethrowTranslatedNestsTheCause)
{
    try
    {
        try
        {
            throw service_error("ExpiredToken");
        }
        catch (...)
        {
            rethrow_translated("dev");
        }
    }
    catch (const CredentialsExpiredError& e)
    {
        // The thrown object carries its cause through std::nested_exception, a base that
        // CredentialsExpiredError need not declare itself; hence the runtime cast.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), api::ServiceError);
        // The name must stay the plain class name even though the object also carries a nested
        // cause.
        EXPECT_EQ(short_type_name(e), "CredentialsExpiredError");
        return;
    }
    FAIL() << "nothing thrown";
}

TEST(AwsErrorPredicates, CodesAndKinds)
{
    EXPECT_EQ(error_code(service_error("Throttling")), "Throttling");
    EXPECT_EQ(error_code(service_error(std::nullopt)), std::nullopt);
    // A code comes only from a ServiceError; text that looks like a code isn't parsed.
    EXPECT_EQ(error_code(std::runtime_error("AccessDenied")), std::nullopt);
    // The two lists are disjoint, and each code is tested against both predicates so that no error
    // counts as both denied and expired.
    for (const char* code : {"AccessDenied", "AccessDeniedException", "UnauthorizedOperation"})
    {
        EXPECT_TRUE(is_access_denied(service_error(code))) << code;
        EXPECT_FALSE(is_expired(service_error(code))) << code;
    }
    for (const char* code : {"ExpiredToken", "RequestExpired", "InvalidClientTokenId", "ExpiredTokenException"})
    {
        EXPECT_TRUE(is_expired(service_error(code))) << code;
        EXPECT_FALSE(is_access_denied(service_error(code))) << code;
    }
    // The class decides here, not the message, although the message equals a denial code.
    EXPECT_FALSE(is_access_denied(api::NoCredentialsError("AccessDenied")));
    // An SSO token that can't be loaded counts as expired without any service code, in line with
    // its row in the translation table.
    EXPECT_TRUE(is_expired(api::SsoTokenLoadError("x")));
    EXPECT_FALSE(is_expired(api::NoCredentialsError("x")));
    EXPECT_EQ(sso_login_command("dev-admin"), "aws sso login --profile dev-admin");
}

} // namespace
} // namespace velmora::aws
