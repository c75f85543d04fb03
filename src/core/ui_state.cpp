/*
 * Turns the saved column widths and starred instance ids into JSON text and back, tolerating bad
 * input on the way in. Loading reads the file, parses it and picks out the usable values; a file
 * judged damaged is then renamed to a free backup name, while whatever was usable is still
 * returned. Saving builds the whole text first and hands it to the shared state-file writer. No
 * state is kept between calls, so the caller holds the UIState and passes it back to save.
 */
#include "core/ui_state.h"

#include "core/atomic_file.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/state_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora::core
{

namespace fs = std::filesystem;

namespace
{

std::shared_ptr<spdlog::logger> state_log()
{
    return logger("tarnlink.core.ui_state");
}

// Accepts 1 to MAX_COLUMN_WIDTH: 10000 is kept, while 0, -5 and 10001 come back absent and the
// caller drops just that column.
std::optional<int> read_width(const Json& value)
{
    if (!is_whole_number(value))
    {
        return std::nullopt;
    }
    // Positive numbers parse as unsigned, negative ones as signed; neither may be narrowed unchecked.
    if (value.is_number_unsigned())
    {
        const auto width = value.get<std::uint64_t>();
        // The range is checked in 64 bits before the cast, so a huge number cannot wrap into a
        // plausible int.
        return width > 0 && width <= static_cast<std::uint64_t>(MAX_COLUMN_WIDTH)
                   ? std::optional<int>(static_cast<int>(width))
                   : std::nullopt;
    }
    const auto width = value.get<std::int64_t>();
    return width > 0 && width <= MAX_COLUMN_WIDTH ? std::optional<int>(static_cast<int>(width)) : std::nullopt;
}

nlohmann::ordered_map<std::string, ColumnWidths> read_column_widths(const Json* value)
{
    nlohmann::ordered_map<std::string, ColumnWidths> tables;
    if (value == nullptr || !value->is_object())
    {
        return tables;
    }
    for (const auto& [table, columns] : value->items())
    {
        if (!columns.is_object())
        {
            continue;
        }
        ColumnWidths widths;
        for (const auto& [column, width] : columns.items())
        {
            if (const auto kept = read_width(width))
            {
                widths[column] = *kept;
            }
        }
        // A table with no valid width is left out, so an empty result tells parse that nothing
        // usable was found.
        if (!widths.empty())
        {
            tables[table] = std::move(widths);
        }
    }
    return tables;
}

nlohmann::ordered_map<std::string, std::vector<std::string>> read_favorites(const Json* value)
{
    nlohmann::ordered_map<std::string, std::vector<std::string>> favorites;
    if (value == nullptr || !value->is_object())
    {
        return favorites;
    }
    for (const auto& [profile, ids] : value->items())
    {
        if (!ids.is_array())
        {
            continue;
        }
        std::vector<std::string> kept;
        for (const Json& id : ids)
        {
            if (!id.is_string() || id.get_ref<const std::string&>().empty())
            {
                continue;
            }
            const auto& text = id.get_ref<const std::string&>();
            // Keeps the first of any duplicates, so ["a","b","a"] reads as a, b and the starring
            // order survives.
            if (std::find(kept.begin(), kept.end(), text) == kept.end())
            {
                kept.push_back(text);
            }
        }
        if (!kept.empty())
        {
            favorites[profile] = std::move(kept);
        }
    }
    return favorites;
}

// Present, not empty-like, and still nothing usable came of it.
bool unusable(const Json* value, bool yielded_anything)
{
    // One usable value is enough to pass: a section with some bad entries loses those entries but
    // does not mark the file as damaged.
    return value != nullptr && !is_empty_like(*value) && !yielded_anything;
}

// The first of "{name}.bad", "{name}.bad.1", ... that names nothing at all (not even a dangling link);
// empty, with `error` set, when a name cannot be examined.
fs::path free_backup_name(const fs::path& path, std::error_code& error)
{
    for (int n = 0;; ++n)
    {
        fs::path candidate = path;
        candidate += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
        // Looks at the name itself without following links, so a dangling link counts as taken and
        // the search moves on to the next number.
        const fs::file_type type = fs::symlink_status(candidate, error).type();
        if (type == fs::file_type::not_found)
        {
            // A missing name may also be reported through `error`, which move_aside would take for
            // failure; that is also why this case is tested before the error check below.
            error.clear();
            return candidate;
        }
        if (error)
        {
            return {};
        }
    }
}

void move_aside(const fs::path& path)
{
    std::error_code error;
    const fs::path target = free_backup_name(path, error);
    if (!error)
    {
        // On POSIX a rename silently replaces an existing target, hence the search for an unused
        // name first.
        fs::rename(path, target, error);
    }
    if (error)
    {
        state_log()->warn("Could not move ui-state.json aside: {}", error.message());
        return;
    }
    state_log()->info("Moved the damaged ui-state.json aside to {}", target.filename().string());
}

} // namespace

std::vector<std::string> toggle_favorite(const std::vector<std::string>& favorites, const std::string& instance_id)
{
    std::vector<std::string> updated = favorites;
    // Starring again after removal puts the id last: toggling "a" in [a, b] gives [b], and
    // toggling it once more gives [b, a].
    const auto removed = std::erase(updated, instance_id);
    if (removed == 0)
    {
        updated.push_back(instance_id);
    }
    return updated;
}

namespace ui_state
{

ParsedUIState parse(const std::string& text)
{
    Json root;
    try
    {
        root = parse_json_text(text);
    }
    catch (const std::exception& error)
    {
        state_log()->warn("Ignoring unparseable ui-state.json: {}", error.what());
        return {.damaged = true};
    }
    if (!root.is_object())
    {
        state_log()->warn("Ignoring ui-state.json: top level is not an object");
        return {.damaged = true};
    }
    const Json* widths = find_member(root, "column_widths");
    const Json* favorites = find_member(root, "favorites");
    // The values are positional and must follow the field order of UIState. Both readers accept a
    // null pointer for an absent member.
    UIState state{read_column_widths(widths), read_favorites(favorites)};
    // Must be worked out before `state` is moved into the result. Either section can mark the
    // file, yet the other one is still returned.
    const bool damaged =
        unusable(widths, !state.column_widths.empty()) || unusable(favorites, !state.favorites.empty());
    if (damaged)
    {
        state_log()->warn("Ignoring unusable favorites or column widths in ui-state.json");
    }
    return {.state = std::move(state), .damaged = damaged};
}

std::string to_text(const UIState& state)
{
    Json tables = Json::object();
    for (const auto& [table, widths] : state.column_widths)
    {
        // Empty tables and empty favourite lists are not written, matching the readers, which drop
        // them too.
        if (widths.empty())
        {
            continue;
        }
        Json columns = Json::object();
        for (const auto& [column, width] : widths)
        {
            columns[column] = width;
        }
        tables[table] = std::move(columns);
    }
    Json favorites = Json::object();
    for (const auto& [profile, ids] : state.favorites)
    {
        if (!ids.empty())
        {
            favorites[profile] = ids;
        }
    }
    Json root = Json::object();
    root["version"] = UI_STATE_VERSION;
    root["column_widths"] = std::move(tables);
    root["favorites"] = std::move(favorites);
    return to_json_text(root);
}

UIState load(const fs::path& path)
{
    std::string text;
    try
    {
        text = read_owned_file(path);
    }
    catch (const fs::filesystem_error& error)
    {
        if (!is_missing_file_error(error.code()))
        {
            state_log()->warn("Ignoring unreadable ui-state.json: {}", error.what());
        }
        // Returns without moving the file aside, since a failed read says nothing about its
        // contents.
        return {};
    }
    catch (const std::exception& error)
    {
        state_log()->warn("Ignoring unreadable ui-state.json: {}", error.what());
        return {};
    }
    ParsedUIState parsed = parse(text);
    if (parsed.damaged)
    {
        // Even if the move fails, which is only logged, the usable state is still returned.
        move_aside(path);
    }
    // A member of a local is not moved implicitly on return, so without std::move the maps would
    // be copied.
    return std::move(parsed.state);
}

void save(const UIState& state, const fs::path& path)
{
    // The text is complete before the writer is called, so an exception from to_text leaves the
    // existing file untouched.
    write_state_file(path, to_text(state));
}

} // namespace ui_state

} // namespace velmora::core
