#pragma once

#include "core/config.h"
#include "core/runtime_file.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::sessions
{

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

// The member name in lower case ("idle", "running", ...), as the Activity page and sheets print it.
std::string_view state_name(SessionState state);

struct EnvironmentChoice
{
    std::optional<core::Environment> environment; // absent: "None"
    std::string_view label;
};

// Every view offers a tunnel's environment through this list, in this order.
inline constexpr std::array<EnvironmentChoice, 5> ENVIRONMENT_CHOICES = {{
    {core::Environment::PROD, "Prod"},
    {core::Environment::STAGING, "Staging"},
    {core::Environment::DEV, "Dev"},
    {core::Environment::LOCAL, "Local"},
    {std::nullopt, "None"},
}};

inline constexpr const char* DOCUMENT_LOCAL = "AWS-StartPortForwardingSession";
inline constexpr const char* DOCUMENT_REMOTE_HOST = "AWS-StartPortForwardingSessionToRemoteHost";
// Matched by hand rather than with std::regex, whose recursion can overflow the stack on a long line:
// the session id follows this prefix after optional white space; the ready line reads
// "Port {digits} opened for sessionId".
inline constexpr const char* SESSION_ID_PREFIX = "Starting session with SessionId:";
inline constexpr const char* RUNNING_MARKER_SUFFIX = " opened for sessionId";
inline constexpr const char* WAITING_MARKER = "Waiting for connections";
inline constexpr const char* DEFAULT_PROBE_HOST = "127.0.0.1";
inline constexpr std::size_t LOG_BUFFER_CAPACITY_LINES = 500;
inline constexpr std::int64_t MAX_PORT = 65535;

struct TunnelSpec
{
    std::string tunnel_id;
    std::string name;
    std::string profile;
    std::filesystem::path aws_binary;
    std::string target_instance;
    std::int64_t local_port = 0;
    std::int64_t remote_port = 0;
    std::optional<std::string> region;      // absent: aws uses the profile's region
    std::optional<std::string> remote_host; // absent: forward to the instance itself
    std::vector<std::filesystem::path> bin_dirs;

    bool uses_remote_host() const { return remote_host.has_value(); }

    bool operator==(const TunnelSpec&) const = default;
};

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

// Live state of one tunnel; only the tunnel manager changes it.
struct ActiveSession
{
    std::string key; // the tunnel id
    std::string kind = "tunnel";
    std::string profile;
    SessionState state = SessionState::IDLE;
    std::optional<pid_t> process; // the aws process, also its process-group leader
    std::optional<std::string> aws_session_id;
    std::optional<std::int64_t> local_port;
    std::optional<LocalDateTime> started_at;
    std::optional<std::string> last_error;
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

// One row of the tunnel views.
struct TunnelRow
{
    core::TunnelDef definition;
    std::string profile; // the profile that owns the definition
    std::optional<ActiveSession> session;

    SessionState state() const;
    bool is_active() const;
    std::string toggle_label() const;
    bool can_toggle() const;
    std::int64_t local_port() const;
    std::string endpoint() const;
};

struct TunnelGroup
{
    std::string label;
    std::vector<TunnelRow> rows;
};

enum class TunnelSortField
{
    NAME,
    STATUS,
    PORT,
};

// "name", "status", "port".
std::string_view to_text(TunnelSortField field);
std::optional<TunnelSortField> tunnel_sort_field_from_text(std::string_view text);

struct KnownFailure
{
    std::string cause;
    std::string next_action;

    bool operator==(const KnownFailure&) const = default;
};

// The arguments after the aws program itself.
std::vector<std::string> session_args(const TunnelSpec& spec);

std::optional<std::string> parse_session_id(std::string_view line);
bool is_running_marker(std::string_view line);
// Cause and next action for the first known failure found anywhere in `output`.
std::optional<KnownFailure> friendly_failure(std::string_view output);

// Whether a bind to host:port would succeed now. A hint, not a reservation. `host` is a dotted IPv4 address.
bool local_port_available(std::int64_t port, const std::string& host = DEFAULT_PROBE_HOST);
// The first available port in start+1 .. start+limit, never above 65535.
std::optional<std::int64_t> next_free_port(std::int64_t start, std::int64_t limit = 100,
                                           const std::string& host = DEFAULT_PROBE_HOST);

// The first definition other than `exclude_id` that already uses `candidate_port`.
std::optional<core::TunnelDef> duplicate_local_port(std::span<const core::TunnelDef> existing,
                                                    std::int64_t candidate_port,
                                                    const std::optional<std::string>& exclude_id = std::nullopt);

// The current profile's definitions, then the still-active tunnels of other profiles.
std::vector<TunnelRow> visible_tunnels(const std::string& current_profile, const core::ProfileMap& profile_defs,
                                       const SessionMap& sessions);

std::vector<TunnelRow> sort_tunnel_rows(std::vector<TunnelRow> rows, TunnelSortField by = TunnelSortField::NAME,
                                        bool descending = false);

// "Active" first, then one group per environment; empty groups left out, input order kept in each.
std::vector<TunnelGroup> group_tunnel_rows(std::vector<TunnelRow> rows);

} // namespace velmora::sessions
