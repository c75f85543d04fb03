/*
 * Checks request signing against two directories of recorded vectors and against hand-written
 * cases. Loaders turn a vector directory into a VectorCase with the request, the signing
 * parameters and three expected texts, and one parameterised test signs the request and compares
 * stage by stage. The other tests give literal inputs to the canonicalisation helpers, the date
 * formatter and the header parser, and recompute a signature as a server would. The vectors are
 * read while gtest registers its tests, so the suite directories must exist before any test
 * starts.
 */
#include "aws/api/sigv4.h"

#include "core/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::aws::api
{
namespace
{

namespace fs = std::filesystem;

const fs::path SUITE_DIR = VELMORA_SIGV4_SUITE_DIR;

// Binary mode keeps line endings as recorded, which matters because the texts are compared byte
// for byte. A file that cannot be opened gives an empty string and no error.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips the whole run of trailing CR and LF characters, not just one: "a\r\n\n" becomes "a".
std::string without_final_newline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

// A request in the suites' text form: request line, "Name:value" headers (a line starting with white space
// continues the previous value), an empty line, the body.
SignableRequest parse_request_text(const std::string& text)
{
    SignableRequest request;
    std::size_t pos = text.find('\n');
    const std::string line = text.substr(0, pos);
    request.method = line.substr(0, line.find(' '));
    // The target ends at the last " HTTP/", not at the next space, so a raw space in the path
    // survives: in "GET /a b HTTP/1.1" the marker is at index 8, the length is 8 - 3 - 1 = 4, and
    // the URL is "/a b".
    request.url = line.substr(request.method.size() + 1, line.rfind(" HTTP/") - request.method.size() - 1);
    // On entry pos sits on the newline that ended the previous line. Stopping when nothing follows
    // it keeps a final newline from being read as an empty header line.
    while (pos != std::string::npos && pos + 1 < text.size())
    {
        const std::size_t start = pos + 1;
        pos = text.find('\n', start);
        const std::string header = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (header.empty())
        {
            // The body is taken verbatim, its own newlines included, since its hash is part of
            // what gets signed.
            request.body = pos == std::string::npos ? "" : text.substr(pos + 1);
            break;
        }
        if (header.front() == ' ' || header.front() == '\t')
        {
            // The newline and leading white space stay in the value, so folding them is left to
            // the signer under test. A continuation line needs a header before it, because back()
            // requires a non-empty list.
            request.headers.back().second += '\n' + header;
            continue;
        }
        const auto colon = header.find(':');
        // Splitting at the first colon keeps later ones in the value, as in a host with a port.
        // White space around the value is not trimmed here either.
        request.headers.emplace_back(header.substr(0, colon), header.substr(colon + 1));
    }
    return request;
}

// Finds the first line that starts with the name and a colon, matching case exactly. Leading
// spaces are dropped from the value, and a value made only of spaces becomes empty, which is
// distinct from the nullopt of an absent header.
std::optional<std::string> header_line(const std::string& text, std::string_view name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
        {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return std::nullopt;
}

// One recorded vector: what goes into sign() and the three texts it must reproduce. The name ends
// up in the gtest case name.
struct VectorCase
{
    std::string name;
    SignableRequest request;
    SigningParams params;
    std::string canonical_request;
    std::string string_to_sign;
    std::string authorization;
};

// The classic loader takes no credentials from the suite's files and uses this pair for its cases,
// so the recorded signatures match only while both strings stay as they are.
constexpr const char* EXAMPLE_KEY_ID = "AKIDEXAMPLE";
constexpr const char* EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// aws-signing-test-suite/v4: S3-style (normalize=false) cases and the unsigned-token case do not apply
// to a signer that always signs its token and normalises paths.
std::vector<VectorCase> current_suite_cases()
{
    std::vector<VectorCase> cases;
    // Directory order is unspecified, so cases are identified by name and not by position.
    for (const auto& entry : fs::directory_iterator(SUITE_DIR / "aws-signing-test-suite" / "v4"))
    {
        const core::Json context = core::parse_json_text(read_all(entry.path() / "context.json"));
        // Absent keys select the ordinary case: paths are normalised and the session token is
        // signed.
        if (!context.value("normalize", true) || context.value("omit_session_token", false))
        {
            continue;
        }
        VectorCase c;
        c.name = entry.path().filename().string();
        c.request = parse_request_text(read_all(entry.path() / "request.txt"));
        // For these vectors the signature also covers the body hash header, so it has to join the
        // request before signing.
        if (context.value("sign_body", false))
        {
            c.request.headers.emplace_back("x-amz-content-sha256", sha256_hex(c.request.body));
        }
        std::string timestamp = context.at("timestamp").get<std::string>();
        // The context file writes the time with separators, while the signer accepts only the
        // compact form: "2015-08-30T12:36:00Z" becomes "20150830T123600Z".
        std::erase_if(timestamp, [](char ch) { return ch == '-' || ch == ':'; });
        // The empty braces hold the place of the credentials, which are filled in below.
        c.params = {context.at("service").get<std::string>(), context.at("region").get<std::string>(), {}, timestamp};
        const core::Json& credentials = context.at("credentials");
        c.params.credentials.access_key_id = credentials.at("access_key_id").get<std::string>();
        c.params.credentials.secret_access_key = credentials.at("secret_access_key").get<std::string>();
        // Without a token the field stays nullopt. The vector test compares the optional itself,
        // so an empty string would not do instead.
        if (credentials.contains("token"))
        {
            c.params.credentials.session_token = credentials.at("token").get<std::string>();
        }
        c.canonical_request = without_final_newline(read_all(entry.path() / "header-canonical-request.txt"));
        c.string_to_sign = without_final_newline(read_all(entry.path() / "header-string-to-sign.txt"));
        // value() throws if the recorded request has no Authorization line, so a damaged vector
        // stops the run instead of being compared with an empty text.
        c.authorization = header_line(read_all(entry.path() / "header-signed-request.txt"), "Authorization").value();
        cases.push_back(std::move(c));
    }
    return cases;
}

// The classic suite. Two form-urlencoded cases were signed without the Content-Length their requests carry,
// and post-sts-header-after adds its token after signing; none of them can be reproduced.
std::vector<VectorCase> classic_suite_cases()
{
    const std::vector<std::string> skipped = {"post-x-www-form-urlencoded", "post-x-www-form-urlencoded-parameters",
                                              "post-sts-header-after"};
    std::vector<VectorCase> cases;
    for (const auto& entry : fs::recursive_directory_iterator(SUITE_DIR / "aws-sig-v4-test-suite"))
    {
        const std::string name = entry.path().filename().string();
        const fs::path base = entry.path() / name;
        // A case is a directory holding files named after itself, such as x/x.req. Directories
        // that merely group others fail this test, but the recursive iterator still descends into
        // them. The path is copied first because concat changes it in place.
        if (!entry.is_directory() || !fs::exists(fs::path(base).concat(".req")) ||
            std::find(skipped.begin(), skipped.end(), name) != skipped.end())
        {
            continue;
        }
        const auto file = [&](const char* ext) { return read_all(fs::path(base).concat(ext)); };
        VectorCase c;
        c.name = "classic_" + name;
        c.request = parse_request_text(file(".req"));
        // The classic cases share these fixed parameters; only the session token varies from case
        // to case.
        c.params = {
            "service", "us-east-1", {EXAMPLE_KEY_ID, EXAMPLE_SECRET, std::nullopt, std::nullopt}, "20150830T123600Z"};
        // The token is read from the signed request, and a case without that header is signed
        // without a token.
        c.params.credentials.session_token = header_line(file(".sreq"), "X-Amz-Security-Token");
        c.canonical_request = without_final_newline(file(".creq"));
        c.string_to_sign = without_final_newline(file(".sts"));
        c.authorization = without_final_newline(file(".authz"));
        cases.push_back(std::move(c));
    }
    return cases;
}

class SigV4Vectors : public testing::TestWithParam<VectorCase>
{};

// The checks do not stop at the first mismatch. Each of the three texts is derived from the one
// before, so the earliest failure points to the stage that went wrong.
TEST_P(SigV4Vectors, ReproducesCanonicalRequestStringToSignAndAuthorization)
{
    const VectorCase& c = GetParam();
    const SigningResult result = sign(c.request, c.params);
    EXPECT_EQ(result.canonical_request, c.canonical_request);
    EXPECT_EQ(result.string_to_sign, c.string_to_sign);
    EXPECT_EQ(result.authorization, c.authorization);
    EXPECT_EQ(result.x_amz_date, c.params.amz_date);
    EXPECT_EQ(result.x_amz_security_token, c.params.credentials.session_token);
}

// Hyphens are replaced because gtest restricts the characters of a parameter name. Names must also
// stay unique after the change: "a-b" and "a_b" in one suite would clash.
std::string case_name(const testing::TestParamInfo<VectorCase>& info)
{
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The loaders run during registration, so an exception in one of them ends the program before the
// first test.
INSTANTIATE_TEST_SUITE_P(Current, SigV4Vectors, testing::ValuesIn(current_suite_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Classic, SigV4Vectors, testing::ValuesIn(classic_suite_cases()), case_name);

// A loader that misses directories would only yield fewer tests, not a failing one, so the totals
// are pinned. Changing the vectors or a skip rule means changing these numbers too.
TEST(SigV4Suite, RunsEveryApplicableCase)
{
    // 38 current cases less 7 S3-style and the unsigned token; 33 classic less 3 irreproducible.
    EXPECT_EQ(current_suite_cases().size(), 30U);
    EXPECT_EQ(classic_suite_cases().size(), 30U);
}

// Valid parameters without a session token, returned by value so that a test can alter its own
// copy.
SigningParams example_params()
{
    return {"sts", "eu-west-1", {EXAMPLE_KEY_ID, EXAMPLE_SECRET, std::nullopt, std::nullopt}, "20240102T030405Z"};
}

// Whether a port is the default depends on the scheme: 80 is dropped for http but kept for https,
// as the last row shows. That row also needs the host in lower case.
TEST(SigV4, HostHeaderCarriesOnlyANonDefaultPort)
{
    const struct
    {
        std::string url;
        std::string host;
    } cases[] = {
        {"https://sts.eu-west-1.amazonaws.com/", "sts.eu-west-1.amazonaws.com"},
        {"https://sts.eu-west-1.amazonaws.com:443/", "sts.eu-west-1.amazonaws.com"},
        {"http://127.0.0.1:80/", "127.0.0.1"},
        {"http://127.0.0.1:8443/", "127.0.0.1:8443"},
        {"https://LOCALHOST:80/x?y=1", "localhost:80"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        const SigningResult result = sign({"POST", c.url, {}, ""}, example_params());
        EXPECT_NE(result.canonical_request.find("\nhost:" + c.host + "\n"), std::string::npos)
            << result.canonical_request;
    }
}

// Headers left from an earlier signing must not be signed again beside the new ones. The request
// carrying stale values therefore has to give the same canonical request and signature as the one
// without them.
TEST(SigV4, ReplacesGivenDateTokenAndAuthorizationHeaders)
{
    SigningParams params = example_params();
    params.credentials.session_token = "token-now";
    const SigningResult clean = sign({"POST", "https://h.example/", {{"Content-Type", "a/b"}}, "x"}, params);
    const SigningResult stale = sign({"POST",
                                      "https://h.example/",
                                      {{"X-Amz-Date", "20000101T000000Z"},
                                       {"Content-Type", "a/b"},
                                       {"X-Amz-Security-Token", "token-old"},
                                       {"Authorization", "AWS4-HMAC-SHA256 old"}},
                                      "x"},
                                     params);
    EXPECT_EQ(stale.canonical_request, clean.canonical_request);
    EXPECT_EQ(stale.signature, clean.signature);
    EXPECT_EQ(clean.signed_headers, "content-type;host;x-amz-date;x-amz-security-token");
}

TEST(SigV4, RejectsUnusableDateOrUrl)
{
    SigningParams params = example_params();
    EXPECT_THROW(sign({"GET", "not a url", {}, ""}, params), std::invalid_argument);
    EXPECT_THROW(sign({"GET", "/no-host", {}, ""}, params), std::invalid_argument);
    // The URL is valid here, so only the date can cause the throw. The last entry has the right
    // length and separators, so only a check of the digits can refuse it.
    for (const char* bad : {"", "20240102", "2024-01-02T03:04:05Z", "20240102T030405", "2024010xT030405Z"})
    {
        params.amz_date = bad;
        EXPECT_THROW(sign({"GET", "https://h.example/", {}, ""}, params), std::invalid_argument) << bad;
    }
}

// Names and values are decoded and then encoded once, so "a b" and "a%20b" both give "a%20b". A
// plus sign is a literal plus, not a space, a bare name gains "=", empty segments vanish, and
// equal names are ordered by value.
TEST(SigV4, CanonicalQueryEncodesOnceWhetherOrNotTheWireFormWasEncoded)
{
    const struct
    {
        std::string query;
        std::string canonical;
    } cases[] = {
        {"", ""},
        {"b=2&a=1", "a=1&b=2"},
        {"a=2&a=1", "a=1&a=2"},
        {"flag", "flag="},
        {"k=a%20b&j=%7e", "j=~&k=a%20b"},
        {"k=a b", "k=a%20b"},
        {"k=a+b", "k=a%2Bb"},
        {"Action=Get&&Version=1", "Action=Get&Version=1"},
        {"%e1%88%b4=v", "%E1%88%B4=v"},
        {"Param-3=3&Param=2", "Param=2&Param-3=3"},
    };
    // The last row shows that sorting goes by name and not by the joined pair: '-' sorts before
    // '=', so comparing whole pairs would put "Param-3=3" ahead of "Param=2".
    for (const auto& c : cases)
    {
        EXPECT_EQ(canonical_query_string(c.query), c.canonical) << c.query;
    }
}

// Dot segments are resolved before encoding, and ".." at the root stays there. The percent sign of
// an encoded path is encoded again, so "%20" turns into "%2520", while a raw space is encoded just
// once.
TEST(SigV4, CanonicalUriNormalisesAndEncodesTheWirePathOnceMore)
{
    const struct
    {
        std::string path;
        std::string canonical;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/federation/credentials", "/federation/credentials"},
        {"//a//b/", "/a/b/"},
        {"/a/./b/../c", "/a/c"},
        {"/../..", "/"},
        {"/a%20b", "/a%2520b"},
        {"/a b", "/a%20b"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(canonical_uri(c.path), c.canonical) << c.path;
    }
}

TEST(SigV4, FormatsAmzDateInUtc)
{
    using namespace std::chrono;
    EXPECT_EQ(format_amz_date(system_clock::time_point{}), "19700101T000000Z");
    // Fractions of a second are cut off, not rounded: 999 ms after 12:36:00 still formats as 00
    // seconds.
    EXPECT_EQ(format_amz_date(sys_days{year{2015} / 8 / 30} + hours{12} + minutes{36} + milliseconds{999}),
              "20150830T123600Z");
}

TEST(SigV4Verification, ParsesAuthorizationHeaders)
{
    const auto parsed =
        parse_authorization_header("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                   "SignedHeaders=host;x-amz-date, Signature=abc123");
    // Must be an ASSERT, since the following lines dereference the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->access_key_id, "AKIDEXAMPLE");
    EXPECT_EQ(parsed->date, "20150830");
    EXPECT_EQ(parsed->region, "us-east-1");
    EXPECT_EQ(parsed->service, "service");
    EXPECT_EQ(parsed->signed_headers, (std::vector<std::string>{"host", "x-amz-date"}));
    EXPECT_EQ(parsed->signature, "abc123");

    // Malformed headers give an empty optional, not an exception. Among the rows are a scope
    // without its closing aws4_request, a date shorter than eight digits, an empty header list and
    // a repeated Signature.
    for (const char* bad : {
             "",
             "AWS4-HMAC-SHA256",
             "Bearer abc",
             "AWS4-HMAC-SHA256 Credential=AK/20150830/us-east-1/service/aws4_request, SignedHeaders=host",
             "AWS4-HMAC-SHA256 Credential=AK/20150830/us-east-1/service, SignedHeaders=host, Signature=a",
             "AWS4-HMAC-SHA256 Credential=AK/2015/us-east-1/s/aws4_request, SignedHeaders=host, Signature=a",
             "AWS4-HMAC-SHA256 Credential=AK/20150830/r/s/aws4_request, SignedHeaders=, Signature=a",
             "AWS4-HMAC-SHA256 Credential=AK/20150830/r/s/aws4_request, SignedHeaders=host, Signature=a, Signature=b",
             "AWS4-HMAC-SHA256 Credential=AK/20150830/r/s/aws4_request, SignedHeaders=host, Other=a",
         })
    {
        EXPECT_FALSE(parse_authorization_header(bad)) << bad;
    }
}

// A server sees every header the transport added; only the signed ones may enter the recomputation.
TEST(SigV4Verification, ServerRecomputesTheClientSignatureAndNoticesTampering)
{
    SigningParams params = example_params();
    params.credentials.session_token = "session";
    const SignableRequest sent{
        "POST", "http://127.0.0.1:4567/?x=1", {{"Content-Type", "application/x-amz-json-1.1"}}, R"({"a":1})"};
    const SigningResult signature = sign(sent, params);

    // The request as a server sees it: the URL holds no host, so that has to come from the Host
    // header. The tampering cases below address headers by index, so their order here matters.
    SignableRequest received{"POST",
                             "/?x=1",
                             {{"Host", "127.0.0.1:4567"},
                              {"Content-Type", "application/x-amz-json-1.1"},
                              {"User-Agent", "velmora/0.3.0"},
                              {"Content-Length", "7"},
                              {"X-Amz-Date", signature.x_amz_date},
                              {"X-Amz-Security-Token", "session"},
                              {"Authorization", signature.authorization}},
                             sent.body};
    const auto authorization = parse_authorization_header(signature.authorization);
    ASSERT_TRUE(authorization);
    // The parsed header supplies the scope and the list of signed headers, while the secret comes
    // from the server's side.
    EXPECT_EQ(expected_signature(received, *authorization, EXAMPLE_SECRET).signature, signature.signature);
    EXPECT_NE(expected_signature(received, *authorization, "other secret").signature, signature.signature);

    const struct
    {
        const char* what;
        std::function<void(SignableRequest&)> tamper;
    } tamperings[] = {
        {"body", [](SignableRequest& r) { r.body = R"({"a":2})"; }},
        {"query", [](SignableRequest& r) { r.url = "/?x=2"; }},
        {"method", [](SignableRequest& r) { r.method = "GET"; }},
        {"signed header", [](SignableRequest& r) { r.headers[1].second = "text/plain"; }},
        {"token", [](SignableRequest& r) { r.headers[5].second = "other"; }},
        {"date", [](SignableRequest& r) { r.headers[4].second = "20240102T030406Z"; }},
    };
    for (const auto& t : tamperings)
    {
        // A new copy per case means that exactly one change separates it from the valid request.
        // The date case moves the time by one second within the same day, so the credential scope
        // still agrees.
        SignableRequest changed = received;
        t.tamper(changed);
        EXPECT_NE(expected_signature(changed, *authorization, EXAMPLE_SECRET).signature, signature.signature) << t.what;
    }
    SignableRequest unsigned_change = received;
    // User-Agent was not among the headers the client signed, so changing it must leave the
    // signature as it was.
    unsigned_change.headers[2].second = "curl/8";
    EXPECT_EQ(expected_signature(unsigned_change, *authorization, EXAMPLE_SECRET).signature, signature.signature);
}

} // namespace
} // namespace velmora::aws::api
