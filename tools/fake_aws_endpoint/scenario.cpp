#include "scenario.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <set>

namespace velmora::fake_aws
{
namespace
{

constexpr int MAX_GENERATED = 1'000'000;

[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError(fmt::format("scenario: {}: {}", where, what));
}

const core::Json& require_object(const core::Json& value, const std::string& where)
{
    if (!value.is_object())
    {
        fail(where, "expected an object, found " + core::json_type_name(value));
    }
    return value;
}

void check_keys(const core::Json& object, const std::string& where, const std::set<std::string>& known)
{
    for (const auto& [key, value] : object.items())
    {
        if (known.count(key) == 0)
        {
            fail(where, "unknown field \"" + key + "\"");
        }
    }
}

std::string get_string(const core::Json& object, const char* key, const std::string& where,
                       const std::optional<std::string>& fallback = std::nullopt)
{
    const auto found = object.find(key);
    if (found == object.end())
    {
        if (!fallback)
        {
            fail(where, fmt::format("missing \"{}\"", key));
        }
        return *fallback;
    }
    if (!found->is_string())
    {
        fail(where + "." + key, "expected a string");
    }
    return found->get<std::string>();
}

std::optional<std::string> get_optional_string(const core::Json& object, const char* key, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
    {
        return std::nullopt;
    }
    if (!found->is_string())
    {
        fail(where + "." + key, "expected a string or null");
    }
    return found->get<std::string>();
}

int get_int(const core::Json& object, const char* key, const std::string& where, int fallback)
{
    const auto found = object.find(key);
    if (found == object.end())
    {
        return fallback;
    }
    if (!core::is_whole_number(*found))
    {
        fail(where + "." + key, "expected a whole number");
    }
    return found->get<int>();
}

bool get_bool(const core::Json& object, const char* key, const std::string& where, bool fallback)
{
    const auto found = object.find(key);
    if (found == object.end())
    {
        return fallback;
    }
    if (!found->is_boolean())
    {
        fail(where + "." + key, "expected true or false");
    }
    return found->get<bool>();
}

std::optional<TimePoint> get_time(const core::Json& object, const char* key, const std::string& where)
{
    const auto text = get_optional_string(object, key, where);
    if (!text)
    {
        return std::nullopt;
    }
    auto parsed = parse_iso8601(*text);
    if (!parsed)
    {
        fail(where + "." + key, "expected a UTC time like 2030-01-01T00:00:00Z");
    }
    return parsed;
}

const core::Json& array_at(const core::Json& object, const char* key, const std::string& where)
{
    static const core::Json empty = core::Json::array();
    const auto found = object.find(key);
    if (found == object.end())
    {
        return empty;
    }
    if (!found->is_array())
    {
        fail(where + "." + key, "expected a list");
    }
    return *found;
}

// A port field: absent gives `fallback`, null gives no port.
std::optional<int> get_port(const core::Json& object, const std::string& where, std::optional<int> fallback)
{
    const auto found = object.find("port");
    if (found == object.end())
    {
        return fallback;
    }
    if (found->is_null())
    {
        return std::nullopt;
    }
    if (!core::is_whole_number(*found) || found->get<long>() < 1 || found->get<long>() > 65535)
    {
        fail(where + ".port", "expected a port number or null");
    }
    return found->get<int>();
}

// An endpoint field: absent gives `fallback`, null none, a string that address with `default_port`, an
// object {"address", "port"} (no port there means none).
std::optional<Endpoint> get_endpoint(const core::Json& object, const char* key, const std::string& where,
                                     std::optional<Endpoint> fallback)
{
    const auto found = object.find(key);
    if (found == object.end())
    {
        return fallback;
    }
    if (found->is_null())
    {
        return std::nullopt;
    }
    const std::string here = where + "." + key;
    if (found->is_string())
    {
        return Endpoint{found->get<std::string>(), fallback ? fallback->port : std::nullopt};
    }
    require_object(*found, here);
    check_keys(*found, here, {"address", "port"});
    return Endpoint{get_string(*found, "address", here), get_port(*found, here, std::nullopt)};
}

std::string at(const std::string& where, std::size_t index)
{
    return fmt::format("{}[{}]", where, index);
}

Identity parse_identity(const core::Json& json, const std::string& where)
{
    require_object(json, where);
    check_keys(json, where,
               {"access_key_id", "secret_access_key", "session_token", "arn", "account", "user_id", "expires"});
    Identity identity;
    identity.access_key_id = get_string(json, "access_key_id", where);
    identity.secret_access_key = get_string(json, "secret_access_key", where);
    identity.session_token = get_optional_string(json, "session_token", where);
    identity.account = get_string(json, "account", where, std::string("123456789012"));
    identity.arn = get_string(json, "arn", where, fmt::format("arn:aws:iam::{}:user/fake", identity.account));
    identity.user_id = get_string(json, "user_id", where, "AIDA" + identity.access_key_id);
    identity.expires = get_time(json, "expires", where);
    return identity;
}

void apply_platform(Instance& instance, const std::string& platform, const std::string& where)
{
    if (platform == "Linux")
    {
        instance.platform_name = "Amazon Linux";
        instance.platform_details = "Linux/UNIX";
    }
    else if (platform == "Windows")
    {
        instance.platform_name = "Microsoft Windows Server 2022 Datacenter";
        instance.platform_details = "Windows";
    }
    else if (platform == "MacOS")
    {
        instance.platform_name = "macOS";
        instance.platform_details = "Linux/UNIX";
    }
    else
    {
        fail(where + ".platform", "expected Linux, Windows or MacOS");
    }
    instance.platform_type = platform;
}

const std::set<std::string> INSTANCE_FIELDS = {
    "id",        "name",          "tags",          "listed_by",     "state",         "ping_status",
    "private_ip", "platform",     "platform_name", "platform_details", "instance_type", "agent_version",
    "computer_name"};

const std::set<std::string> EC2_STATES = {"pending", "running", "shutting-down", "terminated", "stopping", "stopped"};

// Fields of one instance (or of a fleet's template) on top of `instance`.
void apply_instance_fields(const core::Json& json, Instance& instance, const std::string& where)
{
    if (json.contains("name"))
    {
        instance.name = get_optional_string(json, "name", where);
    }
    if (json.contains("tags"))
    {
        const auto& tags = require_object(json["tags"], where + ".tags");
        for (const auto& [key, value] : tags.items())
        {
            if (!value.is_string())
            {
                fail(where + ".tags." + key, "expected a string");
            }
            instance.tags[key] = value.get<std::string>();
        }
    }
    if (json.contains("listed_by"))
    {
        instance.in_ssm = false;
        instance.in_ec2 = false;
        for (const auto& source : array_at(json, "listed_by", where))
        {
            if (source == "ssm")
            {
                instance.in_ssm = true;
            }
            else if (source == "ec2")
            {
                instance.in_ec2 = true;
            }
            else
            {
                fail(where + ".listed_by", "expected \"ssm\" and/or \"ec2\"");
            }
        }
    }
    instance.state = get_string(json, "state", where, instance.state);
    if (EC2_STATES.count(instance.state) == 0)
    {
        fail(where + ".state", "not an EC2 instance state: " + instance.state);
    }
    instance.ping_status = get_string(json, "ping_status", where, instance.ping_status);
    if (json.contains("private_ip"))
    {
        instance.private_ip = get_optional_string(json, "private_ip", where);
    }
    if (json.contains("platform"))
    {
        apply_platform(instance, get_string(json, "platform", where), where);
    }
    instance.platform_name = get_string(json, "platform_name", where, instance.platform_name);
    instance.platform_details = get_string(json, "platform_details", where, instance.platform_details);
    instance.instance_type = get_string(json, "instance_type", where, instance.instance_type);
    instance.agent_version = get_string(json, "agent_version", where, instance.agent_version);
    if (json.contains("computer_name"))
    {
        instance.computer_name = get_optional_string(json, "computer_name", where);
    }
}

void finish_instance(Instance& instance, bool sources_given, const std::string& where)
{
    if (instance.managed())
    {
        if (!sources_given)
        {
            instance.in_ec2 = false;
        }
        if (instance.in_ec2)
        {
            fail(where, "a managed node (mi-) has no EC2 record");
        }
    }
}

std::string ip_after(const std::string& first, long offset, const std::string& where)
{
    in_addr address{};
    if (::inet_pton(AF_INET, first.c_str(), &address) != 1)
    {
        fail(where + ".first_ip", "expected an IPv4 address");
    }
    address.s_addr = htonl(ntohl(address.s_addr) + static_cast<std::uint32_t>(offset));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

void generate_fleet(const core::Json& json, std::vector<Instance>& into, const std::string& where)
{
    require_object(json, where);
    check_keys(json, where, {"count", "id_prefix", "id_start", "name_prefix", "first_ip", "states", "template"});
    const int count = get_int(json, "count", where, -1);
    if (count < 0 || count > MAX_GENERATED)
    {
        fail(where + ".count", fmt::format("expected 0..{}", MAX_GENERATED));
    }
    const std::string id_prefix = get_string(json, "id_prefix", where, std::string("i-"));
    const long id_start = get_int(json, "id_start", where, 0);
    const auto name_prefix = json.contains("name_prefix") ? get_optional_string(json, "name_prefix", where)
                                                          : std::optional<std::string>("node-");
    const auto first_ip = json.contains("first_ip") ? get_optional_string(json, "first_ip", where)
                                                    : std::optional<std::string>("10.0.0.1");
    std::vector<std::string> states;
    for (const auto& state : array_at(json, "states", where))
    {
        if (!state.is_string() || EC2_STATES.count(state.get<std::string>()) == 0)
        {
            fail(where + ".states", "expected EC2 instance state names");
        }
        states.push_back(state.get<std::string>());
    }
    Instance base;
    const core::Json no_template = core::Json::object();
    const core::Json& templ = json.contains("template") ? require_object(json["template"], where + ".template")
                                                        : no_template;
    check_keys(templ, where + ".template", INSTANCE_FIELDS);
    if (templ.contains("id"))
    {
        fail(where + ".template.id", "ids of a fleet are generated");
    }
    apply_instance_fields(templ, base, where + ".template");
    const auto width = std::to_string(count).size();
    for (int i = 0; i < count; ++i)
    {
        Instance instance = base;
        instance.id = fmt::format("{}{:017x}", id_prefix, id_start + i);
        if (name_prefix)
        {
            instance.name = fmt::format("{}{:0{}}", *name_prefix, i + 1, width);
        }
        if (first_ip)
        {
            instance.private_ip = ip_after(*first_ip, i, where);
        }
        if (!states.empty())
        {
            instance.state = states[static_cast<std::size_t>(i) % states.size()];
        }
        finish_instance(instance, templ.contains("listed_by"), where);
        into.push_back(std::move(instance));
    }
}

void parse_instances(const core::Json& list, Scenario& scenario)
{
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const std::string where = at("instances", i);
        const auto& json = require_object(list[i], where);
        if (json.contains("generate"))
        {
            check_keys(json, where, {"generate"});
            generate_fleet(json["generate"], scenario.instances, where + ".generate");
            continue;
        }
        check_keys(json, where, INSTANCE_FIELDS);
        Instance instance;
        instance.id = get_string(json, "id", where);
        apply_instance_fields(json, instance, where);
        finish_instance(instance, json.contains("listed_by"), where);
        scenario.instances.push_back(std::move(instance));
    }
    for (const auto& instance : scenario.instances)
    {
        if (!seen.insert(instance.id).second)
        {
            fail("instances", "duplicate instance id " + instance.id);
        }
    }
}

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
    return 3306;
}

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
        cluster.port = get_port(item, where, engine_port(cluster.engine));
        const std::string host = fmt::format("{}.cluster-cfake0000001.{}.rds.amazonaws.com", cluster.id, scenario.region);
        const std::string reader = fmt::format("{}.cluster-ro-cfake0000001.{}.rds.amazonaws.com", cluster.id,
                                               scenario.region);
        cluster.endpoint = item.contains("endpoint") ? get_optional_string(item, "endpoint", where) : host;
        cluster.reader_endpoint = item.contains("reader_endpoint") ? get_optional_string(item, "reader_endpoint", where)
                                                                   : reader;
        const auto& members = array_at(item, "members", where);
        for (std::size_t m = 0; m < members.size(); ++m)
        {
            const std::string member_where = at(where + ".members", m);
            DbClusterMember member;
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
                member.endpoint = get_endpoint(
                    member_json, "endpoint", member_where,
                    Endpoint{fmt::format("{}.cfake0000001.{}.rds.amazonaws.com", member.id, scenario.region),
                             cluster.port});
                cluster.members.push_back(std::move(member));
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
        const auto port = get_port(item, where, engine_port(instance.engine));
        instance.endpoint = get_endpoint(
            item, "endpoint", where,
            Endpoint{fmt::format("{}.cfake0000001.{}.rds.amazonaws.com", instance.id, scenario.region), port});
        scenario.db_instances.push_back(std::move(instance));
    }
}

std::string cache_host(const std::string& name, const Scenario& scenario)
{
    return fmt::format("{}.fake01.{}.cache.amazonaws.com", name, scenario.region);
}

void parse_replication_group(const core::Json& item, const std::string& where, Scenario& scenario)
{
    check_keys(item, where,
               {"id", "description", "engine", "status", "cluster_enabled", "transit_encryption", "port", "shards",
                "nodes", "primary_endpoint", "reader_endpoint", "configuration_endpoint"});
    ReplicationGroup group;
    group.id = get_string(item, "id", where);
    group.description = get_string(item, "description", where, group.id);
    group.engine = get_string(item, "engine", where, group.engine);
    group.status = get_string(item, "status", where, group.status);
    group.cluster_enabled = get_bool(item, "cluster_enabled", where, false);
    group.transit_encryption = get_bool(item, "transit_encryption", where, false);
    const auto port = get_port(item, where, engine_port(group.engine));
    const int shards = get_int(item, "shards", where, group.cluster_enabled ? 2 : 1);
    const int nodes = get_int(item, "nodes", where, 2);
    if (shards < 1 || nodes < 1 || (!group.cluster_enabled && shards != 1))
    {
        fail(where, "expected shards >= 1 (1 without cluster mode) and nodes >= 1");
    }
    if (group.cluster_enabled)
    {
        group.configuration_endpoint = get_endpoint(item, "configuration_endpoint", where,
                                                    Endpoint{cache_host("clustercfg." + group.id, scenario), port});
    }
    for (int s = 1; s <= shards; ++s)
    {
        NodeGroup node_group;
        node_group.id = fmt::format("{:04}", s);
        if (!group.cluster_enabled)
        {
            node_group.primary_endpoint =
                get_endpoint(item, "primary_endpoint", where, Endpoint{cache_host("master." + group.id, scenario), port});
            node_group.reader_endpoint =
                get_endpoint(item, "reader_endpoint", where, Endpoint{cache_host("replica." + group.id, scenario), port});
        }
        for (int n = 1; n <= nodes; ++n)
        {
            node_group.member_clusters.push_back(group.cluster_enabled ? fmt::format("{}-{:04}-{:03}", group.id, s, n)
                                                                       : fmt::format("{}-{:03}", group.id, n));
        }
        group.node_groups.push_back(std::move(node_group));
    }
    scenario.replication_groups.push_back(std::move(group));
}

void parse_cache_cluster(const core::Json& item, const std::string& where, Scenario& scenario)
{
    check_keys(item, where,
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
        cluster.configuration_endpoint =
            get_endpoint(item, "configuration_endpoint", where, Endpoint{cache_host(cluster.id + ".cfg", scenario), port});
    }
    for (int n = 1; n <= nodes; ++n)
    {
        const auto id = fmt::format("{:04}", n);
        cluster.nodes.push_back({id, Endpoint{cache_host(fmt::format("{}.{}", cluster.id, id), scenario), port}});
    }
    scenario.cache_clusters.push_back(std::move(cluster));
}

void parse_elasticache(const core::Json& json, Scenario& scenario)
{
    require_object(json, "elasticache");
    check_keys(json, "elasticache", {"replication_groups", "cache_clusters", "serverless_caches"});
    const auto& groups = array_at(json, "replication_groups", "elasticache");
    for (std::size_t i = 0; i < groups.size(); ++i)
    {
        const std::string where = at("elasticache.replication_groups", i);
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
        const std::string host = fmt::format("{}-fake01.serverless.{}.cache.amazonaws.com", cache.name, scenario.region);
        cache.endpoint = get_endpoint(item, "endpoint", where, Endpoint{host, 6379});
        cache.reader_endpoint = get_endpoint(item, "reader_endpoint", where, Endpoint{host, 6380});
        scenario.serverless_caches.push_back(std::move(cache));
    }
}

void parse_sso(const core::Json& json, Scenario& scenario)
{
    require_object(json, "sso");
    check_keys(json, "sso", {"access_tokens", "refresh_grants"});
    const auto& tokens = array_at(json, "access_tokens", "sso");
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const std::string where = at("sso.access_tokens", i);
        const auto& item = require_object(tokens[i], where);
        check_keys(item, where, {"token", "expires"});
        scenario.sso_access_tokens.push_back({get_string(item, "token", where), get_time(item, "expires", where)});
    }
    const auto& grants = array_at(json, "refresh_grants", "sso");
    for (std::size_t i = 0; i < grants.size(); ++i)
    {
        const std::string where = at("sso.refresh_grants", i);
        const auto& item = require_object(grants[i], where);
        check_keys(item, where, {"client_id", "client_secret", "refresh_token", "expires_in"});
        scenario.sso_refresh_grants.push_back({get_string(item, "client_id", where),
                                               get_string(item, "client_secret", where),
                                               get_string(item, "refresh_token", where),
                                               get_int(item, "expires_in", where, 3600)});
    }
}

void check_operation_name(const std::string& name, const std::string& where)
{
    if (name != "*" && (name.find(':') == std::string::npos || name.front() == ':' || name.back() == ':'))
    {
        fail(where, "expected \"service:Operation\" or \"*\", found \"" + name + "\"");
    }
}

void parse_faults(const core::Json& list, Scenario& scenario)
{
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const std::string where = at("faults", i);
        const auto& item = require_object(list[i], where);
        check_keys(item, where, {"operation", "kind", "code", "status", "message", "times", "from_page"});
        Fault fault;
        fault.operation = get_string(item, "operation", where);
        check_operation_name(fault.operation, where + ".operation");
        const std::string kind = get_string(item, "kind", where, std::string("error"));
        if (kind == "deny")
        {
            fault.kind = FaultKind::Deny;
        }
        else if (kind == "throttle")
        {
            fault.kind = FaultKind::Throttle;
        }
        else if (kind == "error")
        {
            fault.kind = FaultKind::Error;
            fault.code = get_string(item, "code", where);
        }
        else
        {
            fail(where + ".kind", "expected deny, throttle or error");
        }
        fault.status = get_int(item, "status", where, 400);
        if (fault.status < 400 || fault.status > 599)
        {
            fail(where + ".status", "expected an HTTP error status (400..599)");
        }
        fault.message = get_string(item, "message", where, std::string());
        if (item.contains("times"))
        {
            fault.times = get_int(item, "times", where, 0);
        }
        fault.from_page = get_int(item, "from_page", where, 1);
        scenario.faults.push_back(std::move(fault));
    }
}

void parse_page_sizes(const core::Json& json, Scenario& scenario)
{
    require_object(json, "page_sizes");
    for (const auto& [operation, value] : json.items())
    {
        const std::string where = "page_sizes." + operation;
        check_operation_name(operation, where);
        require_object(value, where);
        check_keys(value, where, {"default", "min", "max"});
        PageLimits limits = scenario.limits_for(operation);
        if (value.contains("default"))
        {
            limits.default_size = value["default"].is_null() ? std::nullopt
                                                             : std::optional<int>(get_int(value, "default", where, 0));
        }
        limits.min_size = get_int(value, "min", where, limits.min_size);
        limits.max_size = get_int(value, "max", where, limits.max_size);
        if (limits.min_size < 1 || limits.max_size < limits.min_size ||
            (limits.default_size && (*limits.default_size < 1)))
        {
            fail(where, "expected 1 <= min <= max and default >= 1");
        }
        scenario.page_limits[operation] = limits;
    }
}

void parse_latency(const core::Json& json, Scenario& scenario)
{
    if (core::is_whole_number(json))
    {
        scenario.latency_ms["*"] = json.get<int>();
        return;
    }
    require_object(json, "latency_ms");
    for (const auto& [operation, value] : json.items())
    {
        check_operation_name(operation, "latency_ms." + operation);
        if (!core::is_whole_number(value) || value.get<long>() < 0)
        {
            fail("latency_ms." + operation, "expected milliseconds");
        }
        scenario.latency_ms[operation] = value.get<int>();
    }
}

} // namespace

PageLimits Scenario::limits_for(const std::string& operation) const
{
    if (const auto found = page_limits.find(operation); found != page_limits.end())
    {
        return found->second;
    }
    if (operation == "ssm:DescribeInstanceInformation")
    {
        return {10, 5, 50};
    }
    if (operation == "ec2:DescribeInstances")
    {
        return {std::nullopt, 5, 1000};
    }
    if (operation == "elasticache:DescribeServerlessCaches")
    {
        return {50, 1, 100};
    }
    if (operation.rfind("rds:", 0) == 0 || operation.rfind("elasticache:", 0) == 0)
    {
        return {100, 20, 100};
    }
    return {};
}

std::vector<DbInstance> Scenario::all_db_instances() const
{
    std::vector<DbInstance> all;
    for (const auto& cluster : db_clusters)
    {
        for (const auto& member : cluster.members)
        {
            all.push_back({member.id, cluster.engine, member.status, member.instance_class, member.endpoint, cluster.id});
        }
    }
    all.insert(all.end(), db_instances.begin(), db_instances.end());
    return all;
}

std::vector<CacheCluster> Scenario::all_cache_clusters() const
{
    std::vector<CacheCluster> all = cache_clusters;
    for (const auto& group : replication_groups)
    {
        for (const auto& node_group : group.node_groups)
        {
            for (const auto& member : node_group.member_clusters)
            {
                CacheCluster cluster;
                cluster.id = member;
                cluster.engine = group.engine;
                cluster.status = group.status;
                cluster.replication_group_id = group.id;
                cluster.transit_encryption = group.transit_encryption;
                const auto port = group.configuration_endpoint       ? group.configuration_endpoint->port
                                  : node_group.primary_endpoint ? node_group.primary_endpoint->port
                                                                : std::optional<int>(6379);
                cluster.nodes.push_back(
                    {"0001", Endpoint{cache_host(member + "." + group.id, *this), port}});
                all.push_back(std::move(cluster));
            }
        }
    }
    return all;
}

Scenario parse_scenario(const core::Json& json)
{
    require_object(json, "top level");
    check_keys(json, "top level",
               {"region", "identities", "assumable_roles", "issued_lifetime_s", "instances", "rds", "elasticache", "sso",
                "page_sizes", "faults", "latency_ms", "repeat_next_token"});
    Scenario scenario;
    scenario.region = get_string(json, "region", "top level", scenario.region);
    const auto& identities = array_at(json, "identities", "top level");
    for (std::size_t i = 0; i < identities.size(); ++i)
    {
        scenario.identities.push_back(parse_identity(identities[i], at("identities", i)));
    }
    if (json.contains("assumable_roles"))
    {
        scenario.assumable_roles.emplace();
        for (const auto& role : array_at(json, "assumable_roles", "top level"))
        {
            if (!role.is_string())
            {
                fail("assumable_roles", "expected role ARNs");
            }
            scenario.assumable_roles->push_back(role.get<std::string>());
        }
    }
    if (json.contains("issued_lifetime_s"))
    {
        scenario.issued_lifetime_s = get_int(json, "issued_lifetime_s", "top level", 0);
    }
    parse_instances(array_at(json, "instances", "top level"), scenario);
    if (json.contains("rds"))
    {
        parse_rds(json["rds"], scenario);
    }
    if (json.contains("elasticache"))
    {
        parse_elasticache(json["elasticache"], scenario);
    }
    if (json.contains("sso"))
    {
        parse_sso(json["sso"], scenario);
    }
    if (json.contains("page_sizes"))
    {
        parse_page_sizes(json["page_sizes"], scenario);
    }
    parse_faults(array_at(json, "faults", "top level"), scenario);
    if (json.contains("latency_ms"))
    {
        parse_latency(json["latency_ms"], scenario);
    }
    scenario.repeat_next_token = get_bool(json, "repeat_next_token", "top level", false);
    return scenario;
}

std::optional<TimePoint> parse_iso8601(const std::string& text)
{
    std::tm tm{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    {
        return std::nullopt;
    }
    std::size_t rest = static_cast<std::size_t>(consumed);
    if (rest < text.size() && text[rest] == '.')
    {
        ++rest;
        while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9')
        {
            ++rest;
        }
    }
    if (rest + 1 != text.size() || text[rest] != 'Z')
    {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string format_iso8601(TimePoint t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace velmora::fake_aws
