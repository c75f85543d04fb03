/*
 * Builds the text and fields of a service's error response.
 */
#include "aws/api/errors.h"

#include <fmt/format.h>

namespace velmora::aws::api
{

// The base is initialised first, so the text is formatted before the arguments are moved. Without
// a code it says "Unknown", while code() stays empty.
ServiceError::ServiceError(std::string service, std::string operation, std::optional<std::string> code,
                           std::string message, int http_status, std::string request_id)
    : ClientError(fmt::format("An error occurred ({}) when calling the {} operation: {}", code.value_or("Unknown"),
                              operation, message)),
      service_(std::move(service)), operation_(std::move(operation)), code_(std::move(code)),
      message_(std::move(message)), http_status_(http_status), request_id_(std::move(request_id))
{}

} // namespace velmora::aws::api
