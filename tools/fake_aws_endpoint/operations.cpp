/*
 * Decides from one table which operations exist, which protocol each speaks and how it pages, and
 * routes a call to the function of its service. Those functions share the helpers here: they read
 * parameters, let page_window choose a slice of their matches, and wrap the result with XmlAnswer
 * or json_reply. Refusals leave as a thrown ServiceError instead of a Reply. The generator, the
 * counter and the issued identities in ServerState change while answering, so calls must hold the
 * server's lock.
 */
#include "operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace velmora::fake_aws
{
namespace
{

// A row of the operation table. Plain pointers to literals let the table be constexpr; an empty
// string, not null, marks an absent paging parameter.
struct OperationInfo
{
    const char* service;
    const char* operation;
    Protocol protocol;
    const char* size_param; // empty for operations that do not page
    const char* token_param;
};

// Adding a row makes an operation known to the lookups, but its service's answer function must
// handle it as well. Action names of the form-encoded protocols have to stay unique across
// services, because service_of_action returns the first match.
constexpr OperationInfo OPERATIONS[] = {
    {"sts", "GetCallerIdentity", Protocol::AWS_QUERY, "", ""},
    {"sts", "AssumeRole", Protocol::AWS_QUERY, "", ""},
    {"ssm", "DescribeInstanceInformation", Protocol::JSON, "MaxResults", "NextToken"},
    {"ssm", "TerminateSession", Protocol::JSON, "", ""},
    {"ec2", "DescribeInstances", Protocol::EC2, "MaxResults", "NextToken"},
    {"rds", "DescribeDBClusters", Protocol::AWS_QUERY, "MaxRecords", "Marker"},
    {"rds", "DescribeDBInstances", Protocol::AWS_QUERY, "MaxRecords", "Marker"},
    {"elasticache", "DescribeReplicationGroups", Protocol::AWS_QUERY, "MaxRecords", "Marker"},
    {"elasticache", "DescribeCacheClusters", Protocol::AWS_QUERY, "MaxRecords", "Marker"},
    {"elasticache", "DescribeServerlessCaches", Protocol::AWS_QUERY, "MaxResults", "NextToken"},
    {"sso", "GetRoleCredentials", Protocol::REST_JSON, "", ""},
    {"sso-oidc", "CreateToken", Protocol::REST_JSON, "", ""},
};

// The result points into the constant table, so it stays valid for the life of the program; null
// means the operation is unknown.
const OperationInfo* find_info(const std::string& service, const std::string& operation)
{
    for (const auto& info : OPERATIONS)
    {
        if (service == info.service && operation == info.operation)
        {
            return &info;
        }
    }
    return nullptr;
}

// The requested page size: absent when not given; throws when it is not a whole number.
std::optional<int> requested_size(const Call& call, const std::string& name)
{
    // The JSON protocol carries the size as a number in the body, the others as text among the
    // parameters. An explicit null counts as not given.
    if (call.protocol == Protocol::JSON)
    {
        const auto found = call.body.find(name);
        if (found == call.body.end() || found->is_null())
        {
            return std::nullopt;
        }
        if (!core::is_whole_number(*found))
        {
            throw ServiceError(400, "SerializationException", "Start of structure or map found where not expected.");
        }
        return found->get<int>();
    }
    const auto text = detail::param(call, name);
    if (!text)
    {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be consumed: "20x", "+5", an empty value and a number too large for int
    // are all refused.
    if (error != std::errc() || end != text->data() + text->size())
    {
        throw invalid_parameter(call.protocol, fmt::format("Invalid value '{}' for {}", *text, name));
    }
    return value;
}

// Builds the out-of-range error in the wording of the call's protocol; the caller throws it.
ServiceError size_out_of_range(const Call& call, const std::string& name, int value, const PageLimits& limits)
{
    switch (call.protocol)
    {
    case Protocol::JSON: {
        // Says which bound was broken. With limits 5 to 50, a MaxResults of 3 reads "Value '3' at
        // 'maxResults'" and "greater than or equal to 5"; 60 reads "less than or equal to 50".
        const bool low = value < limits.min_size;
        return invalid_parameter(
            call.protocol,
            fmt::format("1 validation error detected: Value '{}' at '{}{}' failed to satisfy constraint: Member must "
                        "have value {} than or equal to {}",
                        value, static_cast<char>(std::tolower(name[0])), name.substr(1), low ? "greater" : "less",
                        low ? limits.min_size : limits.max_size));
    }
    case Protocol::EC2:
        return invalid_parameter(call.protocol,
                                 fmt::format("Value ( {} ) for parameter maxResults is invalid. Expecting a value "
                                             "between {} and {}.",
                                             value, limits.min_size, limits.max_size));
    case Protocol::AWS_QUERY:
    case Protocol::REST_JSON:
        break;
    }
    return invalid_parameter(call.protocol, fmt::format("Invalid value {} for {}. Must be between {} and {}", value,
                                                        name, limits.min_size, limits.max_size));
}

} // namespace

std::string ServerState::random_text(std::size_t length, std::string_view alphabet)
{
    // Both ends of the distribution are inclusive, hence the minus one. The alphabet must not be
    // empty, or the upper end would wrap to a huge index.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
    {
        text += alphabet[pick(random)];
    }
    return text;
}

std::chrono::seconds ServerState::issued_lifetime(long requested_s) const
{
    return std::chrono::seconds(scenario.issued_lifetime_s ? *scenario.issued_lifetime_s : requested_s);
}

Identity& ServerState::issue_identity(const std::string& arn, const std::string& account, const std::string& user_id,
                                      std::chrono::seconds lifetime)
{
    Identity identity;
    // The counter makes ids unique and predictable in form: twelve hex digits, so the first is
    // ASIAFAKE000000000001.
    identity.access_key_id = fmt::format("ASIAFAKE{:012X}", ++issued_count);
    identity.secret_access_key = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    identity.session_token =
        "IQoJb3JpZ2luX2VjEFake" + random_text(120, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    identity.arn = arn;
    identity.account = account;
    identity.user_id = user_id;
    // Cut to whole seconds because format_iso8601 writes no fraction; the stored expiry then
    // equals its printed form.
    identity.expires = std::chrono::time_point_cast<std::chrono::seconds>(clock() + lifetime);
    issued_identities.push_back(std::move(identity));
    // The reference points into a vector, so it is good only until the next identity is issued;
    // copy what must last longer.
    return issued_identities.back();
}

std::optional<Protocol> protocol_of(const std::string& service, const std::string& operation)
{
    const auto* info = find_info(service, operation);
    return info ? std::optional<Protocol>(info->protocol) : std::nullopt;
}

std::optional<std::string> service_of_action(const std::string& action)
{
    for (const auto& info : OPERATIONS)
    {
        // Only these two protocols name their action in form fields. JSON and REST operations are
        // skipped, so their names never resolve this way.
        if (action == info.operation && (info.protocol == Protocol::AWS_QUERY || info.protocol == Protocol::EC2))
        {
            return info.service;
        }
    }
    return std::nullopt;
}

std::optional<PagingParams> paging_params(const std::string& service, const std::string& operation)
{
    const auto* info = find_info(service, operation);
    // The null test has to come first, as the second half reads through the pointer.
    if (info == nullptr || *info->size_param == '\0')
    {
        return std::nullopt;
    }
    return PagingParams{info->size_param, info->token_param};
}

// Chooses by service alone; the function called tells the service's operations apart.
Reply answer(Call& call, ServerState& state)
{
    if (call.service == "sts")
    {
        return detail::answer_sts(call, state);
    }
    if (call.service == "sso" || call.service == "sso-oidc")
    {
        return detail::answer_sso(call, state);
    }
    if (call.service == "ec2")
    {
        return detail::answer_ec2(call, state);
    }
    if (call.service == "ssm")
    {
        return detail::answer_ssm(call, state);
    }
    if (call.service == "rds")
    {
        return detail::answer_rds(call, state);
    }
    // The fallback takes every service not named above, so callers must have checked the operation
    // with protocol_of first.
    return detail::answer_elasticache(call, state);
}

namespace detail
{

// Turns the position decoded from the page token, and the page size, into a half-open range. With
// 25 items and size 10 the pages are 0..10, 10..20 and 20..25, and only the last has no token.
Window page_window(const Call& call, const ServerState& state, std::size_t total)
{
    const auto names = paging_params(call.service, call.operation);
    const PageLimits limits = state.scenario.limits_for(call.name());
    const auto requested = names ? requested_size(call, names->size) : std::nullopt;
    // Only a size the client asked for is checked; the default is taken as it is.
    if (requested && (*requested < limits.min_size || *requested > limits.max_size))
    {
        throw size_out_of_range(call, names->size, *requested, limits);
    }
    // With neither a requested nor a default size, the window runs to the end of the list.
    const auto size = requested ? requested : limits.default_size;
    Window window;
    const bool endless = state.scenario.endless_next_token;
    // A token may point past the end if fewer items match now; clamping yields an empty page and
    // keeps begin from exceeding end.
    window.begin = std::min(call.position.offset, total);
    if (endless && window.begin == total)
    {
        window.begin = 0; // past the last item the items start over, under a token never seen before
    }
    window.end = size ? std::min(total, window.begin + static_cast<std::size_t>(*size)) : total;
    if (window.end < total || endless)
    {
        // Repeating hands the client its own token back, so it sees the same one twice; the first
        // page has none to repeat and gets a fresh one. Fresh tokens contain the page number, so
        // they differ even when the offset comes round again.
        window.next_token = state.scenario.repeat_next_token && call.page_token
                                ? *call.page_token
                                : encode_page_token(call.name(), {call.position.page + 1, window.end});
    }
    return window;
}

// Builds the envelope at once and leaves result_ at the node where the operation adds its content.
// That node is a handle into document_ and is valid only as long as this object.
XmlAnswer::XmlAnswer(const Call& call, const char* xmlns)
{
    auto declaration = document_.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    auto root = document_.append_child((call.operation + "Response").c_str());
    root.append_attribute("xmlns") = xmlns;
    // EC2 puts its content directly under the root, next to requestId; the query protocol wraps it
    // in a Result element with the request id in a sibling.
    if (call.protocol == Protocol::EC2)
    {
        add_text(root, "requestId", call.request_id);
        result_ = root;
        return;
    }
    result_ = root.append_child((call.operation + "Result").c_str());
    root.append_child("ResponseMetadata").append_child("RequestId").text() = call.request_id.c_str();
}

Reply XmlAnswer::reply() const
{
    std::ostringstream out;
    // Raw format adds no indentation or line breaks, so no stray whitespace gets between elements.
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    Reply reply;
    reply.content_type = "text/xml";
    reply.body = out.str();
    return reply;
}

void add_text(pugi::xml_node parent, const char* name, const std::string& value)
{
    // pugixml copies the text and escapes markup characters when saving, so values are passed
    // unescaped.
    parent.append_child(name).text() = value.c_str();
}

void add_int(pugi::xml_node parent, const char* name, long value)
{
    parent.append_child(name).text() = std::to_string(value).c_str();
}

void add_bool(pugi::xml_node parent, const char* name, bool value)
{
    parent.append_child(name).text() = value ? "true" : "false";
}

void add_endpoint(pugi::xml_node parent, const char* name, const std::optional<Endpoint>& endpoint)
{
    if (!endpoint)
    {
        return;
    }
    auto node = parent.append_child(name);
    add_text(node, "Address", endpoint->address);
    if (endpoint->port)
    {
        add_int(node, "Port", *endpoint->port);
    }
}

Reply json_reply(const core::Json& body, Protocol protocol)
{
    Reply reply;
    reply.content_type = protocol == Protocol::JSON ? "application/x-amz-json-1.1" : "application/json";
    // Compact output. Invalid UTF-8 is replaced rather than thrown on, so an odd string in a
    // scenario still gets an answer.
    reply.body = body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    return reply;
}

// Keeps an absent parameter apart from an empty one, which numbered relies on to find the end of a
// list.
std::optional<std::string> param(const Call& call, const std::string& name)
{
    const auto found = call.params.find(name);
    return found == call.params.end() ? std::nullopt : std::optional<std::string>(found->second);
}

bool param_true(const Call& call, const std::string& name)
{
    // Just the exact text "true" counts; "True", "1" and an absent parameter are all false.
    return param(call, name) == "true";
}

} // namespace detail

} // namespace velmora::fake_aws
