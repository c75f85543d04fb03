// Every reader of outside input that can hold a credential fails without quoting it.
#include "aws/api/credential_process.h"
#include "aws/api/ini_parser.h"
#include "aws/api/protocols.h"
#include "aws/api/service_model.h"
#include "aws/api/sso_token.h"
#include "core/json_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace velmora::aws::api;
using velmora::core::parse_json_text;

namespace
{

constexpr const char* SECRET = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY40"; // 40 characters, like a secret key
// Differs from SECRET, so a reader that hides one value but quotes the other is still caught.
constexpr const char* TOKEN = "IQoJb3JpZ2luX2VjEXAMPLESESSIONTOKENzdGVzdA";

// The longest run of `secret` found anywhere in `message`.
std::size_t longest_fragment(const std::string& message, const std::string& secret)
{
    std::size_t longest = 0;
    // From each start only lengths above the best so far are tried. If one is missing from the
    // message, longer ones from that start are missing too, so the loop can stop. For secret
    // "abcd" and message "xbcx", start 1 finds "b" and "bc", fails on "bcd", and the result is 2.
    for (std::size_t start = 0; start < secret.size(); ++start)
    {
        for (std::size_t length = longest + 1; start + length <= secret.size(); ++length)
        {
            if (message.find(secret.substr(start, length)) == std::string::npos)
            {
                break;
            }
            longest = length;
        }
    }
    return longest;
}

// An empty result means that nothing was thrown, so callers can use it as the sign of accepted
// input.
std::string failure_of(const std::function<void()>& read)
{
    try
    {
        read();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return {};
}

// The default status is 200, so that a failure comes from the malformed body and not from an HTTP
// error.
HttpResponse answer(std::string body, int status = 200)
{
    return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The credential sits right beside the spot where parsing breaks, because a parser's error text
// tends to quote what it has just read.
TEST(SecretMessages, NoReaderQuotesACredentialItCannotRead)
{
    const std::string s = SECRET;
    const std::string t = TOKEN;
    const SsoTokenSource sso{"dev", std::nullopt, "https://example.awsapps.com/start", "us-east-1"};
    const auto& sso_model = builtin_service_model("sso");
    const auto& oidc_model = builtin_service_model("sso-oidc");
    const auto& sts_model = builtin_service_model("sts");
    const struct
    {
        const char* title;
        // Run later, inside failure_of; the references captured by the lambdas stay valid because
        // the locals above outlive the loop. parse_error returns its error, so that case throws
        // the result itself.
        std::function<void()> read;
    } cases[] = {
        {"control character right after the key", [&] { parse_json_text("{\"SecretAccessKey\": \"" + s + "\t\"}"); }},
        {"control character inside the key",
         [&] { parse_json_text("{\"SecretAccessKey\": \"" + s.substr(0, 20) + "\n" + s.substr(20) + "\"}"); }},
        {"unquoted value", [&] { parse_json_text("{\"SecretAccessKey\": " + s + "}"); }},
        {"bad escape inside the key", [&] { parse_json_text("{\"SecretAccessKey\": \"" + s + "\\q\"}"); }},
        {"unterminated value", [&] { parse_json_text("{\"SessionToken\": \"" + t + s); }},
        {"number overflow", [&] { parse_json_text("{\"n\": 9" + std::string(400, '7') + "e999999}"); }},
        {"SSO role credentials",
         [&] {
             // A raw control character inside a JSON string is invalid, so parsing stops directly
             // after the secret.
             parse_response(sso_model, "GetRoleCredentials",
                            answer("{\"roleCredentials\": {\"accessKeyId\": \"AKIAEXAMPLE\", \"secretAccessKey\": \"" +
                                   s + "\x01\", \"sessionToken\": \"" + t + "\"}}"));
         }},
        {"SSO token response",
         [&] {
             // 0x1F is the last of the control characters that JSON forbids unescaped in a string.
             parse_response(oidc_model, "CreateToken",
                            answer("{\"accessToken\": \"" + t + s + "\x1f\", \"expiresIn\": 3600}"));
         }},
        {"SSO error response",
         [&] { throw parse_error(oidc_model, "CreateToken", answer("{\"error\": \"" + s + "\x02", 400)); }},
        {"STS AssumeRole XML",
         [&] {
             // The extra "<" after the secret starts a tag without a name, which makes the XML
             // malformed.
             parse_response(sts_model, "AssumeRole",
                            HttpResponse{200,
                                         {{"Content-Type", "text/xml"}},
                                         "<AssumeRoleResponse><AssumeRoleResult><Credentials><SecretAccessKey>" + s +
                                             "<</SecretAccessKey></Credentials></AssumeRoleResult>"
                                             "</AssumeRoleResponse>"});
         }},
        {"SSO token cache file",
         [&] { parse_sso_token_text("{\"accessToken\": \"" + t + s + "\u0007\", \"expiresAt\": \"x\"}", sso); }},
        {"credential_process output",
         [&] {
             // In C++ "\b" is one real backspace byte, not the two-character JSON escape, so the
             // string is invalid.
             parse_credential_process_output(
                 "dev", "{\"Version\": 1, \"AccessKeyId\": \"AKIAEXAMPLE\", \"SecretAccessKey\": \"" + s + "\b\"}");
         }},
        {"credentials file",
         [&] { parse_ini_sections("[dev]\naws_access_key_id = AKIAEXAMPLE\n" + s + t + "\n", "credentials"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        const std::string message = failure_of(c.read);
        // Without this, accepted input would give an empty message and pass both leak checks
        // without testing anything.
        ASSERT_FALSE(message.empty()) << "the malformed input was accepted";
        // Short overlaps are allowed because harmless text shares letters with the secrets:
        // quoting the key id AKIAEXAMPLE already matches "EXAMPLE", which is 7 characters.
        EXPECT_LT(longest_fragment(message, s), 8U) << message;
        EXPECT_LT(longest_fragment(message, t), 8U) << message;
    }
}

TEST(SecretMessages, ParseFailuresStillSayWhereAndWhat)
{
    // Lines and columns count from 1. In the first text the tab is the ninth character, hence
    // column 9. The overflow case points at the first digit of the number, column 2 after the
    // leading space.
    const struct
    {
        std::string text;
        const char* message;
    } cases[] = {
        {"{\"a\": \"x\ty\"}", "parse error at line 1, column 9: syntax error while parsing value - invalid string: "
                              "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"[1,\n tru]", "parse error at line 2, column 5: syntax error while parsing value - invalid literal"},
        {"[1,\n 2e99999]", "number overflow at line 2, column 2"},
        {"{\"a\": 1,}", "parse error at line 1, column 9: syntax error while parsing object key - unexpected '}'; "
                        "expected string literal"},
    };
    for (const auto& c : cases)
    {
        // Compares the whole message, so any extra text, such as a quoted piece of the input,
        // fails as well.
        EXPECT_EQ(failure_of([&] { parse_json_text(c.text); }), c.message) << c.text;
    }
}

} // namespace
