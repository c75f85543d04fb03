#pragma once

// Reading members of JSON documents from outside (state files, AWS responses) without trusting their shape:
// a member of the wrong type reads as absent, never as an exception.

#include "core/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core
{

// The member `key` of a JSON object; nullptr when `object` is no object or lacks the key.
const Json* find_member(const Json& object, std::string_view key);

// The member's text; absent when missing or not a string.
std::optional<std::string> text_member(const Json& object, std::string_view key);

// The member as a whole number above zero; absent when missing, not a whole number, or not positive.
std::optional<std::int64_t> positive_integer_member(const Json& object, std::string_view key);

// What a reader treats as "nothing here": null, false, zero, "", [] or {}.
bool is_empty_like(const Json& value);

} // namespace velmora::core
