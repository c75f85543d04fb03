// The "json" (1.1) and "rest-json" protocols.

#include "aws/api/errors.h"
#include "aws/api/protocol_detail.h"
#include "aws/api/protocols.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

namespace velmora::aws::api::detail
{
namespace
{

// Without the separator find gives npos and the whole text is kept: "Throttling:extra" and
// "Throttling" both yield "Throttling".
std::string code_before(std::string_view text, char separator)
{
    return std::string(text.substr(0, text.find(separator)));
}

// Cuts at the last '#', so "namespace#Throttling" yields "Throttling", and text without one is
// returned whole.
std::string code_after_hash(std::string_view text)
{
    const auto hash = text.rfind('#');
    return std::string(hash == std::string_view::npos ? text : text.substr(hash + 1));
}

// Takes the first name that holds a non-empty string. Numbers, nulls and empty strings are passed
// over, so {"code": "", "Code": "Busy"} gives "Busy" for the names code, Code.
std::optional<std::string> string_member(const core::Json& body, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        if (const auto it = body.find(name);
            it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        {
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

// Measures the nesting of the entire value with a stack on the heap, so deep input can't exhaust
// the call stack. It also reaches members the model doesn't know, which parse_json_shape never
// visits. The root counts as level 1.
void check_depth(const core::Json& root)
{
    std::vector<std::pair<const core::Json*, int>> pending{{&root, 1}};
    while (!pending.empty())
    {
        // A copy, not a reference: pop_back and the emplace_back calls below would invalidate a
        // reference into the vector.
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (depth > MAX_RESPONSE_DEPTH)
        {
            bad_response("nesting too deep");
        }
        if (value->is_structured())
        {
            for (const core::Json& child : *value)
            {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
}

// Declared ahead because json_structure and json_value call each other.
core::Json json_value(const ServiceModel& model, const core::Json& shape, const core::Json& value,
                      const std::string& path);

// Walks the caller's members, not the model's, so that a misspelt name is refused instead of
// silently dropped. Required members that are missing are not noticed here. The path collects
// model names for error messages, such as "Filters[0].Name", while the output is keyed by wire
// names.
core::Json json_structure(const ServiceModel& model, const core::Json& shape, const core::Json& value,
                          const std::string& path, bool rest)
{
    if (!value.is_object())
    {
        bad_parameter(path.empty() ? "input" : path, "expected an object");
    }
    core::Json out = core::Json::object();
    const core::Json& members = shape.at("members");
    for (const auto& [name, member_value] : value.items())
    {
        const auto it = members.find(name);
        const std::string member_path = path.empty() ? name : fmt::format("{}.{}", path, name);
        if (it == members.end())
        {
            bad_parameter(member_path, "not a member of the input");
        }
        // A null counts as not given, but only after the name was found, so an unknown member is
        // refused even when null. With rest set, members that have a location are left out of the
        // body.
        if (member_value.is_null() || (rest && it->contains("location")))
        {
            continue;
        }
        out[wire_name(*it, name)] = json_value(model, model.resolve(*it), member_value, member_path);
    }
    return out;
}

// Checks a value against its shape and converts it, recursing with a path that grows at each
// level. Apart from timestamps, scalars are passed on unchanged.
core::Json json_value(const ServiceModel& model, const core::Json& shape, const core::Json& value,
                      const std::string& path)
{
    const std::string type = shape.at("type").get<std::string>();
    if (type == "structure")
    {
        // rest is false from here down, so a location is heeded only on the members of the
        // top-level input.
        return json_structure(model, shape, value, path, false);
    }
    if (type == "list")
    {
        if (!value.is_array())
        {
            bad_parameter(path, "expected a list");
        }
        core::Json out = core::Json::array();
        const core::Json& member_shape = model.resolve(shape.at("member"));
        for (std::size_t i = 0; i < value.size(); ++i)
        {
            out.push_back(json_value(model, member_shape, value[i], fmt::format("{}[{}]", path, i)));
        }
        return out;
    }
    if (type == "map")
    {
        if (!value.is_object())
        {
            bad_parameter(path, "expected an object");
        }
        core::Json out = core::Json::object();
        const core::Json& value_shape = model.resolve(shape.at("value"));
        for (const auto& [key, item] : value.items())
        {
            out[key] = json_value(model, value_shape, item, fmt::format("{}.{}", path, key));
        }
        return out;
    }
    if (type == "timestamp")
    {
        // Timestamps travel as epoch seconds: "1970-01-01T00:01:00+00:00" becomes 60.
        const auto seconds = timestamp_seconds(value);
        if (!seconds)
        {
            bad_parameter(path, "expected a timestamp");
        }
        return *seconds;
    }
    // A type not listed here leaves ok false and is refused, and so is a null string inside a
    // list. A whole number is accepted for a float, since is_number covers integers.
    const bool ok = ((type == "string" || type == "blob") && value.is_string()) ||
                    ((type == "integer" || type == "long") && core::is_whole_number(value)) ||
                    ((type == "float" || type == "double") && value.is_number()) ||
                    (type == "boolean" && value.is_boolean());
    if (!ok)
    {
        bad_parameter(path, fmt::format("expected a {}", type));
    }
    return value;
}

} // namespace

core::Json json_body(const ServiceModel& model, const core::Json& shape, const core::Json& params, bool rest)
{
    return json_structure(model, shape, params, "", rest);
}

// The inverse of json_body: reads wire names and writes model names. It walks the model's members,
// so members the model lacks are dropped, and missing or null ones are absent from the result.
core::Json parse_json_shape(const ServiceModel& model, const core::Json& shape, const core::Json& value, int depth)
{
    if (depth == 0)
    {
        // Only the outermost call, the one with depth 0, scans the value. Repeating the scan at
        // each level would visit the inner values again and again.
        check_depth(value);
    }
    // After that scan a value at depth d is known to sit at level d + 1 within the limit, so this
    // test matters for a walk that a caller enters at a higher depth.
    if (depth > MAX_RESPONSE_DEPTH)
    {
        bad_response("nesting too deep");
    }
    const std::string type = shape.at("type").get<std::string>();
    // Names the kind of value found but not its content. bad_response does not return, so the code
    // after a call to wrong can rely on the check having passed.
    const auto wrong = [&](const char* expected) {
        bad_response(fmt::format("expected {}, found {}", expected, core::json_type_name(value)));
    };
    if (type == "structure")
    {
        if (!value.is_object())
        {
            wrong("an object");
        }
        core::Json out = core::Json::object();
        for (const auto& [name, reference] : shape.at("members").items())
        {
            if (reference.contains("location"))
            {
                continue; // headers and status codes are not in the body
            }
            const auto it = value.find(wire_name(reference, name));
            if (it != value.end() && !it->is_null())
            {
                out[name] = parse_json_shape(model, model.resolve(reference), *it, depth + 1);
            }
        }
        return out;
    }
    if (type == "list")
    {
        if (!value.is_array())
        {
            wrong("a list");
        }
        core::Json out = core::Json::array();
        const core::Json& member_shape = model.resolve(shape.at("member"));
        for (const core::Json& item : value)
        {
            out.push_back(parse_json_shape(model, member_shape, item, depth + 1));
        }
        return out;
    }
    if (type == "map")
    {
        if (!value.is_object())
        {
            wrong("an object");
        }
        core::Json out = core::Json::object();
        const core::Json& value_shape = model.resolve(shape.at("value"));
        for (const auto& [key, item] : value.items())
        {
            out[key] = parse_json_shape(model, value_shape, item, depth + 1);
        }
        return out;
    }
    if (type == "timestamp")
    {
        // The request side sends seconds, but callers get ISO-8601 text in whichever form the
        // service answered.
        auto text = normalise_timestamp(value);
        if (!text)
        {
            wrong("a timestamp");
        }
        return *text;
    }
    if ((type == "string" || type == "blob") && !value.is_string())
    {
        wrong("a string");
    }
    if ((type == "integer" || type == "long") && !core::is_whole_number(value))
    {
        wrong("an integer");
    }
    if ((type == "float" || type == "double") && !value.is_number())
    {
        wrong("a number");
    }
    if (type == "boolean" && !value.is_boolean())
    {
        wrong("a boolean");
    }
    // A scalar that passed its check is returned as received. A type none of the checks names ends
    // here as well, unlike in json_value, which refuses it.
    return value;
}

// Does not fail on a body that isn't a JSON object, such as an HTML page from a proxy: it is
// treated as {} and the header can still supply the code. request_id is left empty.
ErrorFields parse_json_error(const HttpResponse& response, bool rest)
{
    ErrorFields fields;
    core::Json body = core::Json::object();
    try
    {
        body = core::parse_json_text(response.body);
    }
    catch (const core::JsonParseError&)
    {
        body = core::Json::object();
    }
    if (!body.is_object())
    {
        body = core::Json::object();
    }
    // The two protocols rank the sources differently. With the header "Throttling:x" and the
    // __type "ns#Busy", rest-json reports "Throttling" and json reports "Busy". If no source has a
    // code, it stays absent.
    const std::string* header = response.header("x-amzn-ErrorType");
    const std::optional<std::string> type = string_member(body, {"__type"});
    if (rest)
    {
        // rest-json: the header first, then the body's code, then its __type, then an OAuth "error".
        if (header != nullptr && !header->empty())
        {
            fields.code = code_before(*header, ':');
        }
        else if (const auto code = string_member(body, {"code", "Code"}))
        {
            fields.code = code;
        }
        else if (type)
        {
            fields.code = code_after_hash(*type);
        }
        else
        {
            fields.code = string_member(body, {"error"});
        }
    }
    else if (type)
    {
        fields.code = code_after_hash(*type);
    }
    else if (header != nullptr && !header->empty())
    {
        fields.code = code_before(*header, ':');
    }
    fields.message = string_member(body, {"message", "Message", "error_description"}).value_or("");
    return fields;
}

} // namespace velmora::aws::api::detail
