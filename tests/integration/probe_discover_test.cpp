// velmora-probe discover and endpoints against the fake-aws-endpoint program, as a user or a script runs them.

#include "core/config.h"
#include "core/json_text.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test
{
namespace
{

using core::Json;

// The same pair is written out in both scenarios, since a raw string cannot take in a constant.
// Change one and the endpoint no longer knows the caller.
constexpr const char* KEY = "AKIAFAKEPROBE0000001";
constexpr const char* SECRET = "probe-secret";

// Each instance stands for one case of the merge: a name with characters that need care in markup
// and JSON, a stopped machine whose agent lost contact, an empty name seen by EC2 alone, and an
// on-premises id. The generated fleet makes the list long, and its prefix sorts it last. The fault
// denies the cluster listing but not the listing of RDS instances.
const char* SCENARIO = R"({
  "identities": [{"access_key_id": "AKIAFAKEPROBE0000001", "secret_access_key": "probe-secret"}],
  "instances": [
    {"id": "i-00000000000000001", "name": "web <&> \"1\"", "private_ip": "10.0.0.1"},
    {"id": "i-00000000000000002", "state": "stopped", "ping_status": "ConnectionLost", "platform": "Windows"},
    {"id": "i-00000000000000003", "name": "", "listed_by": ["ec2"]},
    {"id": "mi-0000000000000000a", "name": "on-prem"},
    {"generate": {"count": 120, "id_start": 4096, "name_prefix": "zz-fleet-"}}
  ],
  "rds": {"clusters": [{"id": "orders", "members": ["orders-a"]}], "instances": [{"id": "legacy", "engine": "mysql"}]},
  "elasticache": {"cache_clusters": [{"id": "memo", "engine": "memcached"}]},
  "faults": [{"operation": "rds:DescribeDBClusters", "kind": "deny"}]
})";

// The endpoint program on an ephemeral port, stopped with SIGTERM.
class EndpointProgram
{
public:
    // Port 0 lets the system choose a free one. The program reports it as a line of JSON, so the
    // constructor waits for the newline before it parses, and url() is ready to use once
    // construction is over.
    explicit EndpointProgram(const std::filesystem::path& scenario, std::vector<std::string> extra_args = {})
        : child_(with_args({VELMORA_FAKE_ENDPOINT_BINARY, "--scenario", scenario.string(), "--port", "0"},
                           std::move(extra_args)))
    {
        eventually([&] { return child_.out().find('\n') != std::string::npos; });
        port_ = core::parse_json_text(child_.out()).value("port", 0);
    }
    // Waiting after the signal means that the program is normally gone, with its request log
    // written, before a caller reads that log or removes the directory.
    ~EndpointProgram()
    {
        child_.send(SIGTERM);
        child_.wait(std::chrono::seconds(10));
    }
    // A copy would signal and wait for the same child a second time.
    EndpointProgram(const EndpointProgram&) = delete;
    EndpointProgram& operator=(const EndpointProgram&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Static because it runs in the initialiser list, before child_ exists.
    static std::vector<std::string> with_args(std::vector<std::string> args, std::vector<std::string> extra)
    {
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ChildProcess child_;
    int port_ = 0;
};

class ProbeDiscover : public ::testing::Test
{
protected:
    // The directory and the endpoint are set up once and shared by the whole suite. A test that
    // needs other input therefore writes files of its own, such as broken/config.json or
    // endless.json, and leaves these as they are.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        write_text(*dir_ / "scenario.json", SCENARIO);
        // Both profiles have a region, but only dev gets keys below. The profile called "missing"
        // in the failure cases stands in neither file.
        write_text(*dir_ / "aws/config", "[profile dev]\nregion = us-east-1\n[profile other]\nregion = us-east-1\n");
        write_text(*dir_ / "aws/credentials",
                   std::string("[dev]\naws_access_key_id = ") + KEY + "\naws_secret_access_key = " + SECRET + "\n");
        core::AppConfig config;
        // The first id is also served by the endpoint and the second is not, so the merge meets a
        // manual entry with AWS data and one without.
        config.profile("dev").manual_instances = {{"i-00000000000000001", "jump"}, {"i-0000000000000beef", "bastion"}};
        std::filesystem::create_directories(*dir_ / "home");
        core::config::save(config, *dir_ / "home/config.json");
        endpoint_ = std::make_unique<EndpointProgram>(*dir_ / "scenario.json");
    }
    static void TearDownTestSuite()
    {
        // The program stops before the directory holding its scenario is removed.
        endpoint_.reset();
        dir_.reset();
    }

    // Without a url the run talks to the shared endpoint. The home argument names a directory
    // below the temporary one and so decides which saved config.json the probe reads.
    static RunResult probe(std::vector<std::string> args, const std::optional<std::string>& url = std::nullopt,
                           const std::string& home = "home")
    {
        args.insert(args.begin(), VELMORA_PROBE_BINARY);
        // The AWS variables point at the test's own files and endpoint, which keeps the profiles
        // of whoever runs the tests out of the result.
        return run_process(std::move(args), {{"HOME", dir_->path().string()},
                                             {"AWS_CONFIG_FILE", (*dir_ / "aws/config").string()},
                                             {"AWS_SHARED_CREDENTIALS_FILE", (*dir_ / "aws/credentials").string()},
                                             {"AWS_ENDPOINT_URL", url.value_or(endpoint_->url())},
                                             {"TARNLINK_HOME", (*dir_ / home).string()}});
    }

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<EndpointProgram> endpoint_;
};

std::unique_ptr<TempDir> ProbeDiscover::dir_;
std::unique_ptr<EndpointProgram> ProbeDiscover::endpoint_;

TEST_F(ProbeDiscover, PrintsTheMergedListWithSavedManualInstancesInDisplayOrder)
{
    const RunResult run = probe({"discover", "--profile", "dev"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json result = core::parse_json_text(run.out);
    EXPECT_EQ(result["ssm_denied"], false);
    EXPECT_EQ(result["ec2_denied"], false);
    EXPECT_EQ(result["unreachable"], false);
    EXPECT_TRUE(result["note"].is_null());
    const Json& instances = result["instances"];
    // Four listed instances, 120 generated ones and the manual entry that AWS does not know make
    // 125. The other manual entry shares its id with a listed instance and adds no row.
    ASSERT_EQ(instances.size(), 125U);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 5; ++i)
    {
        first.push_back(instances[i]["display_name"].get<std::string>());
    }
    // Sorted by display name. The AWS name wins, so the instance labelled jump appears as web;
    // without a name the label is used, as for bastion; with neither, the id. An empty name counts
    // as none, which is why the third instance shows its id.
    EXPECT_EQ(first, (std::vector<std::string>{"bastion", "i-00000000000000002", "i-00000000000000003",
                                               "mi-0000000000000000a", "web <&> \"1\""}));
    // An instance known to both sides keeps the manual source and label while AWS fills in the
    // rest.
    EXPECT_EQ(instances[4], core::parse_json_text(R"({
        "instance_id": "i-00000000000000001", "name": "web <&> \"1\"", "state": "running", "ssm_status": "Online",
        "platform": "Amazon Linux", "private_ip": "10.0.0.1", "source": "manual", "label": "jump",
        "managed": false, "reachability": "ONLINE", "display_name": "web <&> \"1\""})"));
    // With nothing from AWS the fields are null and not left out, and reachability is UNKNOWN,
    // which is kept apart from OFFLINE.
    EXPECT_EQ(instances[0], core::parse_json_text(R"({
        "instance_id": "i-0000000000000beef", "name": null, "state": null, "ssm_status": null, "platform": null,
        "private_ip": null, "source": "manual", "label": "bastion", "managed": false, "reachability": "UNKNOWN",
        "display_name": "bastion"})"));
    EXPECT_EQ(instances[1]["reachability"], "OFFLINE");
    // An id starting with mi- belongs to a machine registered with Systems Manager from outside
    // EC2, hence managed.
    EXPECT_EQ(instances[3]["managed"], true);
    // Five entries come before the fleet, so index 124 is its 120th and last member.
    EXPECT_EQ(instances[124]["display_name"], "zz-fleet-120");
}

TEST_F(ProbeDiscover, ListsOnlyManualInstancesWhenAwsIsOutOfReach)
{
    // The test counts on nothing listening on port 1, so connecting fails. The status is still 0,
    // because the manual instances remain a usable answer.
    const RunResult run = probe({"discover", "--profile", "dev"}, "http://127.0.0.1:1");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json result = core::parse_json_text(run.out);
    EXPECT_EQ(result["unreachable"], true);
    EXPECT_EQ(result["note"], "Discovery is unavailable \u2014 Velmora could not reach AWS. Only manually added "
                              "instances are shown.");
    ASSERT_EQ(result["instances"].size(), 2U);
    EXPECT_EQ(result["instances"][0]["display_name"], "bastion");
    // The same instance was shown as web above. With AWS out of reach it has no name, so its label
    // takes over.
    EXPECT_EQ(result["instances"][1]["display_name"], "jump");
}

TEST_F(ProbeDiscover, FailuresPrintTheErrorRecordAndLeaveTheConfigAlone)
{
    write_text(*dir_ / "broken/config.json", "{ not json");
    struct Case
    {
        std::vector<std::string> args;
        std::string home;
        std::string error_class;
    };
    // The second case has working credentials, so the unreadable saved config is all that can fail
    // it.
    const std::vector<Case> cases{
        {{"discover", "--profile", "missing"}, "home", "CredentialsMissingError"},
        {{"discover", "--profile", "dev"}, "broken", "ConfigError"},
        {{"endpoints", "rds", "--profile", "missing"}, "home", "CredentialsMissingError"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.home);
        const RunResult run = probe(c.args, std::nullopt, c.home);
        EXPECT_EQ(run.status, 1) << run.err;
        // The error record is read from standard output, where a result would be, so a script
        // parses one stream in both cases.
        const Json error = core::parse_json_text(run.out);
        EXPECT_EQ(error["error_class"], c.error_class) << run.out;
        EXPECT_FALSE(error["cause"].get<std::string>().empty());
        EXPECT_FALSE(error["next_action"].get<std::string>().empty());
    }
    // The unreadable file must survive byte for byte, as overwriting it with defaults would lose
    // whatever the user had saved.
    EXPECT_EQ(read_text(*dir_ / "broken/config.json"), "{ not json");
    // Status 2 marks a wrong command line, here a missing profile and an unknown service; status 1
    // is for a valid command that failed.
    EXPECT_EQ(probe({"discover"}).status, 2);
    EXPECT_EQ(probe({"endpoints", "dynamodb", "--profile", "dev"}).status, 2);
}

TEST_F(ProbeDiscover, EndsAListingThatNeverEndsWithAnErrorRecordAtTheDefaultLimits)
{
    // Every page hands out a new token: without a bound the listing, and the probe's memory, grow for ever.
    write_text(*dir_ / "endless.json", R"({
      "identities": [{"access_key_id": "AKIAFAKEPROBE0000001", "secret_access_key": "probe-secret"}],
      "instances": [{"generate": {"count": 120}}],
      "endless_next_token": true
    })");
    const std::filesystem::path requests = *dir_ / "endless-requests.jsonl";
    RunResult run;
    {
        // The inner scope ends the program before its request log is read.
        const EndpointProgram endless(*dir_ / "endless.json", {"--request-log", requests.string()});
        run = probe({"discover", "--profile", "dev"}, endless.url());
    }
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    const Json error = core::parse_json_text(run.out);
    EXPECT_EQ(error["error_class"], "AwsCallError");
    EXPECT_EQ(error["cause"], "AWS kept returning more pages of ssm:DescribeInstanceInformation after 1000 pages.");
    EXPECT_EQ(error["next_action"],
              "Check the endpoint setting (AWS_ENDPOINT_URL or the profile's endpoint_url), or report this with the "
              "log file.");
    // The log holds one JSON object per request, so counting lines by operation gives the pages
    // really fetched, independent of what the error text claims.
    std::size_t ssm_pages = 0;
    std::size_t ec2_pages = 0;
    std::istringstream lines(read_text(requests));
    for (std::string line; std::getline(lines, line);)
    {
        const Json request = core::parse_json_text(line);
        ssm_pages += request["operation"] == "DescribeInstanceInformation" ? 1 : 0;
        ec2_pages += request["operation"] == "DescribeInstances" ? 1 : 0;
    }
    // Exactly 1000 shows that the listing stops without asking for page 1001. For EC2 only the
    // upper bound is checked, since the error concerns the SSM listing and leaves open how far the
    // other one got.
    EXPECT_EQ(ssm_pages, 1000U);
    EXPECT_LE(ec2_pages, 1000U);
}

TEST_F(ProbeDiscover, EndpointsPrintWhatTheTunnelDialogOffers)
{
    // A denied cluster listing does not fail the command: the status stays 0 and the other listing
    // is still printed.
    const RunResult rds = probe({"endpoints", "rds", "--profile", "dev"});
    ASSERT_EQ(rds.status, 0) << rds.out << rds.err;
    // The denied cluster listing leaves only the standalone instance.
    EXPECT_EQ(core::parse_json_text(rds.out), core::parse_json_text(R"json([{
        "host": "legacy.cfake0000001.us-east-1.rds.amazonaws.com", "port": 3306, "label": "legacy",
        "display_text": "legacy.cfake0000001.us-east-1.rds.amazonaws.com:3306 \u2014 legacy"}])json"));

    const RunResult cache = probe({"endpoints", "elasticache", "--profile", "dev"});
    ASSERT_EQ(cache.status, 0) << cache.out << cache.err;
    // The json delimiter is needed because the label ends in a parenthesis followed by a quote,
    // which would close a plain raw string early. The cluster is offered by its configuration
    // endpoint, with one entry for the whole cluster.
    EXPECT_EQ(core::parse_json_text(cache.out), core::parse_json_text(R"json([{
        "host": "memo.cfg.fake01.us-east-1.cache.amazonaws.com", "port": 11211, "engine": "memcached",
        "label": "memo (memcached, configuration endpoint)",
        "display_text":
            "memo.cfg.fake01.us-east-1.cache.amazonaws.com:11211 \u2014 memo (memcached, configuration endpoint)"}])json"));
}

} // namespace
} // namespace velmora::test
