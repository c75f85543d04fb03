/*
 * Turns the JSON scenario into the Scenario the server answers from, refusing what it cannot
 * follow. parse_scenario walks the top-level sections and hands most of them to a parser of their
 * own, each passing along a path such as a list name and index so that an error can say where it
 * arose. Instances come either one by one or as generated fleets, and both go through the same
 * field and consistency steps. Page limits combine built-in values per operation with the
 * scenario's overrides. The last two functions convert between time points and ISO 8601 text in
 * UTC.
 */
#include "scenario.h"

#include "scenario_fields.h"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>

namespace velmora::fake_aws
{
namespace
{

using namespace fields;

// Bounds a single fleet, not the sum of several.
constexpr int MAX_GENERATED = 1'000'000;

Identity parse_identity(const core::Json& json, const std::string& where)
{
    require_object(json, where);
    check_keys(json, where,
               {"access_key_id", "secret_access_key", "session_token", "arn", "account", "user_id", "expires"});
    Identity identity;
    identity.access_key_id = get_string(json, "access_key_id", where);
    identity.secret_access_key = get_string(json, "secret_access_key", where);
    identity.session_token = get_optional_string(json, "session_token", where);
    // The account is read before the ARN because the default ARN contains it, for example
    // arn:aws:iam::123456789012:user/fake.
    identity.account = get_string(json, "account", where, std::string("123456789012"));
    identity.arn = get_string(json, "arn", where, fmt::format("arn:aws:iam::{}:user/fake", identity.account));
    // Derived from the key id, so identities with different keys get different user ids by
    // default.
    identity.user_id = get_string(json, "user_id", where, "AIDA" + identity.access_key_id);
    identity.expires = get_time(json, "expires", where);
    return identity;
}

// Sets the type, name and details together so that they fit each other. A caller that also accepts
// explicit names must apply those afterwards, or they are overwritten here.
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

// The keys allowed for a single instance and for a fleet's template alike. A new field has to be
// added here and read in apply_instance_fields.
const std::set<std::string> INSTANCE_FIELDS = {"id",
                                               "name",
                                               "tags",
                                               "listed_by",
                                               "state",
                                               "ping_status",
                                               "private_ip",
                                               "platform",
                                               "platform_name",
                                               "platform_details",
                                               "instance_type",
                                               "agent_version",
                                               "computer_name",
                                               "region",
                                               "access_key_id"};

// state_code in the EC2 answers has a number for each of these names; a name added only here would
// make DescribeInstances throw.
const std::set<std::string> EC2_STATES = {"pending", "running", "shutting-down", "terminated", "stopping", "stopped"};

// Fields of one instance (or of a fleet's template) on top of `instance`.
void apply_instance_fields(const core::Json& json, Instance& instance, const std::string& where)
{
    // Keys that are absent leave `instance` as it was, so defaults survive.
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
                fail(fmt::format("{}.tags.{}", where, key), "expected a string");
            }
            // Adds to the tags already there and replaces a tag with the same key.
            instance.tags[key] = value.get<std::string>();
        }
    }
    if (json.contains("listed_by"))
    {
        // A given list is complete, so both flags are cleared first: ["ssm"] takes the instance
        // out of EC2, and an empty list leaves it in neither inventory.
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
    // The current value serves as the default, so an absent key changes nothing. The check below
    // therefore also covers the value kept.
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
        // Must come before the explicit platform_name and platform_details, which then override
        // the values that the platform brings with it.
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
    if (json.contains("region"))
    {
        instance.region = get_optional_string(json, "region", where);
    }
    if (json.contains("access_key_id"))
    {
        instance.access_key_id = get_optional_string(json, "access_key_id", where);
    }
}

// Settles which inventories hold a managed node, after its id and fields are in place.
// sources_given tells a deliberate listed_by from the default flags.
void finish_instance(Instance& instance, bool sources_given, const std::string& where)
{
    if (instance.managed())
    {
        // Without listed_by the EC2 flag is just a default and is dropped quietly; only an
        // explicit "ec2" reaches the error below.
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
    // inet_pton returns 1 only for a complete dotted IPv4 address; 0 means the text is malformed.
    if (::inet_pton(AF_INET, first.c_str(), &address) != 1)
    {
        fail(where + ".first_ip", "expected an IPv4 address");
    }
    address.s_addr = htonl(ntohl(address.s_addr) + static_cast<std::uint32_t>(offset));
    // INET_ADDRSTRLEN has room for the longest address and its terminating zero.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Expands one "generate" entry into `count` instances. The template is parsed once into a base,
// and each copy then gets its own id, name, address and state.
void generate_fleet(const core::Json& json, std::vector<Instance>& into, const std::string& where)
{
    require_object(json, where);
    check_keys(json, where, {"count", "id_prefix", "id_start", "name_prefix", "first_ip", "states", "template"});
    // The default of -1 makes a missing count fail the range check, while an explicit 0 is a valid
    // empty fleet.
    const int count = get_int(json, "count", where, -1);
    if (count < 0 || count > MAX_GENERATED)
    {
        fail(where + ".count", fmt::format("expected 0..{}", MAX_GENERATED));
    }
    const std::string id_prefix = get_string(json, "id_prefix", where, std::string("i-"));
    const long id_start = get_int(json, "id_start", where, 0);
    // An absent key means the default prefix. A key that is present but yields no value turns
    // naming off, and the template's name stays; first_ip works the same way.
    const auto name_prefix = json.contains("name_prefix") ? get_optional_string(json, "name_prefix", where)
                                                          : std::optional<std::string>("node-");
    const auto first_ip = json.contains("first_ip") ? get_optional_string(json, "first_ip", where)
                                                    : std::optional<std::string>("10.0.0.1");
    std::vector<std::string> states;
    for (const auto& state : array_at(json, "states", where))
    {
        // Checked here because these names are assigned straight to the instances and do not pass
        // through apply_instance_fields.
        if (!state.is_string() || EC2_STATES.count(state.get<std::string>()) == 0)
        {
            fail(where + ".states", "expected EC2 instance state names");
        }
        states.push_back(state.get<std::string>());
    }
    Instance base;
    // A named object, so that `templ` has something to refer to that lives as long as the
    // function.
    const core::Json no_template = core::Json::object();
    const core::Json& templ =
        json.contains("template") ? require_object(json["template"], where + ".template") : no_template;
    check_keys(templ, where + ".template", INSTANCE_FIELDS);
    // INSTANCE_FIELDS permits an id, so it needs a refusal of its own: the loop would overwrite it
    // anyway.
    if (templ.contains("id"))
    {
        fail(where + ".template.id", "ids of a fleet are generated");
    }
    apply_instance_fields(templ, base, where + ".template");
    // Pads names to the digits of the count so that they sort in order: 120 instances run from
    // node-001 to node-120.
    const auto width = std::to_string(count).size();
    for (int i = 0; i < count; ++i)
    {
        Instance instance = base;
        // Seventeen hex digits, counted from id_start itself, whereas names count from 1. With
        // id_start 0 the eleventh instance ends in "a" and is named with 11.
        instance.id = fmt::format("{}{:017x}", id_prefix, id_start + i);
        if (name_prefix)
        {
            instance.name = fmt::format("{}{:0{}}", *name_prefix, i + 1, width);
        }
        if (first_ip)
        {
            // Overrides an address from the template; instance i gets first_ip plus i.
            instance.private_ip = ip_after(*first_ip, i, where);
        }
        if (!states.empty())
        {
            // Cycles through the list: with running and stopped, instances 0, 2 and 4 run and 1, 3
            // and 5 are stopped. Without a list the template's state stays.
            instance.state = states[static_cast<std::size_t>(i) % states.size()];
        }
        finish_instance(instance, templ.contains("listed_by"), where);
        into.push_back(std::move(instance));
    }
}

// Appends instances in the order of the list, a fleet taking the place of its entry. This order is
// the one that paging follows.
void parse_instances(const core::Json& list, Scenario& scenario)
{
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const std::string where = at("instances", i);
        const auto& json = require_object(list[i], where);
        if (json.contains("generate"))
        {
            // An entry with "generate" may hold nothing else; settings for its instances belong in
            // the template.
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
    // Done once everything is expanded, since a generated id can collide with a handwritten one or
    // with another fleet. insert reports false in `second` for an id already seen.
    for (const auto& instance : scenario.instances)
    {
        if (!seen.insert(instance.id).second)
        {
            fail("instances", "duplicate instance id " + instance.id);
        }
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
        // The values are matched to the struct's fields by position, so the order here has to
        // follow its declaration; the same goes for the grants below.
        scenario.sso_access_tokens.push_back({get_string(item, "token", where), get_time(item, "expires", where)});
    }
    const auto& grants = array_at(json, "refresh_grants", "sso");
    for (std::size_t i = 0; i < grants.size(); ++i)
    {
        const std::string where = at("sso.refresh_grants", i);
        const auto& item = require_object(grants[i], where);
        check_keys(item, where, {"client_id", "client_secret", "refresh_token", "expires_in"});
        scenario.sso_refresh_grants.push_back(
            {get_string(item, "client_id", where), get_string(item, "client_secret", where),
             get_string(item, "refresh_token", where), get_int(item, "expires_in", where, 3600)});
    }
}

// Checks only the form, not whether the server answers such an operation: "ssm:", ":X" and "ssm"
// are refused. Testing for the colon first keeps front() and back() from being called on an empty
// name.
void check_operation_name(const std::string& name, const std::string& where)
{
    if (name != "*" && (name.find(':') == std::string::npos || name.front() == ':' || name.back() == ':'))
    {
        fail(where, "expected \"service:Operation\" or \"*\", found \"" + name + "\"");
    }
}

// Keeps the faults in the order given. Each needs an operation, or "*"; its kind is "error" unless
// stated.
void parse_faults(const core::Json& list, Scenario& scenario)
{
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const std::string where = at("faults", i);
        const auto& item = require_object(list[i], where);
        check_keys(item, where,
                   {"operation", "kind", "code", "status", "message", "times", "from_page", "access_key_id"});
        Fault fault;
        fault.operation = get_string(item, "operation", where);
        check_operation_name(fault.operation, where + ".operation");
        const std::string kind = get_string(item, "kind", where, std::string("error"));
        if (kind == "deny")
        {
            fault.kind = FaultKind::DENY;
        }
        else if (kind == "throttle")
        {
            fault.kind = FaultKind::THROTTLE;
        }
        else if (kind == "error")
        {
            fault.kind = FaultKind::ERROR;
            // Only this kind takes its error code from the scenario.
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
        // Set only when given, so a fault without "times" keeps the struct's initial value instead
        // of a count of 0.
        if (item.contains("times"))
        {
            fault.times = get_int(item, "times", where, 0);
        }
        fault.from_page = get_int(item, "from_page", where, 1);
        fault.access_key_id = get_optional_string(item, "access_key_id", where);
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
        // Starts from the limits already in force, so an entry may change just one number: {"max":
        // 100} for ssm:DescribeInstanceInformation gives default 10, min 5, max 100.
        PageLimits limits = scenario.limits_for(operation);
        if (value.contains("default"))
        {
            // null removes the default, and page_window then returns everything left when no size
            // is requested; an absent key keeps the built-in default.
            limits.default_size =
                value["default"].is_null() ? std::nullopt : std::optional<int>(get_int(value, "default", where, 0));
        }
        limits.min_size = get_int(value, "min", where, limits.min_size);
        limits.max_size = get_int(value, "max", where, limits.max_size);
        // The default need not lie between min and max, because page_window compares only
        // requested sizes with them.
        if (limits.min_size < 1 || limits.max_size < limits.min_size ||
            (limits.default_size && (*limits.default_size < 1)))
        {
            fail(where, "expected 1 <= min <= max and default >= 1");
        }
        scenario.page_limits[operation] = limits;
    }
}

// Accepts a bare number for all operations, stored under "*", or an object with one number per
// operation.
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

// The scenario's own entry wins over the built-in values, which are listed as default, min and
// max.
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
    // Must stay ahead of the prefix test below, which would also match this name and impose a
    // minimum of 20 instead of 1.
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

namespace
{

void parse_mfa(const core::Json& json, Scenario& scenario)
{
    require_object(json, "mfa");
    check_keys(json, "mfa", {"devices", "roles"});
    const auto& devices = array_at(json, "devices", "mfa");
    for (std::size_t i = 0; i < devices.size(); ++i)
    {
        const std::string where = at("mfa.devices", i);
        require_object(devices[i], where);
        check_keys(devices[i], where, {"serial_number", "code"});
        // The empty defaults let one check catch both a missing and an empty field.
        MfaDevice device{get_string(devices[i], "serial_number", where, ""), get_string(devices[i], "code", where, "")};
        if (device.serial_number.empty() || device.code.empty())
        {
            fail(where, "needs serial_number and code");
        }
        scenario.mfa_devices.push_back(std::move(device));
    }
    for (const auto& role : array_at(json, "roles", "mfa"))
    {
        if (!role.is_string())
        {
            fail("mfa.roles", "expected role ARNs");
        }
        scenario.mfa_roles.push_back(role.get<std::string>());
    }
}

} // namespace

// The entry point for a whole scenario. Sections that are objects are parsed only when present,
// and otherwise keep the defaults of Scenario.
Scenario parse_scenario(const core::Json& json)
{
    require_object(json, "top level");
    check_keys(json, "top level",
               {"region", "identities", "assumable_roles", "issued_lifetime_s", "mfa", "instances", "rds",
                "elasticache", "sso", "page_sizes", "faults", "latency_ms", "repeat_next_token", "endless_next_token"});
    // Filled locally and returned only at the end, so a scenario refused halfway leaves the caller
    // with nothing half built.
    Scenario scenario;
    scenario.region = get_string(json, "region", "top level", scenario.region);
    const auto& identities = array_at(json, "identities", "top level");
    for (std::size_t i = 0; i < identities.size(); ++i)
    {
        scenario.identities.push_back(parse_identity(identities[i], at("identities", i)));
    }
    if (json.contains("assumable_roles"))
    {
        // Created before the loop so that an empty list stays distinct from an absent key.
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
    if (json.contains("mfa"))
    {
        parse_mfa(json["mfa"], scenario);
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
    scenario.endless_next_token = get_bool(json, "endless_next_token", "top level", false);
    return scenario;
}

std::optional<TimePoint> parse_iso8601(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
    const auto number = [&text](std::size_t at, std::size_t width, int& out) {
        // The length is tested before the iterators are formed, so a short text cannot be read
        // past its end.
        if (at + width > text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                                                     text.begin() + static_cast<std::ptrdiff_t>(at + width),
                                                     [](char c) { return c >= '0' && c <= '9'; }))
        {
            return false;
        }
        // The result needs no check: the characters are known to be digits, and at most four of
        // them always fit an int.
        std::from_chars(text.data() + at, text.data() + at + width, out);
        return true;
    };
    const auto separator = [&text](std::size_t at, char c) { return at < text.size() && text[at] == c; };
    std::tm tm{};
    // Each part has a fixed position, so the shortest accepted form has 19 characters before the
    // Z, and single-digit months or hours are refused.
    if (!number(0, 4, tm.tm_year) || !separator(4, '-') || !number(5, 2, tm.tm_mon) || !separator(7, '-') ||
        !number(8, 2, tm.tm_mday) || !separator(10, 'T') || !number(11, 2, tm.tm_hour) || !separator(13, ':') ||
        !number(14, 2, tm.tm_min) || !separator(16, ':') || !number(17, 2, tm.tm_sec))
    {
        return std::nullopt;
    }
    std::size_t rest = 19;
    if (rest < text.size() && text[rest] == '.')
    {
        // The fraction is skipped, not kept: 09:30:00.75Z gives the same time as 09:30:00Z.
        ++rest;
        while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9')
        {
            ++rest;
        }
    }
    // Exactly one character may be left and it must be Z, so offsets such as +01:00 and trailing
    // text are refused.
    if (rest + 1 != text.size() || text[rest] != 'Z')
    {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string format_iso8601(TimePoint t)
{
    // Anything below a second is lost, so parsing the text again gives the time in whole seconds.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    // A four-digit year makes 20 characters, which fits with room to spare; strftime returns the
    // length without the terminating zero.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, length);
}

} // namespace velmora::fake_aws
