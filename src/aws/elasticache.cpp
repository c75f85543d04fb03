#include "aws/elasticache.h"

#include "aws/endpoint_guard.h"
#include "aws/paging.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::aws::elasticache
{

namespace
{

spdlog::logger& log()
{
    static const std::shared_ptr<spdlog::logger> logger = core::logger("tarnlink.aws.elasticache");
    return *logger;
}

using Entries = std::vector<ElastiCacheEndpoint>;

// What every endpoint of one resource shares.
struct Resource
{
    std::string name;
    std::string engine;
    bool tls = false;

    // An entry for one endpoint part, when the part has an address.
    void add(Entries& entries, const core::Json& resource, std::string_view part, std::string_view role) const
    {
        const auto it = resource.find(part);
        if (it == resource.end())
        {
            return;
        }
        auto address = text_member(*it, "Address");
        if (!address || address->empty())
        {
            return;
        }
        // Without a usable port in the response the engine's usual one is assumed, for example
        // 6379 for redis.
        const std::int64_t port = positive_integer_member(*it, "Port").value_or(default_port_for(engine));
        // The last field is the display label: name "orders", engine "redis" and role "primary"
        // with TLS give "orders (redis, primary, TLS)".
        entries.push_back(
            {std::move(*address), port, engine, fmt::format("{} ({}, {}{})", name, engine, role, tls ? ", TLS" : "")});
    }
};

// The resource's name and engine (redis when none is reported); absent without a name.
std::optional<Resource> resource(const core::Json& item, std::string_view name_key, bool tls)
{
    // Without a name there is nothing to label the endpoints with, so the callers skip the whole
    // item.
    auto name = text_member(item, name_key);
    if (!name || name->empty())
    {
        return std::nullopt;
    }
    auto engine = text_member(item, "Engine");
    if (!engine || engine->empty())
    {
        // The substitute shows up in the label and also decides the default port in add.
        engine = "redis";
    }
    return Resource{std::move(*name), std::move(*engine), tls};
}

// Only a JSON true counts as encrypted; a missing member or one of another type means no TLS mark
// in the label.
bool transit_encryption(const core::Json& item)
{
    const auto it = item.find("TransitEncryptionEnabled");
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

// An explicit null counts as missing. Otherwise a null ConfigurationEndpoint would make the
// callers return early and never reach the node endpoints.
bool has_member(const core::Json& item, std::string_view key)
{
    const auto it = item.find(key);
    return it != item.end() && !it->is_null();
}

// Walks every item of one listing.
template <typename OnItem>
void for_each_item(const api::Client& client, std::string_view operation, core::Json params, const PageTokens& tokens,
                   std::string_view list, OnItem on_item)
{
    for_each_page(client, operation, std::move(params), tokens, log(), [&](core::Json& page) -> std::size_t {
        const core::Json* items = array_member(std::as_const(page), list, log());
        if (items == nullptr)
        {
            return 0;
        }
        for (const core::Json& item : *items)
        {
            if (item.is_object())
            {
                on_item(item);
            }
        }
        return items->size();
    });
}

Entries replication_groups(const Clients& clients)
{
    Entries entries;
    for_each_item(clients.elasticache, "DescribeReplicationGroups", {{"MaxRecords", PAGE_SIZE}}, {"Marker", "Marker"},
                  "ReplicationGroups", [&entries](const core::Json& group) {
                      const auto r = resource(group, "ReplicationGroupId", transit_encryption(group));
                      if (!r)
                      {
                          return;
                      }
                      // Cluster mode: clients find the shards through this one endpoint.
                      if (has_member(group, "ConfigurationEndpoint"))
                      {
                          r->add(entries, group, "ConfigurationEndpoint", "configuration endpoint");
                          return;
                      }
                      // Without a configuration endpoint, a node group can give two entries, one
                      // for writing through the primary and one for reading. add ignores whichever
                      // part is absent.
                      if (const core::Json* node_groups = array_member(group, "NodeGroups", log()))
                      {
                          for (const core::Json& node_group : *node_groups)
                          {
                              if (node_group.is_object())
                              {
                                  r->add(entries, node_group, "PrimaryEndpoint", "primary");
                                  r->add(entries, node_group, "ReaderEndpoint", "reader");
                              }
                          }
                      }
                  });
    return entries;
}

Entries cache_clusters(const Clients& clients)
{
    Entries entries;
    // ShowCacheNodeInfo makes the service include CacheNodes in its answer; without it, clusters
    // that have no configuration endpoint would produce no entries.
    for_each_item(
        clients.elasticache, "DescribeCacheClusters", {{"ShowCacheNodeInfo", true}, {"MaxRecords", PAGE_SIZE}},
        {"Marker", "Marker"}, "CacheClusters", [&entries](const core::Json& cluster) {
            // A member of a replication group is reached through the group's endpoints.
            if (const auto group = text_member(cluster, "ReplicationGroupId"); group && !group->empty())
            {
                return;
            }
            const auto r = resource(cluster, "CacheClusterId", transit_encryption(cluster));
            if (!r)
            {
                return;
            }
            // Memcached's auto-discovery endpoint.
            if (has_member(cluster, "ConfigurationEndpoint"))
            {
                r->add(entries, cluster, "ConfigurationEndpoint", "configuration endpoint");
                return;
            }
            const core::Json* nodes = array_member(cluster, "CacheNodes", log());
            if (nodes == nullptr)
            {
                return;
            }
            for (const core::Json& node : *nodes)
            {
                if (!node.is_object())
                {
                    continue;
                }
                // The node ID is added only when there are several to tell apart: a single node is
                // "node", while one of three might be "node 0002". A node without an ID shows "?".
                const std::string role = nodes->size() == 1
                                             ? std::string("node")
                                             : fmt::format("node {}", text_member(node, "CacheNodeId").value_or("?"));
                r->add(entries, node, "Endpoint", role);
            }
        });
    return entries;
}

Entries serverless_caches(const Clients& clients)
{
    Entries entries;
    // This operation pages with MaxResults and NextToken, where the other two use MaxRecords and
    // Marker.
    for_each_item(clients.elasticache, "DescribeServerlessCaches", {{"MaxResults", SERVERLESS_PAGE_SIZE}},
                  {"NextToken", "NextToken"}, "ServerlessCaches", [&entries](const core::Json& cache) {
                      // Serverless caches only accept TLS.
                      const auto r = resource(cache, "ServerlessCacheName", true);
                      if (r)
                      {
                          // The read endpoint is listed as a separate entry under its own role, so
                          // the user can pick either; a cache that reports only one of them gets
                          // one entry.
                          r->add(entries, cache, "Endpoint", "serverless");
                          r->add(entries, cache, "ReaderEndpoint", "serverless reader");
                      }
                  });
    return entries;
}

} // namespace

std::int64_t default_port_for(std::string_view engine)
{
    // Lower-cases ASCII letters by hand, so the result does not depend on the locale. "Memcached"
    // gives 11211; any other engine, an unknown one included, gives 6379.
    std::string lower(engine);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower == "memcached" ? 11211 : 6379;
}

// Being noexcept, an exception that got out of here would end the program, so a new listing has to
// go through guarded_source like the others.
std::vector<ElastiCacheEndpoint> list_endpoints(const Clients& clients) noexcept
{
    Entries entries;
    const auto append = [&entries](Entries more) {
        entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    // A source that yields nothing leaves the entries of the others in place. The profile name and
    // the operation text are passed along with the logger for guarded_source to use.
    append(guarded_source<ElastiCacheEndpoint>(log(), "elasticache:DescribeReplicationGroups", clients.profile,
                                               [&clients] { return replication_groups(clients); }));
    append(guarded_source<ElastiCacheEndpoint>(log(), "elasticache:DescribeCacheClusters", clients.profile,
                                               [&clients] { return cache_clusters(clients); }));
    append(guarded_source<ElastiCacheEndpoint>(log(), "elasticache:DescribeServerlessCaches", clients.profile,
                                               [&clients] { return serverless_caches(clients); }));
    return entries;
}

} // namespace velmora::aws::elasticache
