// The query and EC2 protocols' XML answers: STS, EC2, RDS and ElastiCache.

#include "response_target.h"

namespace
{

constexpr std::array<velmora::fuzz::Operation, 8> OPERATIONS{{
    {"ec2", "DescribeInstances"},
    {"sts", "GetCallerIdentity"},
    {"sts", "AssumeRole"},
    {"rds", "DescribeDBClusters"},
    {"rds", "DescribeDBInstances"},
    {"elasticache", "DescribeReplicationGroups"},
    {"elasticache", "DescribeCacheClusters"},
    {"elasticache", "DescribeServerlessCaches"},
}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return velmora::fuzz::run_response_target(OPERATIONS, data, size);
}
