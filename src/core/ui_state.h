#pragma once

#include <nlohmann/ordered_map.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::core
{

inline constexpr int UI_STATE_VERSION = 1;
inline constexpr int MAX_COLUMN_WIDTH = 10000; // px

// Column key to width in px, in the order the table reported them.
using ColumnWidths = nlohmann::ordered_map<std::string, int>;

// Window layout and favourites; ordered maps so a load and save give the same bytes.
struct UIState
{
    // Table name ("instances", "tunnels") to its saved column widths.
    nlohmann::ordered_map<std::string, ColumnWidths> column_widths;
    // Profile name to its starred instance ids, in the order they were starred.
    nlohmann::ordered_map<std::string, std::vector<std::string>> favorites;

    bool operator==(const UIState&) const = default;
};

// The id removed (every occurrence) when present, else appended; other ids are never touched.
std::vector<std::string> toggle_favorite(const std::vector<std::string>& favorites, const std::string& instance_id);

namespace ui_state
{

// A file's text read: what is usable of it, and whether the file is damaged and should be moved aside.
struct ParsedUIState
{
    UIState state{};
    bool damaged = false;
};

// Never fails; the reason for `damaged` is logged.
ParsedUIState parse(const std::string& text);

// The file's text for `state`. Throws std::invalid_argument for text that is not UTF-8.
std::string to_text(const UIState& state);

// Never fails. A damaged file is logged and, unless it merely could not be read, moved aside to
// "ui-state.json.bad" (or ".bad.1", ".bad.2", ... never overwriting an older backup) so the next save
// cannot destroy favourites a person could still recover by hand.
UIState load(const std::filesystem::path& path);

// Writes the whole file through a temporary sibling and an atomic rename. Does not create the directory.
// Throws std::filesystem::filesystem_error (or std::invalid_argument for text that is not UTF-8).
void save(const UIState& state, const std::filesystem::path& path);

} // namespace ui_state

} // namespace velmora::core
