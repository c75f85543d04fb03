// The "query" and "ec2" protocols: form-encoded requests, XML responses.

#include "aws/api/errors.h"
#include "aws/api/protocol_detail.h"
#include "aws/api/protocols.h"
#include "aws/api/url.h"
#include "core/text.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>

namespace velmora::aws::api::detail
{
namespace
{

// Changes ASCII letters only, without consulting the locale: "instanceId" becomes "InstanceId",
// and a name starting with anything else is returned as it was.
std::string capitalised(std::string name)
{
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
    {
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    return name;
}

// The name a member goes by in the request: EC2 prefers queryName, then a capitalised locationName.
std::string request_name(const core::Json& reference, const std::string& member, QueryDialect dialect)
{
    if (dialect == QueryDialect::EC2)
    {
        // queryName is used exactly as written. Only locationName is capitalised below.
        if (reference.contains("queryName"))
        {
            return reference.at("queryName").get<std::string>();
        }
        if (reference.contains("locationName"))
        {
            return capitalised(reference.at("locationName").get<std::string>());
        }
        return member;
    }
    return wire_name(reference, member);
}

// The flag may stand on the member's reference or on the shape it refers to, and either is enough.
bool is_flattened(const core::Json& reference, const core::Json& shape)
{
    return reference.value("flattened", false) || shape.value("flattened", false);
}

// Turns one scalar into the text sent for it, after checking its type. Numbers use their JSON
// form, so 42 gives "42", and timestamps go out as ISO-8601 text where the JSON protocols send
// seconds.
std::string scalar_text(const core::Json& shape, const core::Json& value, const std::string& path)
{
    const std::string type = shape.at("type").get<std::string>();
    if (type == "string" || type == "blob")
    {
        if (!value.is_string())
        {
            bad_parameter(path, "expected a string");
        }
        return value.get<std::string>();
    }
    if (type == "integer" || type == "long")
    {
        if (!core::is_whole_number(value))
        {
            bad_parameter(path, "expected an integer");
        }
        return value.dump();
    }
    if (type == "float" || type == "double")
    {
        if (!value.is_number())
        {
            bad_parameter(path, "expected a number");
        }
        return value.dump();
    }
    if (type == "boolean")
    {
        if (!value.is_boolean())
        {
            bad_parameter(path, "expected a boolean");
        }
        return value.get<bool>() ? "true" : "false";
    }
    if (type == "timestamp")
    {
        const auto text = normalise_timestamp(value);
        if (!text)
        {
            bad_parameter(path, "expected a timestamp");
        }
        return *text;
    }
    bad_parameter(path, fmt::format("unsupported type {}", type));
}

// Flattens nested input into key and value pairs by carrying a dotted prefix down the recursion,
// and each scalar reached adds one pair under the prefix built so far. The model is held by
// reference and must outlive the writer.
class QueryWriter
{
public:
    QueryWriter(const ServiceModel& model, QueryDialect dialect) : model_(model), dialect_(dialect) {}

    // Needs the reference as well as the resolved shape, because names and the flattened flag can
    // be set on either.
    void write(const core::Json& reference, const core::Json& shape, const core::Json& value, const std::string& prefix)
    {
        const std::string type = shape.at("type").get<std::string>();
        if (type == "structure")
        {
            write_structure(shape, value, prefix);
        }
        else if (type == "list")
        {
            write_list(reference, shape, value, prefix);
        }
        else if (type == "map")
        {
            write_map(reference, shape, value, prefix);
        }
        else
        {
            params_.emplace_back(prefix, scalar_text(shape, value, prefix));
        }
    }

    // An empty prefix marks the top level, where names stand alone. Below it they are joined with
    // a dot: prefix "Filter.1" and member "Name" give "Filter.1.Name".
    void write_structure(const core::Json& shape, const core::Json& value, const std::string& prefix)
    {
        if (!value.is_object())
        {
            bad_parameter(prefix.empty() ? "input" : prefix, "expected an object");
        }
        const core::Json& members = shape.at("members");
        for (const auto& [name, member_value] : value.items())
        {
            const auto it = members.find(name);
            if (it == members.end())
            {
                // The prefix in this message is made of wire names and counts from 1, so it
                // matches the key that would have been sent. The last part is the name the caller
                // used.
                bad_parameter(prefix.empty() ? name : fmt::format("{}.{}", prefix, name), "not a member of the input");
            }
            // A null member is left out of the request, but only once its name is known to the
            // model.
            if (member_value.is_null())
            {
                continue;
            }
            const std::string key = request_name(*it, name, dialect_);
            write(*it, model_.resolve(*it), member_value, prefix.empty() ? key : fmt::format("{}.{}", prefix, key));
        }
    }

    // Numbers the items from 1 under a prefix that depends on the dialect. EC2 adds no level of
    // its own, so prefix "InstanceId" gives "InstanceId.1" and "InstanceId.2", and an empty EC2
    // list sends nothing.
    void write_list(const core::Json& reference, const core::Json& shape, const core::Json& value,
                    const std::string& prefix)
    {
        if (!value.is_array())
        {
            bad_parameter(prefix, "expected a list");
        }
        const core::Json& member = shape.at("member");
        std::string list_prefix = prefix;
        if (dialect_ == QueryDialect::AWS_QUERY)
        {
            if (value.empty())
            {
                params_.emplace_back(prefix, ""); // the query protocol sends empty lists
                return;
            }
            if (is_flattened(reference, shape))
            {
                // In a flattened list the item's name replaces the last part of the prefix:
                // "A.Items" with the item name "Item" becomes "A.Item", and so "A.Item.1". Without
                // an item name the prefix stays, giving "A.Items.1".
                if (member.contains("locationName"))
                {
                    const auto dot = prefix.rfind('.');
                    list_prefix = (dot == std::string::npos ? "" : prefix.substr(0, dot + 1)) +
                                  member.at("locationName").get<std::string>();
                }
            }
            else
            {
                // A list that isn't flattened gets one more level: "Names" becomes
                // "Names.member.1" unless the model names the item otherwise.
                list_prefix = prefix + "." + member.value("locationName", "member");
            }
        }
        const core::Json& member_shape = model_.resolve(member);
        for (std::size_t i = 0; i < value.size(); ++i)
        {
            write(member, member_shape, value[i], fmt::format("{}.{}", list_prefix, i + 1));
        }
    }

    // Each entry becomes a numbered pair of parameters: "Tags" gives "Tags.entry.1.key" and
    // "Tags.entry.1.value", or "Tags.1.key" and "Tags.1.value" when flattened. An empty map sends
    // nothing.
    void write_map(const core::Json& reference, const core::Json& shape, const core::Json& value,
                   const std::string& prefix)
    {
        if (!value.is_object())
        {
            bad_parameter(prefix, "expected an object");
        }
        const std::string entry_prefix = is_flattened(reference, shape) ? prefix : prefix + ".entry";
        const std::string key_name = shape.at("key").value("locationName", "key");
        const std::string value_name = shape.at("value").value("locationName", "value");
        const core::Json& value_shape = model_.resolve(shape.at("value"));
        std::size_t index = 1;
        for (const auto& [key, item] : value.items())
        {
            // The key and its value must share one number, so the index is raised once per entry
            // and the text is reused for both.
            const std::string at = fmt::format("{}.{}", entry_prefix, index++);
            params_.emplace_back(fmt::format("{}.{}", at, key_name), key);
            write(shape.at("value"), value_shape, item, fmt::format("{}.{}", at, value_name));
        }
    }

    // Moves the pairs out, so it is meant to be called once, after the last write.
    Params take() { return std::move(params_); }

private:
    const ServiceModel& model_;
    QueryDialect dialect_;
    Params params_;
};

// The children a member's value comes from, by the name botocore looks for.
std::string response_name(const core::Json& reference, const core::Json& shape, const std::string& member)
{
    // The items of a flattened list are direct children of the structure and carry the item's own
    // name: a list Items with the item name "Item" is looked up as <Item>.
    if (shape.at("type") == "list" && is_flattened(reference, shape) && shape.at("member").contains("locationName"))
    {
        return shape.at("member").at("locationName").get<std::string>();
    }
    return wire_name(reference, member);
}

// Converts an element's text by the shape's type. A missing element reads as empty text, which a
// string accepts and a number, boolean or timestamp does not have to.
core::Json scalar_value(const core::Json& shape, const pugi::xml_node node)
{
    const std::string type = shape.at("type").get<std::string>();
    const std::string_view text = node.text().get();
    if (type == "string" || type == "blob")
    {
        return std::string(text);
    }
    if (type == "integer" || type == "long")
    {
        long long value = 0;
        // from_chars skips no white space, takes no plus sign and reports overflow. Together with
        // the test that all the text was used, this refuses "12abc", " 12", "+5" and an empty
        // element.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
        {
            bad_response(fmt::format("<{}> is not an integer", node.name()));
        }
        return value;
    }
    if (type == "float" || type == "double")
    {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars also accepts "inf" and "nan", which JSON has no way to write, hence the
        // finite test.
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        {
            bad_response(fmt::format("<{}> is not a number", node.name()));
        }
        return value;
    }
    if (type == "boolean")
    {
        if (text != "true" && text != "false")
        {
            bad_response(fmt::format("<{}> is not a boolean", node.name()));
        }
        return text == "true";
    }
    if (type == "timestamp")
    {
        auto iso = normalise_timestamp_text(text);
        // Only text that does not read as ISO-8601 is tried as epoch seconds, and both forms end
        // up as ISO-8601 text.
        if (!iso)
        {
            double seconds = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error == std::errc() && end == text.data() + text.size())
            {
                iso = normalise_timestamp(core::Json(seconds));
            }
        }
        if (!iso)
        {
            bad_response(fmt::format("<{}> is not a timestamp", node.name()));
        }
        return *iso;
    }
    bad_response(fmt::format("unsupported type {}", type));
}

// Builds JSON from the element tree under the guidance of the model, the reverse of QueryWriter.
// The nodes it is given point into a document that must stay alive while it reads.
class XmlReader
{
public:
    explicit XmlReader(const ServiceModel& model) : model_(model) {}

    // Handles lists and maps that have an element of their own around their entries. Flattened
    // ones have none and are dealt with in read_structure, where the parent is at hand.
    core::Json read(const core::Json& reference, const core::Json& shape, const pugi::xml_node node, int depth)
    {
        if (depth > MAX_RESPONSE_DEPTH)
        {
            bad_response("nesting too deep");
        }
        const std::string type = shape.at("type").get<std::string>();
        if (type == "structure")
        {
            return read_structure(shape, node, depth);
        }
        if (type == "list")
        {
            core::Json out = core::Json::array();
            const core::Json& member = shape.at("member");
            const core::Json& member_shape = model_.resolve(member);
            const std::string item_name = member.value("locationName", "member");
            // Children with other names are passed over. A list element without items gives an
            // empty array.
            for (const pugi::xml_node child : node.children(item_name.c_str()))
            {
                out.push_back(read(member, member_shape, child, depth + 1));
            }
            return out;
        }
        if (type == "map")
        {
            return read_map(reference, shape, node.children("entry"), depth);
        }
        return scalar_value(shape, node);
    }

    // Walks the model's members and looks up an element for each, so elements the model doesn't
    // know are ignored and members without an element are absent from the result.
    core::Json read_structure(const core::Json& shape, const pugi::xml_node node, int depth)
    {
        core::Json out = core::Json::object();
        for (const auto& [name, reference] : shape.at("members").items())
        {
            const core::Json& member_shape = model_.resolve(reference);
            const std::string key = response_name(reference, member_shape, name);
            const std::string type = member_shape.at("type").get<std::string>();
            if (type == "list" && is_flattened(reference, member_shape))
            {
                core::Json items = core::Json::array();
                const core::Json& item_shape = model_.resolve(member_shape.at("member"));
                for (const pugi::xml_node child : node.children(key.c_str()))
                {
                    items.push_back(read(member_shape.at("member"), item_shape, child, depth + 1));
                }
                // With no wrapping element, an empty flattened list can't be told from a missing
                // one, so the member is left out.
                if (!items.empty())
                {
                    out[name] = std::move(items);
                }
                continue;
            }
            if (type == "map" && is_flattened(reference, member_shape))
            {
                // The first child only shows that there is an entry at all. read_map then goes
                // through every child of that name, as each is one entry.
                if (node.child(key.c_str()))
                {
                    out[name] = read_map(reference, member_shape, node.children(key.c_str()), depth);
                }
                continue;
            }
            // If an element is repeated where the model expects one, the first is read.
            if (const pugi::xml_node child = node.child(key.c_str()))
            {
                out[name] = read(reference, member_shape, child, depth + 1);
            }
        }
        return out;
    }

    // Serves both forms of map, which differ only in the range of entry nodes passed in. A key
    // that occurs twice keeps its last value.
    template <typename Entries>
    core::Json read_map(const core::Json& /*reference*/, const core::Json& shape, Entries entries, int depth)
    {
        core::Json out = core::Json::object();
        const std::string key_name = shape.at("key").value("locationName", "key");
        const std::string value_name = shape.at("value").value("locationName", "value");
        const core::Json& value_shape = model_.resolve(shape.at("value"));
        for (const pugi::xml_node entry : entries)
        {
            // Adds two levels because the value lies inside the entry, which lies inside the
            // element at depth.
            out[entry.child(key_name.c_str()).text().get()] =
                read(shape.at("value"), value_shape, entry.child(value_name.c_str()), depth + 2);
        }
        return out;
    }

private:
    const ServiceModel& model_;
};

// Parses a body and checks all of it before anything is read. The root returned points into
// document, which is why the caller supplies it and must keep it alive.
pugi::xml_node parse_document(pugi::xml_document& document, const std::string& body)
{
    const pugi::xml_parse_result result =
        document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result)
    {
        bad_response(fmt::format("malformed XML ({}) at offset {}", result.description(), result.offset));
    }
    const pugi::xml_node root = document.document_element();
    if (!root)
    {
        bad_response("no XML element");
    }
    // Walked without recursion so that no document, however deep, can exhaust the stack. The parser takes
    // bytes as they come and writes character references such as "&#xD800;" as they are, so texts are
    // checked here: what we hand on must be UTF-8.
    int depth = 1;
    // Goes through the tree in document order. For <a><b/><c/></a> it visits a at depth 1, then b
    // and c at depth 2, climbs back to a and stops. Text inside an element is a node of its own
    // and counts as a level.
    for (pugi::xml_node node = root; node;)
    {
        if (core::first_invalid_utf8(node.name()) || core::first_invalid_utf8(node.value()))
        {
            bad_response("text that is not UTF-8");
        }
        if (node.first_child())
        {
            node = node.first_child();
            if (++depth > MAX_RESPONSE_DEPTH)
            {
                bad_response("nesting too deep");
            }
            continue;
        }
        // Climbs until some ancestor has a next sibling. Stopping at the root keeps the walk from
        // going on to nodes beside it, such as a trailing comment.
        while (node && node != root && !node.next_sibling())
        {
            node = node.parent();
            --depth;
        }
        node = node == root ? pugi::xml_node() : node.next_sibling();
    }
    return root;
}

} // namespace

// Starts with an empty prefix, so top-level members get bare names. The result holds the input's
// members and nothing else.
Params query_params(const ServiceModel& model, const core::Json& input_shape, const core::Json& params,
                    QueryDialect dialect)
{
    QueryWriter writer(model, dialect);
    writer.write_structure(input_shape, params, "");
    return writer.take();
}

// Keeps the order of the pairs and encodes keys and values alike: the pairs Names.member.1, a and
// Names.member.2, b give "Names.member.1=a&Names.member.2=b".
std::string form_encode(const Params& params)
{
    std::string out;
    for (const auto& [key, value] : params)
    {
        // Every pair adds at least "=", so out is empty only before the first one, which makes it
        // a sound test for the separator.
        out += (out.empty() ? "" : "&") + uri_encode(key) + "=" + uri_encode(value);
    }
    return out;
}

core::Json parse_xml_response(const ServiceModel& model, const core::Json& operation, const HttpResponse& response,
                              QueryDialect dialect)
{
    pugi::xml_document document;
    // Parsed even if the operation has no output, because the request id is in the body too. An
    // empty body is therefore refused.
    const pugi::xml_node root = parse_document(document, response.body);
    core::Json out = core::Json::object();
    if (operation.contains("output"))
    {
        const core::Json& output = operation.at("output");
        pugi::xml_node start = root;
        // The wrapper is looked for directly below the root, and its absence is an error. Without
        // one in the model, the members are read from the root itself.
        if (output.contains("resultWrapper"))
        {
            const std::string wrapper = output.at("resultWrapper").get<std::string>();
            start = root.child(wrapper.c_str());
            if (!start)
            {
                bad_response(fmt::format("no <{}> element", wrapper));
            }
        }
        out = XmlReader(model).read_structure(model.resolve(output), start, 1);
    }
    // Read from the root and not from start, since the id lies outside the result wrapper. Looking
    // up a child of a missing node gives another missing node with empty text, so no step needs a
    // test.
    const std::string request_id = dialect == QueryDialect::EC2
                                       ? root.child("requestId").text().get()
                                       : root.child("ResponseMetadata").child("RequestId").text().get();
    if (!request_id.empty())
    {
        out["ResponseMetadata"]["RequestId"] = request_id;
    }
    return out;
}

// Unlike parse_xml_response this does not throw on a malformed body: it returns empty fields, so
// that the caller can still report the failed request. It looks up a few fixed children and does
// not recurse, so it needs no depth check.
ErrorFields parse_xml_error(const std::string& body)
{
    ErrorFields fields;
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8))
    {
        return fields;
    }
    // <ErrorResponse><Error>..</Error><RequestId/></ErrorResponse> (query),
    // <Response><Errors><Error>..</Error></Errors><RequestID/></Response> (EC2), or a bare <Error>.
    const pugi::xml_node root = document.document_element();
    pugi::xml_node error = root.child("Error");
    if (!error)
    {
        error = root.child("Errors").child("Error");
    }
    if (!error && std::string_view(root.name()) == "Error")
    {
        error = root;
    }
    // Shown and logged whatever the bytes: anything that is not UTF-8 becomes U+FFFD.
    const auto text_of = [](const pugi::xml_node node) { return core::decode_utf8_lossy(node.text().get()); };
    // The code is set only when there is text, so an absent code means that the body named none. A
    // missing message or request id is an empty string instead.
    if (std::string code = text_of(error.child("Code")); !code.empty())
    {
        fields.code = std::move(code);
    }
    fields.message = text_of(error.child("Message"));
    fields.request_id = text_of(root.child("RequestId"));
    // Element names are case-sensitive, so the two spellings need separate lookups.
    if (fields.request_id.empty())
    {
        fields.request_id = text_of(root.child("RequestID"));
    }
    return fields;
}

} // namespace velmora::aws::api::detail
