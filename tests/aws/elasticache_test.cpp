/*
 * Runs the ElastiCache endpoint listing against a fake AWS and compares the whole result, order
 * included, with hand-written entries. One JSON scenario describes the resources the fake serves,
 * and three expected lists, one for each source, are joined in listing order, so a failing source
 * is expressed by leaving its list out. Log captures check that a denied call is reported at info
 * level and other failures as warnings. The default-port lookup is tested directly, without a
 * fake.
 */
#include "aws/elasticache.h"

#include "fake_aws_profile.h"
#include "scenario_faults.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

namespace velmora::aws
{

// GoogleTest finds this overload by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay in the namespace of the type. The engine is added because it is a
// separate field that display_text() does not read out on its own.
void PrintTo(const ElastiCacheEndpoint& e, std::ostream* out)
{
    *out << e.display_text() << " [" << e.engine << "]";
}

namespace
{

using core::Json;
using velmora::test::FakeAwsProfile;
using velmora::test::fault;
using velmora::test::joined;

std::string cache_host(const std::string& name)
{
    return fmt::format("{}.fake01.us-east-1.cache.amazonaws.com", name);
}

// Keys left out take the fake's defaults: "single" comes back as one redis node and "sls" as
// valkey. A null port must still produce rows, with the engine's default filled in: 6379 for
// "noport" and 11211 for "memo-noport".
const Json ELASTICACHE = {
    {"replication_groups",
     {{{"id", "sessions"}, {"transit_encryption", true}},
      {{"id", "shards"}, {"cluster_enabled", true}, {"shards", 3}},
      {{"id", "noport"}, {"port", nullptr}},
      {{"id", "vk"}, {"engine", "valkey"}}}},
    {"cache_clusters",
     {{{"id", "memo"}, {"engine", "memcached"}},
      {{"id", "single"}},
      {{"id", "trio"}, {"nodes", 3}},
      {{"id", "memo-noport"}, {"engine", "memcached"}, {"port", nullptr}}}},
    {"serverless_caches",
     {{{"name", "sls"}}, {{"name", "solo-sls"}, {"engine", "redis"}, {"reader_endpoint", nullptr}}}}};

// A group gives a primary row and then a reader row, but "shards", with cluster_enabled set, gives
// a single configuration row despite its three shards.
const std::vector<ElastiCacheEndpoint> GROUP_ENTRIES{
    {cache_host("master.sessions"), 6379, "redis", "sessions (redis, primary, TLS)"},
    {cache_host("replica.sessions"), 6379, "redis", "sessions (redis, reader, TLS)"},
    {cache_host("clustercfg.shards"), 6379, "redis", "shards (redis, configuration endpoint)"},
    {cache_host("master.noport"), 6379, "redis", "noport (redis, primary)"},
    {cache_host("replica.noport"), 6379, "redis", "noport (redis, reader)"},
    {cache_host("master.vk"), 6379, "valkey", "vk (valkey, primary)"},
    {cache_host("replica.vk"), 6379, "valkey", "vk (valkey, reader)"},
};
// A memcached cluster is listed once through its configuration endpoint, a redis one by node. The
// node number enters the label only when there are several: "single" has plain "node", "trio" has
// "node 0001" to "node 0003".
const std::vector<ElastiCacheEndpoint> CLUSTER_ENTRIES{
    {cache_host("memo.cfg"), 11211, "memcached", "memo (memcached, configuration endpoint)"},
    {cache_host("single.0001"), 6379, "redis", "single (redis, node)"},
    {cache_host("trio.0001"), 6379, "redis", "trio (redis, node 0001)"},
    {cache_host("trio.0002"), 6379, "redis", "trio (redis, node 0002)"},
    {cache_host("trio.0003"), 6379, "redis", "trio (redis, node 0003)"},
    {cache_host("memo-noport.cfg"), 11211, "memcached", "memo-noport (memcached, configuration endpoint)"},
};
// Reader and main row share one host and differ only in port, 6380 against 6379. The null
// reader_endpoint of "solo-sls" leaves it with one row.
const std::vector<ElastiCacheEndpoint> SERVERLESS_ENTRIES{
    {"sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6379, "valkey", "sls (valkey, serverless, TLS)"},
    {"sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6380, "valkey", "sls (valkey, serverless reader, TLS)"},
    {"solo-sls-fake01.serverless.us-east-1.cache.amazonaws.com", 6379, "redis", "solo-sls (redis, serverless, TLS)"},
};

TEST(ElastiCacheEndpoints, GroupsThenClustersOutsideGroupsThenServerlessCaches)
{
    FakeAwsProfile aws(Json{{"elasticache", ELASTICACHE}});
    EXPECT_EQ(elasticache::list_endpoints(aws.clients()),
              joined({&GROUP_ENTRIES, &CLUSTER_ENTRIES, &SERVERLESS_ENTRIES}));
}

TEST(ElastiCacheEndpoints, EachSourceIsGuardedOnItsOwnAndLogged)
{
    struct Case
    {
        std::string title;
        Json faults;
        std::vector<ElastiCacheEndpoint> expected;
        std::vector<std::string> info;
        // Only the start of a warning is compared, since the error text after the colon varies
        // with the failure.
        std::vector<std::string> warning_prefixes;
    };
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
        // Each case gets its own fake, so a fault cannot carry over into the next one.
        FakeAwsProfile aws(Json{{"elasticache", ELASTICACHE}, {"faults", c.faults}});
        test::LogCapture capture("tarnlink.aws.elasticache");
        EXPECT_EQ(elasticache::list_endpoints(aws.clients()), c.expected);
        EXPECT_EQ(capture.messages(spdlog::level::info), c.info);
        const auto warnings = capture.warnings();
        // This must be an ASSERT: the loop below indexes warning_prefixes by the position of the
        // warning, and a surplus warning would read past its end.
        ASSERT_EQ(warnings.size(), c.warning_prefixes.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
        {
            EXPECT_EQ(warnings[i].substr(0, c.warning_prefixes[i].size()), c.warning_prefixes[i]);
        }
    }
}

TEST(ElastiCacheEndpoints, AnUnreachableAwsGivesAnEmptyListAndNoException)
{
    FakeAwsProfile aws(Json::object());
    test::LogCapture log("tarnlink.aws.elasticache");
    EXPECT_TRUE(elasticache::list_endpoints(aws.clients("http://127.0.0.1:1")).empty());
    // One warning for each of the three sources shows that the first failure does not stop the
    // other two calls.
    EXPECT_EQ(log.warnings().size(), 3U);
}

TEST(ElastiCacheDefaultPort, ByEngineInLowerCase)
{
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"redis", 6379}, {"Valkey", 6379}, {"memcached", 11211}, {"MEMCACHED", 11211}, {"", 6379}, {"other", 6379}};
    for (const auto& [engine, port] : cases)
    {
        EXPECT_EQ(elasticache::default_port_for(engine), port) << engine;
    }
}

} // namespace
} // namespace velmora::aws
