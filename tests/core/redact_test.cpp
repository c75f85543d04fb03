#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

struct RedactCase
{
    std::string input;
    std::string expected;
};

void expect_redacted(const std::vector<RedactCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE("input: " + c.input);
        EXPECT_EQ(redact(c.input), c.expected);
    }
}

RedactCase unchanged(const std::string& text)
{
    return {text, text};
}

std::string run_of(std::size_t length)
{
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
    {
        out += alphabet[i % alphabet.size()];
    }
    return out;
}

const std::vector<RedactCase>& aws_identifier_cases()
{
    static const std::vector<RedactCase> cases = {
        {"AKIAIOSFODNN7EXAMPLE", "[redacted]"},
        {"assumed with AKIAIOSFODNN7EXAMPLE, retrying", "assumed with [redacted], retrying"},
        {"AKIAIOSFODNN7EXAMPLE ASIAIOSFODNN7EXAMPLF", "[redacted] [redacted]"},
        {"ключ AKIAIOSFODNN7EXAMPLE", "ключ [redacted]"},
        {"AKIA" + std::string(12, 'Q'), "[redacted]"},
        {"AKIA" + std::string(20, 'Q'), "[redacted]"},
        unchanged("AKIA" + std::string(11, 'Q')),
        unchanged("AKIA" + std::string(21, 'Q')),
        unchanged("xAKIAIOSFODNN7EXAMPLE"),
        unchanged("AKIAIOSFODNN7EXAMPLEx"),
        unchanged("éAKIAIOSFODNN7EXAMPLE"),
        unchanged("AKIAIOSFODNN7EXAMPLEé"),
        unchanged("akiaiosfodnn7example"),
        unchanged("AKIAiosfodnn7example"),
        unchanged("AKIBIOSFODNN7EXAMPLE"),
    };
    return cases;
}

const std::vector<RedactCase>& named_secret_cases()
{
    static const std::vector<RedactCase> cases = {
        {"password=hunter2x", "[redacted]"},
        {R"({"SessionToken": "abcdefgh12345"})", R"({"[redacted]"})"},
        {R"("SessionToken": "abcdefgh12345", "Expiration": 1)", R"("[redacted]", "Expiration": 1)"},
        {"CLIENT_SECRET = s3cr3tvalue", "[redacted]"},
        {"aws_session_token=abcdefgh12,region=eu-west-1", "[redacted],region=eu-west-1"},
        {"user: \"password\":\"abcdefgh\"}", "user: \"[redacted]\"}"},
        {"token=AKIAIOSFODNN7EXAMPLE", "[redacted]"},
        // Caseless matching folds long s (U+017F) to s and the Kelvin sign (U+212A) to k.
        {"\u017Fecret=abcdefgh12", "[redacted]"},
        {"to\u212Aen: abcdefgh12", "[redacted]"},
        unchanged("password=hunter2"),
        unchanged("secret: abc defghijkl"),
        unchanged("export MY_PASSWORD=\"correct horse\""),
        unchanged("tokens: 5"),
        unchanged("the session token was refreshed at 12:00:00"),
    };
    return cases;
}

const std::vector<RedactCase>& opaque_string_cases()
{
    static const std::vector<RedactCase> cases = {
        {std::string(64, 'Q') + "==", "[redacted]=="},
        {"a " + run_of(60) + " b", "a [redacted] b"},
        {"blob " + run_of(30) + "+/" + run_of(30) + ".", "blob [redacted]."},
        {run_of(60) + "/=", "[redacted]/="},
        unchanged("a " + run_of(59) + " b"),
        unchanged(run_of(58) + "+/ next"),
        unchanged("é" + run_of(60)),
    };
    return cases;
}

const std::vector<RedactCase>& plain_text_cases()
{
    static const std::vector<RedactCase> cases = {
        unchanged(""),
        unchanged("Port 15432 opened for sessionId user-0a1b2c3d4e5f. Waiting for connections..."),
        unchanged("Starting session with SessionId: user-0a1b2c3d4e5f6a7b8"),
        unchanged("Connection accepted for session [user-0a1b2c3d4e5f]"),
        unchanged("[redacted]"),
        unchanged("Größe: 12 Ä, naïve café\nsecond line"),
    };
    return cases;
}

TEST(Redact, MasksAwsIdentifiersOnlyAsWholeWords)
{
    expect_redacted(aws_identifier_cases());
}

TEST(Redact, MasksEveryPublishedIdentifierPrefix)
{
    for (const char* prefix : {"AKIA", "ASIA", "AROA", "AIDA", "AGPA", "ANPA", "ANVA", "APKA"})
    {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(redact(std::string("id ") + prefix + "IOSFODNN7EXAMPLE."), "id [redacted].");
    }
}

TEST(Redact, MasksNamedSecretsFromKeyThroughValue)
{
    expect_redacted(named_secret_cases());
}

TEST(Redact, MasksLongOpaqueStringsButKeepsTrailingPadding)
{
    expect_redacted(opaque_string_cases());
}

TEST(Redact, ReturnsTextWithoutCredentialsUnchanged)
{
    expect_redacted(plain_text_cases());
}

TEST(Redact, RedactingTwiceEqualsRedactingOnce)
{
    for (const auto* cases :
         {&aws_identifier_cases(), &named_secret_cases(), &opaque_string_cases(), &plain_text_cases()})
    {
        for (const auto& c : *cases)
        {
            SCOPED_TRACE("input: " + c.input);
            const std::string once = redact(c.input);
            EXPECT_EQ(redact(once), once);
        }
    }
}

TEST(Redact, KeepsInvalidUtf8AndMasksTheValidPartsAroundIt)
{
    expect_redacted({
        unchanged("\xff"),
        unchanged("trunc\xc3"),
        unchanged("overlong \xc0\xaf"),
        unchanged("surrogate \xed\xa0\x80"),
        unchanged("five bytes \xf8\x88\x80\x80\x80"),
        {"\xff"
         "AKIAIOSFODNN7EXAMPLE\xfe",
         "\xff[redacted]\xfe"},
        {"token=abcdefgh12 \xff", "[redacted] \xff"},
        {"\x80" + run_of(60), "\x80[redacted]"},
    });
}

TEST(Redact, LongRunsOfKeyLettersDoNotExhaustTheMatcher)
{
    // The straightforward pattern backtracks quadratically here and gives up, which would mask the lot.
    std::string keys;
    for (int i = 0; i < 4000; ++i)
    {
        keys += "token_";
    }
    EXPECT_TRUE(redact(keys + ": ok") == keys + ": ok");
    EXPECT_EQ(redact("id " + keys + "=abcdefgh12"), "id [redacted]");
}

} // namespace
} // namespace velmora::core
