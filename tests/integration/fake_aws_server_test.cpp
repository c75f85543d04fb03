// The fake AWS endpoint on a thread of the test, driven by signed requests: the behaviour the scenario asks for
// (faults, paging, limits, expiry) that the real CLI cannot easily show.

#include "fake_aws_server.h"
#include "scenario.h"

#include "aws/api/sigv4.h"
#include "aws/api/url.h"
#include "core/json_text.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

namespace velmora::test
{
namespace
{

namespace api = aws::api;
using core::Json;
using fake_aws::FakeAwsServer;
using Clock = std::chrono::system_clock;

// The key and secret must match the first identity of scenario_with and the one of the fleet test.
// If they drift apart, each call that signs with the default is refused before the behaviour under
// test is reached.
const api::Credentials DEV = {"AKIAFAKEDEV000000001", "dev-secret", std::nullopt, std::nullopt};

// One HTTP reply reduced to what the tests compare. The readers below tell the protocols apart by
// the body alone, so the same checks serve JSON, XML and the SSO paths.
struct Answer
{
    // Zero stands for no HTTP reply at all, as call() and sso_call() return it when the connection
    // fails. outcome() then gives "0 " with nothing after the space, which equals none of the
    // expected strings, so a dead server shows up as an ordinary mismatch.
    int status = 0;
    std::string body;

    // "200", or "{status} {error code}".
    std::string outcome() const
    {
        // Only the status counts here: a 200 is "200" whatever its body holds, so tests that care
        // about the content have to look at the body themselves.
        if (status == 200)
        {
            return "200";
        }
        // Stays empty when the body has neither a JSON "__type" nor a <Code> element, so such a
        // failure reads as the status and a trailing space.
        std::string code;
        if (!body.empty() && body.front() == '{')
        {
            code = core::parse_json_text(body).value("__type", "");
        }
        else if (const auto start = body.find("<Code>"); start != std::string::npos)
        {
            // The 6 is the length of "<Code>". For "<Code>Throttling</Code>" the start is 0 and
            // the closing tag is at 16, so 16 - 0 - 6 = 10 characters are taken from position 6.
            code = body.substr(start + 6, body.find("</Code>") - start - 6);
        }
        return std::to_string(status) + " " + code;
    }

    // The next-page token of any of the protocols, or absent on the last page.
    std::optional<std::string> next_token() const
    {
        if (!body.empty() && body.front() == '{')
        {
            const auto json = core::parse_json_text(body);
            return json.contains("NextToken") ? std::optional<std::string>(json["NextToken"]) : std::nullopt;
        }
        // The search is case-sensitive, so nextToken and NextToken are separate tags. EC2 replies
        // use the first, the RDS and ElastiCache listings use Marker, and DescribeServerlessCaches
        // uses the last.
        for (const std::string tag : {"nextToken", "Marker", "NextToken"})
        {
            const auto start = body.find("<" + tag + ">");
            if (start != std::string::npos)
            {
                // The tag's length plus its two angle brackets. In "<Marker>abc</Marker>" the text
                // starts at 0 + 6 + 2 = 8 and ends at 11. An element that is present but empty
                // gives an empty token, not an absent one, so a paging loop would go on.
                const auto from = start + tag.size() + 2;
                return body.substr(from, body.find("</" + tag + ">") - from);
            }
        }
        return std::nullopt;
    }

    // The ids are found by pattern in the raw body, so one method reads both the SSM JSON and the
    // EC2 XML. The set drops repeats within a page, and it lets whole pages be compared with ==.
    std::set<std::string> instance_ids() const
    {
        std::set<std::string> ids;
        // Matches exactly the 17 lower-case hex digits of generated instances. Short hand-written
        // ids such as "i-1" are not seen.
        const std::regex id("i-[0-9a-f]{17}");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it)
        {
            ids.insert(it->str());
        }
        return ids;
    }
};

// Needed for the form-encoded services only; SSM names its operation in a header and sends no
// version. call() looks services up with at(), so a service without an entry throws
// std::out_of_range instead of sending a malformed request.
const std::map<std::string, std::string> VERSIONS = {
    {"sts", "2011-06-15"}, {"ec2", "2016-11-15"}, {"rds", "2014-10-31"}, {"elasticache", "2015-02-02"}};

// Sends "service:Operation" signed with `credentials`, the way an SDK would; `params` are form fields, or JSON
// members for SSM (numbers stay numbers); `token` goes into the operation's page-token field.
Answer call(int port, const std::string& operation, const std::map<std::string, std::string>& params = {},
            const std::optional<std::string>& token = std::nullopt,
            const std::optional<api::Credentials>& credentials = DEV)
{
    // Splits "sts:GetCallerIdentity" into "sts" and "GetCallerIdentity". The service half also
    // goes into the signing scope and selects the protocol. Without a colon both halves would be
    // the whole string, since npos + 1 wraps to 0.
    const auto colon = operation.find(':');
    const std::string service = operation.substr(0, colon);
    const std::string action = operation.substr(colon + 1);
    api::HeaderList headers;
    std::string body;
    std::string content_type;
    if (service == "ssm")
    {
        content_type = "application/x-amz-json-1.1";
        headers.emplace_back("X-Amz-Target", "AmazonSSM." + action);
        Json json = Json::object();
        for (const auto& [key, value] : params)
        {
            // A value made up of digits is sent as a number, so "50" becomes 50 while "s-1" stays
            // a string. An empty value would pass the digit test too and make std::stoi throw, so
            // SSM parameters must not be empty.
            json[key] =
                value.find_first_not_of("0123456789") == std::string::npos ? Json(std::stoi(value)) : Json(value);
        }
        if (token)
        {
            json["NextToken"] = *token;
        }
        body = json.dump();
    }
    else
    {
        content_type = "application/x-www-form-urlencoded; charset=utf-8";
        body = "Action=" + action + "&Version=" + VERSIONS.at(service);
        // A copy, because the token is added to the parameters. It replaces a token field the
        // caller may have put in `params` itself.
        auto all = params;
        if (token)
        {
            all[service == "ec2" || action == "DescribeServerlessCaches" ? "NextToken" : "Marker"] = *token;
        }
        for (const auto& [key, value] : all)
        {
            // Keys and values are both encoded, as a "=", "&" or "+" inside a page token would
            // otherwise split the form or change the token on its way. The body is complete before
            // signing because the signature covers it.
            body += "&" + api::uri_encode(key) + "=" + api::uri_encode(value);
        }
    }
    // Added to the list before signing so that the signer sees it along with the target header.
    // The sending loop below leaves it out again.
    headers.emplace_back("Content-Type", content_type);
    httplib::Headers sent;
    if (credentials)
    {
        // The URL has to name the same host and port that the client puts in its Host header,
        // because SigV4 signs the host. The date comes from the real clock, even in the test that
        // moves the server's clock ahead.
        const auto signed_request = api::sign({"POST", "http://127.0.0.1:" + std::to_string(port) + "/", headers, body},
                                              {service, "us-east-1", *credentials, api::format_amz_date(Clock::now())});
        // These values are results of the signing, so they go straight into the sent headers and
        // not into the list that was signed from. Without credentials none of them is sent, which
        // makes the request an unsigned one.
        sent.emplace("Authorization", signed_request.authorization);
        sent.emplace("X-Amz-Date", signed_request.x_amz_date);
        if (signed_request.x_amz_security_token)
        {
            sent.emplace("X-Amz-Security-Token", *signed_request.x_amz_security_token);
        }
    }
    for (const auto& [name, value] : headers)
    {
        // client.Post() sets Content-Type from its own argument; adding it here as well would send
        // the header twice.
        if (name != "Content-Type")
        {
            sent.emplace(name, value);
        }
    }
    // A new client for each call, so no connection or header carries over from one request to the
    // next.
    httplib::Client client("127.0.0.1", port);
    const auto result = client.Post("/", sent, body, content_type.c_str());
    return result ? Answer{result->status, result->body} : Answer{};
}

// Sends a request without a signature, as the SSO paths identify the caller by a bearer header or
// by the JSON body. The body also selects the method: an empty one means GET, so this helper
// cannot send a POST without content.
Answer sso_call(int port, const std::string& path, const httplib::Headers& headers, const std::string& body = "")
{
    httplib::Client client("127.0.0.1", port);
    const auto result =
        body.empty() ? client.Get(path.c_str(), headers) : client.Post(path.c_str(), headers, body, "application/json");
    return result ? Answer{result->status, result->body} : Answer{};
}

// Twenty instances in both sources, one cluster and one cache; the given fields on top.
Json scenario_with(const Json& extra)
{
    // The identities cover a plain key, a key that needs its session token and a key that has
    // already expired. With 20 instances and a default page of 5, both instance listings take four
    // pages without the caller asking for a size.
    Json scenario = core::parse_json_text(R"({
      "identities": [
        {"access_key_id": "AKIAFAKEDEV000000001", "secret_access_key": "dev-secret"},
        {"access_key_id": "ASIAFAKESESSION00001", "secret_access_key": "s", "session_token": "the-token"},
        {"access_key_id": "ASIAFAKEEXPIRED00001", "secret_access_key": "e", "expires": "2001-01-01T00:00:00Z"}
      ],
      "instances": [{"generate": {"count": 20}}],
      "page_sizes": {"ssm:DescribeInstanceInformation": {"default": 5}, "ec2:DescribeInstances": {"default": 5}},
      "rds": {"clusters": [{"id": "orders"}]},
      "elasticache": {"cache_clusters": [{"id": "memo", "engine": "memcached"}]}
    })");
    for (const auto& [key, value] : extra.items())
    {
        // Replaces the whole top-level field and merges nothing below it. Passing "elasticache"
        // with only serverless caches, for instance, also removes the "memo" cluster.
        scenario[key] = value;
    }
    return scenario;
}

// A server on an ephemeral port for one test.
struct Running
{
    explicit Running(const Json& scenario, fake_aws::ServerOptions options = {})
        : server(scenario, std::move(options)), port(server.start())
    {}
    // Has to stay declared before `port`: members are initialised in declaration order, and the
    // port is what start() on this server returns.
    FakeAwsServer server;
    int port;
};

TEST(FakeAwsEndpoint, InjectedFaultsFollowTheirOperationCountAndPage)
{
    struct FaultCase
    {
        std::string name;
        std::string faults;
        std::string operation;
        bool next_pages; // each call asks for the page after the last one answered
        std::vector<std::string> expected;
    };
    // The expected strings pin how each service spells the same fault: a throttle is a 503 from
    // EC2 but a 400 from the others. `times` limits how often a fault strikes; the denials without
    // it keep failing for as long as they are asked.
    const std::vector<FaultCase> cases = {
        {"SSM throttling burst",
         R"([{"operation": "ssm:DescribeInstanceInformation", "kind": "throttle", "times": 2}])",
         "ssm:DescribeInstanceInformation",
         false,
         {"400 ThrottlingException", "400 ThrottlingException", "200"}},
        {"EC2 throttling",
         R"([{"operation": "ec2:DescribeInstances", "kind": "throttle", "times": 1}])",
         "ec2:DescribeInstances",
         false,
         {"503 RequestLimitExceeded", "200"}},
        {"query throttling",
         R"([{"operation": "rds:DescribeDBClusters", "kind": "throttle", "times": 1}])",
         "rds:DescribeDBClusters",
         false,
         {"400 Throttling", "200"}},
        {"any code once",
         R"([{"operation": "sts:GetCallerIdentity", "code": "InternalFailure", "status": 500, "times": 1}])",
         "sts:GetCallerIdentity",
         false,
         {"500 InternalFailure", "200"}},
        {"every operation",
         R"([{"operation": "*", "kind": "throttle", "times": 1}])",
         "sts:GetCallerIdentity",
         false,
         {"400 Throttling", "200"}},
        {"EC2 denial from the second page",
         R"([{"operation": "ec2:DescribeInstances", "kind": "deny", "from_page": 2}])",
         "ec2:DescribeInstances",
         true,
         {"200", "403 UnauthorizedOperation", "403 UnauthorizedOperation"}},
        {"one SSM denial on the second page",
         R"([{"operation": "ssm:DescribeInstanceInformation", "kind": "deny", "from_page": 2, "times": 1}])",
         "ssm:DescribeInstanceInformation",
         true,
         {"200", "400 AccessDeniedException", "200", "200"}},
        {"query denial",
         R"([{"operation": "elasticache:DescribeCacheClusters", "kind": "deny"}])",
         "elasticache:DescribeCacheClusters",
         false,
         {"403 AccessDenied"}},
        {"denial of another key only",
         R"([{"operation": "sts:GetCallerIdentity", "kind": "deny", "access_key_id": "AKIAOTHER"}])",
         "sts:GetCallerIdentity",
         false,
         {"200"}},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        // A fresh server for each case, so use counts and the request log start at zero.
        Running running(scenario_with({{"faults", core::parse_json_text(item.faults)}}));
        std::optional<std::string> token;
        std::vector<std::string> outcomes;
        for (std::size_t i = 0; i < item.expected.size(); ++i)
        {
            // The token changes only after a 200, so a failed page is asked for again. In the
            // single SSM denial, page 1 answers, page 2 is denied, the third call repeats page 2
            // with the same token and gets it, and the fourth reads page 3.
            const auto answer = call(running.port, item.operation, {}, item.next_pages ? token : std::nullopt);
            outcomes.push_back(answer.outcome());
            if (answer.status == 200)
            {
                token = answer.next_token();
            }
        }
        EXPECT_EQ(outcomes, item.expected);
        // Refused requests are logged as well, so the log is as long as the list of calls. This
        // has to be an ASSERT because back() on an empty log is undefined.
        ASSERT_EQ(running.server.requests().size(), item.expected.size());
        EXPECT_EQ(running.server.requests().back().operation, item.operation.substr(item.operation.find(':') + 1));
    }
}

TEST(FakeAwsEndpoint, FaultsAndLatencySetWhileServingApplyFromTheNextRequest)
{
    Running running(scenario_with({{"faults", core::parse_json_text(R"([{"operation": "*", "kind": "deny"}])")}}));
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity").outcome(), "403 AccessDenied");

    // Replaces the list in force, so the denial is gone although it had no `times` limit.
    running.server.set_faults(core::parse_json_text(R"([{"operation": "*", "kind": "throttle", "times": 1}])"));
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity").outcome(), "400 Throttling");
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity").outcome(), "200") << "a new list counts its uses afresh";

    // The list before this one has already spent its single throttle, so the 200 that follows
    // shows that the rejected list neither took effect nor reset that count.
    EXPECT_THROW(running.server.set_faults(core::parse_json_text(R"([{"operation": "*", "kind": "melt"}])")),
                 std::runtime_error);
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity").outcome(), "200")
        << "a list it cannot follow changes nothing";

    running.server.set_latency(Json(100));
    const auto before = Clock::now();
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity").outcome(), "200");
    // Only a lower bound is checked; a slow machine can make the call longer but cannot break the
    // test.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(100));
    // An empty list and an empty object clear both settings, after which another service answers
    // normally as well.
    running.server.set_faults(Json::array());
    running.server.set_latency(Json::object());
    EXPECT_EQ(call(running.port, "ec2:DescribeInstances").outcome(), "200");
}

TEST(FakeAwsEndpoint, PageSizesAndTokensAreCheckedLikeTheService)
{
    struct LimitCase
    {
        std::string operation;
        std::map<std::string, std::string> params;
        std::optional<std::string> token;
        std::string expected;
    };
    // The limits are probed at their edges and one step outside: SSM accepts 50 but neither 4 nor
    // 51, EC2 accepts 1000 but neither 4 nor 1001, and the query services accept 20 but neither 19
    // nor 101. The last rows cover foreign tokens, an unsupported filter and ids that do not
    // exist.
    const std::vector<LimitCase> cases = {
        {"ssm:DescribeInstanceInformation", {{"MaxResults", "50"}}, std::nullopt, "200"},
        {"ssm:DescribeInstanceInformation", {{"MaxResults", "51"}}, std::nullopt, "400 ValidationException"},
        {"ssm:DescribeInstanceInformation", {{"MaxResults", "4"}}, std::nullopt, "400 ValidationException"},
        {"ec2:DescribeInstances", {{"MaxResults", "1000"}}, std::nullopt, "200"},
        {"ec2:DescribeInstances", {{"MaxResults", "4"}}, std::nullopt, "400 InvalidParameterValue"},
        {"ec2:DescribeInstances", {{"MaxResults", "1001"}}, std::nullopt, "400 InvalidParameterValue"},
        {"rds:DescribeDBClusters", {{"MaxRecords", "19"}}, std::nullopt, "400 InvalidParameterValue"},
        {"rds:DescribeDBInstances", {{"MaxRecords", "101"}}, std::nullopt, "400 InvalidParameterValue"},
        {"elasticache:DescribeReplicationGroups", {{"MaxRecords", "20"}}, std::nullopt, "200"},
        {"ssm:DescribeInstanceInformation", {}, "bm90IG91cnM=", "400 InvalidNextToken"},
        {"rds:DescribeDBClusters", {}, "garbage", "400 InvalidParameterValue"},
        {"ec2:DescribeInstances",
         {{"Filter.1.Name", "vpc-id"}, {"Filter.1.Value.1", "x"}},
         std::nullopt,
         "400 InvalidParameterValue"},
        {"ec2:DescribeInstances",
         {{"InstanceId.1", "i-0000000000000dead"}},
         std::nullopt,
         "400 InvalidInstanceID.NotFound"},
        {"rds:DescribeDBClusters", {{"DBClusterIdentifier", "missing"}}, std::nullopt, "404 DBClusterNotFoundFault"},
    };
    // One server serves all the cases, since none of these requests changes its state.
    Running running(scenario_with(Json::object()));
    // A token one operation issued is no token of another.
    const auto ec2_token = call(running.port, "ec2:DescribeInstances").next_token();
    // Holds because the scenario's EC2 page of 5 leaves more of the 20 instances to list. Without
    // this check an absent token would turn the next call into a plain first page.
    ASSERT_TRUE(ec2_token);
    EXPECT_EQ(call(running.port, "ssm:DescribeInstanceInformation", {}, ec2_token).outcome(), "400 InvalidNextToken");
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.operation + " " + (item.params.empty() ? "" : item.params.begin()->second));
        EXPECT_EQ(call(running.port, item.operation, item.params, item.token).outcome(), item.expected);
    }
}

TEST(FakeAwsEndpoint, PagesCoverAGeneratedFleetExactlyOnce)
{
    struct FleetCase
    {
        std::string operation;
        std::map<std::string, std::string> params;
        std::size_t expected_pages;
    };
    // The page counts follow from 5000 instances: 5000 / 50 = 100 and 5000 / 1000 = 5. This
    // scenario sets no page_sizes, so the last case has no default size to cut its answer into
    // pages.
    const std::vector<FleetCase> cases = {
        {"ssm:DescribeInstanceInformation", {{"MaxResults", "50"}}, 100},
        {"ec2:DescribeInstances", {{"MaxResults", "1000"}}, 5},
        {"ec2:DescribeInstances", {}, 1}, // EC2 answers everything when no size is asked for
    };
    Running running(core::parse_json_text(R"({
      "identities": [{"access_key_id": "AKIAFAKEDEV000000001", "secret_access_key": "dev-secret"}],
      "instances": [{"generate": {"count": 5000, "first_ip": "10.0.0.1"}}]
    })"));
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.operation + " " + std::to_string(item.expected_pages));
        std::set<std::string> seen;
        std::size_t pages = 0;
        std::optional<std::string> token;
        // The bound on `pages` stops a listing whose tokens never end. With 5 pages expected, the
        // loop gives up after the sixth and the count below fails instead of the test hanging.
        do
        {
            const auto answer = call(running.port, item.operation, item.params, token);
            ASSERT_EQ(answer.status, 200) << answer.body;
            const auto ids = answer.instance_ids();
            seen.insert(ids.begin(), ids.end());
            token = answer.next_token();
            ++pages;
        } while (token && pages <= item.expected_pages);
        EXPECT_EQ(pages, item.expected_pages);
        // Together with the page count this also rules out repeats: 100 pages of at most 50 ids
        // can hold 5000 different ones only if no id comes twice.
        EXPECT_EQ(seen.size(), 5000u);
        // The ids have a fixed width and lower-case hex digits, so the set's text order is also
        // their numeric order, and its two ends are instances 0 and 4999.
        EXPECT_EQ(*seen.begin(), "i-00000000000000000");
        EXPECT_EQ(*seen.rbegin(), "i-00000000000001387"); // 4999 in hex
    }
}

TEST(FakeAwsEndpoint, RepeatNextTokenSwitchAnswersTheTokenItWasGiven)
{
    Running running(scenario_with({{"repeat_next_token", true}}));
    const auto first = call(running.port, "ssm:DescribeInstanceInformation").next_token();
    ASSERT_TRUE(first);
    // The second request presents the token and gets the same one back, which would keep a client
    // that pages until the token is gone in a loop forever.
    EXPECT_EQ(call(running.port, "ssm:DescribeInstanceInformation", {}, first).next_token(), first);
    EXPECT_EQ(running.server.requests().back().page_token, first);
}

TEST(FakeAwsEndpoint, EndlessNextTokenSwitchNeverEndsAListingAndNeverRepeatsAToken)
{
    // Twenty instances, five a page: after four pages the items start over, under new tokens.
    Running running(scenario_with({{"endless_next_token", true}}));
    for (const std::string operation : {"ssm:DescribeInstanceInformation", "ec2:DescribeInstances"})
    {
        SCOPED_TRACE(operation);
        std::set<std::string> tokens;
        std::vector<std::set<std::string>> pages;
        std::optional<std::string> token;
        // Ten pages are two and a half rounds of the four that hold the fleet, enough to see the
        // items start over twice.
        for (int page = 0; page < 10; ++page)
        {
            const Answer answer = call(running.port, operation, {}, token);
            ASSERT_EQ(answer.status, 200) << answer.body;
            pages.push_back(answer.instance_ids());
            token = answer.next_token();
            ASSERT_TRUE(token) << "page " << page;
            // insert() reports false for a token already in the set, so a token that returns in a
            // later round is caught too, not just one repeated by the next page.
            EXPECT_TRUE(tokens.insert(*token).second) << "page " << page;
        }
        EXPECT_EQ(pages[0].size(), 5U);
        EXPECT_NE(pages[0], pages[3]);
        // Page n shows the same items as page n modulo 4, counted from zero: page 4 matches page
        // 0, and page 9 matches page 1.
        EXPECT_EQ(pages[4], pages[0]);
        EXPECT_EQ(pages[9], pages[1]);
    }
    // A listing of one page, and one with nothing in it, go on as well.
    EXPECT_TRUE(call(running.port, "rds:DescribeDBClusters").next_token());
    // The scenario defines no serverless caches, so this listing is the empty one; the RDS call
    // before it has the single cluster.
    EXPECT_TRUE(call(running.port, "elasticache:DescribeServerlessCaches").next_token());
}

TEST(FakeAwsEndpoint, AuthenticationFailuresUseEachProtocolsOwnCode)
{
    struct AuthCase
    {
        std::string name;
        std::optional<api::Credentials> credentials;
        std::string operation;
        std::string expected;
    };
    const api::Credentials unknown = {"AKIAFAKEUNKNOWN00001", "x", std::nullopt, std::nullopt};
    // A known key id with another secret, so the lookup succeeds and the refusal has to come from
    // the signature check.
    const api::Credentials wrong_secret = {DEV.access_key_id, "not-the-secret", std::nullopt, std::nullopt};
    // This and the next one differ only in the session token, so the pair shows that the token
    // alone decides.
    const api::Credentials without_token = {"ASIAFAKESESSION00001", "s", std::nullopt, std::nullopt};
    const api::Credentials with_token = {"ASIAFAKESESSION00001", "s", "the-token", std::nullopt};
    const api::Credentials expired = {"ASIAFAKEEXPIRED00001", "e", std::nullopt, std::nullopt};
    // EC2 answers AuthFailure to both an unknown key and a wrong secret, while the query and JSON
    // services give each its own code. The status differs by protocol too: an expired key is a 403
    // for query but a 400 for EC2 and JSON.
    const std::vector<AuthCase> cases = {
        {"unknown key, query", unknown, "sts:GetCallerIdentity", "403 InvalidClientTokenId"},
        {"unknown key, EC2", unknown, "ec2:DescribeInstances", "401 AuthFailure"},
        {"unknown key, JSON", unknown, "ssm:DescribeInstanceInformation", "400 UnrecognizedClientException"},
        {"wrong secret, query", wrong_secret, "rds:DescribeDBClusters", "403 SignatureDoesNotMatch"},
        {"wrong secret, EC2", wrong_secret, "ec2:DescribeInstances", "401 AuthFailure"},
        {"wrong secret, JSON", wrong_secret, "ssm:TerminateSession", "400 InvalidSignatureException"},
        {"session key without its token", without_token, "sts:GetCallerIdentity", "403 InvalidClientTokenId"},
        {"session key with its token", with_token, "sts:GetCallerIdentity", "200"},
        {"expired key, query", expired, "sts:GetCallerIdentity", "403 ExpiredToken"},
        {"expired key, EC2", expired, "ec2:DescribeInstances", "400 RequestExpired"},
        {"expired key, JSON", expired, "ssm:DescribeInstanceInformation", "400 ExpiredTokenException"},
        {"unsigned, query", std::nullopt, "sts:GetCallerIdentity", "403 MissingAuthenticationToken"},
        {"unsigned, JSON", std::nullopt, "ssm:DescribeInstanceInformation", "400 MissingAuthenticationTokenException"},
    };
    Running running(scenario_with(Json::object()));
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        // TerminateSession is sent with a session id, so that a missing parameter cannot be the
        // reason for its refusal.
        const std::map<std::string, std::string> params = item.operation == "ssm:TerminateSession"
                                                              ? std::map<std::string, std::string>{{"SessionId", "s-1"}}
                                                              : std::map<std::string, std::string>{};
        EXPECT_EQ(call(running.port, item.operation, params, std::nullopt, item.credentials).outcome(), item.expected);
    }
}

TEST(FakeAwsEndpoint, AssumeRoleOfAnMfaRoleNeedsTheDevicesSerialAndItsCode)
{
    // In a brace list, nlohmann::json makes an object when every element is a pair led by a
    // string, and an array otherwise. The extra braces around the device are therefore what makes
    // "devices" an array of one object.
    Running running(
        scenario_with({{"mfa",
                        {{"devices", {{{"serial_number", "arn:aws:iam::444455556666:mfa/dev"}, {"code", "246810"}}}},
                         {"roles", {"arn:aws:iam::444455556666:role/Admin"}}}}}));
    const std::string admin = "arn:aws:iam::444455556666:role/Admin";
    const std::string deploy = "arn:aws:iam::444455556666:role/Deploy";
    const std::string serial = "arn:aws:iam::444455556666:mfa/dev";
    // Each refusal differs from the accepted request in one point: no code, a wrong code, or a
    // changed serial with the right code. The last row shows that a code is checked whenever it is
    // given, even for a role that is not listed under "mfa".
    const struct
    {
        const char* name;
        std::map<std::string, std::string> params;
        const char* expected;
    } cases[] = {
        {"no code", {{"RoleArn", admin}, {"RoleSessionName", "s"}}, "403 AccessDenied"},
        {"the right code",
         {{"RoleArn", admin}, {"RoleSessionName", "s"}, {"SerialNumber", serial}, {"TokenCode", "246810"}},
         "200"},
        {"a wrong code",
         {{"RoleArn", admin}, {"RoleSessionName", "s"}, {"SerialNumber", serial}, {"TokenCode", "111111"}},
         "403 AccessDenied"},
        {"another device",
         {{"RoleArn", admin}, {"RoleSessionName", "s"}, {"SerialNumber", serial + "x"}, {"TokenCode", "246810"}},
         "403 AccessDenied"},
        {"a role without MFA", {{"RoleArn", deploy}, {"RoleSessionName", "s"}}, "200"},
        {"a role without MFA, a wrong code given",
         {{"RoleArn", deploy}, {"RoleSessionName", "s"}, {"SerialNumber", serial}, {"TokenCode", "1"}},
         "403 AccessDenied"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(call(running.port, "sts:AssumeRole", c.params).outcome(), c.expected) << c.name;
    }
}

TEST(FakeAwsEndpoint, IssuedKeysAndTokensExpireOnTheInjectedClock)
{
    // The server reads the clock on its own thread while the test moves it, hence the atomic. The
    // clock lambda holds a reference to it, so it has to be declared before `running` in order to
    // outlive the server.
    std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
    fake_aws::ServerOptions options;
    options.clock = [&now] { return Clock::time_point(Clock::duration(now.load())); };
    Running running(
        scenario_with(
            {{"sso",
              {{"refresh_grants",
                {{{"client_id", "c"}, {"client_secret", "cs"}, {"refresh_token", "r"}, {"expires_in", 600}}}}}}}),
        options);
    // `now` counts in the system clock's own ticks, so the seconds are converted first. With
    // nanosecond ticks, 901 seconds add 901,000,000,000.
    const auto advance = [&now](std::chrono::seconds by) {
        now += std::chrono::duration_cast<Clock::duration>(by).count();
    };

    const auto assumed = call(
        running.port, "sts:AssumeRole",
        {{"RoleArn", "arn:aws:iam::444455556666:role/Deploy"}, {"RoleSessionName", "s"}, {"DurationSeconds", "900"}});
    ASSERT_EQ(assumed.status, 200) << assumed.body;
    // Reads the text between an element's tags as it stands, without undoing XML escapes. It
    // relies on the ASSERT above: an error body would not contain the key elements.
    const auto element = [&](const std::string& name) {
        const auto from = assumed.body.find("<" + name + ">") + name.size() + 2;
        return assumed.body.substr(from, assumed.body.find("</" + name + ">") - from);
    };
    const api::Credentials issued = {element("AccessKeyId"), element("SecretAccessKey"), element("SessionToken"),
                                     std::nullopt};
    // The key works before the clock moves, which leaves expiry as the reason for its refusal
    // further down. The SSO token gets the same check.
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity", {}, std::nullopt, issued).outcome(), "200");

    const auto token = sso_call(running.port, "/token", {},
                                R"({"clientId": "c", "clientSecret": "cs", "grantType": "refresh_token",
                                    "refreshToken": "r"})");
    ASSERT_EQ(token.status, 200) << token.body;
    const httplib::Headers bearer = {
        {"x-amz-sso_bearer_token", core::parse_json_text(token.body)["accessToken"].get<std::string>()}};
    const std::string credentials_path = "/federation/credentials?role_name=Admin&account_id=111122223333";
    EXPECT_EQ(sso_call(running.port, credentials_path, bearer).outcome(), "200");

    // One second past the 900 asked for the role, and well past the 600 of the SSO grant, so a
    // single step ends both.
    advance(std::chrono::seconds(901));
    EXPECT_EQ(call(running.port, "sts:GetCallerIdentity", {}, std::nullopt, issued).outcome(), "403 ExpiredToken");
    EXPECT_EQ(sso_call(running.port, credentials_path, bearer).outcome(), "401 UnauthorizedException");
    // The refresh token is the one accepted earlier and only the client secret differs, so the
    // refusal is about the client and not about expiry.
    EXPECT_EQ(
        sso_call(running.port, "/token", {},
                 R"({"clientId": "c", "clientSecret": "wrong", "grantType": "refresh_token", "refreshToken": "r"})")
            .outcome(),
        "401 InvalidClientException");
}

TEST(FakeAwsEndpoint, ServerlessCachesAnswerAsQueryMembersWithOptionalEndpoints)
{
    struct ServerlessCase
    {
        std::string cache;
        std::string expected; // the member element, whole
    };
    // The first cache gives only a name and shows the defaults, with ports 6379 and 6380. The
    // second gives an address without a port and a null reader endpoint. Its expected text runs
    // from </Endpoint> straight to <ARN>, which proves that neither a Port nor a ReaderEndpoint
    // element is written.
    const std::vector<ServerlessCase> cases = {
        {R"({"name": "sls"})",
         "<member><ServerlessCacheName>sls</ServerlessCacheName><Status>available</Status><Engine>valkey</Engine>"
         "<MajorEngineVersion>7</MajorEngineVersion><Endpoint><Address>sls-fake01.serverless.us-east-1.cache."
         "amazonaws.com</Address><Port>6379</Port></Endpoint><ReaderEndpoint><Address>sls-fake01.serverless."
         "us-east-1.cache.amazonaws.com</Address><Port>6380</Port></ReaderEndpoint>"},
        {R"({"name": "bare", "engine": "redis", "status": "creating", "endpoint": {"address": "bare.local"},
             "reader_endpoint": null})",
         "<member><ServerlessCacheName>bare</ServerlessCacheName><Status>creating</Status><Engine>redis</Engine>"
         "<MajorEngineVersion>7</MajorEngineVersion><Endpoint><Address>bare.local</Address></Endpoint><ARN>"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.cache);
        Running running(scenario_with(
            {{"elasticache", {{"serverless_caches", Json::array({core::parse_json_text(item.cache)})}}}}));
        const auto answer = call(running.port, "elasticache:DescribeServerlessCaches");
        ASSERT_EQ(answer.status, 200);
        // Including the enclosing result tags in the search pins the member as the first in the
        // list, so a match further down the body does not count.
        EXPECT_NE(answer.body.find("<DescribeServerlessCachesResult><ServerlessCaches>" + item.expected),
                  std::string::npos)
            << answer.body;
    }
}

TEST(FakeAwsEndpoint, ScenarioMistakesNameTheField)
{
    struct MistakeCase
    {
        std::string scenario;
        std::string expected;
    };
    // The expected text is only the part of the message that leads to the mistake, with list
    // positions counted from zero, as in instances[0].state. The rest of the wording can change
    // without touching these cases.
    const std::vector<MistakeCase> cases = {
        {R"({"instance": []})", "unknown field \"instance\""},
        {R"({"instances": [{"id": "i-1", "state": "sleeping"}]})", "instances[0].state"},
        {R"({"instances": [{"id": "i-1"}, {"id": "i-1"}]})", "duplicate instance id i-1"},
        {R"({"instances": [{"generate": {"count": -1}}]})", "instances[0].generate.count"},
        {R"({"page_sizes": {"ssm:DescribeInstanceInformation": {"min": 10, "max": 5}}})",
         "page_sizes.ssm:DescribeInstanceInformation"},
        {R"({"faults": [{"operation": "ssm:X", "kind": "error"}]})", "faults[0]: missing \"code\""},
        {R"({"faults": [{"operation": "ssm:X", "kind": "explode"}]})", "faults[0].kind"},
        {R"({"identities": [{"access_key_id": "A", "secret_access_key": "s", "expires": "tomorrow"}]})",
         "identities[0].expires"},
        {R"({"elasticache": {"replication_groups": [{"id": "g", "shards": 3}]}})", "replication_groups[0]"},
        {R"({"rds": {"instances": [{"id": "d", "port": 70000}]}})", "rds.instances[0].port"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.scenario);
        try
        {
            // The constructor alone has to reject the scenario, so start() is not called and no
            // port is opened.
            FakeAwsServer server(core::parse_json_text(item.scenario));
            // Reached only if nothing was thrown. It records the failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        }
        catch (const fake_aws::ScenarioError& error)
        {
            EXPECT_NE(std::string(error.what()).find(item.expected), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace velmora::test
