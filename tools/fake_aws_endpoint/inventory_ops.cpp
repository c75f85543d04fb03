// EC2 DescribeInstances and SSM DescribeInstanceInformation / TerminateSession: the instance inventory.

#include "operations.h"

#include <fmt/format.h>

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace velmora::fake_aws::detail
{
namespace
{

constexpr const char* EC2_XMLNS = "http://ec2.amazonaws.com/doc/2016-11-15/";
// A fixed launch and ping time keeps answers comparable between runs.
constexpr const char* LAUNCH_TIME = "2024-01-15T09:30:00.000Z";
// The same instant as LAUNCH_TIME, written as epoch seconds because the SSM answer carries its
// ping time as a JSON number.
constexpr double LAST_PING_EPOCH_S = 1'705'311'000.0;

// One condition of a request. Its values are alternatives, so one match is enough, while an
// instance must pass every filter of the call.
struct Filter
{
    std::string name;
    std::vector<std::string> values;
};

// Form fields "{prefix}.N" (for lists of values) in N order.
std::vector<std::string> numbered(const Call& call, const std::string& prefix)
{
    std::vector<std::string> values;
    // Counting starts at 1 and ends at the first missing number, so with InstanceId.1 and
    // InstanceId.3 only the first is read.
    for (int n = 1;; ++n)
    {
        const auto value = param(call, fmt::format("{}.{}", prefix, n));
        if (!value)
        {
            return values;
        }
        values.push_back(*value);
    }
}

// Pairs each Filter.N.Name with its Filter.N.Value.M list and stops at the first N without a name.
// A filter sent without values is kept with an empty list, which matches no instance.
std::vector<Filter> ec2_filters(const Call& call)
{
    std::vector<Filter> filters;
    for (int n = 1;; ++n)
    {
        const auto name = param(call, fmt::format("Filter.{}.Name", n));
        if (!name)
        {
            return filters;
        }
        filters.push_back({*name, numbered(call, fmt::format("Filter.{}.Value", n))});
    }
}

// Values are shell patterns as EC2 filters allow: "web-*" matches "web-01". With flags 0 a "*"
// also spans dots and slashes. An absent value matches nothing, not even "*".
bool any_matches(const std::vector<std::string>& patterns, const std::optional<std::string>& value)
{
    return value && std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
               return ::fnmatch(pattern.c_str(), value->c_str(), 0) == 0;
           });
}

// The Name tag is held in its own field rather than in the tags map, so it is looked up there.
// Both the EC2 and the SSM "tag:" filters come through here.
std::optional<std::string> tag_value(const Instance& instance, const std::string& key)
{
    if (key == "Name")
    {
        return instance.name;
    }
    const auto found = instance.tags.find(key);
    return found == instance.tags.end() ? std::nullopt : std::optional<std::string>(found->second);
}

bool has_tag_key(const Instance& instance, const std::vector<std::string>& patterns)
{
    // Name counts as a tag key only when the instance has a name, in step with the tagSet that
    // add_ec2_instance writes.
    if (instance.name && any_matches(patterns, std::string("Name")))
    {
        return true;
    }
    return std::any_of(instance.tags.begin(), instance.tags.end(),
                       [&](const auto& tag) { return any_matches(patterns, tag.first); });
}

// Tests one filter; describe_instances requires all of them to hold. The protocol is needed only
// to shape the error for a filter name that has no branch here.
bool ec2_filter_matches(const Filter& filter, const Instance& instance, Protocol protocol)
{
    if (filter.name == "instance-state-name")
    {
        return any_matches(filter.values, instance.state);
    }
    if (filter.name == "instance-id")
    {
        return any_matches(filter.values, instance.id);
    }
    if (filter.name == "private-ip-address")
    {
        return any_matches(filter.values, instance.private_ip);
    }
    if (filter.name == "tag-key")
    {
        return has_tag_key(instance, filter.values);
    }
    // rfind with position 0 is a prefix test, and substr(4) drops "tag:", so "tag:env" looks up
    // the key "env".
    if (filter.name.rfind("tag:", 0) == 0)
    {
        return any_matches(filter.values, tag_value(instance, filter.name.substr(4)));
    }
    throw invalid_parameter(protocol, fmt::format("The filter '{}' is invalid", filter.name));
}

int state_code(const std::string& state)
{
    static const std::map<std::string, int> CODES = {{"pending", 0},     {"running", 16},  {"shutting-down", 32},
                                                     {"terminated", 48}, {"stopping", 64}, {"stopped", 80}};
    // at() throws std::out_of_range for a name not in the map. The scenario parser admits just
    // these six names, so a new state has to be added to EC2_STATES and here together.
    return CODES.at(state);
}

// Writes one instance as a reservation of its own, so a page of N instances has N reservation
// items. Optional facts are left out as whole elements instead of being written empty.
void add_ec2_instance(pugi::xml_node reservations, const Instance& instance, const Scenario& scenario)
{
    auto reservation = reservations.append_child("item");
    // Reuses the part after the first dash, so "i-0abc" gives "r-0abc". For an id without a dash,
    // find returns npos, npos + 1 wraps to 0 and the whole id is used.
    add_text(reservation, "reservationId", "r-" + instance.id.substr(instance.id.find('-') + 1));
    add_text(reservation, "ownerId", "123456789012");
    reservation.append_child("groupSet");
    auto item = reservation.append_child("instancesSet").append_child("item");
    add_text(item, "instanceId", instance.id);
    add_text(item, "imageId", "ami-0fake00000000000a");
    auto state = item.append_child("instanceState");
    add_int(state, "code", state_code(instance.state));
    add_text(state, "name", instance.state);
    if (instance.private_ip)
    {
        std::string dns = *instance.private_ip;
        std::replace(dns.begin(), dns.end(), '.', '-');
        add_text(item, "privateDnsName", fmt::format("ip-{}.ec2.internal", dns));
    }
    add_text(item, "instanceType", instance.instance_type);
    add_text(item, "launchTime", LAUNCH_TIME);
    // The zone is the scenario's region plus "a", for instance us-east-1a, even for an instance
    // that names a region of its own.
    add_text(item.append_child("placement"), "availabilityZone", scenario.region + "a");
    // EC2 sends this element for Windows only; for other systems its absence is the signal.
    if (instance.platform_type == "Windows")
    {
        add_text(item, "platform", "windows");
    }
    if (instance.private_ip)
    {
        add_text(item, "privateIpAddress", *instance.private_ip);
    }
    add_text(item, "architecture", "x86_64");
    add_text(item, "platformDetails", instance.platform_details);
    // Without a name or tags the tagSet element is omitted altogether.
    if (instance.name || !instance.tags.empty())
    {
        auto tags = item.append_child("tagSet");
        const auto add_tag = [&](const std::string& key, const std::string& value) {
            auto tag = tags.append_child("item");
            add_text(tag, "key", key);
            add_text(tag, "value", value);
        };
        if (instance.name)
        {
            add_tag("Name", *instance.name);
        }
        for (const auto& [key, value] : instance.tags)
        {
            add_tag(key, value);
        }
    }
}

// An instance of one region or account is seen only by calls made there.
bool listed_for(const Call& call, const Instance& instance)
{
    // An instance without a region is visible everywhere. One with a region is hidden from a call
    // that carries none, because an empty optional never equals a set one.
    const bool region_ok = !instance.region || instance.region == call.region;
    // An instance tied to a key needs a caller with exactly that key id, so a call without a
    // caller does not see it.
    const bool account_ok =
        !instance.access_key_id || (call.caller && call.caller->access_key_id == *instance.access_key_id);
    return region_ok && account_ok;
}

// Selects by visibility, ids and filters, then cuts the page out of the selection, so page offsets
// count matching instances and not all instances of the scenario.
Reply describe_instances(const Call& call, const ServerState& state)
{
    const auto filters = ec2_filters(call);
    const auto ids = numbered(call, "InstanceId");
    // Explicit ids and a page size exclude each other, as in EC2, and the call is refused before
    // any instance is looked at.
    if (!ids.empty() && param(call, "MaxResults"))
    {
        throw ServiceError(400, "InvalidParameterCombination",
                           "The parameter instancesSet cannot be used with the parameter maxResults");
    }
    // Points into the scenario's own list, which must not change until the answer is built.
    // Scenario order is kept, which is what makes offsets in page tokens meaningful from call to
    // call.
    std::vector<const Instance*> matching;
    for (const auto& instance : state.scenario.instances)
    {
        if (!instance.in_ec2 || !listed_for(call, instance) ||
            (!ids.empty() && std::find(ids.begin(), ids.end(), instance.id) == ids.end()))
        {
            continue;
        }
        // all_of is true for an empty list, so a call without filters keeps every instance that
        // got this far.
        if (std::all_of(filters.begin(), filters.end(),
                        [&](const Filter& filter) { return ec2_filter_matches(filter, instance, call.protocol); }))
        {
            matching.push_back(&instance);
        }
    }
    // Only an id with no EC2 record anywhere in the scenario is an error. A known id that a filter
    // removed is just left out: asking for a stopped instance with a "running" filter gives an
    // empty set.
    for (const auto& id : ids)
    {
        if (std::none_of(matching.begin(), matching.end(), [&](const Instance* found) { return found->id == id; }) &&
            std::none_of(state.scenario.instances.begin(), state.scenario.instances.end(),
                         [&](const Instance& known) { return known.in_ec2 && known.id == id; }))
        {
            throw ServiceError(400, "InvalidInstanceID.NotFound",
                               fmt::format("The instance ID '{}' does not exist", id));
        }
    }
    const auto window = page_window(call, state, matching.size());
    XmlAnswer answer(call, EC2_XMLNS);
    auto reservations = answer.result().append_child("reservationSet");
    for (auto i = window.begin; i < window.end; ++i)
    {
        add_ec2_instance(reservations, *matching[i], state.scenario);
    }
    // The element is absent on the last page, which tells the client to stop.
    if (window.next_token)
    {
        add_text(answer.result(), "nextToken", *window.next_token);
    }
    return answer.reply();
}

// SSM filters come as {"Key", "Values"} (Filters) or {"key", "valueSet"} (InstanceInformationFilterList).
std::vector<Filter> ssm_filters(const Call& call)
{
    std::vector<Filter> filters;
    const auto collect = [&](const char* list, const char* key, const char* values) {
        // A list that is missing or is not an array counts as no filters.
        const auto found = call.body.find(list);
        if (found == call.body.end() || !found->is_array())
        {
            return;
        }
        for (const auto& item : *found)
        {
            Filter filter;
            // A missing key gives an empty name, which ssm_filter_matches later refuses as an
            // invalid filter key.
            filter.name = item.value(key, "");
            for (const auto& value : item.value(values, core::Json::array()))
            {
                // Values that are not strings are compared by their JSON text, so the number 5
                // matches "5".
                filter.values.push_back(value.is_string() ? value.get<std::string>() : value.dump());
            }
            filters.push_back(std::move(filter));
        }
    };
    // Both spellings feed one list, so if a request sends both, an instance has to satisfy all of
    // them.
    collect("Filters", "Key", "Values");
    collect("InstanceInformationFilterList", "key", "valueSet");
    return filters;
}

// Unlike the EC2 filters, these compare whole strings: a "*" in a value is an ordinary character.
// An unknown key throws instead of matching nothing.
bool ssm_filter_matches(const Filter& filter, const Instance& instance)
{
    const auto in = [&](const std::string& value) {
        return std::find(filter.values.begin(), filter.values.end(), value) != filter.values.end();
    };
    if (filter.name == "InstanceIds")
    {
        return in(instance.id);
    }
    if (filter.name == "PingStatus")
    {
        return in(instance.ping_status);
    }
    if (filter.name == "PlatformTypes")
    {
        return in(instance.platform_type);
    }
    if (filter.name == "ResourceType")
    {
        return in(instance.managed() ? "ManagedInstance" : "EC2Instance");
    }
    if (filter.name.rfind("tag:", 0) == 0)
    {
        const auto value = tag_value(instance, filter.name.substr(4));
        // An instance without the tag fails the filter; the check also guards the dereference.
        return value && in(*value);
    }
    throw ServiceError(400, "InvalidFilterKey", fmt::format("The filter key {} is not valid", filter.name));
}

core::Json ssm_item(const Instance& instance)
{
    core::Json item = {{"InstanceId", instance.id},
                       {"PingStatus", instance.ping_status},
                       {"LastPingDateTime", LAST_PING_EPOCH_S},
                       {"AgentVersion", instance.agent_version},
                       {"IsLatestVersion", false},
                       {"PlatformType", instance.platform_type},
                       {"PlatformName", instance.platform_name},
                       {"PlatformVersion", instance.platform_type == "Windows" ? "10.0.20348" : "2023"},
                       {"ResourceType", instance.managed() ? "ManagedInstance" : "EC2Instance"}};
    // Only managed nodes carry a Name here. For an EC2 instance the name is given by its Name tag
    // in DescribeInstances.
    if (instance.managed() && instance.name)
    {
        item["Name"] = *instance.name;
    }
    if (instance.private_ip)
    {
        item["IPAddress"] = *instance.private_ip;
    }
    // A configured computer name wins; otherwise it is derived from the address in the same form
    // as the EC2 privateDnsName, so both inventories agree. With neither, the field is absent.
    if (instance.computer_name)
    {
        item["ComputerName"] = *instance.computer_name;
    }
    else if (instance.private_ip)
    {
        std::string dns = *instance.private_ip;
        std::replace(dns.begin(), dns.end(), '.', '-');
        item["ComputerName"] = fmt::format("ip-{}.ec2.internal", dns);
    }
    item["AssociationStatus"] = "Success";
    item["SourceId"] = instance.id;
    item["SourceType"] = instance.managed() ? "AWS::SSM::ManagedInstance" : "AWS::EC2::Instance";
    return item;
}

// The SSM counterpart of describe_instances: the same visibility rule and paging, but only
// instances listed by SSM, and a JSON body.
Reply describe_instance_information(const Call& call, const ServerState& state)
{
    const auto filters = ssm_filters(call);
    std::vector<const Instance*> matching;
    for (const auto& instance : state.scenario.instances)
    {
        if (instance.in_ssm && listed_for(call, instance) &&
            std::all_of(filters.begin(), filters.end(),
                        [&](const Filter& filter) { return ssm_filter_matches(filter, instance); }))
        {
            matching.push_back(&instance);
        }
    }
    const auto window = page_window(call, state, matching.size());
    core::Json list = core::Json::array();
    for (auto i = window.begin; i < window.end; ++i)
    {
        list.push_back(ssm_item(*matching[i]));
    }
    core::Json body = {{"InstanceInformationList", std::move(list)}};
    if (window.next_token)
    {
        body["NextToken"] = *window.next_token;
    }
    return json_reply(body, Protocol::JSON);
}

// Echoes the given id without looking for such a session, so ending an unknown one succeeds too.
Reply terminate_session(const Call& call)
{
    const auto found = call.body.find("SessionId");
    // An absent, non-string or empty id all give the same validation error.
    if (found == call.body.end() || !found->is_string() || found->get<std::string>().empty())
    {
        throw invalid_parameter(call.protocol, "1 validation error detected: Value null at 'sessionId' failed to "
                                               "satisfy constraint: Member must not be null");
    }
    return json_reply({{"SessionId", *found}}, Protocol::JSON);
}

} // namespace

Reply answer_ec2(Call& call, ServerState& state)
{
    // No choice by operation is needed, since DescribeInstances is the only ec2 row in OPERATIONS.
    // A second one would need a branch here.
    return describe_instances(call, state);
}

Reply answer_ssm(Call& call, ServerState& state)
{
    if (call.operation == "TerminateSession")
    {
        return terminate_session(call);
    }
    // Anything but TerminateSession lands here, so a new ssm row in OPERATIONS needs its own
    // branch above.
    return describe_instance_information(call, state);
}

} // namespace velmora::fake_aws::detail
