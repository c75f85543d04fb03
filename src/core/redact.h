#pragma once

#include <string>
#include <string_view>

namespace velmora::core
{

inline constexpr const char* REDACTED = "[redacted]";

// Masks credential-shaped text: AWS identifiers, named secrets, long opaque strings. Pure, thread-safe.
std::string redact(std::string_view text);

} // namespace velmora::core
