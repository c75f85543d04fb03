#pragma once

// Helpers shared by the protocol implementations; not part of the library's interface.

#include "aws/api/http.h"
#include "aws/api/service_model.h"
#include "core/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::aws::api::detail
{

using Params = std::vector<std::pair<std::string, std::string>>;

// Query and EC2 dialects of the form-encoded request.
enum class QueryDialect
{
    AWS_QUERY,
    EC2,
};

Params query_params(const ServiceModel& model, const core::Json& input_shape, const core::Json& params,
                    QueryDialect dialect);
std::string form_encode(const Params& params);

core::Json parse_xml_response(const ServiceModel& model, const core::Json& operation, const HttpResponse& response,
                              QueryDialect dialect);

core::Json json_body(const ServiceModel& model, const core::Json& shape, const core::Json& params, bool rest);
core::Json parse_json_shape(const ServiceModel& model, const core::Json& shape, const core::Json& value, int depth);

struct ErrorFields
{
    std::optional<std::string> code;
    std::string message;
    std::string request_id;
};
ErrorFields parse_xml_error(const std::string& body);
ErrorFields parse_json_error(const HttpResponse& response, bool rest);

// A member's name on the wire: its locationName, else its name.
std::string wire_name(const core::Json& reference, const std::string& member);

// ISO-8601 text ("2024-01-02T03:04:05+00:00", microseconds when present) of a timestamp given as ISO-8601
// text or epoch seconds; absent when it is neither.
std::optional<std::string> normalise_timestamp(const core::Json& value);
std::optional<std::string> normalise_timestamp_text(std::string_view text);
// Epoch seconds of ISO-8601 text or a number.
std::optional<double> timestamp_seconds(const core::Json& value);

// Throws std::invalid_argument naming the member path.
[[noreturn]] void bad_parameter(std::string_view path, std::string_view why);
// Throws ResponseParseError.
[[noreturn]] void bad_response(std::string_view why);

} // namespace velmora::aws::api::detail
