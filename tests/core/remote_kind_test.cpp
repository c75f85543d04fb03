#include "core/remote_kind.h"

#include <gtest/gtest.h>

namespace velmora::core
{
namespace
{

TEST(RemoteKind, InferKindFromTheEndpointDomainOfEitherPartition)
{
    struct Case
    {
        std::optional<std::string_view> host;
        RemoteKind expected;
    };
    const std::vector<Case> cases{
        {"orders.cluster-abc123.us-east-1.rds.amazonaws.com", RemoteKind::RDS},
        {"ORDERS.CLUSTER-RO-ABC123.EU-WEST-1.RDS.AMAZONAWS.COM.", RemoteKind::RDS},
        {"  legacy.abc123.cn-north-1.rds.amazonaws.com.cn..  ", RemoteKind::RDS},
        {"sessions.abc123.ng.0001.use1.cache.amazonaws.com", RemoteKind::ELASTICACHE},
        {"clustercfg.shards.abc123.euw1.cache.amazonaws.com", RemoteKind::ELASTICACHE},
        {"sls-abc123.serverless.use1.cache.amazonaws.com", RemoteKind::ELASTICACHE},
        {"memo.abc123.cfg.cnn1.cache.amazonaws.com.cn.", RemoteKind::ELASTICACHE},
        {"10.0.1.5", RemoteKind::CUSTOM},
        {"db.internal.example.com", RemoteKind::CUSTOM},
        {"rds.amazonaws.com", RemoteKind::CUSTOM},   // the bare domain is no endpoint
        {"myrds.amazonaws.com", RemoteKind::CUSTOM}, // whole labels only
        {"db.rds.amazonaws.com.evil.example", RemoteKind::CUSTOM},
        {"", RemoteKind::CUSTOM},
        {"   ", RemoteKind::CUSTOM},
        {std::nullopt, RemoteKind::CUSTOM},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.host.value_or("(absent)")));
        EXPECT_EQ(infer_kind(c.host), c.expected);
    }
}

TEST(RemoteKind, DefaultPortsAndTexts)
{
    EXPECT_EQ(default_port(RemoteKind::RDS), 3306);
    EXPECT_EQ(default_port(RemoteKind::ELASTICACHE), 6379);
    EXPECT_EQ(default_port(RemoteKind::CUSTOM), 3306);
    for (const RemoteKind kind : {RemoteKind::RDS, RemoteKind::ELASTICACHE, RemoteKind::CUSTOM})
    {
        EXPECT_EQ(remote_kind_from_text(to_text(kind)), kind);
    }
    EXPECT_EQ(to_text(RemoteKind::ELASTICACHE), "elasticache");
    EXPECT_EQ(remote_kind_from_text("RDS"), std::nullopt);
}

} // namespace
} // namespace velmora::core
