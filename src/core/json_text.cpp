#include "core/json_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace velmora::core
{

namespace
{

void append_escaped(std::string& out, const std::string& text)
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
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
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
        // Decode one UTF-8 sequence; the parser has already rejected invalid input.
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if ((c & 0xE0U) == 0xC0U)
        {
            cp = c & 0x1FU;
            len = 2;
        }
        else if ((c & 0xF0U) == 0xE0U)
        {
            cp = c & 0x0FU;
            len = 3;
        }
        else if ((c & 0xF8U) == 0xF0U)
        {
            cp = c & 0x07U;
            len = 4;
        }
        if (len == 0 || i + len > size)
        {
            throw std::invalid_argument("invalid UTF-8 in JSON text");
        }
        for (std::size_t k = 1; k < len; ++k)
        {
            const unsigned char cc = bytes[i + k];
            if ((cc & 0xC0U) != 0x80U)
            {
                throw std::invalid_argument("invalid UTF-8 in JSON text");
            }
            cp = (cp << 6U) | (cc & 0x3FU);
        }
        i += len;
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

void append_value(std::string& out, const Json& value, int depth)
{
    const auto indent = [&out](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2U, ' ');
    };
    switch (value.type())
    {
    case Json::value_t::object:
    {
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
            append_escaped(out, key);
            out += ": ";
            append_value(out, member, depth + 1);
        }
        indent(depth);
        out.push_back('}');
        return;
    }
    case Json::value_t::array:
    {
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
        append_escaped(out, value.get_ref<const std::string&>());
        return;
    default:
        out += value.dump();
        return;
    }
}

} // namespace

std::string to_json_text(const Json& value)
{
    std::string out;
    append_value(out, value, 0);
    out.push_back('\n');
    return out;
}

Json parse_json_text(const std::string& text)
{
    // A repeated key keeps its first position and its last value.
    return Json::parse(text);
}

std::string json_type_name(const Json& value)
{
    switch (value.type())
    {
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "NoneType";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    default: return "float";
    }
}

bool is_whole_number(const Json& value)
{
    return value.is_number_integer();
}

} // namespace velmora::core
