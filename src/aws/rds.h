#pragma once

#include "aws/model/endpoints.h"
#include "aws/profiles.h"

#include <vector>

namespace velmora::aws::rds
{

// The largest page DescribeDBClusters and DescribeDBInstances allow.
inline constexpr int PAGE_SIZE = 100;

// Cluster writer and reader endpoints, then standalone instances, in the order RDS returns them. Each of the
// two calls is guarded on its own. Network calls: pool thread only. Never throws.
std::vector<RdsEndpoint> list_endpoints(const Clients& clients) noexcept;

} // namespace velmora::aws::rds
