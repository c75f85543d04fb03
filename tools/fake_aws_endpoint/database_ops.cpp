// RDS and ElastiCache listings.

#include "operations.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::fake_aws::detail
{
namespace
{

constexpr const char* RDS_XMLNS = "http://rds.amazonaws.com/doc/2014-10-31/";
constexpr const char* ELASTICACHE_XMLNS = "http://elasticache.amazonaws.com/doc/2015-02-02/";

// Keeps the items whose id equals the identifier parameter when one is given; none left is a not-found fault.
template <typename Item, typename Id>
std::vector<const Item*> select(const std::vector<Item>& items, const Call& call, const char* parameter, Id id_of,
                                const char* fault, const char* what)
{
    // The result holds pointers into `items`, in their original order, so that container must
    // outlive it and stay unmodified. Callers that build their list on the fly keep it in a local
    // variable for this reason.
    const auto wanted = param(call, parameter);
    std::vector<const Item*> selected;
    for (const auto& item : items)
    {
        if (!wanted || id_of(item) == *wanted)
        {
            selected.push_back(&item);
        }
    }
    // An empty result is an error only when an identifier was asked for; listing everything in an
    // empty scenario gives an empty list.
    if (wanted && selected.empty())
    {
        throw ServiceError(404, fault, fmt::format("{} {} not found.", what, *wanted));
    }
    return selected;
}

// Leaving the element out when there is no token is how a client learns that it has the last page,
// so no empty element is written.
void add_marker(pugi::xml_node result, const char* name, const std::optional<std::string>& token)
{
    if (token)
    {
        add_text(result, name, *token);
    }
}

// The account number is fixed and only the region comes from the scenario. For region eu-west-1,
// kind "db" and id "orders" the result is arn:aws:rds:eu-west-1:123456789012:db:orders.
std::string rds_arn(const Scenario& scenario, const char* kind, const std::string& id)
{
    return fmt::format("arn:aws:rds:{}:123456789012:{}:{}", scenario.region, kind, id);
}

// Follows the pattern shared by the listings here: filter with select, cut a page out of the
// filtered list, write the page as XML, then add the token for the next page.
Reply describe_db_clusters(const Call& call, const ServerState& state)
{
    const auto clusters = select(
        state.scenario.db_clusters, call, "DBClusterIdentifier", [](const DbCluster& cluster) { return cluster.id; },
        "DBClusterNotFoundFault", "DBCluster");
    // The window is computed from the filtered count, so its bounds index `clusters` and not the
    // scenario's own list. The end is exclusive: a window of 20 to 40 writes entries 20 through
    // 39.
    const auto window = page_window(call, state, clusters.size());
    XmlAnswer answer(call, RDS_XMLNS);
    auto list = answer.result().append_child("DBClusters");
    for (auto i = window.begin; i < window.end; ++i)
    {
        const DbCluster& cluster = *clusters[i];
        auto node = list.append_child("DBCluster");
        add_text(node, "DBClusterIdentifier", cluster.id);
        add_text(node, "Status", cluster.status);
        // Optional values are left out entirely when the scenario has none, so a client sees a
        // missing element and not an empty one. The reader endpoint and the port below are treated
        // the same way.
        if (cluster.endpoint)
        {
            add_text(node, "Endpoint", *cluster.endpoint);
        }
        if (cluster.reader_endpoint)
        {
            add_text(node, "ReaderEndpoint", *cluster.reader_endpoint);
        }
        // Derived from the member count and not configured: a cluster with a writer and one reader
        // reports true, a cluster with a single member false.
        add_bool(node, "MultiAZ", cluster.members.size() > 1);
        add_text(node, "Engine", cluster.engine);
        if (cluster.port)
        {
            add_int(node, "Port", *cluster.port);
        }
        auto members = node.append_child("DBClusterMembers");
        for (const auto& member : cluster.members)
        {
            auto member_node = members.append_child("DBClusterMember");
            add_text(member_node, "DBInstanceIdentifier", member.id);
            add_bool(member_node, "IsClusterWriter", member.writer);
            add_text(member_node, "DBClusterParameterGroupStatus", "in-sync");
            add_int(member_node, "PromotionTier", 1);
        }
        // Built with the kind "cluster", while instances use "db", so a cluster and an instance
        // that share an id still have different ARNs.
        add_text(node, "DBClusterArn", rds_arn(state.scenario, "cluster", cluster.id));
    }
    add_marker(answer.result(), "Marker", window.next_token);
    return answer.reply();
}

// Pages through the instances that the scenario assembles on request, including the link from an
// instance to its cluster where there is one.
Reply describe_db_instances(const Call& call, const ServerState& state)
{
    // Must stay alive until the reply is built, because `instances` points into it. Passing the
    // call straight to select would leave those pointers dangling.
    const auto all = state.scenario.all_db_instances();
    const auto instances = select(
        all, call, "DBInstanceIdentifier", [](const DbInstance& instance) { return instance.id; }, "DBInstanceNotFound",
        "DBInstance");
    const auto window = page_window(call, state, instances.size());
    XmlAnswer answer(call, RDS_XMLNS);
    auto list = answer.result().append_child("DBInstances");
    for (auto i = window.begin; i < window.end; ++i)
    {
        const DbInstance& instance = *instances[i];
        auto node = list.append_child("DBInstance");
        add_text(node, "DBInstanceIdentifier", instance.id);
        add_text(node, "DBInstanceClass", instance.instance_class);
        add_text(node, "Engine", instance.engine);
        add_text(node, "DBInstanceStatus", instance.status);
        // An instance without an endpoint gets no Endpoint element at all. One that has an address
        // but no port still gets the element, just without Port inside it.
        if (instance.endpoint)
        {
            auto endpoint = node.append_child("Endpoint");
            add_text(endpoint, "Address", instance.endpoint->address);
            if (instance.endpoint->port)
            {
                add_int(endpoint, "Port", *instance.endpoint->port);
            }
            add_text(endpoint, "HostedZoneId", "Z2R2ITUGPM61AM");
        }
        // Written only for instances that belong to a cluster; a standalone instance is recognised
        // by the missing element.
        if (instance.cluster_id)
        {
            add_text(node, "DBClusterIdentifier", *instance.cluster_id);
        }
        add_text(node, "DBInstanceArn", rds_arn(state.scenario, "db", instance.id));
    }
    add_marker(answer.result(), "Marker", window.next_token);
    return answer.reply();
}

// Describes each group twice over: first as a flat list of member ids, then as node groups with
// their endpoints and members. Both views are read from the same node_groups, so they cannot
// disagree.
Reply describe_replication_groups(const Call& call, const ServerState& state)
{
    const auto groups = select(
        state.scenario.replication_groups, call, "ReplicationGroupId",
        [](const ReplicationGroup& group) { return group.id; }, "ReplicationGroupNotFoundFault", "ReplicationGroup");
    const auto window = page_window(call, state, groups.size());
    XmlAnswer answer(call, ELASTICACHE_XMLNS);
    auto list = answer.result().append_child("ReplicationGroups");
    for (auto i = window.begin; i < window.end; ++i)
    {
        const ReplicationGroup& group = *groups[i];
        auto node = list.append_child("ReplicationGroup");
        add_text(node, "ReplicationGroupId", group.id);
        add_text(node, "Description", group.description);
        add_text(node, "Status", group.status);
        auto members = node.append_child("MemberClusters");
        // Flattens the members of every node group into one list. Two node groups with two members
        // each give four ClusterId elements here, and two NodeGroup elements with two members each
        // further down.
        for (const auto& node_group : group.node_groups)
        {
            for (const auto& member : node_group.member_clusters)
            {
                add_text(members, "ClusterId", member);
            }
        }
        auto node_groups = node.append_child("NodeGroups");
        for (const auto& node_group : group.node_groups)
        {
            auto group_node = node_groups.append_child("NodeGroup");
            add_text(group_node, "NodeGroupId", node_group.id);
            // Node groups have no status of their own in this reply and repeat the status of the
            // whole group.
            add_text(group_node, "Status", group.status);
            add_endpoint(group_node, "PrimaryEndpoint", node_group.primary_endpoint);
            add_endpoint(group_node, "ReaderEndpoint", node_group.reader_endpoint);
            auto group_members = group_node.append_child("NodeGroupMembers");
            for (const auto& member : node_group.member_clusters)
            {
                auto member_node = group_members.append_child("NodeGroupMember");
                add_text(member_node, "CacheClusterId", member);
                add_text(member_node, "CacheNodeId", "0001");
            }
        }
        // Decided by the first node group alone, which must exist: two members there give
        // "enabled", a single member gives "disabled".
        add_text(node, "AutomaticFailover",
                 group.node_groups.front().member_clusters.size() > 1 ? "enabled" : "disabled");
        add_endpoint(node, "ConfigurationEndpoint", group.configuration_endpoint);
        add_bool(node, "ClusterEnabled", group.cluster_enabled);
        add_text(node, "CacheNodeType", "cache.t3.micro");
        add_bool(node, "TransitEncryptionEnabled", group.transit_encryption);
        add_bool(node, "AtRestEncryptionEnabled", group.transit_encryption);
        add_text(
            node, "ARN",
            fmt::format("arn:aws:elasticache:{}:123456789012:replicationgroup:{}", state.scenario.region, group.id));
        add_text(node, "Engine", group.engine);
    }
    add_marker(answer.result(), "Marker", window.next_token);
    return answer.reply();
}

// Works on its own copy of the cluster list, since one of the request's switches removes entries
// before the identifier filter and paging are applied.
Reply describe_cache_clusters(const Call& call, const ServerState& state)
{
    auto all = state.scenario.all_cache_clusters();
    if (param_true(call, "ShowCacheClustersNotInReplicationGroups"))
    {
        // Runs before select, so asking by id for a cluster that belongs to a replication group,
        // with this switch on, ends in CacheClusterNotFound. It also keeps removed clusters out of
        // the page count.
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const CacheCluster& cluster) { return cluster.replication_group_id.has_value(); }),
                  all.end());
    }
    // `clusters` points into `all`, so nothing may be erased from or added to `all` after this
    // line.
    const auto clusters = select(
        all, call, "CacheClusterId", [](const CacheCluster& cluster) { return cluster.id; }, "CacheClusterNotFound",
        "CacheCluster");
    const bool show_nodes = param_true(call, "ShowCacheNodeInfo");
    const auto window = page_window(call, state, clusters.size());
    XmlAnswer answer(call, ELASTICACHE_XMLNS);
    auto list = answer.result().append_child("CacheClusters");
    for (auto i = window.begin; i < window.end; ++i)
    {
        const CacheCluster& cluster = *clusters[i];
        auto node = list.append_child("CacheCluster");
        add_text(node, "CacheClusterId", cluster.id);
        add_endpoint(node, "ConfigurationEndpoint", cluster.configuration_endpoint);
        add_text(node, "CacheNodeType", cluster.node_type);
        add_text(node, "Engine", cluster.engine);
        add_text(node, "CacheClusterStatus", cluster.status);
        // The number of nodes is reported even when their details are not requested, so a client
        // can tell that nodes exist without seeing their endpoints.
        add_int(node, "NumCacheNodes", static_cast<long>(cluster.nodes.size()));
        // Node ids and endpoints appear only when the request sets ShowCacheNodeInfo; otherwise
        // the CacheNodes element is missing and not empty.
        if (show_nodes)
        {
            auto nodes = node.append_child("CacheNodes");
            for (const auto& cache_node : cluster.nodes)
            {
                auto cache_node_xml = nodes.append_child("CacheNode");
                add_text(cache_node_xml, "CacheNodeId", cache_node.id);
                add_text(cache_node_xml, "CacheNodeStatus", "available");
                add_endpoint(cache_node_xml, "Endpoint", cache_node.endpoint);
            }
        }
        // Absent for a standalone cluster, which matches the test used by the filter at the top.
        if (cluster.replication_group_id)
        {
            add_text(node, "ReplicationGroupId", *cluster.replication_group_id);
        }
        add_bool(node, "TransitEncryptionEnabled", cluster.transit_encryption);
        add_text(node, "ARN",
                 fmt::format("arn:aws:elasticache:{}:123456789012:cluster:{}", state.scenario.region, cluster.id));
    }
    add_marker(answer.result(), "Marker", window.next_token);
    return answer.reply();
}

// Differs from the other listings in its paging element, which is called NextToken and not Marker,
// and in its list entries, which are called "member".
Reply describe_serverless_caches(const Call& call, const ServerState& state)
{
    const auto caches = select(
        state.scenario.serverless_caches, call, "ServerlessCacheName",
        [](const ServerlessCache& cache) { return cache.name; }, "ServerlessCacheNotFoundFault", "ServerlessCache");
    const auto window = page_window(call, state, caches.size());
    XmlAnswer answer(call, ELASTICACHE_XMLNS);
    // Written ahead of the list here, while the Marker of the other listings comes after it. An
    // absent token again writes nothing.
    add_marker(answer.result(), "NextToken", window.next_token);
    auto list = answer.result().append_child("ServerlessCaches");
    for (auto i = window.begin; i < window.end; ++i)
    {
        const ServerlessCache& cache = *caches[i];
        auto node = list.append_child("member");
        add_text(node, "ServerlessCacheName", cache.name);
        add_text(node, "Status", cache.status);
        add_text(node, "Engine", cache.engine);
        // Derived from the engine name: "memcached" reports 1.6 and any other engine reports 7.
        add_text(node, "MajorEngineVersion", cache.engine == "memcached" ? "1.6" : "7");
        add_endpoint(node, "Endpoint", cache.endpoint);
        add_endpoint(node, "ReaderEndpoint", cache.reader_endpoint);
        add_text(
            node, "ARN",
            fmt::format("arn:aws:elasticache:{}:123456789012:serverlesscache:{}", state.scenario.region, cache.name));
    }
    return answer.reply();
}

} // namespace

// The cluster listing is the fallback, so an operation has to be known to protocol_of before it
// gets here; identify checks that for form requests.
Reply answer_rds(Call& call, ServerState& state)
{
    if (call.operation == "DescribeDBInstances")
    {
        return describe_db_instances(call, state);
    }
    return describe_db_clusters(call, state);
}

// Replication groups are the fallback. A newly supported operation needs its own branch above the
// last return, or it would be answered with a replication group listing.
Reply answer_elasticache(Call& call, ServerState& state)
{
    if (call.operation == "DescribeCacheClusters")
    {
        return describe_cache_clusters(call, state);
    }
    if (call.operation == "DescribeServerlessCaches")
    {
        return describe_serverless_caches(call, state);
    }
    return describe_replication_groups(call, state);
}

} // namespace velmora::fake_aws::detail
