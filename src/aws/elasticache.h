#pragma once

#include "aws/model/endpoints.h"
#include "aws/profiles.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::aws::elasticache
{

// The largest pages the three listings allow.
inline constexpr int PAGE_SIZE = 100;
inline constexpr int SERVERLESS_PAGE_SIZE = 100;

// redis and valkey 6379, memcached 11211 (compared in lower case), anything else 6379.
std::int64_t default_port_for(std::string_view engine);

// Replication groups, then cache clusters outside any group, then serverless caches, each in the order the
// service returns them and guarded on its own. Network calls: pool thread only. Never throws.
std::vector<ElastiCacheEndpoint> list_endpoints(const Clients& clients) noexcept;

} // namespace velmora::aws::elasticache
