#pragma once

#include "core/enum_text.h"

// What the tunnel manager knows of each tunnel, as the views and the controller read it.

#include "core/runtime_file.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::sessions
{

inline constexpr std::size_t LOG_BUFFER_CAPACITY_LINES = 500;

enum class SessionState
{
    IDLE,
    STARTING,
    RUNNING,
    STOPPING,
    FAILED,
};

inline constexpr std::array<SessionState, 3> ACTIVE_STATES = {
    SessionState::STARTING,
    SessionState::RUNNING,
    SessionState::STOPPING,
};

bool is_active_state(SessionState state);

// The member name in lower case, as the Activity page and sheets print it.
inline constexpr core::EnumTexts<SessionState, 5> SESSION_STATE_TEXTS{{
    {SessionState::IDLE, "idle"},
    {SessionState::STARTING, "starting"},
    {SessionState::RUNNING, "running"},
    {SessionState::STOPPING, "stopping"},
    {SessionState::FAILED, "failed"},
}};

inline std::string_view state_name(SessionState state)
{
    return core::text_of(SESSION_STATE_TEXTS, state);
}

// The last `capacity` lines of a tunnel's output; appending to a full ring drops the oldest line.
// Copies share their lines until one of them appends, so snapshots of a session (one per view row)
// do not copy up to 500 lines each. Not for concurrent use from several threads.
class LineRing
{
public:
    using const_iterator = std::deque<std::string>::const_iterator;

    explicit LineRing(std::size_t capacity = LOG_BUFFER_CAPACITY_LINES);

    void append(std::string line);
    // At most the newest `count` lines, oldest first.
    std::vector<std::string> tail(std::size_t count) const;

    std::size_t size() const { return lines().size(); }
    bool empty() const { return lines().empty(); }
    std::size_t capacity() const { return capacity_; }
    const std::string& back() const { return lines().back(); }
    const_iterator begin() const { return lines().begin(); }
    const_iterator end() const { return lines().end(); }

    bool operator==(const LineRing& other) const;

private:
    const std::deque<std::string>& lines() const;

    std::size_t capacity_;
    std::shared_ptr<std::deque<std::string>> lines_;
};

// Wall-clock time of the user's zone, as the runtime file stores it (no zone attached).
using core::LocalDateTime;

// The wall clock now, in the user's zone: what `started_at` is measured in.
LocalDateTime local_now();

// Where a started tunnel forwards to, as it was started: an edit saved since applies at its next start.
struct SessionTarget
{
    std::string instance;
    std::int64_t remote_port = 0;
    std::optional<std::string> remote_host; // absent: the instance itself

    bool operator==(const SessionTarget&) const = default;
};

// Live state of one tunnel; only the tunnel manager changes it.
struct ActiveSession
{
    std::string key; // the tunnel id
    std::string kind = "tunnel";
    std::string profile;
    std::string name; // the tunnel's name at its last start
    SessionState state = SessionState::IDLE;
    std::optional<pid_t> process; // the aws process, also its process-group leader
    std::optional<std::string> aws_session_id;
    std::optional<std::int64_t> local_port;
    std::optional<SessionTarget> target; // set by every spawn
    std::optional<LocalDateTime> started_at;
    // When its destination last answered through it (the end-to-end check); absent before the first answer.
    std::optional<LocalDateTime> last_checked;
    std::optional<std::string> last_error;
    // A start refused because its local port was taken: that port, and a free one to use instead.
    std::optional<std::int64_t> taken_port;
    std::optional<std::int64_t> suggested_port;
    LineRing log_buffer; // redacted output, plus the application's own notices

    bool operator==(const ActiveSession&) const = default;
};

// Tunnel id to session, in order of first creation. Sessions are never removed; their addresses
// stay valid as more are added. Do not change a stored session's `key`.
class SessionMap
{
public:
    using const_iterator = std::deque<ActiveSession>::const_iterator;

    // Replaces the session with the same key in place, or appends it.
    ActiveSession& insert_or_assign(ActiveSession session);
    ActiveSession* find(std::string_view key);
    const ActiveSession* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    std::size_t size() const { return sessions_.size(); }
    bool empty() const { return sessions_.empty(); }
    const_iterator begin() const { return sessions_.begin(); }
    const_iterator end() const { return sessions_.end(); }

private:
    // Lets find() look up a string_view without building a string.
    struct KeyHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::deque<ActiveSession> sessions_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

} // namespace velmora::sessions
