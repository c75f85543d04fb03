#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::ui
{

// Colour tokens of one appearance. Values are style-sheet colour texts: "#rrggbb" or "rgba(r,g,b,a)" with
// a between 0 and 1. Widgets that paint in code read them through current_tokens() (theme.h).
struct TokenTable
{
    std::string_view win;          // window-coloured surfaces: header bar, pages, tables, sheets, palette
    std::string_view side;         // sidebar and status bar
    std::string_view panel;        // raised controls
    std::string_view row_hover;    // hovered row, hovered list item
    std::string_view line;         // borders and row rules
    std::string_view text;         // primary text
    std::string_view muted;        // secondary text, second lines, ring of a selected row without focus
    std::string_view faint;        // headings, hints, unstarred star
    std::string_view accent;       // Shell button, primary sheet action, palette selection, focus rings
    std::string_view accent_soft;  // selected navigation item and table row, checked segment
    std::string_view ok;           // navigation count while tunnels run
    std::string_view warn;         // starting and stopping
    std::string_view idle;         // checked Local button
    std::string_view prod;         // production tags, red row edge, danger actions
    std::string_view prod_soft;    // checked Prod button background
    std::string_view staging;      // checked Staging button
    std::string_view staging_soft; // checked Staging button background
    std::string_view dev;          // checked Dev button
    std::string_view dev_soft;     // checked Dev button background
    std::string_view idle_soft;    // checked Local button background
    std::string_view gold;         // the favourite star
    std::string_view separator;    // vertical rules between table header sections
};

inline constexpr TokenTable LIGHT{
    .win = "#ffffff",
    .side = "#f5f5f7",
    .panel = "#f0f0f2",
    .row_hover = "#f2f4f7",
    .line = "#e1e1e6",
    .text = "#1f2328",
    .muted = "#6a737d",
    .faint = "#8c959f",
    .accent = "#3b82f6",
    .accent_soft = "rgba(59,130,246,0.14)",
    .ok = "#1a7f37",
    .warn = "#b8860b",
    .idle = "#6a737d",
    .prod = "#cf222e",
    .prod_soft = "rgba(207,34,46,0.12)",
    .staging = "#2563eb",
    .staging_soft = "rgba(59,130,246,0.14)",
    .dev = "#7c3aed",
    .dev_soft = "rgba(139,92,246,0.14)",
    .idle_soft = "rgba(106,115,125,0.14)",
    .gold = "#e0a800",
    .separator = "#c8c8d0",
};

inline constexpr TokenTable DARK{
    .win = "#1e1e1e",
    .side = "#191919",
    .panel = "#232323",
    .row_hover = "#2a2a2a",
    .line = "#2f2f2f",
    .text = "#e6e6e6",
    .muted = "#8b8f94",
    .faint = "#5d6166",
    .accent = "#3b82f6",
    .accent_soft = "rgba(59,130,246,0.16)",
    .ok = "#2fb35a",
    .warn = "#d4a017",
    .idle = "#6a737d",
    .prod = "#e5484d",
    .prod_soft = "rgba(229,72,77,0.16)",
    .staging = "#7aa7ff",
    .staging_soft = "rgba(59,130,246,0.16)",
    .dev = "#b49cff",
    .dev_soft = "rgba(139,92,246,0.16)",
    .idle_soft = "rgba(106,115,125,0.20)",
    .gold = "#ffd43b",
    .separator = "#444444",
};

using TokenMember = std::string_view TokenTable::*;

// Every key by the name the style-sheet rules use for it, in table order.
inline constexpr std::array<std::pair<std::string_view, TokenMember>, 22> TOKEN_KEYS = {{
    {"win", &TokenTable::win},
    {"side", &TokenTable::side},
    {"panel", &TokenTable::panel},
    {"row_hover", &TokenTable::row_hover},
    {"line", &TokenTable::line},
    {"text", &TokenTable::text},
    {"muted", &TokenTable::muted},
    {"faint", &TokenTable::faint},
    {"accent", &TokenTable::accent},
    {"accent_soft", &TokenTable::accent_soft},
    {"ok", &TokenTable::ok},
    {"warn", &TokenTable::warn},
    {"idle", &TokenTable::idle},
    {"prod", &TokenTable::prod},
    {"prod_soft", &TokenTable::prod_soft},
    {"staging", &TokenTable::staging},
    {"staging_soft", &TokenTable::staging_soft},
    {"dev", &TokenTable::dev},
    {"dev_soft", &TokenTable::dev_soft},
    {"idle_soft", &TokenTable::idle_soft},
    {"gold", &TokenTable::gold},
    {"separator", &TokenTable::separator},
}};

// A key added to the struct but not to TOKEN_KEYS would never reach the style sheet.
static_assert(sizeof(TokenTable) == TOKEN_KEYS.size() * sizeof(std::string_view));

// The value of the key of that name; absent for an unknown name.
constexpr std::optional<std::string_view> token_value(const TokenTable& table, std::string_view key)
{
    for (const auto& [name, member] : TOKEN_KEYS)
    {
        if (name == key)
        {
            return table.*member;
        }
    }
    return std::nullopt;
}

} // namespace velmora::ui
