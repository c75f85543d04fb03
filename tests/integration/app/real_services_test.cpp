// The application's real services against the stand-in tools and the fake AWS endpoint, called as the pool
// tasks call them.

#include "fake_aws_server.h"

#include "../fake_cli.h"
#include "app/services.h"
#include "aws/api/session.h"
#include "aws/aws_errors.h"
#include "aws/discovery.h"
#include "core/json_text.h"
#include "core/runtime_file.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora::app
{
namespace
{

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the functions that real_services() returns through real AWS config and credentials files, a
// local fake endpoint and spawned tool processes. The fixture writes the files, starts the server
// and then points the environment at both; a test calls services_ and compares the answer with
// what the endpoint recorded or the logger wrote. The three profiles share a region and differ in
// their keys, and the key decides whether the endpoint accepts the call, finds it expired or
// denies it. The last tests leave the endpoint aside and work with tool paths, the runtime file
// and live processes.
const char* SCENARIO = R"({
  "identities": [
    {"access_key_id": "AKIAFAKESERVICE00001", "secret_access_key": "services-secret"},
    {"access_key_id": "AKIAFAKEEXPIRED00001", "secret_access_key": "old-secret", "expires": "2020-01-01T00:00:00Z"},
    {"access_key_id": "AKIAFAKEDENIED000001", "secret_access_key": "denied-secret"}
  ],
  "instances": [{"id": "i-00000000000000001", "name": "web"}],
  "rds": {"instances": [{"id": "legacy", "engine": "mysql"}]},
  "elasticache": {"cache_clusters": [{"id": "memo", "engine": "memcached"}]},
  "mfa": {"devices": [{"serial_number": "arn:aws:iam::123456789012:mfa/dev", "code": "135790"}],
          "roles": ["arn:aws:iam::123456789012:role/Admin"]},
  "faults": [{"operation": "sts:GetCallerIdentity", "kind": "deny", "access_key_id": "AKIAFAKEDENIED000001"}]
})";

// Sections here and in AWS_CREDENTIALS pair up by profile name. The tests use "gone" as a name
// found in neither, which ends in CredentialsMissingError.
const char* AWS_CONFIG = "[profile dev]\nregion = eu-west-1\n"
                         "[profile expired]\nregion = eu-west-1\n"
                         "[profile denied]\nregion = eu-west-1\n";

// The key pairs have to match the identities in SCENARIO: the second identity's expiry lies in the
// past, and the deny fault names the third one's key id. Changing a key on one side alone would
// turn these cases into an unknown key.
const char* AWS_CREDENTIALS =
    "[dev]\naws_access_key_id = AKIAFAKESERVICE00001\naws_secret_access_key = services-secret\n"
    "[expired]\naws_access_key_id = AKIAFAKEEXPIRED00001\naws_secret_access_key = old-secret\n"
    "[denied]\naws_access_key_id = AKIAFAKEDENIED000001\naws_secret_access_key = denied-secret\n";

// Tests the dynamic type, so a class derived from Error matches as well. Being a plain function
// template, its instances fit the function pointer in the table of failure cases.
template <typename Error> bool is(const core::TarnlinkError& error)
{
    return dynamic_cast<const Error*>(&error) != nullptr;
}

const aws::Profile DEV{"dev", "eu-west-1", false};

// The fake endpoint on a thread, and the AWS files and variables that lead the real client to it.
class RealServices : public ::testing::Test
{
protected:
    // The server is started before its endpoint_url() goes into the environment, so no service
    // call can be led to an endpoint that does not answer yet.
    void SetUp() override
    {
        test::write_text(dir_ / "aws/config", AWS_CONFIG);
        test::write_text(dir_ / "aws/credentials", AWS_CREDENTIALS);
        server_.start();
        // HOME is replaced along with the two file variables, which keeps a developer's own ~/.aws
        // out of the run.
        env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
            {"HOME", dir_.path().string()},
            {"AWS_CONFIG_FILE", (dir_ / "aws/config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "aws/credentials").string()},
            {"AWS_ENDPOINT_URL", server_.endpoint_url()},
        });
    }

    // Flattens the endpoint's record to lines such as "sts:GetCallerIdentity 200", in recorded
    // order, so one comparison covers both which calls were made and how they ended.
    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        for (const auto& request : server_.requests())
        {
            names.push_back(request.service + ":" + request.operation + " " + std::to_string(request.status));
        }
        return names;
    }

    // Members are destroyed in reverse order: the environment goes before the server it points to,
    // and the server before the directory with the files.
    test::TempDir dir_;
    fake_aws::FakeAwsServer server_{core::parse_json_text(SCENARIO)};
    std::optional<test::ScopedEnv> env_;
    // Built together with the fixture, before SetUp() has set the environment, so the services
    // must read the AWS variables when they are called and not when they are created.
    Services services_ = real_services();
};

TEST_F(RealServices, LoadInventoryAnswersIdentityAndDiscoveryInTheEffectiveRegion)
{
    core::ProfileConfig saved;
    // The endpoint does not know this id. Finding it in the result shows that saved instances are
    // merged with the discovered ones.
    saved.manual_instances = {{"i-0000000000000beef", "bastion"}};
    // Neither the profile nor the saved configuration carries a region, which leaves the config
    // file's as the one to use. The token 7 has to come back unchanged.
    const InventoryReport report = services_.load_inventory(7, {"dev", std::nullopt, false}, saved, {});
    EXPECT_EQ(report.token, 7U);
    EXPECT_EQ(report.profile, "dev");
    EXPECT_EQ(report.region, "eu-west-1") << "filled in from the profile's own configuration";
    EXPECT_EQ(report.error, nullptr);
    ASSERT_TRUE(report.identity);
    EXPECT_EQ(report.identity->arn, "arn:aws:iam::123456789012:user/fake");
    ASSERT_TRUE(report.discovery);
    EXPECT_FALSE(report.discovery->degraded());
    std::vector<std::string> ids;
    for (const auto& instance : report.discovery->instances)
    {
        ids.push_back(instance.instance_id);
    }
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("i-00000000000000001", "i-0000000000000beef"));
    // The two discovery calls run side by side, so only the identity call has a fixed place.
    const std::vector<std::string> calls = operations();
    // Stops the test on a wrong count, because front() and begin() + 1 below need a list that is
    // not empty.
    ASSERT_EQ(calls.size(), 3U) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls.front(), "sts:GetCallerIdentity 200");
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
                ::testing::UnorderedElementsAre("ssm:DescribeInstanceInformation 200", "ec2:DescribeInstances 200"));
}

TEST_F(RealServices, OneMfaCodeServesTheListTheEndpointLookupAndTheCheckAndTheTunnelsEnvironment)
{
    // Both caches belong to the process and not to the fixture. Credentials left by an earlier
    // test could let the first load pass without asking for a code.
    aws::api::process_credential_cache()->clear();
    aws::api::process_mfa_credential_cache()->clear();
    // Rewrites the config from SetUp() with a role profile added. dev's keys sign the AssumeRole
    // request and mfa_serial makes a code part of it; the role and serial have to match those in
    // SCENARIO.
    test::write_text(dir_ / "aws/config", std::string(AWS_CONFIG) +
                                              "[profile admin]\nregion = eu-west-1\n"
                                              "role_arn = arn:aws:iam::123456789012:role/Admin\nsource_profile = dev\n"
                                              "mfa_serial = arn:aws:iam::123456789012:mfa/dev\n");
    const aws::Profile admin{"admin", "eu-west-1", false};
    // No code has been given yet, so the load reports which device to ask about, and there are no
    // credentials to hand to a tunnel.
    const InventoryReport asked = services_.load_inventory(1, admin, {}, {});
    ASSERT_TRUE(is<aws::MfaCodeNeededError>(*asked.error)) << asked.error->message();
    EXPECT_EQ(dynamic_cast<const aws::MfaCodeNeededError&>(*asked.error).serial(), "arn:aws:iam::123456789012:mfa/dev");
    EXPECT_TRUE(services_.session_credentials("admin").empty());

    // The ARN in the answer is the assumed role's, not that of the dev user whose keys signed the
    // request. The calls after this one pass no code.
    EXPECT_THAT(services_.sign_in_with_mfa(admin, {}, "135790").arn, HasSubstr("assumed-role/Admin"));
    const InventoryReport listed = services_.load_inventory(2, admin, {}, {});
    EXPECT_EQ(listed.error, nullptr);
    EXPECT_EQ(
        std::get<std::vector<aws::RdsEndpoint>>(services_.list_endpoints("admin", "eu-west-1", core::RemoteKind::RDS))
            .size(),
        1U);
    EXPECT_THAT(services_.check_tunnel_credentials(admin, {}).arn, HasSubstr("assumed-role/Admin"));
    // The count covers the whole test, so it also shows that the first load, which ended in the
    // question for a code, sent no AssumeRole.
    int assumed = 0;
    for (const auto& request : server_.requests())
    {
        assumed += request.operation == "AssumeRole" ? 1 : 0;
    }
    EXPECT_EQ(assumed, 1) << "one code, one AssumeRole";

    // AWS gives temporary keys the prefix ASIA, while dev's own key starts with AKIA. The prefix
    // and the session token show that a tunnel gets the role's credentials and not the source
    // profile's.
    const core::EnvMap env = services_.session_credentials("admin");
    EXPECT_THAT(env.at("AWS_ACCESS_KEY_ID"), StartsWith("ASIA"));
    EXPECT_FALSE(env.at("AWS_SECRET_ACCESS_KEY").empty());
    EXPECT_FALSE(env.at("AWS_SESSION_TOKEN").empty());
    EXPECT_TRUE(services_.session_credentials("dev").empty()) << "every other profile keeps today's behaviour";
    // Later tests in this process talk to another endpoint, which did not issue these keys.
    aws::api::process_mfa_credential_cache()->clear();
    aws::api::process_credential_cache()->clear();
}

TEST_F(RealServices, LoadInventoryReportsTranslatedFailuresWithTheirClass)
{
    // A type cannot be stored in a table, so is_expected points to the instance of is<> for the
    // expected class.
    struct Case
    {
        const char* profile;
        std::optional<std::string> saved_region;
        bool (*is_expected)(const core::TarnlinkError&);
    };
    // The rows fail by different routes: an identity past its expiry, a fault on the identity
    // call, and a profile without a section. "denied" also saves a region, so its report must say
    // us-east-2 although the profile passed in says eu-west-1; the other two keep eu-west-1.
    const Case cases[] = {
        {"expired", std::nullopt, &is<aws::CredentialsExpiredError>},
        {"denied", "us-east-2", &is<aws::AccessDeniedError>},
        {"gone", std::nullopt, &is<aws::CredentialsMissingError>},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.profile);
        // Created anew for each case, so the single warning expected below belongs to this case
        // alone.
        test::LogCapture log("tarnlink.app");
        core::ProfileConfig saved;
        saved.region = c.saved_region;
        // Present so that the missing discovery means something: after a credentials failure not
        // even the saved instances are answered, unlike when AWS cannot be reached.
        saved.manual_instances = {{"i-0000000000000beef", std::nullopt}};
        const InventoryReport report = services_.load_inventory(3, {c.profile, "eu-west-1", false}, saved, {});
        ASSERT_NE(report.error, nullptr);
        EXPECT_TRUE(c.is_expected(*report.error)) << core::type_name(*report.error) << ": " << report.error->what();
        EXPECT_EQ(report.region, c.saved_region.value_or("eu-west-1"));
        EXPECT_FALSE(report.identity);
        EXPECT_FALSE(report.discovery);
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1U);
        // The pattern includes the newline after the cause, so the untranslated cause has to end
        // the first line. What follows it is left open.
        EXPECT_THAT(warnings[0],
                    StartsWith("Inventory for " + std::string(c.profile) + " failed: " + report.error->cause() + "\n"));
    }
}

TEST_F(RealServices, LoadInventoryWithAwsUnreachableAnswersTheManualInstancesAlone)
{
    // Nothing listens on a port that is free, so the connection is refused instead of running into
    // a timeout. The inner ScopedEnv takes precedence over the endpoint set in SetUp().
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_port());
    test::ScopedEnv unreachable("AWS_ENDPOINT_URL", closed);
    test::LogCapture log("tarnlink.app");
    core::ProfileConfig saved;
    saved.manual_instances = {{"i-0000000000000beef", "bastion"}, {"i-0000000000000cafe", std::nullopt}};
    // An unreachable AWS is not reported as an error: error stays null, discovery holds the saved
    // instances with unreachable set, and the reason goes to the log as one warning.
    const InventoryReport report = services_.load_inventory(9, DEV, saved, {});
    EXPECT_EQ(report.error, nullptr);
    EXPECT_FALSE(report.identity);
    ASSERT_TRUE(report.discovery);
    EXPECT_EQ(*report.discovery, aws::manual_only(saved.manual_instances));
    EXPECT_TRUE(report.discovery->unreachable);
    EXPECT_EQ(report.region, "eu-west-1");
    EXPECT_THAT(log.warnings(), ElementsAre(StartsWith("Inventory for dev failed: ")));
}

TEST_F(RealServices, TunnelCredentialCheckAnswersTheCallerOrThrowsTheTranslatedError)
{
    // One call with three outcomes. Where load_inventory puts a failure into its report, this
    // function throws it.
    EXPECT_EQ(services_.check_tunnel_credentials(DEV, {}).account_id, "123456789012");
    EXPECT_THROW(services_.check_tunnel_credentials({"expired", "eu-west-1", false}, {}), aws::CredentialsExpiredError);
    EXPECT_THROW(services_.check_tunnel_credentials({"denied", "eu-west-1", false}, {}), aws::AccessDeniedError);
}

TEST_F(RealServices, TerminateSessionAsksSsmInTheProfilesOwnRegionWhenNoneIsGiven)
{
    services_.terminate_session("dev", std::nullopt, "velmora-fake-0123456789ab");
    // The exact match also shows that no identity call is made before the session is ended.
    EXPECT_THAT(operations(), ElementsAre("ssm:TerminateSession 200"));
    EXPECT_THROW(services_.terminate_session("gone", "eu-west-1", "s-1"), aws::CredentialsMissingError);
}

TEST_F(RealServices, ListsEndpointsByKind)
{
    const EndpointList rds = services_.list_endpoints("dev", "eu-west-1", core::RemoteKind::RDS);
    // The kind asked for decides which alternative the variant holds. It is asserted first because
    // std::get throws on the wrong one.
    ASSERT_TRUE(std::holds_alternative<std::vector<aws::RdsEndpoint>>(rds));
    const auto& databases = std::get<std::vector<aws::RdsEndpoint>>(rds);
    ASSERT_EQ(databases.size(), 1U);
    EXPECT_THAT(databases[0].host, StartsWith("legacy."));
    // SCENARIO names the engine but no port: 3306 is MySQL's usual port, as 11211 below is
    // memcached's.
    EXPECT_EQ(databases[0].port, 3306);

    const EndpointList caches = services_.list_endpoints("dev", std::nullopt, core::RemoteKind::ELASTICACHE);
    ASSERT_TRUE(std::holds_alternative<std::vector<aws::ElastiCacheEndpoint>>(caches));
    const auto& nodes = std::get<std::vector<aws::ElastiCacheEndpoint>>(caches);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0].engine, "memcached");
    EXPECT_EQ(nodes[0].port, 11211);

    // CUSTOM has no list to fetch and is refused as a bad argument, whereas a valid kind with an
    // unknown profile gives the credentials error.
    EXPECT_THROW(services_.list_endpoints("dev", "eu-west-1", core::RemoteKind::CUSTOM), std::invalid_argument);
    EXPECT_THROW(services_.list_endpoints("gone", "eu-west-1", core::RemoteKind::RDS), aws::CredentialsMissingError);
}

TEST_F(RealServices, EnvironmentCheckProbesTheToolsLogsThemAndEnumeratesProfiles)
{
    const std::string aws_path = test::fake_aws();
    const std::string plugin_path = test::fake_plugin();
    ASSERT_TRUE(fs::exists(aws_path)) << "the stand-in tools are built into " << test::fake_bin_dir();
    core::Preferences preferences;
    preferences.aws_binary = aws_path;
    preferences.plugin_binary = plugin_path;

    test::LogCapture log("tarnlink.app");
    const EnvironmentReport report = services_.check_environment(preferences);
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.preflight.aws.version, "2.15.0");
    EXPECT_EQ(report.preflight.plugin.version, "1.2.553.0");
    std::vector<std::string> names;
    for (const aws::Profile& profile : report.profiles)
    {
        names.push_back(profile.name);
    }
    // Enumerating judges no credentials, so the expired and the denied profile are listed beside
    // the working one.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("dev", "expired", "denied"));
    EXPECT_EQ(report.profile_error, std::nullopt);
    EXPECT_THAT(
        log.messages(spdlog::level::info),
        ::testing::IsSupersetOf({"aws: " + aws_path + " (via override) version=2.15.0",
                                 "session-manager-plugin: " + plugin_path + " (via override) version=1.2.553.0"}));
}

TEST_F(RealServices, EnvironmentCheckReportsAMissingToolAndUnreadableProfilesWithoutFailing)
{
    core::Preferences preferences;
    preferences.aws_binary = test::fake_aws();
    preferences.plugin_binary = (dir_ / "nowhere/session-manager-plugin").string();
    // The section header lacks its closing bracket, so the file that replaces the one from SetUp()
    // cannot be parsed.
    test::write_text(dir_ / "aws/config", "[profile dev\nregion = eu-west-1\n");

    test::LogCapture log("tarnlink.app");
    // Two unrelated problems at once: neither throws, and the good aws tool is still reported as
    // good.
    const EnvironmentReport report = services_.check_environment(preferences);
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(report.preflight.aws.ok());
    EXPECT_FALSE(report.preflight.plugin.ok());
    EXPECT_TRUE(report.profiles.empty());
    ASSERT_TRUE(report.profile_error);
    const auto lines = log.messages(spdlog::level::info, "session-manager-plugin: ");
    // A tool that was not found still gets its log line, with "unknown" in place of the version.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], HasSubstr("version=unknown"));
}

TEST_F(RealServices, OrphanScanFindsOnlyARecordedTunnelThatStillRuns)
{
    const fs::path runtime_file = dir_ / "home/runtime.json";
    EXPECT_TRUE(services_.scan_orphans(runtime_file).empty()) << "no file";
    test::write_text(runtime_file, "{ damaged");
    EXPECT_TRUE(services_.scan_orphans(runtime_file).empty()) << "a damaged file";

    const int port = test::free_port();
    test::FakeTunnel tunnel(test::tunnel_argv(port), test::fake_env());
    // The scan looks at the live process, so the tunnel has to be up before it is recorded.
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
    const core::RuntimeEntry live{tunnel.pid(), "dev", port, std::nullopt};
    // This number lies above the largest pid Linux hands out, so the entry cannot match a process
    // by accident.
    const core::RuntimeEntry gone{999'999'999, "dev", port + 1, std::nullopt};
    core::write_runtime_file(runtime_file, {{"gone", gone}, {"db", live}});
    EXPECT_EQ(services_.scan_orphans(runtime_file), (std::vector<core::OrphanEntry>{{"db", live}}));
}

TEST_F(RealServices, SignalOrphanSignalsOnlyAProcessThatStillLooksLikeOurTunnel)
{
    const int port = test::free_port();
    test::FakeTunnel tunnel(test::tunnel_argv(port), test::fake_env());
    ASSERT_TRUE(tunnel.wait_for("Waiting for connections...")) << tunnel.err();
    // Another program holding a recorded pid: the pid was reused since the scan.
    test::FakeTunnel other({"/bin/sleep", "30"}, test::fake_env());
    struct Case
    {
        const char* what;
        core::OrphanEntry orphan;
        bool signalled;
    };
    // The matching row has to come last: it ends the tunnel, and the "moved" row needs that tunnel
    // alive to show that a wrong port alone holds the signal back. Pid 0 has its own row because
    // kill() with 0 reaches the caller's whole process group.
    const Case cases[] = {
        {"a pid reused by another program", {"reused", {other.pid(), "dev", port, std::nullopt}}, false},
        {"our tunnel on another port", {"moved", {tunnel.pid(), "dev", port + 1, std::nullopt}}, false},
        {"a process that is gone", {"gone", {999'999'999, "dev", port, std::nullopt}}, false},
        {"not a process id", {"zero", {0, "dev", port, std::nullopt}}, false},
        {"our tunnel", {"db", {tunnel.pid(), "dev", port, std::nullopt}}, true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(services_.signal_orphan(c.orphan, SIGTERM), c.signalled) << c.what;
    }
    // A signal sent does not mean a process ended, so the tunnel's group is polled until it is
    // empty.
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(tunnel.pid()).empty(); }));
    EXPECT_FALSE(test::live_group_members(other.pid()).empty()) << "the other program was left alone";
}

} // namespace
} // namespace velmora::app
