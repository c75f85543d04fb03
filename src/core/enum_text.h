#pragma once

// Every enum with a text form keeps one table of its members and their texts beside its declaration, and
// reads it both ways through these two functions, so the two directions can never disagree.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::core
{

template <typename Enum, std::size_t N> using EnumTexts = std::array<std::pair<Enum, std::string_view>, N>;

// The member's text; empty for a value the table does not list.
template <typename Enum, std::size_t N> constexpr std::string_view text_of(const EnumTexts<Enum, N>& table, Enum value)
{
    for (const auto& [member, text] : table)
    {
        if (member == value)
        {
            return text;
        }
    }
    return {};
}

// The member whose text is exactly `text`.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> enum_from_text(const EnumTexts<Enum, N>& table, std::string_view text)
{
    for (const auto& [member, member_text] : table)
    {
        if (member_text == text)
        {
            return member;
        }
    }
    return std::nullopt;
}

} // namespace velmora::core
