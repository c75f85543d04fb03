#pragma once

#include "core/enum_text.h"

#include <nlohmann/ordered_map.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core
{

inline constexpr std::size_t RECENT_LIMIT = 10;
inline constexpr int HISTORY_VERSION = 1;

enum class AccessKind
{
    SHELL,
    TUNNEL,
};

// The names the history file uses for each kind.
inline constexpr EnumTexts<AccessKind, 2> ACCESS_KIND_TEXTS{{
    {AccessKind::SHELL, "shell"},
    {AccessKind::TUNNEL, "tunnel"},
}};

inline std::string_view to_text(AccessKind kind)
{
    return text_of(ACCESS_KIND_TEXTS, kind);
}

inline std::optional<AccessKind> access_kind_from_text(std::string_view text)
{
    return enum_from_text(ACCESS_KIND_TEXTS, text);
}

// One instance the user reached, as the history file keeps it.
struct RecentAccess
{
    std::string instance_id;
    AccessKind kind = AccessKind::SHELL;
    // ISO-8601 text with its UTC offset, kept exactly as stored so a person can read the file.
    std::string at;
    // The instance's name at the time, so the entry still reads well once discovery no longer sees it.
    std::optional<std::string> label;

    // The moment `at` names; absent when it does not parse.
    std::optional<std::chrono::system_clock::time_point> accessed_at() const;

    bool operator==(const RecentAccess&) const = default;
};

// Profile name to its entries, newest first. Keeps file order so a load and save give the same bytes.
using History = nlohmann::ordered_map<std::string, std::vector<RecentAccess>>;

// "2024-05-01T09:30:00+00:00", with ".ffffff" only when the microseconds are not zero.
std::string format_iso_timestamp(std::chrono::system_clock::time_point moment);

// An ISO-8601 calendar date ("2024-05-01", "20240501") or date-time with optional fraction and offset
// ("T" or a space between; "Z", "+hh:mm", "+hhmm" or "+hh"). No offset means UTC; a date alone is midnight.
// A moment the clock cannot hold (before 1677-09-21T00:12:44Z or after 2262-04-11T23:47:16Z) is absent.
std::optional<std::chrono::system_clock::time_point> parse_iso_timestamp(std::string_view text);

// A new list with the instance at the front; an access without a label keeps the previously recorded one.
std::vector<RecentAccess> record_access(const std::vector<RecentAccess>& current, const std::string& instance_id,
                                        AccessKind kind, const std::optional<std::string>& label,
                                        std::chrono::system_clock::time_point now, std::size_t limit = RECENT_LIMIT);

// "just now", "{n}m ago", "{n}h ago" or "{n}d ago". Throws std::invalid_argument when `at` does not parse
// (a loaded history never holds such an entry).
std::string format_ago(std::string_view at, std::chrono::system_clock::time_point now);

namespace history
{

// The history a file's text holds. Never fails: damaged text is logged and read as empty.
History parse(const std::string& text);

// The file's text for `history`. Throws std::invalid_argument for text that is not UTF-8.
std::string to_text(const History& history);

// Never fails: a missing file is an empty history, a damaged one is logged and read as empty.
// The file is never changed on reading.
History load(const std::filesystem::path& path);

// Writes the whole file through a temporary sibling and an atomic rename. Does not create the directory.
// Throws std::filesystem::filesystem_error (or std::invalid_argument for text that is not UTF-8).
void save(const History& history, const std::filesystem::path& path);

} // namespace history

} // namespace velmora::core
