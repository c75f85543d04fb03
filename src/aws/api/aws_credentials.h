#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora::aws::api
{

// Signing material. Never logged, never put into an error text or a file of ours.
struct Credentials
{
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    // Absent for long-term keys.
    std::optional<std::chrono::system_clock::time_point> expiration;
};

} // namespace velmora::aws::api
