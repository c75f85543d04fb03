#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws::api
{

// Reads the timestamps of the SSO token cache and of credential_process output:
// "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z", "UTC", "+HH:MM", "+HHMM" or "-HH:MM"
// ("T" may be a blank). A text without a zone is refused, as botocore cannot compare it either. The moment
// is clamped as clamp_expiry does.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

// An expiry as the clock keeps it: a moment before 1970 is taken as 1970-01-01 and one after 2200 as
// 2200-01-01. The clock counts nanoseconds in 64 bits, so a year like 9999 (which tools write for "never")
// would overflow it, and a moment near either end of its range would overflow a comparison with now.
std::chrono::system_clock::time_point clamp_expiry(std::chrono::sys_time<std::chrono::milliseconds> when);

// "YYYY-MM-DDTHH:MM:SSZ", the form the AWS CLI writes.
std::string format_iso8601(std::chrono::system_clock::time_point when);

} // namespace velmora::aws::api
