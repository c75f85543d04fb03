#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::core
{

using Json = nlohmann::ordered_json;

// The text every state file of ours is written as: two-space indent, ": " between key and value,
// every non-ASCII character as a \u escape (surrogate pairs above U+FFFF), keys in insertion order,
// and a final line feed. Strings must hold valid UTF-8.
std::string to_json_text(const Json& value);

// The compact text dump() writes ("[1,{\"a\":null}]"), built without recursion so that any nesting depth is safe.
std::string compact_json_text(const Json& root);

// One JSON string in that form, quotes included. Throws std::invalid_argument for text that is not valid
// UTF-8, so nothing is written that the reader would refuse.
void append_json_string(std::string& out, std::string_view text);

// Text that is not valid UTF-8 JSON; the message says where and why, and is itself valid UTF-8.
class JsonParseError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// Parses UTF-8 JSON text in linear time without recursion, and without copying any value it has read. A repeated key
// keeps its first position and its last value, as most readers do. Invalid UTF-8 and NUL bytes are errors. Throws
// JsonParseError.
Json parse_json_text(const std::string& text);

// The JSON type names users see in our messages ("list", "str", "int", "float", "bool", "NoneType", "dict").
std::string json_type_name(const Json& value);

// A JSON number written without fraction or exponent (never a boolean).
bool is_whole_number(const Json& value);

} // namespace velmora::core
