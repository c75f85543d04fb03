// The fake AWS endpoint program, checked against the real AWS CLI v2: whatever our own client accepts from the
// fake must also be what AWS's own parser accepts, or the fake would drift from AWS.

#include "core/json_text.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

namespace velmora::test
{
namespace
{

using core::Json;

// One absolute path serves both the existence checks and argv[0] in run_cli, so the program that
// is probed is the program that runs.
constexpr const char* REAL_AWS = "/usr/bin/aws";
// Limit for one CLI run. run_all starts every case of a test at once, up to eleven here, so a run
// has to share the machine with the start-up of the others.
constexpr auto CLI_TIMEOUT = std::chrono::seconds(60);

// The key and secret are spelled out again inside the raw JSON of cli_scenario, which cannot use
// these constants. Change both places together, or the default profile no longer signs as a known
// identity.
const char* DEV_KEY = "AKIAFAKEDEV000000001";
const char* DEV_SECRET = "dev/secret+key=0123456789abcdefABCDEF";
// Ties three places together: the second identity in the scenario, the deny fault limited to this
// key, and the [denied] profile.
const char* DENIED_KEY = "AKIAFAKEDENIED000001";

// Holds the characters XML must escape, because EC2 answers in XML. The scenario holds the same
// text with JSON escapes, so both decode to one name.
const char* XML_SPECIAL_NAME = "web <&> \"one\" 'two'";
// Mixes two-, three- and four-byte UTF-8 sequences. It has to match the name of the second
// instance in the scenario byte for byte.
const char* NON_ASCII_NAME = "Ünïcødé ノード 🚀";

// The expected tables below are worked out from these numbers. The generated fleet starts at 256,
// hex 100, so its six ids end in 100 to 105, and its states cycle so that 102 and 105 are pending.
// SSM lists ten instances, all but the one listed only by EC2, which makes two pages of five. The
// EC2 filter for running and stopped leaves eight, which makes four pages of two.
Json cli_scenario()
{
    // RDS has three instances at one per page: the two cluster members and the standalone one.
    // Adding an entry anywhere here shifts page counts and whole lists in several tests, including
    // the count of log records.
    return core::parse_json_text(R"({
      "identities": [
        {"access_key_id": "AKIAFAKEDEV000000001", "secret_access_key": "dev/secret+key=0123456789abcdefABCDEF",
         "arn": "arn:aws:iam::111122223333:user/dev", "account": "111122223333", "user_id": "AIDAFAKEDEV"},
        {"access_key_id": "AKIAFAKEDENIED000001", "secret_access_key": "denied-secret",
         "arn": "arn:aws:iam::111122223333:user/readonly", "account": "111122223333"}
      ],
      "instances": [
        {"id": "i-0aaaaaaaaaaaaaaa1", "name": "web <&> \"one\" 'two'", "private_ip": "10.0.0.11", "tags": {"env": "dev"}},
        {"id": "i-0aaaaaaaaaaaaaaa2", "name": "Ünïcødé ノード 🚀", "state": "stopped", "platform": "Windows"},
        {"id": "i-0aaaaaaaaaaaaaaa3", "name": ""},
        {"id": "i-0aaaaaaaaaaaaaaa4", "listed_by": ["ec2"]},
        {"id": "mi-0bbbbbbbbbbbbbbb1", "name": "on-prem"},
        {"generate": {"count": 6, "id_start": 256, "name_prefix": "fleet-", "first_ip": "10.1.0.1",
                      "states": ["running", "stopped", "pending"]}}
      ],
      "page_sizes": {
        "ssm:DescribeInstanceInformation": {"default": 5},
        "ec2:DescribeInstances": {"default": 2},
        "rds:DescribeDBInstances": {"default": 1, "min": 1}
      },
      "rds": {
        "clusters": [{"id": "orders", "engine": "aurora-postgresql",
                      "members": [{"id": "orders-a", "writer": true}, "orders-b"]}],
        "instances": [{"id": "legacy", "engine": "mysql", "endpoint": {"address": "legacy.db.internal"}}]
      },
      "elasticache": {
        "replication_groups": [{"id": "sessions", "transit_encryption": true},
                               {"id": "shards", "cluster_enabled": true, "shards": 2, "nodes": 1}],
        "cache_clusters": [{"id": "memo", "engine": "memcached", "nodes": 2}],
        "serverless_caches": [{"name": "sls", "engine": "valkey"}]
      },
      "sso": {
        "access_tokens": [{"token": "sso-access-token-1"}],
        "refresh_grants": [{"client_id": "client-1", "client_secret": "client-secret-1", "refresh_token": "refresh-1"}]
      },
      "faults": [{"operation": "ssm:DescribeInstanceInformation", "kind": "deny", "access_key_id": "AKIAFAKEDENIED000001"}]
    })");
}

// The endpoint program on an ephemeral port; SIGTERM and the exit status are checked on destruction.
class EndpointProgram
{
public:
    // The initialiser list has already launched the child when the body runs, so the body only has
    // to wait for the port line and read it.
    EndpointProgram(const std::filesystem::path& scenario, const std::filesystem::path& log)
        : child_({VELMORA_FAKE_ENDPOINT_BINARY, "--scenario", scenario.string(), "--request-log", log.string()})
    {
        // The newline shows that the whole JSON line has arrived. Parsing any earlier could meet
        // half a line.
        eventually([&] { return child_.out().find('\n') != std::string::npos; });
        port_ = core::parse_json_text(child_.out()).value("port", 0);
    }
    // A clean stop is part of what is tested: SIGTERM has to end the program with status 0 within
    // ten seconds. The check is an EXPECT because GoogleTest's fatal assertions cannot be used in
    // a destructor.
    ~EndpointProgram()
    {
        child_.send(SIGTERM);
        EXPECT_EQ(child_.wait(std::chrono::seconds(10)), 0) << child_.err();
    }
    // One object stands for one child, and its destructor signals and waits, which must happen
    // once per process.
    EndpointProgram(const EndpointProgram&) = delete;
    EndpointProgram& operator=(const EndpointProgram&) = delete;

    int port() const { return port_; }
    std::string out() const { return child_.out(); }

private:
    ChildProcess child_;
    int port_ = 0;
};

// The exit code is optional, and an empty one compares unequal to any number. A run that yields no
// code therefore fails the checks on 0 and 254 instead of passing by accident.
struct CliRun
{
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

// Runs the real CLI against one endpoint program shared by the whole suite. SetUpTestSuite writes
// the scenario and the AWS profiles into a temporary home and starts the program, SetUp skips each
// test when the CLI is missing, and the tests call run_cli and compare what it prints. The request
// log grows across tests, so a test that reads it must first note where its own part begins.
class FakeAwsEndpointCli : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(REAL_AWS))
        {
            // Leaves both pointers null. SetUp makes the same check and skips every test before
            // its body could dereference them.
            return;
        }
        // The directory comes first, since the scenario, the profiles and the request log all live
        // in it.
        home_ = std::make_unique<TempDir>();
        write_text(*home_ / "scenario.json", cli_scenario().dump());
        // Each profile isolates one cause. [wrong] pairs the known key id with another secret, so
        // only the signature can fail, while [denied] signs correctly and is refused by the
        // scenario's fault. Its secret therefore has to equal the one in the second identity.
        write_text(*home_ / ".aws/credentials",
                   std::string("[default]\naws_access_key_id = ") + DEV_KEY +
                       "\naws_secret_access_key = " + DEV_SECRET + "\n[wrong]\naws_access_key_id = " + DEV_KEY +
                       "\naws_secret_access_key = not-the-secret\n" + "[denied]\naws_access_key_id = " + DENIED_KEY +
                       "\naws_secret_access_key = denied-secret\n" +
                       "[unknown]\naws_access_key_id = AKIAFAKEUNKNOWN00001\naws_secret_access_key = x\n");
        write_text(*home_ / ".aws/config", "[default]\nregion = us-east-1\n");
        // Started last, because the program is handed the path of a scenario file that must
        // already be written.
        endpoint_ = std::make_unique<EndpointProgram>(*home_ / "scenario.json", *home_ / "requests.jsonl");
    }
    static void TearDownTestSuite()
    {
        // The program stops before the directory with its scenario and log goes away. When the CLI
        // was missing both pointers are null and the resets do nothing.
        endpoint_.reset();
        home_.reset();
    }
    void SetUp() override
    {
        if (!std::filesystem::exists(REAL_AWS))
        {
            GTEST_SKIP() << REAL_AWS << " is missing: install Debian's awscli to check the fake against the real CLI";
        }
    }

    // The real CLI against the endpoint, in a home of its own and nothing of ours in its environment.
    static CliRun run_cli(std::vector<std::string> args, const core::EnvMap& extra = {})
    {
        // The global options come before the service and operation in args. The endpoint URL sends
        // the call to the local program, and JSON output lets the tests parse the answer.
        std::vector<std::string> argv = {
            REAL_AWS, "--endpoint-url", fmt_url(endpoint_->port()), "--region", "us-east-1", "--output", "json"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Home, config and credentials all point into the temporary directory, so a developer's
        // own profiles cannot change a result. Turning off EC2 metadata keeps the CLI from looking
        // there for credentials, and the UTF-8 locale lets it print the non-ASCII instance name.
        core::EnvMap env = {{"PATH", "/usr/bin:/bin"},
                            {"HOME", home_->path().string()},
                            {"AWS_CONFIG_FILE", (*home_ / ".aws/config").string()},
                            {"AWS_SHARED_CREDENTIALS_FILE", (*home_ / ".aws/credentials").string()},
                            {"AWS_PAGER", ""},
                            {"AWS_EC2_METADATA_DISABLED", "true"},
                            {"LC_ALL", "C.UTF-8"},
                            {"LANG", "C.UTF-8"}};
        for (const auto& [key, value] : extra)
        {
            // Assignment lets a caller's value win over a default above. Tests use it to choose a
            // profile or to hand over temporary keys.
            env[key] = value;
        }
        const auto result = core::run_process(argv, CLI_TIMEOUT, env);
        return {result.exit_code, result.out, result.err};
    }

    static std::string fmt_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

    // Static because the suite's set-up and run_cli are static, and pointers because neither
    // object can be built before set-up has found the CLI.
    static std::unique_ptr<TempDir> home_;
    static std::unique_ptr<EndpointProgram> endpoint_;
};

// Statics are destroyed in reverse order of definition, so keeping home_ first means endpoint_
// would also go first if teardown had not already reset both.
std::unique_ptr<TempDir> FakeAwsEndpointCli::home_;
std::unique_ptr<EndpointProgram> FakeAwsEndpointCli::endpoint_;

// Both sides are compared as parsed JSON, so spacing in the expected text does not matter, but the
// order of array elements does.
struct CliCase
{
    std::string name;
    std::vector<std::string> args; // ending in a --query that picks the values to compare
    std::string expected;          // JSON
};

// Each case's CLI run at once (the CLI spends most of its time starting up), then checked in order.
template <typename Case, typename Run> auto run_all(const std::vector<Case>& cases, Run run)
{
    // Futures are kept in the order of the cases and collected in that order, so results[i]
    // belongs to cases[i] whichever run ends first.
    std::vector<std::future<CliRun>> runs;
    for (const auto& item : cases)
    {
        // The async policy is spelled out because the default one may defer a run until get(),
        // which would put the runs one after another. Capturing item by reference reaches the
        // element of cases, not a loop copy, so it stays valid as long as the caller's vector
        // does.
        runs.push_back(std::async(std::launch::async, [&run, &item] { return run(item); }));
    }
    std::vector<CliRun> results;
    for (auto& future : runs)
    {
        // An exception thrown inside a run comes out here, on the test's own thread.
        results.push_back(future.get());
    }
    return results;
}

// Proves the shape of each answer by letting the CLI parse it and pick values with --query. The
// CLI joins the pages before it applies the query to JSON output, so one expected list covers a
// paged operation from end to end.
TEST_F(FakeAwsEndpointCli, AnswersEveryOperationInAShapeTheRealCliParses)
{
    // Dumping turns each name into a quoted and escaped JSON literal that can be spliced into the
    // expected text below.
    const std::string xml_name = Json(XML_SPECIAL_NAME).dump();
    const std::string unicode_name = Json(NON_ASCII_NAME).dump();
    // Several nulls carry meaning. The third instance has an empty Name tag and gives "", while
    // the fourth has no name and gives null. The standalone database sets only an endpoint
    // address, so its port is null. The group with two shards of one node has two member clusters,
    // and the role path is dropped, so role/ops/Deploy becomes assumed-role/Deploy/velmora.
    const std::vector<CliCase> cases = {
        {"caller identity",
         {"sts", "get-caller-identity", "--query", "[UserId, Account, Arn]"},
         R"(["AIDAFAKEDEV", "111122223333", "arn:aws:iam::111122223333:user/dev"])"},
        {"assumed role",
         {"sts", "assume-role", "--role-arn", "arn:aws:iam::444455556666:role/ops/Deploy", "--role-session-name",
          "velmora", "--query",
          "[AssumedRoleUser.Arn, starts_with(Credentials.AccessKeyId, 'ASIA'), length(Credentials.SessionToken) > `0`,"
          " Credentials.Expiration != null]"},
         R"(["arn:aws:sts::444455556666:assumed-role/Deploy/velmora", true, true, true])"},
        {"SSM inventory over two pages",
         {"ssm", "describe-instance-information", "--query",
          "InstanceInformationList[].[InstanceId, PingStatus, PlatformType, ResourceType]"},
         R"([["i-0aaaaaaaaaaaaaaa1", "Online", "Linux", "EC2Instance"],
             ["i-0aaaaaaaaaaaaaaa2", "Online", "Windows", "EC2Instance"],
             ["i-0aaaaaaaaaaaaaaa3", "Online", "Linux", "EC2Instance"],
             ["mi-0bbbbbbbbbbbbbbb1", "Online", "Linux", "ManagedInstance"],
             ["i-00000000000000100", "Online", "Linux", "EC2Instance"],
             ["i-00000000000000101", "Online", "Linux", "EC2Instance"],
             ["i-00000000000000102", "Online", "Linux", "EC2Instance"],
             ["i-00000000000000103", "Online", "Linux", "EC2Instance"],
             ["i-00000000000000104", "Online", "Linux", "EC2Instance"],
             ["i-00000000000000105", "Online", "Linux", "EC2Instance"]])"},
        {"terminated session",
         {"ssm", "terminate-session", "--session-id", "velmora-0123456789abcdef0", "--query", "SessionId"},
         R"("velmora-0123456789abcdef0")"},
        {"EC2 instances by state over four pages, Name tags odd, empty and missing",
         {"ec2", "describe-instances", "--filters", "Name=instance-state-name,Values=running,stopped", "--query",
          "Reservations[].Instances[].[InstanceId, State.Name, PrivateIpAddress, Platform, PlatformDetails, "
          "Tags[?Key=='Name'].Value | [0]]"},
         R"([["i-0aaaaaaaaaaaaaaa1", "running", "10.0.0.11", null, "Linux/UNIX", )" + xml_name + R"(],
             ["i-0aaaaaaaaaaaaaaa2", "stopped", null, "windows", "Windows", )" +
             unicode_name + R"(],
             ["i-0aaaaaaaaaaaaaaa3", "running", null, null, "Linux/UNIX", ""],
             ["i-0aaaaaaaaaaaaaaa4", "running", null, null, "Linux/UNIX", null],
             ["i-00000000000000100", "running", "10.1.0.1", null, "Linux/UNIX", "fleet-1"],
             ["i-00000000000000101", "stopped", "10.1.0.2", null, "Linux/UNIX", "fleet-2"],
             ["i-00000000000000103", "running", "10.1.0.4", null, "Linux/UNIX", "fleet-4"],
             ["i-00000000000000104", "stopped", "10.1.0.5", null, "Linux/UNIX", "fleet-5"]])"},
        {"RDS clusters",
         {"rds", "describe-db-clusters", "--query",
          "DBClusters[].[DBClusterIdentifier, Engine, Endpoint, ReaderEndpoint, Port, "
          "DBClusterMembers[].[DBInstanceIdentifier, IsClusterWriter]]"},
         R"([["orders", "aurora-postgresql", "orders.cluster-cfake0000001.us-east-1.rds.amazonaws.com",
              "orders.cluster-ro-cfake0000001.us-east-1.rds.amazonaws.com", 5432,
              [["orders-a", true], ["orders-b", false]]]])"},
        {"RDS instances over three pages",
         {"rds", "describe-db-instances", "--query",
          "DBInstances[].[DBInstanceIdentifier, Engine, DBInstanceStatus, Endpoint.Address, Endpoint.Port, "
          "DBClusterIdentifier]"},
         R"([["orders-a", "aurora-postgresql", "available", "orders-a.cfake0000001.us-east-1.rds.amazonaws.com", 5432,
              "orders"],
             ["orders-b", "aurora-postgresql", "available", "orders-b.cfake0000001.us-east-1.rds.amazonaws.com", 5432,
              "orders"],
             ["legacy", "mysql", "available", "legacy.db.internal", null, null]])"},
        {"replication groups",
         {"elasticache", "describe-replication-groups", "--query",
          "ReplicationGroups[].[ReplicationGroupId, ClusterEnabled, TransitEncryptionEnabled, "
          "ConfigurationEndpoint.Address, NodeGroups[0].PrimaryEndpoint.Address, NodeGroups[0].ReaderEndpoint.Port, "
          "length(NodeGroups), MemberClusters]"},
         R"([["sessions", false, true, null, "master.sessions.fake01.us-east-1.cache.amazonaws.com", 6379, 1,
              ["sessions-001", "sessions-002"]],
             ["shards", true, false, "clustercfg.shards.fake01.us-east-1.cache.amazonaws.com", null, null, 2,
              ["shards-0001-001", "shards-0002-001"]]])"},
        {"cache clusters with node info",
         {"elasticache", "describe-cache-clusters", "--show-cache-node-info", "--query",
          "CacheClusters[].[CacheClusterId, Engine, ReplicationGroupId, ConfigurationEndpoint.Port, "
          "CacheNodes[].Endpoint.Address]"},
         R"([["memo", "memcached", null, 11211,
              ["memo.0001.fake01.us-east-1.cache.amazonaws.com", "memo.0002.fake01.us-east-1.cache.amazonaws.com"]],
             ["sessions-001", "redis", "sessions", null, ["sessions-001.sessions.fake01.us-east-1.cache.amazonaws.com"]],
             ["sessions-002", "redis", "sessions", null, ["sessions-002.sessions.fake01.us-east-1.cache.amazonaws.com"]],
             ["shards-0001-001", "redis", "shards", null, ["shards-0001-001.shards.fake01.us-east-1.cache.amazonaws.com"]],
             ["shards-0002-001", "redis", "shards", null, ["shards-0002-001.shards.fake01.us-east-1.cache.amazonaws.com"]]
            ])"},
        {"SSO role credentials",
         {"sso", "get-role-credentials", "--role-name", "Admin", "--account-id", "111122223333", "--access-token",
          "sso-access-token-1", "--query",
          "[starts_with(roleCredentials.accessKeyId, 'ASIA'), length(roleCredentials.secretAccessKey) > `0`, "
          "roleCredentials.expiration > `0`]"},
         R"([true, true, true])"},
        {"SSO-OIDC refresh",
         {"sso-oidc", "create-token", "--client-id", "client-1", "--client-secret", "client-secret-1", "--grant-type",
          "refresh_token", "--refresh-token", "refresh-1", "--query",
          "[tokenType, expiresIn, refreshToken, length(accessToken) > `0`]"},
         R"(["Bearer", 3600, "refresh-1", true])"},
    };
    // The runs reach the endpoint in no fixed order, so no case may depend on what another one
    // did.
    const auto results = run_all(cases, [](const CliCase& item) { return run_cli(item.args); });
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        // Fatal, because a failed run has no JSON worth parsing. The CLI's own error text goes
        // into the message.
        ASSERT_EQ(results[i].exit_code, 0) << results[i].err;
        EXPECT_EQ(core::parse_json_text(results[i].out), core::parse_json_text(cases[i].expected)) << results[i].out;
    }
}

// Checks that the CLI recognises each refusal as a service error and names its code. The same
// wrong secret appears twice because STS and EC2 report it under different codes.
TEST_F(FakeAwsEndpointCli, FailuresReachTheCliAsTheServiceErrorsItNames)
{
    struct FailureCase
    {
        std::string profile;
        std::vector<std::string> args;
        std::vector<std::string> expected; // in the CLI's error line
    };
    // The denied user's ARN comes from the second identity in the scenario. A page size of 51 is
    // one above the 50 that SSM allows, and the endpoint is what refuses it.
    const std::vector<FailureCase> cases = {
        {"wrong", {"sts", "get-caller-identity"}, {"(SignatureDoesNotMatch) when calling the GetCallerIdentity"}},
        {"wrong", {"ec2", "describe-instances"}, {"(AuthFailure) when calling the DescribeInstances"}},
        {"denied",
         {"ssm", "describe-instance-information"},
         {"(AccessDeniedException) when calling the DescribeInstanceInformation",
          "User: arn:aws:iam::111122223333:user/readonly is not authorized to perform: "
          "ssm:DescribeInstanceInformation"}},
        {"default",
         {"sso", "get-role-credentials", "--role-name", "Admin", "--account-id", "111122223333", "--access-token",
          "not-a-token"},
         {"(UnauthorizedException)", "Session token not found or invalid"}},
        {"default",
         {"sso-oidc", "create-token", "--client-id", "client-1", "--client-secret", "client-secret-1", "--grant-type",
          "refresh_token", "--refresh-token", "stale"},
         {"(InvalidGrantException)"}},
        {"default", {"ssm", "describe-instance-information", "--page-size", "51"}, {"(ValidationException)"}},
    };
    const auto results = run_all(cases, [](const FailureCase& item) {
        // A single attempt stops the CLI from retrying, so the first refusal is the one that gets
        // reported.
        return run_cli(item.args, {{"AWS_PROFILE", item.profile}, {"AWS_MAX_ATTEMPTS", "1"}});
    });
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].args[0] + " " + cases[i].args[1] + " as " + cases[i].profile);
        // The CLI exits with 254 when the service answered with an error. A command it rejected by
        // itself would end with another status and fail here.
        EXPECT_EQ(results[i].exit_code, 254);
        for (const auto& fragment : cases[i].expected)
        {
            EXPECT_NE(results[i].err.find(fragment), std::string::npos) << fragment << "\n" << results[i].err;
        }
    }
}

// Works in two rounds: the first obtains temporary keys from STS and from SSO, the second signs
// with them and asks who they belong to.
TEST_F(FakeAwsEndpointCli, AcceptsTheKeysItHandsOut)
{
    struct IssueCase
    {
        std::vector<std::string> issue; // with a --query answering [key, secret, token]
        std::string expected_arn;
    };
    const std::vector<IssueCase> cases = {
        {{"sts", "assume-role", "--role-arn", "arn:aws:iam::444455556666:role/Reader", "--role-session-name", "me",
          "--query", "Credentials.[AccessKeyId, SecretAccessKey, SessionToken]"},
         "arn:aws:sts::444455556666:assumed-role/Reader/me"},
        {{"sso", "get-role-credentials", "--role-name", "Admin", "--account-id", "777788889999", "--access-token",
          "sso-access-token-1", "--query", "roleCredentials.[accessKeyId, secretAccessKey, sessionToken]"},
         "arn:aws:sts::777788889999:assumed-role/AWSReservedSSO_Admin_fake/fake-sso-user"},
    };
    const auto issued = run_all(cases, [](const IssueCase& item) { return run_cli(item.issue); });
    std::vector<core::EnvMap> keys;
    for (const auto& run : issued)
    {
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto values = core::parse_json_text(run.out);
        // The indexes follow the order of the --query in each case: key, secret, token. The keys
        // are pushed in case order, so used[i] below still matches cases[i].
        keys.push_back({{"AWS_ACCESS_KEY_ID", values[0].get<std::string>()},
                        {"AWS_SECRET_ACCESS_KEY", values[1].get<std::string>()},
                        {"AWS_SESSION_TOKEN", values[2].get<std::string>()}});
    }
    // Keys in the environment take precedence over the shared credentials file. If they were
    // ignored, the default profile would answer with the dev user's ARN and the comparison would
    // fail.
    const auto used = run_all(keys, [](const core::EnvMap& env) {
        return run_cli({"sts", "get-caller-identity", "--query", "Arn"}, env);
    });
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].issue[0]);
        ASSERT_EQ(used[i].exit_code, 0) << used[i].err;
        EXPECT_EQ(core::parse_json_text(used[i].out), cases[i].expected_arn);
    }
}

TEST_F(FakeAwsEndpointCli, ServesServerlessCachesWhenTheCliKnowsThem)
{
    const auto run = run_cli({"elasticache", "describe-serverless-caches", "--query",
                              "ServerlessCaches[].[ServerlessCacheName, Engine, Endpoint.Port, ReaderEndpoint.Port]"});
    // A CLI that does not know the subcommand rejects it before sending anything. This has to be
    // looked at before the exit code, which would otherwise turn the skip into a failure.
    if (run.err.find("Invalid choice") != std::string::npos)
    {
        GTEST_SKIP() << "this aws CLI has no describe-serverless-caches; the in-process suite covers the answer";
    }
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The scenario gives only a name and an engine, so both ports are the endpoint's defaults.
    EXPECT_EQ(core::parse_json_text(run.out), core::parse_json_text(R"([["sls", "valkey", 6379, 6380]])"));
}

TEST_F(FakeAwsEndpointCli, LogsEachPageRequestWithItsKeyAndTokenButNoSecret)
{
    const auto log = *home_ / "requests.jsonl";
    const std::string before = read_text(log);
    // Earlier tests may have written to the shared log, so the lines already there are counted and
    // passed over below.
    const auto lines_before = std::count(before.begin(), before.end(), '\n');
    // run_cli returns only after the CLI has exited, so both of its page requests have been
    // answered when the log is read again.
    ASSERT_EQ(run_cli({"ssm", "describe-instance-information", "--query", "length(InstanceInformationList)"}).out,
              "10\n");
    std::istringstream text(read_text(log));
    std::vector<Json> records;
    std::string line;
    for (long n = 0; std::getline(text, line); ++n)
    {
        if (n >= lines_before)
        {
            records.push_back(core::parse_json_text(line));
        }
    }
    // Ten instances at five per page take two requests, and the last page must not lead to a
    // third.
    ASSERT_EQ(records.size(), 2u); // five per page
    EXPECT_EQ(records[0]["service"], "ssm");
    EXPECT_EQ(records[0]["operation"], "DescribeInstanceInformation");
    EXPECT_EQ(records[0]["access_key_id"], DEV_KEY);
    // The first request has no token to send. The second has to carry the one from the first
    // answer.
    EXPECT_TRUE(records[0]["page_token"].is_null());
    EXPECT_TRUE(records[1]["page_token"].is_string());
    EXPECT_EQ(records[1]["status"], 200);
    // The whole log is searched and not just the new records, so secrets and bearer tokens used by
    // earlier tests of the suite count too.
    EXPECT_EQ(read_text(log).find(DEV_SECRET), std::string::npos);
    EXPECT_EQ(read_text(log).find("sso-access-token-1"), std::string::npos);
}

// A plain TEST outside the fixture, so it also runs where the AWS CLI is not installed.
TEST(FakeAwsEndpointProgram, PrintsOnlyItsPortAndRefusesAScenarioItCannotFollow)
{
    struct ProgramCase
    {
        std::string scenario;
        bool serves;
        std::string error; // on standard error when it does not
    };
    // The refused scenarios fail at different depths: a managed-node id listed by EC2, a fault
    // whose operation lacks its service prefix, and text that is not JSON at all. The first two
    // errors must name the exact field.
    const std::vector<ProgramCase> cases = {
        {R"({"identities": []})", true, ""},
        {R"({"instances": [{"id": "mi-0123456789abcdef0", "listed_by": ["ec2"]}]})", false, "instances[0]"},
        {R"({"faults": [{"operation": "DescribeInstances", "kind": "deny"}]})", false, "faults[0].operation"},
        {"{not json", false, "fake-aws-endpoint:"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.scenario);
        TempDir dir;
        write_text(dir / "scenario.json", item.scenario);
        ChildProcess child({VELMORA_FAKE_ENDPOINT_BINARY, "--scenario", (dir / "scenario.json").string()});
        if (!item.serves)
        {
            // The program has to end by itself with status 1, as no signal is sent on this path.
            EXPECT_EQ(child.wait(std::chrono::seconds(10)), 1);
            EXPECT_NE(child.err().find(item.error), std::string::npos) << child.err();
            continue;
        }
        ASSERT_TRUE(eventually([&] { return child.out().find('\n') != std::string::npos; }));
        const auto line = child.out();
        const auto port = core::parse_json_text(line).value("port", 0);
        EXPECT_GT(port, 0);
        // Comparing all the output so far with the rebuilt line shows that nothing but the port
        // was printed.
        EXPECT_EQ(line, "{\"port\": " + std::to_string(port) + "}\n");
        child.send(SIGTERM);
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    }
}

} // namespace
} // namespace velmora::test
