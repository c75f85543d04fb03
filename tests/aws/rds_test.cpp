/*
 * Lists RDS endpoints from a fake AWS and compares them, order included, with entries written out
 * by hand. The listing makes two calls, one for clusters and one for instances, and a failure of
 * either costs only that call's entries. A denial is logged at info level and other failures as
 * warnings. With AWS out of reach the result is empty and nothing is thrown.
 */
#include "aws/rds.h"

#include "fake_aws_profile.h"
#include "scenario_faults.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

namespace velmora::aws
{

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below, or failed comparisons would lose this readable form.
void PrintTo(const RdsEndpoint& e, std::ostream* out)
{
    *out << e.display_text() << " [" << e.engine << "]";
}

namespace
{

using core::Json;
using velmora::test::FakeAwsProfile;
using velmora::test::fault;
using velmora::test::joined;

// The region is fixed to match the one in the dev profile's config.
std::string rds_host(const std::string& name)
{
    return fmt::format("{}.us-east-1.rds.amazonaws.com", name);
}

// A null takes a field away, while a field left out gets the fake's default: "pg" names neither
// engine nor port and is expected as postgres on 5432. "noport" and "ghost" can't be connected to
// and appear in no expected list, nor do the members orders-a and orders-b. "solo" has no reader
// endpoint, so only its writer is expected.
const Json RDS = {
    {"clusters",
     {{{"id", "orders"}, {"engine", "aurora-mysql"}, {"members", {{{"id", "orders-a"}, {"writer", true}}, "orders-b"}}},
      {{"id", "noport"}, {"port", nullptr}},
      {{"id", "solo"}, {"reader_endpoint", nullptr}}}},
    {"instances", {{{"id", "legacy"}, {"engine", "mysql"}}, {{"id", "pg"}}, {{"id", "ghost"}, {"endpoint", nullptr}}}}};

const std::vector<RdsEndpoint> RDS_CLUSTER_ENTRIES{
    {rds_host("orders.cluster-cfake0000001"), 3306, "orders (writer)", "aurora-mysql"},
    {rds_host("orders.cluster-ro-cfake0000001"), 3306, "orders (reader)", "aurora-mysql"},
    {rds_host("solo.cluster-cfake0000001"), 5432, "solo (writer)", "aurora-postgresql"},
};
const std::vector<RdsEndpoint> RDS_INSTANCE_ENTRIES{
    {rds_host("legacy.cfake0000001"), 3306, "legacy", "mysql"},
    {rds_host("pg.cfake0000001"), 5432, "pg", "postgres"},
};

TEST(RdsEndpoints, ClusterWriterAndReaderThenStandaloneInstancesMembersAndPortlessSkipped)
{
    FakeAwsProfile aws(Json{{"rds", RDS}});
    EXPECT_EQ(rds::list_endpoints(aws.clients()), joined({&RDS_CLUSTER_ENTRIES, &RDS_INSTANCE_ENTRIES}));
}

TEST(RdsEndpoints, EachCallIsGuardedOnItsOwnAndLogged)
{
    // More clusters than fit on one page, so a failure on page two has a first page to drop.
    Json many = RDS;
    std::vector<RdsEndpoint> all_clusters = RDS_CLUSTER_ENTRIES;
    for (int n = 0; n < 150; ++n)
    {
        // Only the id is given, so each bulk cluster is expected with a writer and a reader, both
        // on the default engine and port.
        const std::string id = fmt::format("bulk-{:03}", n);
        many["clusters"].push_back({{"id", id}});
        all_clusters.push_back({rds_host(id + ".cluster-cfake0000001"), 5432, id + " (writer)", "aurora-postgresql"});
        all_clusters.push_back(
            {rds_host(id + ".cluster-ro-cfake0000001"), 5432, id + " (reader)", "aurora-postgresql"});
    }
    struct Case
    {
        std::string title;
        Json faults;
        std::vector<RdsEndpoint> expected;
        std::vector<std::string> info;
        std::string warning_prefix;
    };
    // In the page-two case the first page arrives intact, yet none of its clusters may be listed:
    // the result is the instances alone, just as when the first page is denied.
    const std::vector<Case> cases{
        {"clusters denied, instances still listed",
         {fault("rds:DescribeDBClusters", "deny")},
         RDS_INSTANCE_ENTRIES,
         {"rds:DescribeDBClusters denied for profile dev"},
         ""},
        {"clusters denied on page two: page one is dropped too",
         {fault("rds:DescribeDBClusters", "deny", 2)},
         RDS_INSTANCE_ENTRIES,
         {"rds:DescribeDBClusters denied for profile dev"},
         ""},
        {"instances fail with a service error",
         {fault("rds:DescribeDBInstances", "InvalidParameterCombination")},
         all_clusters,
         {},
         "rds:DescribeDBInstances failed for profile dev: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeAwsProfile aws(Json{{"rds", many}, {"faults", c.faults}});
        test::LogCapture capture("tarnlink.aws.rds");
        const std::vector<RdsEndpoint> endpoints = rds::list_endpoints(aws.clients());
        EXPECT_EQ(endpoints, c.expected);
        EXPECT_EQ(capture.messages(spdlog::level::info), c.info);
        const auto warnings = capture.warnings();
        // A case without a prefix expects no warning at all; comparing against an empty prefix
        // would accept every text.
        if (c.warning_prefix.empty())
        {
            EXPECT_TRUE(warnings.empty());
        }
        else
        {
            ASSERT_EQ(warnings.size(), 1U);
            // Only the start is compared, because the text after the prefix describes the
            // service's error.
            EXPECT_EQ(warnings[0].substr(0, c.warning_prefix.size()), c.warning_prefix);
        }
    }
}

// Both calls fail against the replaced endpoint, and each logs its own warning, hence two. The
// clients' retries don't sleep, so the failure comes without backoff waits.
TEST(RdsEndpoints, AnUnreachableAwsGivesAnEmptyListAndNoException)
{
    FakeAwsProfile aws(Json::object());
    test::LogCapture log("tarnlink.aws.rds");
    EXPECT_TRUE(rds::list_endpoints(aws.clients("http://127.0.0.1:1")).empty());
    EXPECT_EQ(log.warnings().size(), 2U);
}

} // namespace
} // namespace velmora::aws
