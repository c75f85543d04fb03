#pragma once

// The behaviour of the fake endpoint, read from a JSON scenario (see README.md for the format).

#include "core/json_text.h"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::fake_aws
{

using TimePoint = std::chrono::system_clock::time_point;

// The scenario text is not one this server understands; the message names the offending field.
class ScenarioError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Identity
{
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    std::string arn;
    std::string account;
    std::string user_id;
    std::optional<TimePoint> expires;
};

struct Instance
{
    std::string id;
    std::optional<std::string> name;         // the Name tag; absent: no Name tag at all
    std::map<std::string, std::string> tags; // further tags, in key order
    bool in_ssm = true;
    bool in_ec2 = true;
    std::string state = "running"; // EC2 state name
    std::string ping_status = "Online";
    std::optional<std::string> private_ip;
    std::string platform_type = "Linux"; // SSM PlatformType: Linux, Windows, MacOS
    std::string platform_name = "Amazon Linux";
    std::string platform_details = "Linux/UNIX";
    std::string instance_type = "t3.micro";
    std::string agent_version = "3.2.582.0";
    std::optional<std::string> computer_name;
    // Listed only to calls signed for this region, or with this key (another account); absent: to every call.
    std::optional<std::string> region;
    std::optional<std::string> access_key_id;

    bool managed() const { return id.rfind("mi-", 0) == 0; }
};

struct Endpoint
{
    std::string address;
    std::optional<int> port;
};

struct DbClusterMember
{
    std::string id;
    bool writer = false;
    std::optional<Endpoint> endpoint;
    std::string status = "available";
    std::string instance_class = "db.r6g.large";
};

struct DbCluster
{
    std::string id;
    std::string engine = "aurora-postgresql";
    std::string status = "available";
    std::optional<std::string> endpoint;
    std::optional<std::string> reader_endpoint;
    std::optional<int> port;
    std::vector<DbClusterMember> members;
};

struct DbInstance
{
    std::string id;
    std::string engine = "postgres";
    std::string status = "available";
    std::string instance_class = "db.t3.medium";
    std::optional<Endpoint> endpoint;
    std::optional<std::string> cluster_id;
};

struct CacheNode
{
    std::string id;
    std::optional<Endpoint> endpoint;
};

struct CacheCluster
{
    std::string id;
    std::string engine = "redis";
    std::string status = "available";
    std::string node_type = "cache.t3.micro";
    std::optional<std::string> replication_group_id;
    std::optional<Endpoint> configuration_endpoint; // memcached only
    std::vector<CacheNode> nodes;
    bool transit_encryption = false;
};

struct NodeGroup
{
    std::string id;
    std::optional<Endpoint> primary_endpoint;
    std::optional<Endpoint> reader_endpoint;
    std::vector<std::string> member_clusters;
};

struct ReplicationGroup
{
    std::string id;
    std::string description;
    std::string engine = "redis";
    std::string status = "available";
    bool cluster_enabled = false;
    bool transit_encryption = false;
    std::optional<Endpoint> configuration_endpoint;
    std::vector<NodeGroup> node_groups;
};

struct ServerlessCache
{
    std::string name;
    std::string engine = "valkey";
    std::string status = "available";
    std::optional<Endpoint> endpoint;
    std::optional<Endpoint> reader_endpoint;
};

struct PageLimits
{
    std::optional<int> default_size; // absent: everything on one page
    int min_size = 1;
    int max_size = 1000;
};

enum class FaultKind
{
    DENY,     // the protocol's access-denied answer
    THROTTLE, // the service's throttling answer
    ERROR,    // a given code and HTTP status
};

struct Fault
{
    std::string operation; // "service:Operation" or "*"
    FaultKind kind = FaultKind::ERROR;
    std::string code;
    int status = 400;
    std::string message;
    std::optional<int> times; // absent: every matching call
    int from_page = 1;
    std::optional<std::string> access_key_id; // only calls signed with this key
};

struct SsoAccessToken
{
    std::string token;
    std::optional<TimePoint> expires;
};

struct SsoRefreshGrant
{
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;
    int expires_in_s = 3600;
};

// A virtual MFA device: the code AssumeRole accepts with its serial number.
struct MfaDevice
{
    std::string serial_number;
    std::string code;
};

struct Scenario
{
    std::string region = "us-east-1";
    std::vector<Identity> identities;
    std::optional<std::vector<std::string>> assumable_roles; // absent: any role ARN
    std::optional<int> issued_lifetime_s;                    // forces the lifetime of issued keys (may be negative)
    std::vector<MfaDevice> mfa_devices;
    std::vector<std::string> mfa_roles; // AssumeRole of these needs SerialNumber and TokenCode
    std::vector<Instance> instances;
    std::vector<DbCluster> db_clusters;
    std::vector<DbInstance> db_instances; // standalone; members of clusters are added from the clusters
    std::vector<ReplicationGroup> replication_groups;
    std::vector<CacheCluster> cache_clusters; // own clusters; members of replication groups are derived
    std::vector<ServerlessCache> serverless_caches;
    std::vector<SsoAccessToken> sso_access_tokens;
    std::vector<SsoRefreshGrant> sso_refresh_grants;
    std::map<std::string, PageLimits> page_limits; // by "service:Operation"
    std::vector<Fault> faults;
    std::map<std::string, int> latency_ms; // by "service:Operation" or "*"
    bool repeat_next_token = false;
    bool endless_next_token = false;

    // The limits for an operation: the scenario's, else AWS's own.
    PageLimits limits_for(const std::string& operation) const;
    // Cluster members as instances, then the standalone instances.
    std::vector<DbInstance> all_db_instances() const;
    // The scenario's cache clusters, then the members of its replication groups.
    std::vector<CacheCluster> all_cache_clusters() const;
};

// Throws ScenarioError.
Scenario parse_scenario(const core::Json& json);

// "2024-01-02T03:04:05Z" (a fraction is accepted and dropped); absent when the text is not one.
std::optional<TimePoint> parse_iso8601(const std::string& text);
std::string format_iso8601(TimePoint t);

} // namespace velmora::fake_aws
