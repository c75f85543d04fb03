#pragma once

// The one place that reads UTF-8 and folds case. Every module that decodes bytes or compares user text
// goes through here, so the Instances page, the Tunnels page and every later filter agree.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core
{

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the UTF-8 sequence at `i` and advances past it. A malformed byte (bad lead, truncated or overlong
// sequence, surrogate, beyond U+10FFFF: the RFC 3629 rule) answers absent and is skipped alone, so decoding
// always progresses.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

// Offset of the first byte that does not start a well-formed sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Appends `cp` encoded as UTF-8; `cp` must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// `bytes` as valid UTF-8: each malformed byte becomes U+FFFD, everything else is copied unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Unicode's White_Space property: the ASCII blanks and line breaks, NEL, and every space and line or paragraph
// separator, such as the no-break space (Option+Space on a Mac) and the ideographic space.
bool is_white_space(char32_t cp);
// `text` without the white space at either end. Malformed bytes are not white space and stay.
std::string_view trim_white_space(std::string_view text);

// Lower case for comparing user text: every code point through Unicode's simple lower-case mapping (one
// code point to one, in every script; "İ" becomes "i", "Σ" becomes "σ"), each malformed byte as U+FFFD.
std::string fold_case(std::string_view text);
// The same, appended to `out`, so a caller folding many texts can reuse one buffer.
void append_folded(std::string& out, std::string_view text);

} // namespace velmora::core
