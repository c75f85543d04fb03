#pragma once

#include "aws/api/errors.h"
#include "aws/api/http.h"
#include "aws/api/service_model.h"
#include "core/json_text.h"

#include <string_view>

// The wire protocols of the services we call: "query", "ec2", "json" (1.1) and "rest-json". Requests and
// responses are core::Json keyed by the model's member names, as botocore hands them to Python: lists as
// arrays, integers as numbers, booleans as booleans, timestamps as ISO-8601 text ("2024-01-02T03:04:05+00:00").
namespace velmora::aws::api
{

// The HTTP request for one call, unsigned. `endpoint_url` has no trailing slash. Throws std::invalid_argument
// for an unknown operation, member or a parameter of the wrong type.
HttpRequest serialize_request(const ServiceModel& model, std::string_view operation, const core::Json& params,
                              std::string_view endpoint_url);

// The output of a successful (2xx) response, with "ResponseMetadata": {"RequestId", "HTTPStatusCode"}.
// Throws ResponseParseError for malformed, truncated, empty, too deeply nested or wrong-typed bodies.
core::Json parse_response(const ServiceModel& model, std::string_view operation, const HttpResponse& response);

// The ServiceError an error response stands for; an unreadable body gives one without a code.
ServiceError parse_error(const ServiceModel& model, std::string_view operation, const HttpResponse& response);

// False for operations the model marks as unsigned (SSO's GetRoleCredentials, SSO OIDC's CreateToken).
bool operation_is_signed(const ServiceModel& model, std::string_view operation);

// Nesting deeper than this in a response is refused.
inline constexpr int MAX_RESPONSE_DEPTH = 64;

} // namespace velmora::aws::api
