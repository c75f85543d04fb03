// The RDS and ElastiCache parts of a scenario, with endpoints derived from the ids.

#include "scenario_fields.h"

#include <fmt/format.h>

namespace velmora::fake_aws
{
namespace
{

using namespace fields;

// Picks the port used when a scenario gives none. Database engines match by substring, so variants
// such as "aurora-postgresql" or "sqlserver-ex" resolve to 5432 and 1433, while the cache engines
// must match exactly.
int engine_port(const std::string& engine)
{
    if (engine.find("postgres") != std::string::npos)
    {
        return 5432;
    }
    if (engine.find("sqlserver") != std::string::npos)
    {
        return 1433;
    }
    if (engine.find("oracle") != std::string::npos)
    {
        return 1521;
    }
    if (engine == "memcached")
    {
        return 11211;
    }
    if (engine == "redis" || engine == "valkey")
    {
        return 6379;
    }
    // Every other name lands here, so "aurora-mysql" and "mariadb" get 3306, and so does an
    // unrecognised or misspelled engine.
    return 3306;
}

// Callers put the role or node part into `name`: "master.orders" in us-east-1 becomes
// "master.orders.fake01.us-east-1.cache.amazonaws.com".
std::string cache_host(const std::string& name, const Scenario& scenario)
{
    return fmt::format("{}.fake01.{}.cache.amazonaws.com", name, scenario.region);
}

// Builds one group in one of two layouts. With cluster mode there is a single configuration
// endpoint and several shards; without it there is one shard that carries its own primary and
// reader endpoints. `item` must already be known to be an object.
void parse_replication_group(const core::Json& item, const std::string& where, Scenario& scenario)
{
    // Checked before any field is read, so a misspelled key stops the load instead of silently
    // leaving a default in place.
    check_keys(item, where,
               {"id", "description", "engine", "status", "cluster_enabled", "transit_encryption", "port", "shards",
                "nodes", "primary_endpoint", "reader_endpoint", "configuration_endpoint"});
    ReplicationGroup group;
    group.id = get_string(item, "id", where);
    // The description falls back to the id, so the id has to be read first.
    group.description = get_string(item, "description", where, group.id);
    // Passing the member as its own fallback keeps the default that ReplicationGroup declares when
    // the field is absent. The same pattern is used for the other structs here.
    group.engine = get_string(item, "engine", where, group.engine);
    group.status = get_string(item, "status", where, group.status);
    group.cluster_enabled = get_bool(item, "cluster_enabled", where, false);
    group.transit_encryption = get_bool(item, "transit_encryption", where, false);
    // Needs the final engine, because the engine decides the default. An explicit null gives no
    // port, and that carries over into the endpoints derived below.
    const auto port = get_port(item, where, engine_port(group.engine));
    // The default follows the mode, so turning on cluster mode alone yields 2 shards of 2 nodes.
    const int shards = get_int(item, "shards", where, group.cluster_enabled ? 2 : 1);
    const int nodes = get_int(item, "nodes", where, 2);
    // A group with "shards": 3 but no "cluster_enabled" is refused here, which lets the loop below
    // assume exactly one shard outside cluster mode.
    if (shards < 1 || nodes < 1 || (!group.cluster_enabled && shards != 1))
    {
        fail(where, "expected shards >= 1 (1 without cluster mode) and nodes >= 1");
    }
    if (group.cluster_enabled)
    {
        // The derived address is only a fallback. A null in the scenario leaves the endpoint empty
        // even in cluster mode.
        group.configuration_endpoint = get_endpoint(item, "configuration_endpoint", where,
                                                    Endpoint{cache_host("clustercfg." + group.id, scenario), port});
    }
    for (int s = 1; s <= shards; ++s)
    {
        NodeGroup node_group;
        // Shard ids are padded to four digits, so the first shard is "0001".
        node_group.id = fmt::format("{:04}", s);
        if (!group.cluster_enabled)
        {
            node_group.primary_endpoint = get_endpoint(item, "primary_endpoint", where,
                                                       Endpoint{cache_host("master." + group.id, scenario), port});
            node_group.reader_endpoint = get_endpoint(item, "reader_endpoint", where,
                                                      Endpoint{cache_host("replica." + group.id, scenario), port});
        }
        for (int n = 1; n <= nodes; ++n)
        {
            // For a group "orders" in cluster mode, shard 2 node 1 is "orders-0002-001". Outside
            // cluster mode the name is just "orders-001", which stays unique because there is only
            // one shard.
            node_group.member_clusters.push_back(group.cluster_enabled ? fmt::format("{}-{:04}-{:03}", group.id, s, n)
                                                                       : fmt::format("{}-{:03}", group.id, n));
        }
        group.node_groups.push_back(std::move(node_group));
    }
    scenario.replication_groups.push_back(std::move(group));
}

// Reads a cache cluster that belongs to no replication group. Whether the engine is memcached
// decides both the default node count and whether a configuration endpoint exists.
void parse_cache_cluster(const core::Json& item, const std::string& where, Scenario& scenario)
{
    check_keys(
        item, where,
        {"id", "engine", "status", "node_type", "nodes", "port", "configuration_endpoint", "transit_encryption"});
    CacheCluster cluster;
    cluster.id = get_string(item, "id", where);
    cluster.engine = get_string(item, "engine", where, cluster.engine);
    cluster.status = get_string(item, "status", where, cluster.status);
    cluster.node_type = get_string(item, "node_type", where, cluster.node_type);
    cluster.transit_encryption = get_bool(item, "transit_encryption", where, false);
    const auto port = get_port(item, where, engine_port(cluster.engine));
    const bool memcached = cluster.engine == "memcached";
    const int nodes = get_int(item, "nodes", where, memcached ? 2 : 1);
    if (memcached)
    {
        // Here the role follows the id, as in "sessions.cfg", whereas replication groups put it in
        // front, as in "clustercfg.orders".
        cluster.configuration_endpoint = get_endpoint(item, "configuration_endpoint", where,
                                                      Endpoint{cache_host(cluster.id + ".cfg", scenario), port});
    }
    for (int n = 1; n <= nodes; ++n)
    {
        const auto id = fmt::format("{:04}", n);
        // Node 1 of "sessions" has the id "0001" and a host starting with "sessions.0001.fake01".
        // Every node shares the one port read above.
        cluster.nodes.push_back({id, Endpoint{cache_host(fmt::format("{}.{}", cluster.id, id), scenario), port}});
    }
    scenario.cache_clusters.push_back(std::move(cluster));
}

} // namespace

namespace fields
{

// Appends clusters and then standalone instances to the scenario. The region must already be set,
// since it is baked into each derived host name. Entries are added as they are read, so a bad one
// throws with the earlier ones already stored.
void parse_rds(const core::Json& json, Scenario& scenario)
{
    const std::string rds = "rds";
    require_object(json, rds);
    check_keys(json, rds, {"clusters", "instances"});
    const auto& clusters = array_at(json, "clusters", rds);
    for (std::size_t i = 0; i < clusters.size(); ++i)
    {
        const std::string where = at("rds.clusters", i);
        const auto& item = require_object(clusters[i], where);
        check_keys(item, where, {"id", "engine", "status", "endpoint", "reader_endpoint", "port", "members"});
        DbCluster cluster;
        cluster.id = get_string(item, "id", where);
        cluster.engine = get_string(item, "engine", where, cluster.engine);
        cluster.status = get_string(item, "status", where, cluster.status);
        // Must be set before the members are read, because their default endpoints take this port.
        cluster.port = get_port(item, where, engine_port(cluster.engine));
        const std::string host =
            fmt::format("{}.cluster-cfake0000001.{}.rds.amazonaws.com", cluster.id, scenario.region);
        const std::string reader =
            fmt::format("{}.cluster-ro-cfake0000001.{}.rds.amazonaws.com", cluster.id, scenario.region);
        // get_optional_string returns nothing for both an absent and a null field, so contains()
        // tells them apart: absent gives the derived host, null gives no endpoint. Cluster
        // endpoints are plain strings here, with the port kept separately in the cluster.
        cluster.endpoint = item.contains("endpoint") ? get_optional_string(item, "endpoint", where) : host;
        cluster.reader_endpoint =
            item.contains("reader_endpoint") ? get_optional_string(item, "reader_endpoint", where) : reader;
        const auto& members = array_at(item, "members", where);
        for (std::size_t m = 0; m < members.size(); ++m)
        {
            const std::string member_where = at(where + ".members", m);
            DbClusterMember member;
            // A member may be written as a bare string, which is taken as its id. Its writer flag,
            // status and class then keep the defaults of DbClusterMember.
            if (members[m].is_string())
            {
                member.id = members[m].get<std::string>();
            }
            else
            {
                const auto& member_json = require_object(members[m], member_where);
                check_keys(member_json, member_where, {"id", "writer", "endpoint", "status", "class"});
                member.id = get_string(member_json, "id", member_where);
                member.writer = get_bool(member_json, "writer", member_where, false);
                member.status = get_string(member_json, "status", member_where, member.status);
                member.instance_class = get_string(member_json, "class", member_where, member.instance_class);
                // The id is read earlier because the default host is built from it. A string
                // endpoint replaces the address but keeps the cluster's port; an object endpoint
                // brings its own port or has none.
                member.endpoint = get_endpoint(
                    member_json, "endpoint", member_where,
                    Endpoint{fmt::format("{}.cfake0000001.{}.rds.amazonaws.com", member.id, scenario.region),
                             cluster.port});
                cluster.members.push_back(std::move(member));
                // The object form is stored by now and moved from, so it must skip the code below,
                // which finishes the string form.
                continue;
            }
            member.endpoint =
                Endpoint{fmt::format("{}.cfake0000001.{}.rds.amazonaws.com", member.id, scenario.region), cluster.port};
            cluster.members.push_back(std::move(member));
        }
        scenario.db_clusters.push_back(std::move(cluster));
    }
    const auto& instances = array_at(json, "instances", rds);
    for (std::size_t i = 0; i < instances.size(); ++i)
    {
        const std::string where = at("rds.instances", i);
        const auto& item = require_object(instances[i], where);
        check_keys(item, where, {"id", "engine", "status", "class", "endpoint", "port"});
        DbInstance instance;
        instance.id = get_string(item, "id", where);
        instance.engine = get_string(item, "engine", where, instance.engine);
        instance.status = get_string(item, "status", where, instance.status);
        instance.instance_class = get_string(item, "class", where, instance.instance_class);
        // This port is not stored on its own. It reaches the instance only through the derived
        // endpoint, or through an endpoint given as a string.
        const auto port = get_port(item, where, engine_port(instance.engine));
        instance.endpoint = get_endpoint(
            item, "endpoint", where,
            Endpoint{fmt::format("{}.cfake0000001.{}.rds.amazonaws.com", instance.id, scenario.region), port});
        scenario.db_instances.push_back(std::move(instance));
    }
}

// Reads the three kinds of cache in turn; each list may be absent. As with RDS, the region has to
// be known beforehand, and entries are appended one by one.
void parse_elasticache(const core::Json& json, Scenario& scenario)
{
    require_object(json, "elasticache");
    check_keys(json, "elasticache", {"replication_groups", "cache_clusters", "serverless_caches"});
    const auto& groups = array_at(json, "replication_groups", "elasticache");
    for (std::size_t i = 0; i < groups.size(); ++i)
    {
        const std::string where = at("elasticache.replication_groups", i);
        // The object check comes first, since the parser looks up keys without testing the type
        // itself.
        parse_replication_group(require_object(groups[i], where), where, scenario);
    }
    const auto& clusters = array_at(json, "cache_clusters", "elasticache");
    for (std::size_t i = 0; i < clusters.size(); ++i)
    {
        const std::string where = at("elasticache.cache_clusters", i);
        parse_cache_cluster(require_object(clusters[i], where), where, scenario);
    }
    const auto& serverless = array_at(json, "serverless_caches", "elasticache");
    for (std::size_t i = 0; i < serverless.size(); ++i)
    {
        const std::string where = at("elasticache.serverless_caches", i);
        const auto& item = require_object(serverless[i], where);
        check_keys(item, where, {"name", "engine", "status", "endpoint", "reader_endpoint"});
        ServerlessCache cache;
        cache.name = get_string(item, "name", where);
        cache.engine = get_string(item, "engine", where, cache.engine);
        cache.status = get_string(item, "status", where, cache.status);
        const std::string host =
            fmt::format("{}-fake01.serverless.{}.cache.amazonaws.com", cache.name, scenario.region);
        // Both endpoints share one host and differ only in port, 6379 for the main one and 6380
        // for the reader. There is no "port" field at this level, so another port needs an
        // endpoint object.
        cache.endpoint = get_endpoint(item, "endpoint", where, Endpoint{host, 6379});
        cache.reader_endpoint = get_endpoint(item, "reader_endpoint", where, Endpoint{host, 6380});
        scenario.serverless_caches.push_back(std::move(cache));
    }
}

} // namespace fields

// Flattens the scenario into one list: cluster members first, in cluster order, then the
// standalone instances. The result is a copy, so changing it leaves the scenario as it was.
std::vector<DbInstance> Scenario::all_db_instances() const
{
    std::vector<DbInstance> all;
    for (const auto& cluster : db_clusters)
    {
        for (const auto& member : cluster.members)
        {
            // The values are positional. A member has no engine of its own and takes the
            // cluster's, and the last value ties it back to its cluster by id.
            all.push_back(
                {member.id, cluster.engine, member.status, member.instance_class, member.endpoint, cluster.id});
        }
    }
    all.insert(all.end(), db_instances.begin(), db_instances.end());
    return all;
}

// Returns the standalone clusters followed by one single-node cluster for each member of each
// replication group. Two shards of two nodes therefore add four entries.
std::vector<CacheCluster> Scenario::all_cache_clusters() const
{
    std::vector<CacheCluster> all = cache_clusters;
    for (const auto& group : replication_groups)
    {
        for (const auto& node_group : group.node_groups)
        {
            for (const auto& member : node_group.member_clusters)
            {
                // Only the fields the group knows are filled in; the node type stays at the
                // CacheCluster default.
                CacheCluster cluster;
                cluster.id = member;
                cluster.engine = group.engine;
                cluster.status = group.status;
                cluster.replication_group_id = group.id;
                cluster.transit_encryption = group.transit_encryption;
                // The group's port was not stored, so it is recovered from an endpoint: the
                // configuration endpoint if present, then the shard's primary, then 6379. An
                // endpoint that exists without a port yields no port rather than 6379.
                const auto port = group.configuration_endpoint  ? group.configuration_endpoint->port
                                  : node_group.primary_endpoint ? node_group.primary_endpoint->port
                                                                : std::optional<int>(6379);
                // The node id is fixed because each entry has just one node. Member "orders-001"
                // of group "orders" gets a host starting with "orders-001.orders.fake01".
                cluster.nodes.push_back({"0001", Endpoint{cache_host(member + "." + group.id, *this), port}});
                all.push_back(std::move(cluster));
            }
        }
    }
    return all;
}

} // namespace velmora::fake_aws
