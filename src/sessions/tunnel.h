#pragma once

// Starting one tunnel: its command line, the markers and failures read from its output, and local ports.

#include "core/check_kind.h"
#include "core/config.h"
#include "core/paths.h"
#include "sessions/session.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sessions
{

inline constexpr const char* DOCUMENT_LOCAL = "AWS-StartPortForwardingSession";
inline constexpr const char* DOCUMENT_REMOTE_HOST = "AWS-StartPortForwardingSessionToRemoteHost";
// Matched by hand rather than with std::regex, whose recursion can overflow the stack on a long line:
// the session id follows this prefix after optional white space; the ready line reads
// "Port {digits} opened for sessionId".
inline constexpr const char* SESSION_ID_PREFIX = "Starting session with SessionId:";
inline constexpr const char* RUNNING_MARKER_SUFFIX = " opened for sessionId";
inline constexpr const char* WAITING_MARKER = "Waiting for connections";
inline constexpr const char* DEFAULT_PROBE_HOST = "127.0.0.1";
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
    // Ports a taken port's failure must not suggest instead: other saved tunnels' local ports.
    std::vector<std::int64_t> reserved_ports{};
    // What a running tunnel is asked end to end (resolved: never AUTO), and how its messages name the destination.
    core::CheckKind check = core::CheckKind::NONE;
    // A profile whose role needs an MFA code: its temporary keys for the child's environment alone (never its
    // arguments), and no --profile, since the CLI would ask for a code on a terminal the child does not have.
    core::EnvMap credential_env{};

    // "{host}:{port}" of the destination, as the check's messages name it.
    std::string destination() const;

    bool uses_remote_host() const { return remote_host.has_value(); }

    bool operator==(const TunnelSpec&) const = default;
};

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
// The first available port in start+1 .. start+limit, never above 65535, that is not in `skip` (the ports other
// saved tunnels use: free now, but theirs at their next start).
std::optional<std::int64_t> next_free_port(std::int64_t start, std::span<const std::int64_t> skip = {},
                                           std::int64_t limit = 100, const std::string& host = DEFAULT_PROBE_HOST);
// The local ports of `definitions`, but for the one with `exclude_id`.
std::vector<std::int64_t> local_ports_of(std::span<const core::TunnelDef> definitions,
                                         const std::optional<std::string>& exclude_id = std::nullopt);

// The first definition other than `exclude_id` that already uses `candidate_port`.
std::optional<core::TunnelDef> duplicate_local_port(std::span<const core::TunnelDef> existing,
                                                    std::int64_t candidate_port,
                                                    const std::optional<std::string>& exclude_id = std::nullopt);

} // namespace velmora::sessions
