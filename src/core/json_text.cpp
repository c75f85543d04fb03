#include "core/json_text.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora::core
{

void append_json_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;)
    {
        const unsigned char c = bytes[i];
        if (c < 0x80)
        {
            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20)
                {
                    out += fmt::format("\\u{:04x}", c);
                }
                else
                {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        // Only what the reader accepts is written, so a saved file always loads again.
        const std::size_t start = i;
        const auto decoded = next_code_point(text, i);
        if (!decoded)
        {
            throw std::invalid_argument(
                fmt::format("byte 0x{:02x} at offset {} of a text to write is not valid UTF-8", c, start));
        }
        const auto cp = static_cast<std::uint32_t>(*decoded);
        if (cp >= 0x10000U)
        {
            const std::uint32_t v = cp - 0x10000U;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800U + (v >> 10U), 0xDC00U + (v & 0x3FFU));
        }
        else
        {
            out += fmt::format("\\u{:04x}", cp);
        }
    }
    out.push_back('"');
}

namespace
{

void append_value(std::string& out, const Json& value, int depth)
{
    const auto indent = [&out](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2U, ' ');
    };
    switch (value.type())
    {
    case Json::value_t::object: {
        if (value.empty())
        {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items())
        {
            if (!first)
            {
                out.push_back(',');
            }
            first = false;
            indent(depth + 1);
            append_json_string(out, key);
            out += ": ";
            append_value(out, member, depth + 1);
        }
        indent(depth);
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        if (value.empty())
        {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& member : value)
        {
            if (!first)
            {
                out.push_back(',');
            }
            first = false;
            indent(depth + 1);
            append_value(out, member, depth + 1);
        }
        indent(depth);
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        append_json_string(out, value.get_ref<const std::string&>());
        return;
    default:
        out += value.dump();
        return;
    }
}

// Keeps a message valid UTF-8 so it can be shown and logged.
std::string readable(std::string_view text)
{
    std::string out;
    std::string_view rest = text;
    while (const auto bad = first_invalid_utf8(rest))
    {
        out.append(rest.substr(0, *bad));
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rest[*bad]));
        rest.remove_prefix(*bad + 1);
    }
    out.append(rest);
    return out;
}

std::string without_tag(std::string message)
{
    // "[json.exception.parse_error.101] ": users need the position and the problem, not the library's tag.
    if (message.starts_with("[json.exception."))
    {
        if (const auto end = message.find("] "); end != std::string::npos)
        {
            message.erase(0, end + 2);
        }
    }
    return message;
}

// The parser's messages quote the token it stopped in ("last read: '...'", "number overflow parsing '...'"),
// and a token can be part of a secret key or a session token. The message keeps where and what went wrong.
std::string without_input(std::string message, const std::string& token, std::string_view before)
{
    message = without_tag(std::move(message));
    const std::string last_read = "; last read: '" + token + "'";
    if (const auto at = message.find(last_read); at != std::string::npos)
    {
        message.erase(at, last_read.size());
    }
    else if (const auto quoted = message.find(" '" + token + "'"); quoted != std::string::npos)
    {
        // "number overflow parsing '1e999'": say where the token starts instead.
        before.remove_suffix(std::min(token.size(), before.size()));
        message.erase(quoted);
        if (message.ends_with(" parsing"))
        {
            message.erase(message.size() - 8);
        }
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto line_start = before.rfind('\n');
        const auto column = before.size() - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        message = fmt::format("{} at line {}, column {}", message, line, column);
    }
    if (token.size() >= 8 && message.find(token) != std::string::npos)
    {
        return "the JSON text cannot be read";
    }
    return readable(message);
}

// Builds the document for nlohmann's SAX parser: a repeated key keeps its first position and its last
// value. Inserting through ordered_json's map searches linearly, so one object with many members would
// cost quadratic time; each open object keeps a hash index instead. Nothing recurses, whatever the depth.
// NOLINTNEXTLINE(bugprone-exception-escape): only the Json destructor's own allocation can throw, and then nothing can
class DocumentBuilder
{
public:
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return add(Json(value)); }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& /*value*/) { return false; } // JSON text has no binary values
    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name)
    {
        open_.back().key = std::move(name);
        return true;
    }

    explicit DocumentBuilder(std::string_view text) : text_(text) {}

    template <class Exception> bool parse_error(std::size_t position, const std::string& token, const Exception& error)
    {
        throw JsonParseError(without_input(error.what(), token, text_.substr(0, std::min(position, text_.size()))));
    }

    Json take() { return std::move(root_); }

private:
    struct Open
    {
        Json value;
        std::unordered_map<std::string, std::size_t> index; // member name to position, for objects
        std::string key;                                    // name of the member being read
    };

    bool open(Json value)
    {
        open_.push_back(Open{std::move(value), {}, {}});
        return true;
    }

    bool close()
    {
        Json done = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(done));
    }

    bool add(Json value)
    {
        if (open_.empty())
        {
            root_ = std::move(value);
            return true;
        }
        Open& parent = open_.back();
        if (parent.value.is_array())
        {
            parent.value.get_ref<Json::array_t&>().push_back(std::move(value));
            return true;
        }
        auto& members = parent.value.get_ref<Json::object_t&>();
        if (const auto found = parent.index.find(parent.key); found != parent.index.end())
        {
            (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(value);
            return true;
        }
        parent.index.emplace(parent.key, members.size());
        if (members.size() == members.capacity())
        {
            // Its elements hold a const key, so the vector would grow by copying them, each value with its
            // whole subtree, recursing as deep as the document goes. Grown here, values move instead.
            Json::object_t grown;
            grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
            for (auto& [name, member] : members)
            {
                grown.emplace_back(name, std::move(member));
            }
            members.swap(grown);
        }
        // The vector underneath ordered_map: appending skips its linear search for the name.
        members.emplace_back(std::move(parent.key), std::move(value));
        return true;
    }

    std::string_view text_;
    std::vector<Open> open_;
    Json root_;
};

} // namespace

std::string compact_json_text(const Json& root)
{
    struct Frame
    {
        const Json* node;
        Json::const_iterator next;
    };
    std::string out;
    std::vector<Frame> stack;
    const auto open = [&out, &stack](const Json& value) {
        if (value.is_array() || value.is_object())
        {
            out.push_back(value.is_array() ? '[' : '{');
            stack.push_back(Frame{&value, value.cbegin()});
        }
        else
        {
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    };
    open(root);
    while (!stack.empty())
    {
        Frame& top = stack.back();
        if (top.next == top.node->cend())
        {
            out.push_back(top.node->is_array() ? ']' : '}');
            stack.pop_back();
            continue;
        }
        if (top.next != top.node->cbegin())
        {
            out.push_back(',');
        }
        const auto child = top.next++;
        if (top.node->is_object())
        {
            out += Json(child.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out.push_back(':');
        }
        open(*child); // may grow the stack; `top` is not used after this
    }
    return out;
}

std::string to_json_text(const Json& value)
{
    std::string out;
    append_value(out, value, 0);
    out.push_back('\n');
    return out;
}

Json parse_json_text(const std::string& text)
{
    if (const auto bad = first_invalid_utf8(text))
    {
        throw JsonParseError(
            fmt::format("byte 0x{:02x} at offset {} is not valid UTF-8", static_cast<unsigned char>(text[*bad]), *bad));
    }
    // nlohmann takes a NUL byte for the end of input, so "{...}\0garbage" would pass; JSON text never holds one.
    if (const auto nul = text.find('\0'); nul != std::string::npos)
    {
        throw JsonParseError(fmt::format("byte 0x00 at offset {} is not allowed in JSON text", nul));
    }
    try
    {
        DocumentBuilder builder(text);
        Json::sax_parse(text, &builder);
        return builder.take();
    }
    catch (const Json::exception& e)
    {
        // Not a syntax error (those arrive through the builder); the library's text names no input.
        throw JsonParseError(readable(without_tag(e.what())));
    }
}

std::string json_type_name(const Json& value)
{
    switch (value.type())
    {
    case Json::value_t::array:
        return "list";
    case Json::value_t::object:
        return "dict";
    case Json::value_t::string:
        return "str";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::null:
        return "NoneType";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    default:
        return "float";
    }
}

bool is_whole_number(const Json& value)
{
    return value.is_number_integer();
}

} // namespace velmora::core
