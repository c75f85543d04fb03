/*
 * Reads typed values out of scenario JSON and throws a ScenarioError at the first one that does
 * not fit. Callers pass the path of the object they are in as `where`, and the readers add the key
 * to it, so a message can point at something like "rds.clusters[0].port". The readers look up keys
 * directly, so callers run require_object first, and check_keys to catch unknown names.
 */
#include "scenario_fields.h"

#include <fmt/format.h>

namespace velmora::fake_aws::fields
{

// Does not return, which lets the readers use a value right after their check without an else
// branch.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ScenarioError(fmt::format("scenario: {}: {}", where, what));
}

// Hands back the same reference it was given, so a check can wrap an expression in place; the
// result lives only as long as `value`.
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

// Null is not treated as absent here: it fails as a non-string even when a fallback exists.
std::string get_string(const core::Json& object, const char* key, const std::string& where,
                       const std::optional<std::string>& fallback)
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

// Absent and null look the same to the caller, who must test for the key when the difference
// matters.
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

// A missing or null time gives nothing, but text that does not parse is an error rather than an
// empty result.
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
    // Static because a reference to it is returned and must outlive the call. All absent lists
    // share this one value.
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
    // The type test comes first so that the conversions run only on whole numbers. The range lets
    // 1 and 65535 through and refuses 0 and 65536.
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
        // With a fallback on port 5432, the string "db.local" gives db.local on 5432. Without a
        // fallback, or with one that has no port, the result has no port either.
        return Endpoint{found->get<std::string>(), fallback ? fallback->port : std::nullopt};
    }
    require_object(*found, here);
    check_keys(*found, here, {"address", "port"});
    // The fallback's port is deliberately not used here: an object describes the endpoint
    // completely, and its address is required.
    return Endpoint{get_string(*found, "address", here), get_port(*found, here, std::nullopt)};
}

std::string at(const std::string& where, std::size_t index)
{
    return fmt::format("{}[{}]", where, index);
}

} // namespace velmora::fake_aws::fields
