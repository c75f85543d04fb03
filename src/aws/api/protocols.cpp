/*
 * Turns an operation name and JSON parameters into an unsigned HTTP request, and an HTTP response
 * back into JSON or a ServiceError. The model's protocol picks the path: query and ec2 send a
 * form, json posts one JSON body, and rest-json spreads members over path, querystring, headers
 * and body. A caller serializes, sends, then uses parse_response for a success or parse_error for
 * a failure, with the same model and operation name throughout. The timestamp helpers bring epoch
 * numbers and ISO-8601 text into one UTC form. Nothing is kept between calls.
 */
#include "aws/api/protocols.h"

#include "aws/api/protocol_detail.h"
#include "aws/api/url.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace velmora::aws::api
{
namespace detail
{
namespace
{

// Reads exactly `count` ASCII digits and moves `text` past them. On failure `text` stays where it
// was, though `out` may already hold part of a number. With count 4, "2024-01" gives 2024 and
// leaves "-01".
bool read_digits(std::string_view& text, std::size_t count, int& out)
{
    if (text.size() < count)
    {
        return false;
    }
    out = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

// Takes one character when it is among `allowed`, and otherwise leaves `text` alone. Callers can
// therefore treat a character as optional by ignoring the result.
bool read_char(std::string_view& text, std::string_view allowed)
{
    if (text.empty() || allowed.find(text.front()) == std::string_view::npos)
    {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// Works through its own copy of the view from left to right, each step starting where the last one
// stopped. A date without a time is refused, and a text without an offset is read as UTC.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_iso8601(std::string_view text)
{
    using namespace std::chrono;
    int y = 0;
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int s = 0;
    // The order of these reads is the grammar itself, and || stops at the first mismatch. Date and
    // time may be parted by T, t or a space.
    if (!read_digits(text, 4, y) || !read_char(text, "-") || !read_digits(text, 2, mo) || !read_char(text, "-") ||
        !read_digits(text, 2, d) || !read_char(text, "Tt ") || !read_digits(text, 2, h) || !read_char(text, ":") ||
        !read_digits(text, 2, mi) || !read_char(text, ":") || !read_digits(text, 2, s))
    {
        return std::nullopt;
    }
    long long micros = 0;
    if (read_char(text, ".,"))
    {
        int digits = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9')
        {
            // Digits after the sixth are consumed but dropped, so ".1234567" gives 123456
            // microseconds. However long the fraction is, micros stays below one million.
            if (digits < 6)
            {
                micros = micros * 10 + (text.front() - '0');
            }
            ++digits;
            text.remove_prefix(1);
        }
        // A separator with no digit behind it, as in "03:04:05.", is an error.
        if (digits == 0)
        {
            return std::nullopt;
        }
        // Scales a short fraction up to microseconds: ".5" has one digit, so 5 is multiplied by
        // ten five times and becomes 500000.
        for (int i = digits; i < 6; ++i)
        {
            micros *= 10;
        }
    }
    int offset_minutes = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        // The sign is kept apart from the hours, as "-00:30" would lose it if it were carried by
        // an hour value of 0.
        const int sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
        int oh = 0;
        int om = 0;
        if (!read_digits(text, 2, oh))
        {
            return std::nullopt;
        }
        // The colon is optional, so "+05:30" and "+0530" both give 5 * 60 + 30 = 330 minutes.
        read_char(text, ":");
        if (!read_digits(text, 2, om))
        {
            return std::nullopt;
        }
        offset_minutes = sign * (oh * 60 + om);
    }
    else
    {
        // The result is ignored on purpose: "Z", "z" and no zone at all mean offset 0. Any other
        // character is still in `text` and fails the check below.
        read_char(text, "Zz");
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Leftover text fails here, as do dates such as 30 February, which year_month_day can hold but
    // ok() rejects. Second 60 is let through for leap seconds and rolls over, so 23:59:60 becomes
    // midnight of the next day.
    if (!text.empty() || !date.ok() || h > 23 || mi > 59 || s > 60)
    {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 10:00+05:30 becomes 10 hours plus -330 minutes, which
    // is 04:30. The sum is a time point, so crossing midnight also moves the date.
    return sys_days{date} + hours{h} + minutes{mi - offset_minutes} + seconds{s} + microseconds{micros};
}

std::string format_iso8601(std::chrono::sys_time<std::chrono::microseconds> t)
{
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
    // second before the epoch falls on 1969-12-31 with 86399 seconds of the day gone.
    const auto day_start = floor<days>(t);
    const year_month_day date{day_start};
    const hh_mm_ss<microseconds> time{t - day_start};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    // Whole seconds print without a fraction and others with six digits, so half a second ends in
    // ".500000+00:00".
    if (time.subseconds().count() != 0)
    {
        out += fmt::format(".{:06}", time.subseconds().count());
    }
    return out + "+00:00";
}

// Years 0001 to 9999, as Python's datetime allows.
constexpr double MIN_EPOCH_SECONDS = -62135596800.0;
// The last whole second of the range, so even half a second more is refused. These bounds also
// keep the later multiplication by 1e6 well inside a long long.
constexpr double MAX_EPOCH_SECONDS = 253402300799.0;

} // namespace

// Parses and prints again, so equal instants get equal text: "2024-01-02T08:34:05+05:30" and
// "2024-01-02T03:04:05Z" both become "2024-01-02T03:04:05+00:00".
std::optional<std::string> normalise_timestamp_text(std::string_view text)
{
    if (const auto t = parse_iso8601(text))
    {
        return format_iso8601(*t);
    }
    return std::nullopt;
}

// A JSON number is taken as seconds since the epoch and a string as ISO-8601. Digits inside a
// string, such as "1700000000", are not read as a number and give nothing, as do booleans and
// null.
std::optional<double> timestamp_seconds(const core::Json& value)
{
    if (value.is_number())
    {
        const double seconds = value.get<double>();
        // NaN compares false with both bounds and would pass them, hence the separate isfinite
        // test.
        if (!std::isfinite(seconds) || seconds < MIN_EPOCH_SECONDS || seconds > MAX_EPOCH_SECONDS)
        {
            return std::nullopt;
        }
        return seconds;
    }
    if (value.is_string())
    {
        if (const auto t = parse_iso8601(value.get_ref<const std::string&>()))
        {
            return static_cast<double>(t->time_since_epoch().count()) / 1e6;
        }
    }
    return std::nullopt;
}

std::optional<std::string> normalise_timestamp(const core::Json& value)
{
    // Strings skip timestamp_seconds so that their microseconds stay integers and never pass
    // through a double.
    if (value.is_string())
    {
        return normalise_timestamp_text(value.get_ref<const std::string&>());
    }
    const auto seconds = timestamp_seconds(value);
    if (!seconds)
    {
        return std::nullopt;
    }
    // Rounded rather than cut off, as many decimal fractions have no exact double and could land
    // just below the intended microsecond.
    const auto micros = static_cast<long long>(std::llround(*seconds * 1e6));
    return format_iso8601(std::chrono::sys_time<std::chrono::microseconds>{std::chrono::microseconds{micros}});
}

// The name used on the wire is the reference's locationName, or the member's own name when the
// model gives none.
std::string wire_name(const core::Json& reference, const std::string& member)
{
    return reference.value("locationName", member);
}

// Throws the exception type that serialize_request promises for bad input; it never returns, so
// callers need no code after it.
void bad_parameter(std::string_view path, std::string_view why)
{
    throw std::invalid_argument(fmt::format("Invalid parameter {}: {}", path, why));
}

void bad_response(std::string_view why)
{
    throw ResponseParseError(fmt::format("Unable to parse the response: {}", why));
}

} // namespace detail

namespace
{

// The order of `names` is the order of preference. The result is the pointer response.header gave,
// or null when none of the names is present.
const std::string* first_header(const HttpResponse& response, std::initializer_list<std::string_view> names)
{
    for (const std::string_view name : names)
    {
        if (const std::string* value = response.header(name))
        {
            return value;
        }
    }
    return nullptr;
}

// Copies the id out of the response, and gives an empty string when neither header is there.
std::string header_request_id(const HttpResponse& response)
{
    const std::string* id = first_header(response, {"x-amzn-RequestId", "x-amz-request-id"});
    return id != nullptr ? *id : std::string();
}

// A rest-json request: labels in the path, querystring and header members, the rest as a JSON body.
HttpRequest serialize_rest_json(const ServiceModel& model, const core::Json& operation, const core::Json& params,
                                std::string_view endpoint_url)
{
    const core::Json& http = operation.at("http");
    HttpRequest request{http.at("method").get<std::string>(), {}, {}, {}};
    std::string uri = http.at("requestUri").get<std::string>();
    std::vector<std::pair<std::string, std::string>> query;
    std::string query_text;
    // The model's requestUri may bring a fixed query of its own. "/a?b=c" is split into the path
    // "/a" and the text "b=c", so labels are filled in the path alone and later pairs are appended
    // to the fixed part.
    if (const auto question = uri.find('?'); question != std::string::npos)
    {
        query_text = uri.substr(question + 1);
        uri.resize(question);
    }
    core::Json body_params = core::Json::object();
    bool has_body_members = false;
    if (operation.contains("input"))
    {
        const core::Json& input = model.resolve(operation.at("input"));
        // The loop below walks the model's members and would pass over a misspelt parameter in
        // silence, so unknown names are refused first.
        for (const auto& [name, value] : params.items())
        {
            if (!input.at("members").contains(name))
            {
                detail::bad_parameter(name, "not a member of the input");
            }
        }
        for (const auto& [name, reference] : input.at("members").items())
        {
            const std::string location = reference.value("location", "");
            // Set from the model, not from what the caller passed: an operation that has body
            // members sends a JSON body even when none of them was given.
            has_body_members = has_body_members || location.empty();
            if (!params.contains(name) || location.empty())
            {
                if (location.empty() && params.contains(name))
                {
                    // Copied as it is, since json_body does the conversion for the whole body
                    // later.
                    body_params[name] = params.at(name);
                }
                continue;
            }
            const core::Json& value = params.at(name);
            // A string is used as it stands because dump() would put quotes around it; 10 becomes
            // "10" and true becomes "true".
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            const std::string wire = detail::wire_name(reference, name);
            if (location == "uri")
            {
                // A label is written "{Name}" or, when greedy, "{Name+}". Both spellings are
                // tried, and the flag tells uri_encode which one matched.
                for (const bool greedy : {false, true})
                {
                    const std::string label = "{" + wire + (greedy ? "+}" : "}");
                    if (const auto at = uri.find(label); at != std::string::npos)
                    {
                        uri.replace(at, label.size(), uri_encode(text, greedy));
                    }
                }
            }
            else if (location == "querystring")
            {
                query.emplace_back(wire, text);
            }
            else if (location == "header")
            {
                request.headers.emplace_back(wire, text);
            }
        }
        // Without body members in the model the request has neither a body nor a Content-Type
        // header.
        if (has_body_members)
        {
            request.body = detail::json_body(model, input, body_params, true).dump();
            request.headers.emplace_back("Content-Type", "application/json");
        }
    }
    for (const auto& [key, value] : query)
    {
        // Pairs are encoded here, while the fixed part from requestUri stays verbatim. With "b=c"
        // already there, max and 10 make "b=c&max=10".
        query_text += (query_text.empty() ? "" : "&") + uri_encode(key) + "=" + uri_encode(value);
    }
    std::string url = std::string(endpoint_url) + uri + (query_text.empty() ? "" : "?" + query_text);
    request.url = std::move(url);
    return request;
}

} // namespace

// A missing authtype counts as "v4", so an operation is signed unless the model says exactly
// "none".
bool operation_is_signed(const ServiceModel& model, std::string_view operation)
{
    return model.operation(operation).value("authtype", "v4") != "none";
}

HttpRequest serialize_request(const ServiceModel& model, std::string_view operation_name, const core::Json& params,
                              std::string_view endpoint_url)
{
    const core::Json& operation = model.operation(operation_name);
    // Checked before the protocols part ways, as they look parameters up by name.
    if (!params.is_object())
    {
        detail::bad_parameter(operation_name, "the parameters must be a JSON object");
    }
    const std::string protocol = model.protocol();
    if (protocol == "query" || protocol == "ec2")
    {
        // Action and Version come first in the form, followed by the flattened members.
        detail::Params form = {{"Action", std::string(operation_name)},
                               {"Version", model.metadata().at("apiVersion").get<std::string>()}};
        if (operation.contains("input"))
        {
            const auto dialect = protocol == "ec2" ? detail::QueryDialect::EC2 : detail::QueryDialect::AWS_QUERY;
            const detail::Params members =
                detail::query_params(model, model.resolve(operation.at("input")), params, dialect);
            form.insert(form.end(), members.begin(), members.end());
        }
        else if (!params.empty())
        {
            detail::bad_parameter(operation_name, "the operation takes no parameters");
        }
        return {"POST",
                std::string(endpoint_url) + "/",
                {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                detail::form_encode(form)};
    }
    if (protocol == "json")
    {
        const core::Json& metadata = model.metadata();
        // An operation without input still posts "{}" as its body.
        core::Json body = core::Json::object();
        if (operation.contains("input"))
        {
            body = detail::json_body(model, model.resolve(operation.at("input")), params, false);
        }
        // The URL is the same for all operations of a json service, so X-Amz-Target names the one
        // wanted, as prefix, dot and operation. A jsonVersion of "1.1" gives the content type
        // "application/x-amz-json-1.1".
        return {
            "POST",
            std::string(endpoint_url) + "/",
            {{"Content-Type", "application/x-amz-json-" + metadata.value("jsonVersion", "1.0")},
             {"X-Amz-Target", fmt::format("{}.{}", metadata.at("targetPrefix").get<std::string>(), operation_name)}},
            body.dump()};
    }
    if (protocol == "rest-json")
    {
        return serialize_rest_json(model, operation, params, endpoint_url);
    }
    // Also reached when the metadata names no protocol, since protocol() then returns an empty
    // string.
    throw std::invalid_argument(fmt::format("Unsupported protocol {} of service {}", protocol, model.service()));
}

core::Json parse_response(const ServiceModel& model, std::string_view operation_name, const HttpResponse& response)
{
    const core::Json& operation = model.operation(operation_name);
    const std::string protocol = model.protocol();
    core::Json out;
    if (protocol == "query" || protocol == "ec2")
    {
        out =
            detail::parse_xml_response(model, operation, response,
                                       protocol == "ec2" ? detail::QueryDialect::EC2 : detail::QueryDialect::AWS_QUERY);
    }
    else
    {
        // A body of whitespace counts as empty. For rest-json that means an empty result, while
        // for json with an output shape it goes on to the parser.
        const bool empty = response.body.find_first_not_of(" \t\r\n") == std::string::npos;
        if (!operation.contains("output") || (empty && protocol == "rest-json"))
        {
            out = core::Json::object();
        }
        else
        {
            core::Json body;
            try
            {
                body = core::parse_json_text(response.body);
            }
            catch (const core::JsonParseError& error)
            {
                detail::bad_response(error.what());
            }
            out = detail::parse_json_shape(model, model.resolve(operation.at("output")), body, 0);
        }
    }
    // Indexing creates the entry when the parser left none, and the first assignment below turns
    // that null into an object.
    core::Json& metadata = out["ResponseMetadata"];
    // An id already found in the body wins over the one in the headers. With neither, RequestId is
    // an empty string rather than missing.
    if (!metadata.contains("RequestId"))
    {
        metadata["RequestId"] = header_request_id(response);
    }
    metadata["HTTPStatusCode"] = response.status;
    return out;
}

ServiceError parse_error(const ServiceModel& model, std::string_view operation, const HttpResponse& response)
{
    const std::string protocol = model.protocol();
    detail::ErrorFields fields;
    if (protocol == "query" || protocol == "ec2")
    {
        fields = detail::parse_xml_error(response.body);
    }
    else
    {
        fields = detail::parse_json_error(response, protocol == "rest-json");
    }
    // Same preference as in parse_response: the body's id first, the header's as a fallback.
    if (fields.request_id.empty())
    {
        fields.request_id = header_request_id(response);
    }
    // A made-up message is used when both code and message are missing. An error with just one of
    // them keeps what the service sent.
    if (!fields.code && fields.message.empty())
    {
        fields.message = fmt::format("the service answered HTTP {} without a readable error", response.status);
    }
    return {model.service(),           std::string(operation), std::move(fields.code),
            std::move(fields.message), response.status,        std::move(fields.request_id)};
}

} // namespace velmora::aws::api
