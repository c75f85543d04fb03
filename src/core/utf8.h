#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core
{

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the UTF-8 sequence at `i` and advances past it. A malformed byte (bad lead, truncated or overlong
// sequence, surrogate, beyond U+10FFFF) answers absent and is skipped alone, so decoding always progresses.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// `bytes` as valid UTF-8: each malformed byte becomes U+FFFD, everything else is copied unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

} // namespace velmora::core
