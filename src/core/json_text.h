#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::core
{

using Json = nlohmann::ordered_json;

// The text every state file of ours is written as: two-space indent, ": " between key and value,
// every non-ASCII character as a \u escape (surrogate pairs above U+FFFF), keys in insertion order,
// and a final line feed. Strings must hold valid UTF-8.
std::string to_json_text(const Json& value);

// Parses UTF-8 JSON text; throws nlohmann::json::exception on bad syntax or invalid UTF-8.
// A repeated key keeps its last value, as most readers do.
Json parse_json_text(const std::string& text);

// The JSON type names users see in our messages ("list", "str", "int", "float", "bool", "NoneType", "dict").
std::string json_type_name(const Json& value);

// A JSON number written without fraction or exponent (never a boolean).
bool is_whole_number(const Json& value);

} // namespace velmora::core
