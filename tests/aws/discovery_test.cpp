/*
 * Checks how the SSM and EC2 inventories and the manual entries are merged into one sorted list,
 * and what happens when a listing is denied, fails or doesn't end. Most tests describe a fleet and
 * its faults as JSON, hand it to a FakeAwsProfile, call discover() with its clients and then read
 * back the operations the fake received. The two listings run at the same time, so calls and
 * warnings are sorted or counted before they are compared. Where exact response bodies matter,
 * ScriptedTransport answers in place of the fake, and the merge rules for odd items are tested on
 * plain JSON without any client.
 */
#include "aws/discovery.h"

#include "aws/api/credential_time.h"
#include "aws/aws_errors.h"
#include "fake_aws_profile.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

namespace velmora::aws
{

// GoogleTest calls this to print a mismatch and finds it by argument-dependent lookup. It must
// therefore stay in the namespace of Instance: that lookup ignores the unnamed namespace below. A
// missing value prints as a dash.
void PrintTo(const Instance& i, std::ostream* out)
{
    *out << fmt::format("{{{} name={} state={} ping={} platform={} ip={} {} label={} managed={}}}", i.instance_id,
                        i.name.value_or("-"), i.state.value_or("-"), i.ssm_status.value_or("-"),
                        i.platform.value_or("-"), i.private_ip.value_or("-"), to_text(i.source), i.label.value_or("-"),
                        i.managed);
}

namespace
{

using core::Json;
using core::ManualInstance;
using velmora::test::FakeAwsProfile;

// The IDs ascend, so rows without a name or label sort in this order. They equal i-{:017x} for 1
// to 4, the form that the generated fleets below use.
constexpr const char* ID1 = "i-00000000000000001";
constexpr const char* ID2 = "i-00000000000000002";
constexpr const char* ID3 = "i-00000000000000003";
constexpr const char* ID4 = "i-00000000000000004";
// The mi- prefix marks a managed node outside EC2, which the fake lists through SSM only.
constexpr const char* MI1 = "mi-0000000000000000a";

// What the fake reports for an instance both sources list.
Instance both(std::string id, std::optional<std::string> name, std::string state = "running",
              std::string ping = "Online")
{
    // The fields are ID, name, state, ping status and platform, in that order. The platform is
    // SSM's “Amazon Linux”, because SSM's name goes before EC2's “Linux/UNIX” when both are known.
    return Instance{std::move(id), std::move(name), std::move(state), std::move(ping), "Amazon Linux"};
}

// Without SSM there is no ping status, so this is also the row expected when SSM is denied.
Instance ec2_only(std::string id, std::optional<std::string> name, std::string state = "running")
{
    return Instance{std::move(id), std::move(name), std::move(state), std::nullopt, "Linux/UNIX"};
}

// Names and states come from EC2, so a row known only to SSM has neither, even if the scenario
// gives the instance a name.
Instance ssm_only(std::string id, std::string ping = "Online")
{
    return Instance{std::move(id), std::nullopt, std::nullopt, std::move(ping), "Amazon Linux"};
}

// Changes only the source and the label: an entry that an inventory also lists keeps the data
// found there.
Instance manual(Instance instance, std::optional<std::string> label)
{
    instance.source = InstanceSource::MANUAL;
    instance.label = std::move(label);
    return instance;
}

// The row for an ID that no inventory returned: nothing but the ID and the label is known.
Instance manual_missing(std::string id, std::optional<std::string> label)
{
    return manual(Instance{std::move(id)}, std::move(label));
}

// The denial flags come last and default to false, so a case without a denial can leave them out.
struct DiscoveryCase
{
    std::string title;
    Json scenario;
    std::vector<ManualInstance> manual;
    std::vector<Instance> expected;
    bool ssm_denied = false;
    bool ec2_denied = false;
};

// Returns an array with one fault, ready for the scenario; a case that needs two faults takes
// element 0 of each. With from_page at 2 the first page is still answered.
Json deny(const char* operation, int from_page = 1)
{
    return Json::array({{{"operation", operation}, {"kind", "deny"}, {"from_page", from_page}}});
}

// Rows sort by the name they display: the Name tag, else the label, else the ID. In the last case
// ID1 has the tag “web” and the label “jump” and still sorts last, after “new”, which shows that
// the tag goes first. ID4 is entered twice there, and the later label “new” replaces “old”.
TEST(Discover, MergesBothInventoriesWithManualEntriesInDisplayOrder)
{
    // ID2 has no name, is stopped and has lost its connection, so its row shows which source each
    // value came from once one of them is denied.
    const Json two = Json::array(
        {{{"id", ID1}, {"name", "web"}}, {{"id", ID2}, {"state", "stopped"}, {"ping_status", "ConnectionLost"}}});
    std::vector<Json> seven;
    // Seven instances at five per page make two pages, which the case with a denial on page 2
    // needs.
    for (int n = 1; n <= 7; ++n)
    {
        seven.push_back({{"id", fmt::format("i-{:017x}", n)}, {"name", fmt::format("node-{}", n)}});
    }
    const std::vector<DiscoveryCase> cases{
        {"SSM and EC2 joined by ID; an EC2-only stopped instance shows its ID and sorts by it",
         {{"instances", {{{"id", ID1}, {"name", "web"}}, {{"id", ID2}, {"state", "stopped"}, {"listed_by", {"ec2"}}}}}},
         {},
         {ec2_only(ID2, std::nullopt, "stopped"), both(ID1, "web")}},
        {"a managed node only SSM knows has no state and no name, and its address comes from SSM",
         {{"instances",
           {{{"id", MI1}, {"name", "on-prem"}, {"private_ip", "192.168.7.5"}},
            {{"id", ID1}, {"name", "pending-one"}, {"listed_by", {"ssm"}}, {"ping_status", "Inactive"}}}}},
         {},
         [] {
             // The helper leaves the address and the managed flag at their defaults. EC2 doesn't
             // list this node, so SSM is the only source for its address.
             Instance node = ssm_only(MI1);
             node.private_ip = "192.168.7.5";
             node.managed = true;
             return std::vector<Instance>{ssm_only(ID1, "Inactive"), node};
         }()},
        {"empty and missing Name tags fall back; XML-special and non-ASCII names arrive intact",
         {{"instances",
           {{{"id", ID1}, {"name", ""}},
            {{"id", ID2}},
            {{"id", ID3}, {"name", "web <&> \"1\" 'x'"}},
            {{"id", ID4}, {"name", "Ünïcødé 名前"}}}}},
         {{ID1, "bastion"}},
         {manual(both(ID1, std::nullopt), "bastion"), both(ID2, std::nullopt), both(ID3, "web <&> \"1\" 'x'"),
          both(ID4, "Ünïcødé 名前")}},
        {"EC2 denied: IDs only, reachability from SSM",
         {{"instances", two}, {"faults", deny("ec2:DescribeInstances")}},
         {},
         {ssm_only(ID1), ssm_only(ID2, "ConnectionLost")},
         false,
         true},
        {"SSM denied: running is unknown, stopped is offline",
         {{"instances", two}, {"faults", deny("ssm:DescribeInstanceInformation")}},
         {},
         {ec2_only(ID2, std::nullopt, "stopped"), ec2_only(ID1, "web")},
         true,
         false},
        {"both denied: the manual entries alone",
         {{"instances", two},
          {"faults", {deny("ssm:DescribeInstanceInformation")[0], deny("ec2:DescribeInstances")[0]}}},
         {{ID3, "bastion"}},
         {manual_missing(ID3, "bastion")},
         true,
         true},
        {"a denial on the second EC2 page drops the first page too",
         {{"instances", seven}, {"faults", deny("ec2:DescribeInstances", 2)}},
         {},
         [] {
             // EC2's first page had already brought names for five of these. The rows must show
             // none of them: a half-read inventory would make the other two look like instances
             // unknown to EC2.
             std::vector<Instance> ids;
             for (int n = 1; n <= 7; ++n)
             {
                 ids.push_back(ssm_only(fmt::format("i-{:017x}", n)));
             }
             return ids;
         }(),
         false,
         true},
        {"manual entries: found ones keep their Name tag, missing ones are listed, a repeated ID once",
         {{"instances", two}},
         {{ID1, "jump"}, {ID4, "old"}, {ID3, "bastion"}, {ID4, "new"}},
         {manual_missing(ID3, "bastion"), both(ID2, std::nullopt, "stopped", "ConnectionLost"),
          manual_missing(ID4, "new"), manual(both(ID1, "web"), "jump")}},
    };
    for (const DiscoveryCase& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeAwsProfile aws(c.scenario);
        const DiscoveryResult result = discover(aws.clients(), c.manual, {.ssm = 5, .ec2 = 5});
        EXPECT_EQ(result.instances, c.expected);
        EXPECT_EQ(result.ssm_denied, c.ssm_denied);
        EXPECT_EQ(result.ec2_denied, c.ec2_denied);
        // A denial is an answer from AWS, so it mustn't be reported as AWS being out of reach.
        EXPECT_FALSE(result.unreachable);
    }
}

TEST(Discover, AsksForTheLargestPagesAndReadsEveryOne)
{
    // The fake refuses any other page size, so this also pins the sizes asked for.
    FakeAwsProfile aws(Json{{"instances", {{{"generate", {{"count", 1234}, {"states", {"running", "stopped"}}}}}}},
                            {"page_sizes",
                             {{"ssm:DescribeInstanceInformation", {{"min", 50}, {"max", 50}}},
                              {"ec2:DescribeInstances", {{"min", 1000}, {"max", 1000}}}}}});
    const DiscoveryResult result = discover(aws.clients());
    // An assertion that stops the test, since front() and back() are undefined on an empty vector.
    ASSERT_EQ(result.instances.size(), 1234U);
    // The generated numbers are zero-padded, so text order and numeric order agree.
    EXPECT_EQ(result.instances.front().display_name(), "node-0001");
    EXPECT_EQ(result.instances.back().display_name(), "node-1234");
    // 1234 instances take two EC2 pages of 1000 and 25 SSM pages of 50: 24 full ones and one with
    // 34. The EC2 entries go first because the recorded calls are sorted by name below.
    std::vector<std::string> expected(2, "ec2:DescribeInstances");
    expected.insert(expected.end(), 25, "ssm:DescribeInstanceInformation");
    auto calls = aws.operations();
    std::sort(calls.begin(), calls.end()); // the two listings interleave
    EXPECT_EQ(calls, expected);
}

// Credentials must be resolved once and shared by both listings. The 90 s case is the hard one:
// such credentials are already due for renewal when they arrive, so checking the margin on each
// request would start the process again for each page.
TEST(Discover, RunsTheCredentialProcessOnceForAllItsPages)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const struct
    {
        const char* title;
        std::optional<system_clock::time_point> expiration;
    } cases[] = {
        {"no expiry", std::nullopt},
        {"expires in an hour", now + hours(1)},
        {"already inside the renewal margin", now + seconds(90)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeAwsProfile aws(Json{{"instances", {{{"generate", {{"count", 60}}}}}}});
        const auto runs = aws.home() / "runs";
        // The JSON is left open so that an expiry can be appended; the closing brace is added when
        // the script is written.
        std::string output = fmt::format(R"({{"Version": 1, "AccessKeyId": "{}", "SecretAccessKey": "{}")",
                                         test::FAKE_ACCESS_KEY, test::FAKE_SECRET_KEY);
        if (c.expiration)
        {
            output += fmt::format(R"(, "Expiration": "{}")", api::format_iso8601(*c.expiration));
        }
        const auto script = aws.home() / "creds.sh";
        // In the format string, {}}} is the output followed by one literal brace, which completes
        // the JSON. The first echo appends a line to the runs file, so that file counts the starts
        // of the process.
        test::write_text(script, fmt::format("#!/bin/sh\necho run >> '{}'\necho '{}}}'\n", runs.string(), output));
        // The script is started as a program, so it needs the execute permission.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The quotes keep a path with spaces together as one word of the command.
        aws.use_credential_process("'" + script.string() + "'");

        const DiscoveryResult result = discover(aws.clients(), {}, {.ssm = 5, .ec2 = 5});
        EXPECT_EQ(result.instances.size(), 60U);
        // 60 instances at five per page are 12 pages for each of the two services.
        EXPECT_EQ(aws.operations().size(), 24U);
        EXPECT_EQ(test::read_text(runs), "run\n");
    }
}

TEST(Discover, LogsWhatEachSourceReportedAndWhatWasDenied)
{
    test::LogCapture capture("tarnlink.aws.discovery");
    // SSM lists both nodes and EC2 only ID1. The manual ID3 is in neither inventory and brings the
    // total to three.
    FakeAwsProfile aws(Json{{"instances", {{{"id", ID1}}, {{"id", MI1}}}}});
    discover(aws.clients(), {{ID3, std::nullopt}});
    // The order is compared as it stands: the SSM count must be logged before the EC2 count
    // although the listings overlap.
    EXPECT_EQ(capture.messages(spdlog::level::info),
              (std::vector<std::string>{"SSM reports 2 managed instance(s)", "EC2 reports 1 instance(s)",
                                        "Discovery for dev: 3 instance(s)"}));
    EXPECT_TRUE(capture.warnings().empty());

    // With EC2 denied there is no EC2 count at all, and the closing line is marked as degraded.
    FakeAwsProfile denied(Json{{"instances", {{{"id", ID1}}}}, {"faults", deny("ec2:DescribeInstances")}});
    test::LogCapture degraded("tarnlink.aws.discovery");
    discover(denied.clients());
    EXPECT_EQ(degraded.warnings(), std::vector<std::string>{"ec2:DescribeInstances denied for profile dev"});
    EXPECT_EQ(
        degraded.messages(spdlog::level::info),
        (std::vector<std::string>{"SSM reports 1 managed instance(s)", "Discovery for dev: 1 instance(s) (degraded)"}));
}

// Twelve instances at five per page need three pages. The token that comes with page 2 has been
// seen before, and following it would loop, so each listing stops there and keeps what it has: 10
// instances after 2 calls per service. This is a warning and not an error.
TEST(Discover, StopsWhenAServiceRepeatsItsPageToken)
{
    test::LogCapture capture("tarnlink.aws.discovery");
    FakeAwsProfile aws(Json{{"instances", {{{"generate", {{"count", 12}}}}}}, {"repeat_next_token", true}});
    const DiscoveryResult result = discover(aws.clients(), {}, {.ssm = 5, .ec2 = 5});
    EXPECT_EQ(result.instances.size(), 10U);
    EXPECT_EQ(aws.operations().size(), 4U);
    auto warnings = capture.warnings();
    std::sort(warnings.begin(), warnings.end()); // each listing warns from its own thread
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "ec2:DescribeInstances repeated a page token; stopping after 2 page(s)",
                            "ssm:DescribeInstanceInformation repeated a page token; stopping after 2 page(s)"}));
}

// Unlike a repeated token, these tokens give no sign of a loop, so only the page limit can end the
// listing.
TEST(Discover, RaisesAListingThatNeverEndsAsAnErrorInsteadOfGrowingForEver)
{
    // Both listings would go on for ever; SSM's error wins, as every other failure of the two does.
    FakeAwsProfile aws(Json{{"instances", {{{"generate", {{"count", 12}}}}}}, {"endless_next_token", true}});
    try
    {
        discover(aws.clients(), {}, {.ssm = 5, .ec2 = 5}, {.max_pages = 4});
        ADD_FAILURE() << "no error";
    }
    catch (const AwsCallError& e)
    {
        EXPECT_EQ(e.cause(), "AWS kept returning more pages of ssm:DescribeInstanceInformation after 4 pages.");
    }
    const auto calls = aws.operations();
    // SSM uses up its four pages exactly. For EC2 only the upper bound is certain, because it may
    // stop early once SSM has failed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ssm:DescribeInstanceInformation"), 4);
    EXPECT_LE(std::count(calls.begin(), calls.end(), "ec2:DescribeInstances"), 4);
}

TEST(Discover, RaisesEveryOtherFailureTranslatedSsmsBeforeEc2s)
{
    // The two listings run at the same time, yet the outcome is the one of asking SSM first: its failure wins.
    struct Case
    {
        std::string title;
        Json faults;
        bool unreachable;
        std::string expected_class;
        bool ec2_answer_needed; // false: SSM failed, and EC2 may or may not have been asked
    };
    // Builds a single fault; the cases wrap it in an array, the form in which the scenario takes
    // its faults.
    const auto error = [](const char* operation, const char* code) {
        return Json{{"operation", operation}, {"code", code}, {"status", 400}};
    };
    // The two codes lead to different classes, AwsCallError and CredentialsExpiredError. Where
    // both services fail, each gets a different one, so the class caught tells whose error won.
    const Json ssm_error = error("ssm:DescribeInstanceInformation", "InvalidFilterKey");
    const Json ssm_expired = error("ssm:DescribeInstanceInformation", "ExpiredTokenException");
    const Json ec2_error = error("ec2:DescribeInstances", "InvalidParameterCombination");
    const Json ec2_expired = error("ec2:DescribeInstances", "ExpiredTokenException");
    const std::vector<Case> cases{
        {"an SSM service error", Json::array({ssm_error}), false, "AwsCallError", false},
        {"an EC2 service error after SSM succeeded", Json::array({ec2_error}), false, "AwsCallError", true},
        {"both fail: SSM's error, not EC2's", Json::array({ssm_error, ec2_expired}), false, "AwsCallError", false},
        {"both fail the other way round", Json::array({ssm_expired, ec2_error}), false, "CredentialsExpiredError",
         false},
        {"SSM denied, EC2 fails: EC2's error", Json::array({deny("ssm:DescribeInstanceInformation")[0], ec2_error}),
         false, "AwsCallError", true},
        {"SSM fails, EC2 denied: SSM's error", Json::array({ssm_expired, deny("ec2:DescribeInstances")[0]}), false,
         "CredentialsExpiredError", false},
        {"AWS out of reach", Json::array(), true, "NetworkUnreachableError", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeAwsProfile aws(Json{{"instances", {{{"id", ID1}}}}, {"faults", c.faults}});
        try
        {
            // Nothing is expected to listen on port 1 of the loopback address, so the connection
            // is refused without any outside network.
            discover(aws.clients(c.unreachable ? std::optional<std::string>("http://127.0.0.1:1") : std::nullopt));
            ADD_FAILURE() << "no error";
        }
        catch (const core::TarnlinkError& e)
        {
            EXPECT_EQ(short_type_name(e), c.expected_class) << e.what();
        }
        const auto calls = aws.operations();
        const auto asked = [&](const char* operation) {
            return std::find(calls.begin(), calls.end(), operation) != calls.end();
        };
        // Requests sent to the unreachable endpoint don't arrive at the fake, so it has no SSM
        // call to report in that case.
        EXPECT_EQ(asked("ssm:DescribeInstanceInformation"), !c.unreachable);
        // Whether EC2 was asked is certain only when its answer decides the outcome; otherwise it
        // depends on timing.
        if (c.ec2_answer_needed)
        {
            EXPECT_TRUE(asked("ec2:DescribeInstances"));
        }
    }
}

TEST(Discover, StopsListingEc2OnceSsmHasFailed)
{
    // EC2 has many pages and is slow; SSM fails at once. EC2 stops after the page in flight.
    FakeAwsProfile aws(Json{{"instances", {{{"generate", {{"count", 40}}}}}},
                            {"latency_ms", {{"ec2:DescribeInstances", 50}}},
                            {"faults", Json::array({{{"operation", "ssm:DescribeInstanceInformation"},
                                                     {"code", "InvalidFilterKey"},
                                                     {"status", 400}}})}});
    // A full listing would take 40 / 5 = 8 EC2 pages at 50 ms each, about 400 ms, which leaves the
    // SSM failure ample time to stop it.
    EXPECT_THROW(discover(aws.clients(), {}, {.ssm = 5, .ec2 = 5}), core::TarnlinkError);
    const auto calls = aws.operations();
    // The bound is loose on purpose: how many pages were read before the stop depends on
    // scheduling.
    EXPECT_LT(std::count(calls.begin(), calls.end(), "ec2:DescribeInstances"), 8) << "not every page";
}

// Each region sees its own fleet; the rows say where they were found, and a hand-added ID belongs to the region
// that lists it.
TEST(DiscoverRegions, ListsEachRegionSideBySideWithTheRowsRegion)
{
    test::FakeAwsProfile fake(core::parse_json_text(R"({"instances": [
        {"id": "i-0aaaaaaaaaaaaaa01", "name": "dublin-web", "region": "eu-west-1"},
        {"id": "i-0aaaaaaaaaaaaaa02", "name": "virginia-db", "region": "us-east-1"},
        {"id": "i-0aaaaaaaaaaaaaa03", "name": "virginia-api", "region": "us-east-1"}]})"));
    // The order matters: a manual ID that no region lists is placed in the first one, here
    // eu-west-1.
    const std::vector<aws::Clients> by_region = {fake.clients_in("eu-west-1"), fake.clients_in("us-east-1")};
    // The entry ending in 03 is listed by us-east-1, so its label joins that row and no second row
    // appears under eu-west-1. The one ending in 09 is listed nowhere.
    const aws::DiscoveryResult found =
        aws::discover_regions(by_region, {{"i-0aaaaaaaaaaaaaa03", "api"}, {"i-0bbbbbbbbbbbbbb09", "lost"}});

    std::vector<std::pair<std::string, std::string>> rows;
    for (const aws::Instance& instance : found.instances)
    {
        rows.emplace_back(instance.display_name(), instance.region.value_or("-"));
    }
    // The rows are sorted by display name across regions and not grouped by region: “lost” falls
    // between the Dublin and Virginia names.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"dublin-web", "eu-west-1"},
                                                                      {"lost", "eu-west-1"},
                                                                      {"virginia-api", "us-east-1"},
                                                                      {"virginia-db", "us-east-1"}}));
    EXPECT_TRUE(found.instances[2].is_manual());
    EXPECT_EQ(found.instances[2].label, "api");
}

// The entry without a label is sorted by its ID, which puts it between “Alpha” and “zeta”.
TEST(ManualOnly, ListsTheManualEntriesSortedAndFlagsAwsUnreachable)
{
    const DiscoveryResult result = manual_only({{ID2, "zeta"}, {ID1, std::nullopt}, {ID3, "Alpha"}});
    EXPECT_EQ(result.instances, (std::vector<Instance>{manual_missing(ID3, "Alpha"), manual_missing(ID1, std::nullopt),
                                                       manual_missing(ID2, "zeta")}));
    // The flag is set although no call was made: this result stands for a discovery that couldn't
    // reach AWS, and the note depends on it.
    EXPECT_TRUE(result.unreachable);
    EXPECT_FALSE(result.ssm_denied || result.ec2_denied);
    EXPECT_EQ(result.note(),
              "Discovery is unavailable \u2014 Velmora could not reach AWS. Only manually added instances are shown.");
    EXPECT_TRUE(manual_only().instances.empty());
}

// Inventory items are raw JSON from a service, so a field of the wrong type must count as missing
// and must not throw.
TEST(MergeInventories, ReadsOddlyShapedItemsWithoutFailing)
{
    struct Case
    {
        std::string title;
        Json ssm; // null: not listed
        Json ec2;
        Instance expected;
    };
    const Json tags_web = Json::array({{{"Key", "env"}, {"Value", "dev"}}, {{"Key", "Name"}, {"Value", "web"}}});
    // An empty string counts as missing, and the next source is tried. For the platform the order
    // is SSM PlatformName, SSM PlatformType, EC2 PlatformDetails, EC2 Platform: an empty
    // PlatformName gives “Linux” from the type, ahead of EC2's “Linux/UNIX”. The Name tag is the
    // exception, since an empty first one isn't replaced by a later one.
    const std::vector<Case> cases{
        {"the first Name tag decides, even when empty",
         nullptr,
         {{"Tags", {{{"Key", "Name"}, {"Value", ""}}, {{"Key", "Name"}, {"Value", "later"}}}}},
         Instance{ID1}},
        {"a Name tag among others", nullptr, {{"Tags", tags_web}}, Instance{ID1, "web"}},
        {"Tags of the wrong type, a value that is not text",
         nullptr,
         {{"Tags", "Name=web"}, {"State", "running"}},
         Instance{ID1}},
        {"a Name tag whose value is a number", nullptr, {{"Tags", {{{"Key", "Name"}, {"Value", 7}}}}}, Instance{ID1}},
        {"platform: SSM name, then SSM type",
         {{"PlatformName", ""}, {"PlatformType", "Linux"}},
         {{"PlatformDetails", "Linux/UNIX"}},
         Instance{ID1, std::nullopt, std::nullopt, std::nullopt, "Linux"}},
        {"platform: EC2 details, then EC2 platform",
         {{"PingStatus", 3}},
         {{"PlatformDetails", ""}, {"Platform", "windows"}, {"State", {{"Name", "stopped"}}}},
         Instance{ID1, std::nullopt, "stopped", std::nullopt, "windows"}},
        {"address: EC2's, else SSM's",
         {{"IPAddress", "10.9.9.9"}, {"ResourceType", "EC2Instance"}},
         {{"PrivateIpAddress", ""}},
         Instance{ID1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "10.9.9.9"}},
        {"an EC2 item that is not an object",
         {{"ResourceType", "ManagedInstance"}},
         "junk",
         [] {
             // The EC2 item is junk, but the SSM item for the same ID must still be used, here for
             // the managed flag.
             Instance i{ID1};
             i.managed = true;
             return i;
         }()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        Inventory ssm;
        Inventory ec2;
        // A null leaves the ID out of the inventory altogether, which isn't the same as an item
        // without fields.
        if (!c.ssm.is_null())
        {
            ssm[ID1] = c.ssm;
        }
        if (!c.ec2.is_null())
        {
            ec2[ID1] = c.ec2;
        }
        EXPECT_EQ(merge_inventories(ssm, ec2, {}), std::vector<Instance>{c.expected});
    }
}

// Answers SSM with scripted JSON pages and EC2 with an empty inventory.
class ScriptedTransport : public api::HttpTransport
{
public:
    // Pages are handed out in the order given, one for each SSM request.
    explicit ScriptedTransport(std::vector<std::string> ssm_pages) : pages_(std::move(ssm_pages)) {}

    api::HttpResponse send(const api::HttpRequest& request) override
    {
        // The SSM and EC2 listings send from different threads through one transport, so access to
        // the page index is serialised.
        const std::lock_guard lock(mutex_);
        for (const auto& [name, value] : request.headers)
        {
            // SSM's JSON protocol names its operation in this header and EC2's query protocol
            // doesn't, which is enough to tell them apart. Header names are case-insensitive but
            // this comparison isn't, hence the two spellings.
            if (name == "X-Amz-Target" || name == "x-amz-target")
            {
                // Once the script is used up, the answer is an empty page without a NextToken, so
                // a listing that asks again still ends.
                const std::string body = next_ < pages_.size() ? pages_[next_++] : R"({"InstanceInformationList": []})";
                return {200, {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "r"}}, body};
            }
        }
        // A well-formed reply with no reservations, so EC2 counts as answered and not as denied.
        return {200,
                {{"Content-Type", "text/xml"}},
                "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
                "<reservationSet/></DescribeInstancesResponse>"};
    }

private:
    std::mutex mutex_;
    std::vector<std::string> pages_;
    // Index of the next page to hand out; guarded by mutex_.
    std::size_t next_ = 0;
};

// The values go into the JSON unescaped, so they must not contain quotes or backslashes. The
// padding only makes the item bigger.
std::string ssm_item(const std::string& id, const std::string& ping, const std::string& padding = {})
{
    return fmt::format(R"({{"InstanceId": "{}", "PingStatus": "{}", "ComputerName": "{}"}})", id, ping, padding);
}

// The first page has ID1 as Inactive, one item without an ID, one with an empty ID, and a token;
// the second has ID1 again as Online. The later value must win across pages, and a missing and an
// empty ID count alike, which gives the 2 in the single warning.
TEST(Discover, LaterDuplicatesWinAndItemsWithoutIdsAreSkippedWithAWarning)
{
    test::LogCapture capture("tarnlink.aws.discovery");
    // The scenario is empty because the transport below answers in place of the fake's service.
    FakeAwsProfile aws(Json::object());
    const auto transport = std::make_shared<ScriptedTransport>(std::vector<std::string>{
        "{\"InstanceInformationList\": [" + ssm_item(ID1, "Inactive") + ", {\"PingStatus\": \"Online\"}, " +
            R"({"InstanceId": ""}], "NextToken": "p2"})",
        "{\"InstanceInformationList\": [" + ssm_item(ID1, "Online") + "]}",
    });
    const DiscoveryResult result = discover(aws.clients(std::nullopt, transport));
    ASSERT_EQ(result.instances.size(), 1U);
    EXPECT_EQ(result.instances[0].ssm_status, "Online");
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{"Skipped 2 SSM item(s) without an instance ID"});
}

// The whole fleet arrives in one response without a NextToken, so a size limit on reading or
// parsing a body would show up here.
TEST(Discover, ReadsATenMegabytePage)
{
    std::string page = "{\"InstanceInformationList\": [";
    // With 480 characters of padding an item and its separator come to about 563 bytes, so 20,000
    // of them make roughly 11 MB.
    const std::string padding(480, 'x');
    constexpr int COUNT = 20'000;
    for (int n = 0; n < COUNT; ++n)
    {
        page += (n > 0 ? ", " : "") + ssm_item(fmt::format("i-{:017x}", n), "Online", padding);
    }
    page += "]}";
    // Guards the premise: if the items ever get shorter, the test stops here instead of passing on
    // a smaller page.
    ASSERT_GT(page.size(), 10'000'000U);
    FakeAwsProfile aws(Json::object());
    const auto transport = std::make_shared<ScriptedTransport>(std::vector<std::string>{page});
    EXPECT_EQ(discover(aws.clients(std::nullopt, transport)).instances.size(), static_cast<std::size_t>(COUNT));
}

} // namespace
} // namespace velmora::aws
