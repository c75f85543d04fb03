/*
 * Tests the AWS service client at two levels. ClientEndToEnd sends requests through the curl
 * transport to a loopback server, which recomputes the signature and answers from a queue, while
 * the clock, random source and sleep are replaced so that dates and delays are exact. The Client
 * tests put a scripted transport in place of the network for connection failures, unsigned
 * operations and calls that must be refused before sending. Both levels check results through the
 * requests that were recorded and the errors that were thrown.
 */
#include "aws/api/client.h"

#include "aws/api/errors.h"
#include "aws/api/sigv4.h"
#include "loopback_server.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace velmora::aws::api
{
namespace
{

using core::Json;
using namespace std::chrono_literals;

constexpr const char* KEY_ID = "AKIDEXAMPLE";
// Used on both sides: the client signs with it and the loopback handler recomputes the signature
// from it. The debug log test also searches for it and for TOKEN.
constexpr const char* SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* TOKEN = "session-token-value";

// The answer given when no reply is queued. Its own RequestId, ok-1, differs from the header's
// rid-N, so a test can tell which of the two was used.
const std::string IDENTITY_XML = R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/jane</Arn><UserId>AIDA1</UserId>
<Account>123456789012</Account></GetCallerIdentityResult>
<ResponseMetadata><RequestId>ok-1</RequestId></ResponseMetadata></GetCallerIdentityResponse>)";

// 2024-01-02 03:04:05 UTC, which gives the date 20240102 in the credential scope.
std::chrono::system_clock::time_point fixed_time()
{
    return std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s;
}

// What the loopback endpoint saw of each request, with the signature recomputed from its own copy of the secret.
struct Seen
{
    std::string user_agent;
    std::string authorization;
    std::string token;
    // Stays false when the Authorization header is missing or cannot be parsed.
    bool signature_valid = false;
    std::optional<AuthorizationHeader> parsed;
};

// The handler runs on the server's thread, so seen_ and replies_ are guarded by mutex_. The delays
// and the credential count are written by the client's callbacks and not by the handler.
class ClientEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        server_.server().Post("/", [this](const httplib::Request& request, httplib::Response& response) {
            // Rebuilt from what arrived and not from what the client meant to send, so a body or
            // signed header changed after signing no longer matches.
            SignableRequest received{request.method, request.target, {}, request.body};
            for (const auto& [name, value] : request.headers)
            {
                received.headers.emplace_back(name, value);
            }
            Seen seen;
            seen.user_agent = request.get_header_value("User-Agent");
            seen.authorization = request.get_header_value("Authorization");
            seen.token = request.get_header_value("X-Amz-Security-Token");
            seen.parsed = parse_authorization_header(seen.authorization);
            if (seen.parsed)
            {
                seen.signature_valid =
                    expected_signature(received, *seen.parsed, SECRET).signature == seen.parsed->signature;
            }
            // Held to the end of the handler, so recording the request, taking its reply and
            // numbering its id form one step.
            const std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
            // The pair is copied out of the queue, so status and body remain valid after
            // pop_front().
            const auto [status, body] = replies_.empty() ? std::pair{200, IDENTITY_XML} : replies_.front();
            if (!replies_.empty())
            {
                replies_.pop_front();
            }
            response.status = status;
            // The request is already in seen_, so numbering starts at 1 and the third attempt gets
            // rid-3.
            response.set_header("x-amzn-RequestId", "rid-" + std::to_string(seen_.size()));
            response.set_content(body, "text/xml");
        });
        // Started after the handler is registered, so no request can arrive without one.
        server_.start();
    }

    ServiceClient client(std::string service = "sts", int max_attempts = 3)
    {
        ServiceClientOptions options;
        options.service = std::move(service);
        options.region = "eu-west-1";
        options.endpoint_url = server_.url("/");
        options.credentials = [this] {
            // Counts how often credentials are fetched, which shows whether a retry asks for them
            // again.
            ++credential_calls_;
            return Credentials{KEY_ID, SECRET, TOKEN, std::nullopt};
        };
        options.transport = make_curl_transport({});
        options.retry.max_attempts = max_attempts;
        options.clock = fixed_time;
        // Records the delay instead of waiting, which keeps the retry tests fast and lets them
        // check the exact backoff.
        options.sleep = [this](std::chrono::milliseconds delay) { sleeps_.push_back(delay); };
        // A constant in place of jitter. With 0.5 the tests expect 500ms before the second attempt
        // and 1000ms before the third.
        options.random = [] { return 0.5; };
        return ServiceClient(std::move(options));
    }

    // Replies are used in order, one per request, and then the handler falls back to IDENTITY_XML.
    // Queuing one error therefore means one failure followed by success.
    void reply(int status, std::string body)
    {
        const std::lock_guard lock(mutex_);
        replies_.emplace_back(status, std::move(body));
    }

    // Returns a copy, so the caller can inspect requests without holding the lock.
    std::vector<Seen> seen()
    {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

    test::LoopbackServer server_;
    std::mutex mutex_;
    std::deque<std::pair<int, std::string>> replies_;
    std::vector<Seen> seen_;
    std::vector<std::chrono::milliseconds> sleeps_;
    int credential_calls_ = 0;
};

TEST_F(ClientEndToEnd, SignedCallReachesTheEndpointWithAValidSignature)
{
    const ServiceClient sts = client();
    EXPECT_TRUE(seen().empty()) << "construction makes no call";
    const Json identity = sts.call("GetCallerIdentity");
    EXPECT_EQ(identity.at("Account"), "123456789012");
    // The id in the body is expected here although the response header says rid-1.
    EXPECT_EQ(identity.at("ResponseMetadata").at("RequestId"), "ok-1");
    EXPECT_EQ(identity.at("ResponseMetadata").at("RetryAttempts"), 0);

    const std::vector<Seen> requests = seen();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].signature_valid) << requests[0].authorization;
    ASSERT_TRUE(requests[0].parsed);
    EXPECT_EQ(requests[0].parsed->service, "sts");
    EXPECT_EQ(requests[0].parsed->region, "eu-west-1");
    EXPECT_EQ(requests[0].parsed->date, "20240102");
    EXPECT_EQ(requests[0].parsed->access_key_id, KEY_ID);
    EXPECT_EQ(requests[0].token, TOKEN);
    EXPECT_EQ(requests[0].user_agent, "velmora/0.3.0");
    EXPECT_EQ(sts.service(), "sts");
    EXPECT_EQ(sts.region(), "eu-west-1");
    // The client was built with the "/" form, but reports its endpoint as the server builds it for
    // an empty path.
    EXPECT_EQ(sts.endpoint_url(), server_.url(""));
}

// One queued error makes the first attempt fail and the second succeed. The status is 400, so a
// 4xx alone does not rule out a retry; compare the 403 AccessDenied below.
TEST_F(ClientEndToEnd, ThrottlingIsRetriedWithFreshCredentialsAndBackoff)
{
    reply(400, "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
               "</ErrorResponse>");
    const Json identity = client().call("GetCallerIdentity");
    EXPECT_EQ(identity.at("Account"), "123456789012");
    EXPECT_EQ(identity.at("ResponseMetadata").at("RetryAttempts"), 1);
    EXPECT_EQ(seen().size(), 2U);
    EXPECT_TRUE(seen()[1].signature_valid);
    // Two attempts and two fetches: credentials are asked for again before the retry and not
    // reused from the first attempt.
    EXPECT_EQ(credential_calls_, 2);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST_F(ClientEndToEnd, PersistentUnavailabilityThrowsTheLastAttemptsError)
{
    // As many failures as client() allows attempts, so the default success reply is not reached.
    for (int i = 0; i < 3; ++i)
    {
        reply(503, "<html>unavailable</html>");
    }
    try
    {
        client().call("GetCallerIdentity");
        // Reached only if the call does not throw. FAIL returns from the test and throws nothing,
        // so the catch below does not see it.
        FAIL() << "no error";
    }
    catch (const ServiceError& error)
    {
        EXPECT_EQ(error.http_status(), 503);
        EXPECT_EQ(error.code(), std::nullopt);
        // The HTML body carries no id, so it comes from the response header, and rid-3 shows that
        // the error belongs to the last attempt.
        EXPECT_EQ(error.request_id(), "rid-3");
    }
    EXPECT_EQ(seen().size(), 3U);
    // Three attempts have two pauses between them; there is no sleep after the final failure.
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
}

TEST_F(ClientEndToEnd, ClientErrorsAreNotRetried)
{
    reply(403, "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
               "<RequestId>d-1</RequestId></ErrorResponse>");
    try
    {
        client().call("AssumeRole", Json{{"RoleArn", "arn:aws:iam::1:role/R"}, {"RoleSessionName", "s"}});
        FAIL() << "no error";
    }
    catch (const ServiceError& error)
    {
        EXPECT_EQ(error.code(), "AccessDenied");
        // Taken from the error body in preference to the header's rid-1.
        EXPECT_EQ(error.request_id(), "d-1");
        EXPECT_EQ(error.operation(), "AssumeRole");
        EXPECT_EQ(error.service(), "sts");
    }
    EXPECT_EQ(seen().size(), 1U);
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ClientEndToEnd, DebugLogNamesTheCallButNoSecret)
{
    core::set_log_level(core::LogLevel::DEBUG);
    const velmora::test::LogCapture capture("tarnlink.aws.api");
    client().call("GetCallerIdentity");
    // Set back as soon as the call is done, so later tests do not run at debug level; the captured
    // lines are still available.
    core::set_log_level(core::LogLevel::INFO);
    const auto lines = capture.messages(spdlog::level::debug);
    // Without this an empty log would pass the loop below, and lines[0] would not exist.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("sts GetCallerIdentity: HTTP 200 on attempt 1"), std::string::npos) << lines[0];
    for (const std::string& line : lines)
    {
        // Besides the credentials, the list holds the signature scheme's name and the account
        // number, so logging the Authorization header or the response body would fail as well.
        for (const char* secret : {SECRET, TOKEN, "AWS4-HMAC-SHA256", "123456789012"})
        {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// A transport scripted per call, for failures a loopback server cannot stage.
class ScriptedTransport : public HttpTransport
{
public:
    // One step per expected request, in order. A step returns a response or throws, and the script
    // must not run out before the client stops sending.
    std::deque<std::function<HttpResponse()>> script;
    std::vector<HttpRequest> requests;

    HttpResponse send(const HttpRequest& request) override
    {
        // Recorded before the step runs, so attempts that end in an exception are counted too.
        requests.push_back(request);
        // Moved out before pop_front(), which destroys the element in the queue.
        auto next = std::move(script.front());
        script.pop_front();
        return next();
    }
};

// Sets no credentials, so tests of signed calls must add them. Sleeping does nothing, so retries
// follow at once.
ServiceClientOptions scripted_options(std::string service, std::shared_ptr<ScriptedTransport> transport)
{
    ServiceClientOptions options;
    options.service = std::move(service);
    options.region = "eu-west-1";
    options.endpoint_url = "https://endpoint.example/";
    options.transport = std::move(transport);
    options.sleep = [](std::chrono::milliseconds) {};
    options.random = [] { return 0.0; };
    return options;
}

// Two different transport exceptions and then a response, so the call succeeds on its third
// attempt with the default retry settings.
TEST(Client, ConnectionFailuresAreRetried)
{
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script = {[]() -> HttpResponse { throw EndpointConnectionError("refused"); },
                         []() -> HttpResponse { throw TransportError("reset"); },
                         [] {
                             return HttpResponse{200, {}, R"({"SessionId": "s-1"})"};
                         }};
    ServiceClientOptions options = scripted_options("ssm", transport);
    options.credentials = [] { return Credentials{KEY_ID, SECRET, std::nullopt, std::nullopt}; };
    EXPECT_EQ(ServiceClient(options).call("TerminateSession", Json{{"SessionId", "s-1"}}).at("SessionId"), "s-1");
    EXPECT_EQ(transport->requests.size(), 3U);
    EXPECT_EQ(transport->requests[0].url, "https://endpoint.example/");
}

// The options hold no credentials, so the call can succeed only if GetRoleCredentials skips
// signing. Its access token is passed as an ordinary parameter.
TEST(Client, UnsignedOperationsNeedNoCredentials)
{
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script = {[] {
        return HttpResponse{200, {}, R"({"roleCredentials": {"accessKeyId": "ASIA1", "expiration": 1}})"};
    }};
    const Json out = ServiceClient(scripted_options("sso", transport))
                         .call("GetRoleCredentials", Json{{"roleName", "R"}, {"accountId", "1"}, {"accessToken", "t"}});
    EXPECT_EQ(out.at("roleCredentials").at("accessKeyId"), "ASIA1");
    for (const auto& [name, value] : transport->requests.at(0).headers)
    {
        EXPECT_NE(name, "Authorization");
        EXPECT_NE(name, "X-Amz-Date");
    }
}

// An unsupported service and a null transport are refused by the constructor; an unknown
// operation, an unknown parameter and missing credentials are refused by call().
TEST(Client, ProgrammingErrorsAreRefusedBeforeAnyRequest)
{
    auto transport = std::make_shared<ScriptedTransport>();
    EXPECT_THROW(ServiceClient(scripted_options("s3", transport)), std::invalid_argument);
    EXPECT_THROW(ServiceClient(scripted_options("sts", nullptr)), std::invalid_argument);
    const ServiceClient sts(scripted_options("sts", transport));
    EXPECT_THROW(sts.call("GetSessionToken"), std::invalid_argument);
    EXPECT_THROW(sts.call("AssumeRole", Json{{"Bogus", 1}}), std::invalid_argument);
    // Building the client without credentials worked above; their absence matters only once a
    // signed operation is called.
    EXPECT_THROW(sts.call("GetCallerIdentity"), NoCredentialsError);
    EXPECT_TRUE(transport->requests.empty());
}

} // namespace
} // namespace velmora::aws::api
