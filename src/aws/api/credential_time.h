#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

// Reads the timestamps of the SSO token cache and of credential_process output:
// "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z", "UTC", "+HH:MM", "+HHMM" or "-HH:MM"
// ("T" may be a blank). A text without a zone is refused, as botocore cannot compare it either.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ", the form the AWS CLI writes.
std::string format_iso8601(std::chrono::system_clock::time_point when);

} // namespace velmora::aws::api
