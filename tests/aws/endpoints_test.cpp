/*
 * Checks the RDS and ElastiCache endpoint listings side by side against a fake AWS. JSON scenarios
 * say what the fake serves, and constant lists hold the rows expected from each API call, in
 * order. The tests join those lists, dropping the one whose call has been made to fail, and read
 * the captured logs to see how the failure was reported. A scenario and its expected lists
 * therefore have to be changed together. The last test checks the default-port lookup without a
 * fake.
 */
#include "aws/elasticache.h"
#include "aws/rds.h"

#include "fake_aws_profile.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

namespace velmora::aws
{

// Lets GoogleTest print a readable row when a list comparison fails. It must stay outside the
// unnamed namespace, where argument-dependent lookup would not find it.
void PrintTo(const RdsEndpoint& e, std::ostream* out)
{
    *out << e.display_text();
}

void PrintTo(const ElastiCacheEndpoint& e, std::ostream* out)
{
    *out << e.display_text() << " [" << e.engine << "]";
}

namespace
{

using core::Json;
using velmora::test::FakeAwsProfile;

// The caller supplies everything before the region, including the suffix that tells a cluster from
// an instance: "orders.cluster-cfake0000001" is a writer host, "orders.cluster-ro-cfake0000001" a
// reader host and "pg.cfake0000001" an instance host.
std::string rds_host(const std::string& name)
{
    return fmt::format("{}.us-east-1.rds.amazonaws.com", name);
}

std::string cache_host(const std::string& name)
{
    return fmt::format("{}.fake01.us-east-1.cache.amazonaws.com", name);
}

// Each odd entry covers one rule. The cluster "noport" has a null port and must give no row at
// all, "solo" has no reader endpoint and must give only its writer, and the instance "ghost" has
// no endpoint and must be skipped. The members of "orders" come in two forms, an object with a
// writer flag and a bare id.
const Json RDS = {
    {"clusters",
     {{{"id", "orders"}, {"engine", "aurora-mysql"}, {"members", {{{"id", "orders-a"}, {"writer", true}}, "orders-b"}}},
      {{"id", "noport"}, {"port", nullptr}},
      {{"id", "solo"}, {"reader_endpoint", nullptr}}}},
    {"instances", {{{"id", "legacy"}, {"engine", "mysql"}}, {{"id", "pg"}}, {{"id", "ghost"}, {"endpoint", nullptr}}}}};

// Ports follow the engine in the scenario: aurora-mysql gives 3306, and "solo", which names no
// engine, gives 5432.
const std::vector<RdsEndpoint> RDS_CLUSTER_ENTRIES{
    {rds_host("orders.cluster-cfake0000001"), 3306, "orders (writer)"},
    {rds_host("orders.cluster-ro-cfake0000001"), 3306, "orders (reader)"},
    {rds_host("solo.cluster-cfake0000001"), 5432, "solo (writer)"},
};
// The cluster members orders-a and orders-b must not appear here, because they are already
// reachable through the rows of their cluster.
const std::vector<RdsEndpoint> RDS_INSTANCE_ENTRIES{
    {rds_host("legacy.cfake0000001"), 3306, "legacy"},
    {rds_host("pg.cfake0000001"), 5432, "pg"},
};

// Unlike an RDS cluster, an ElastiCache resource with a null port is not dropped: "noport" and
// "memo-noport" are both expected below with the default port of their engine.
const Json ELASTICACHE = {
    {"replication_groups",
     {{{"id", "sessions"}, {"transit_encryption", true}},
      {{"id", "shards"}, {"cluster_enabled", true}, {"shards", 3}},
      {{"id", "noport"}, {"port", nullptr}}}},
    {"cache_clusters",
     {{{"id", "memo"}, {"engine", "memcached"}},
      {{"id", "single"}},
      {{"id", "trio"}, {"nodes", 3}},
      {{"id", "memo-noport"}, {"engine", "memcached"}, {"port", nullptr}}}},
    {"serverless_caches",
     {{{"name", "sls"}}, {{"name", "solo-sls"}, {"engine", "redis"}, {"reader_endpoint", nullptr}}}}};

// Only "sessions" sets transit_encryption, so only its two labels carry TLS.
const std::vector<ElastiCacheEndpoint> GROUP_ENTRIES{
    {cache_host("master.sessions"), 6379, "redis", "sessions (redis, primary, TLS)"},
    {cache_host("replica.sessions"), 6379, "redis", "sessions (redis, reader, TLS)"},
    {cache_host("clustercfg.shards"), 6379, "redis", "shards (redis, configuration endpoint)"},
    {cache_host("master.noport"), 6379, "redis", "noport (redis, primary)"},
    {cache_host("replica.noport"), 6379, "redis", "noport (redis, reader)"},
};
// The scenario lists four clusters but six rows are expected, because "trio" contributes one row
// for each of its three nodes.
const std::vector<ElastiCacheEndpoint> CLUSTER_ENTRIES{
    {cache_host("memo.cfg"), 11211, "memcached", "memo (memcached, configuration endpoint)"},
    {cache_host("single.0001"), 6379, "redis", "single (redis, node)"},
    {cache_host("trio.0001"), 6379, "redis", "trio (redis, node 0001)"},
    {cache_host("trio.0002"), 6379, "redis", "trio (redis, node 0002)"},
    {cache_host("trio.0003"), 6379, "redis", "trio (redis, node 0003)"},
    {cache_host("memo-noport.cfg"), 11211, "memcached", "memo-noport (memcached, configuration endpoint)"},
};
// The label has to tell the two "sls" rows apart, as their host is the same and only the port
// differs.
const std::vector<ElastiCacheEndpoint> SERVERLESS_ENTRIES{
    {"sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6379, "valkey", "sls (valkey, serverless, TLS)"},
    {"sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6380, "valkey", "sls (valkey, serverless reader, TLS)"},
    {"solo-sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6379, "redis", "solo-sls (redis, serverless, TLS)"},
};

// Concatenates the lists in argument order. Taking pointers avoids copying whole vectors into the
// initializer list, and T is deduced from them. The pointers are dereferenced unchecked, so none
// may be null.
template <typename T> std::vector<T> joined(std::initializer_list<const std::vector<T>*> parts)
{
    std::vector<T> all;
    for (const auto* part : parts)
    {
        all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

// Builds one fault for the scenario. "deny" and "throttle" are passed on as a kind, and any other
// text is taken as an AWS error code answered with status 400. For example,
// "InvalidParameterCombination" becomes a code, with from_page left at 1 so that the fault applies
// from the first page.
Json fault(const char* operation, const char* kind, int from_page = 1)
{
    Json f = {{"operation", operation}, {"from_page", from_page}};
    // Wrapping in string_view compares the characters; comparing the two const char pointers would
    // compare addresses.
    if (std::string_view(kind) == "deny" || std::string_view(kind) == "throttle")
    {
        f["kind"] = kind;
    }
    else
    {
        f["code"] = kind;
        f["status"] = 400;
    }
    return f;
}

TEST(RdsEndpoints, ClusterWriterAndReaderThenStandaloneInstancesMembersAndPortlessSkipped)
{
    FakeAwsProfile aws(Json{{"rds", RDS}});
    EXPECT_EQ(rds::list_endpoints(aws.clients()), joined({&RDS_CLUSTER_ENTRIES, &RDS_INSTANCE_ENTRIES}));
}

TEST(ElastiCacheEndpoints, GroupsThenClustersOutsideGroupsThenServerlessCaches)
{
    FakeAwsProfile aws(Json{{"elasticache", ELASTICACHE}});
    EXPECT_EQ(elasticache::list_endpoints(aws.clients()),
              joined({&GROUP_ENTRIES, &CLUSTER_ENTRIES, &SERVERLESS_ENTRIES}));
}

TEST(RdsEndpoints, EachCallIsGuardedOnItsOwnAndLogged)
{
    // More clusters than fit on one page, so a failure on page two has a first page to drop.
    Json many = RDS;
    // Grows in step with the scenario: 3 rows from the constants plus 2 for each of the 150 added
    // clusters, so 303 rows when the cluster call succeeds.
    std::vector<RdsEndpoint> all_clusters = RDS_CLUSTER_ENTRIES;
    for (int n = 0; n < 150; ++n)
    {
        // Padding to three digits, bulk-000 to bulk-149, makes the text order of the ids the same
        // as the order in which they are added.
        const std::string id = fmt::format("bulk-{:03}", n);
        many["clusters"].push_back({{"id", id}});
        all_clusters.push_back({rds_host(id + ".cluster-cfake0000001"), 5432, id + " (writer)"});
        all_clusters.push_back({rds_host(id + ".cluster-ro-cfake0000001"), 5432, id + " (reader)"});
    }
    struct Case
    {
        std::string title;
        Json faults;
        std::vector<RdsEndpoint> expected;
        std::vector<std::string> info;
        // An empty prefix means that no warning at all is expected.
        std::string warning_prefix;
    };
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
        // The empty prefix needs its own branch, because comparing zero characters would accept
        // whatever warning was logged.
        if (c.warning_prefix.empty())
        {
            EXPECT_TRUE(warnings.empty());
        }
        else
        {
            // Stops the test before warnings[0] is read from an empty list.
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_EQ(warnings[0].substr(0, c.warning_prefix.size()), c.warning_prefix);
        }
    }
}

TEST(ElastiCacheEndpoints, EachSourceIsGuardedOnItsOwnAndLogged)
{
    struct Case
    {
        std::string title;
        Json faults;
        std::vector<ElastiCacheEndpoint> expected;
        std::vector<std::string> info;
        std::vector<std::string> warning_prefixes;
    };
    // The three cases fail a different source in a different way each. A denial is expected as an
    // info message, while exhausted retries and a service error are expected as warnings; in every
    // case the rows of the other two sources must survive in their usual order.
    const std::vector<Case> cases{
        {"replication groups denied",
         {fault("elasticache:DescribeReplicationGroups", "deny")},
         joined({&CLUSTER_ENTRIES, &SERVERLESS_ENTRIES}),
         {"elasticache:DescribeReplicationGroups denied for profile dev"},
         {}},
        {"cache clusters throttled past every retry",
         {fault("elasticache:DescribeCacheClusters", "throttle")},
         joined({&GROUP_ENTRIES, &SERVERLESS_ENTRIES}),
         {},
         {"elasticache:DescribeCacheClusters failed for profile dev: "}},
        {"serverless caches fail with a service error",
         {fault("elasticache:DescribeServerlessCaches", "InvalidParameterValue")},
         joined({&GROUP_ENTRIES, &CLUSTER_ENTRIES}),
         {},
         {"elasticache:DescribeServerlessCaches failed for profile dev: "}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        FakeAwsProfile aws(Json{{"elasticache", ELASTICACHE}, {"faults", c.faults}});
        test::LogCapture capture("tarnlink.aws.elasticache");
        EXPECT_EQ(elasticache::list_endpoints(aws.clients()), c.expected);
        EXPECT_EQ(capture.messages(spdlog::level::info), c.info);
        const auto warnings = capture.warnings();
        // The sizes must match before the loop, which uses one index for both lists.
        ASSERT_EQ(warnings.size(), c.warning_prefixes.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
        {
            EXPECT_EQ(warnings[i].substr(0, c.warning_prefixes[i].size()), c.warning_prefixes[i]);
        }
    }
}

TEST(Endpoints, AnUnreachableAwsGivesEmptyListsAndNoException)
{
    FakeAwsProfile aws(Json::object());
    // The given URL replaces the address of the running fake, so both listings below fail to
    // connect.
    const Clients clients = aws.clients("http://127.0.0.1:1");
    // Both captures are in place before the first listing, and each listens to its own logger, so
    // the counts below do not mix.
    test::LogCapture rds_log("tarnlink.aws.rds");
    test::LogCapture cache_log("tarnlink.aws.elasticache");
    EXPECT_TRUE(rds::list_endpoints(clients).empty());
    EXPECT_TRUE(elasticache::list_endpoints(clients).empty());
    // The counts equal the number of guarded calls: clusters and instances here, and the three
    // ElastiCache sources on the next line.
    EXPECT_EQ(rds_log.warnings().size(), 2U);
    EXPECT_EQ(cache_log.warnings().size(), 3U);
}

TEST(ElastiCacheDefaultPort, ByEngineInLowerCase)
{
    // The mixed-case names show that case is ignored. An empty or unknown engine falls back to
    // 6379 instead of failing.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"redis", 6379}, {"Valkey", 6379}, {"memcached", 11211}, {"MEMCACHED", 11211}, {"", 6379}, {"other", 6379}};
    for (const auto& [engine, port] : cases)
    {
        EXPECT_EQ(elasticache::default_port_for(engine), port) << engine;
    }
}

} // namespace
} // namespace velmora::aws
