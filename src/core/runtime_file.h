#pragma once

#include "core/cancel.h"
#include "core/paths.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::core
{

inline constexpr int RUNTIME_VERSION = 1;
inline constexpr std::chrono::milliseconds COMMAND_LINE_TIMEOUT_MS{5000};

// A wall-clock reading in local time, no time zone, to the microsecond.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// One live tunnel process of a run: its pid is also its process-group id.
struct RuntimeEntry
{
    std::int64_t pid = 0;
    std::string profile;
    int local_port = 0; // 0 when the session had no port
    std::optional<LocalDateTime> started_at;

    bool operator==(const RuntimeEntry&) const = default;
};

struct OrphanEntry
{
    std::string tunnel_id;
    RuntimeEntry entry;

    bool operator==(const OrphanEntry&) const = default;
};

// Tunnel id to entry, in file order.
using RuntimeEntries = std::vector<std::pair<std::string, RuntimeEntry>>;

// A process's command line as one text, or absent when it is gone or cannot be read.
using CommandLineLookup = std::function<std::optional<std::string>(std::int64_t pid)>;
using LivenessCheck = std::function<bool(std::int64_t pid)>;

// "2026-12-15T04:50:32.123456", or "2026-12-15T04:50:32" when the microseconds are zero.
std::string format_local_date_time(LocalDateTime value);

// An ISO 8601 local date-time: "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM",
// ":SS", and a fraction of 1 to 6 digits. Anything else (a time zone included) is absent.
std::optional<LocalDateTime> parse_local_date_time(std::string_view text);

// The file's text for these entries. Throws std::invalid_argument for text that is not UTF-8.
std::string runtime_file_text(const RuntimeEntries& entries);

// The entries a file's text holds, in file order; damaged text reads as none. Never throws.
RuntimeEntries parse_runtime_text(const std::string& text);

// Replaces the file with exactly these entries (temporary sibling, then atomic rename; no sync).
// Throws std::filesystem::filesystem_error when the directory, the temporary file or the rename fails.
void write_runtime_file(const std::filesystem::path& path, const RuntimeEntries& entries);

// The entries in file order; a missing, unreadable or damaged file reads as none, and so does a link in the
// file's place, which is never followed. An unreadable file is logged. Never throws.
RuntimeEntries read_runtime_file(const std::filesystem::path& path);

// Signal 0: no such process is false, a process of another user is true. A pid that is not a
// positive process id (0 and negatives would address process groups) throws std::out_of_range.
bool is_process_alive(std::int64_t pid);

// The command line has the shape of our tunnel command with `local_port` quoted in its parameters.
bool looks_like_our_tunnel(std::string_view command_line, int local_port);

// "ps -p PID -o command=", found on PATH of `env` (the process environment when absent), trimmed.
// Absent when ps cannot be started, does not finish in `timeout`, or prints nothing. Throws CancelledError,
// with ps ended, once `cancel` is cancelled.
std::optional<std::string> ps_command_line(std::int64_t pid,
                                           std::chrono::milliseconds timeout = COMMAND_LINE_TIMEOUT_MS,
                                           const std::optional<EnvMap>& env = std::nullopt,
                                           const CancelToken& cancel = {});

// The entries whose process is alive and still looks like our tunnel on the recorded port, in entry
// order. Empty functions mean is_process_alive and ps_command_line. An entry whose pid names no single
// process (0, negative, beyond pid_t) is skipped with a warning. Starts processes: not for the UI thread.
// Throws only what `is_alive` throws.
std::vector<OrphanEntry> scan_for_orphans(const RuntimeEntries& entries, const LivenessCheck& is_alive = {},
                                          const CommandLineLookup& command_line_of = {});

// Sends `signal` to the process group `pid`; a group that is gone or not ours is ignored, and so is a
// pid of 1 or less, which would address init or every process we may signal. Never throws.
void kill_orphan_group(std::int64_t pid, int signal) noexcept;

} // namespace velmora::core
