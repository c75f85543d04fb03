#pragma once

#include "core/enum_text.h"

// The rows of the tunnel views: which tunnels are listed, in which order and groups. Pure.

#include "core/config.h"
#include "core/connection_command.h"
#include "sessions/session.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sessions
{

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

// When a failed tunnel's automatic restart comes, and which of its attempts it is.
struct RestartWait
{
    LocalDateTime at{};
    int attempt = 0;
    int max_attempts = 0;

    bool operator==(const RestartWait&) const = default;
};

// "retrying in 18 s, attempt 3/6", counted from `now` (never below 0 s).
std::string restart_wait_text(const RestartWait& wait, LocalDateTime now);

// One row of the tunnel views.
struct TunnelRow
{
    core::TunnelDef definition;
    std::string profile; // the profile that owns the definition
    std::optional<ActiveSession> session;
    // An active tunnel's row shows what it runs with; true when the saved definition says otherwise, which
    // applies at its next start.
    bool edited_while_running = false;
    bool other_profile = false;                // listed beside the selected profile's own tunnels
    bool saved = true;                         // false: a running tunnel whose definition is gone
    bool restart_pending = false;              // failed, with an automatic restart scheduled
    std::optional<RestartWait> restart_wait{}; // when that restart comes
    std::optional<std::string> port_holder{};  // who holds a taken local port: "postgres (pid 4121)"
    // The session's last error, with who holds the port when a taken port is why.
    std::optional<std::string> failure_reason() const;
    bool restarting = false; // an automatic restart has begun and the tunnel has not run since
    // Failed, or starting again after a failure, until it runs: what the tray and the counts call failing.
    bool failing() const;

    SessionState state() const;
    bool is_active() const;
    std::string toggle_label() const;
    bool can_toggle() const;
    // The port of a live or failed session; the definition's once the session is over (idle) or absent.
    std::int64_t local_port() const;
    std::string endpoint() const;
    // What the destination is reached with through the bound port; only while running.
    std::optional<core::ConnectionCommand> connection_command() const;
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

inline constexpr core::EnumTexts<TunnelSortField, 3> TUNNEL_SORT_FIELD_TEXTS{{
    {TunnelSortField::NAME, "name"},
    {TunnelSortField::STATUS, "status"},
    {TunnelSortField::PORT, "port"},
}};

inline std::string_view to_text(TunnelSortField field)
{
    return core::text_of(TUNNEL_SORT_FIELD_TEXTS, field);
}

inline std::optional<TunnelSortField> tunnel_sort_field_from_text(std::string_view text)
{
    return core::enum_from_text(TUNNEL_SORT_FIELD_TEXTS, text);
}

// The saved definition as an active session runs it: its target, ports and host as they were at its start.
// Anything else (the session is not active, or started before targets were kept) shows the saved one.
core::TunnelDef running_definition(const core::TunnelDef& saved, const ActiveSession* session);

// A row of a saved definition and its session, showing what the session runs with.
TunnelRow tunnel_row(const core::TunnelDef& saved, const std::string& profile, const ActiveSession* session);

// The current profile's definitions, then the tunnels of other profiles that are active or wait for an automatic
// restart (`restarting`: their ids), then active tunnels whose definition is gone.
// `retried`: the ids the restart policy is bringing back (restarted since their failure, not run since).
std::vector<TunnelRow> visible_tunnels(const std::string& current_profile, const core::ProfileMap& profile_defs,
                                       const SessionMap& sessions, std::span<const std::string> restarting = {},
                                       std::span<const std::string> retried = {});

std::vector<TunnelRow> sort_tunnel_rows(std::vector<TunnelRow> rows, TunnelSortField by = TunnelSortField::NAME,
                                        bool descending = false);
// The same order as indexes into the rows, which stay where they are.
std::vector<std::size_t> tunnel_row_order(const std::vector<TunnelRow>& rows,
                                          TunnelSortField by = TunnelSortField::NAME, bool descending = false);

// "Active" first, then one group per environment; empty groups left out, input order kept in each.
std::vector<TunnelGroup> group_tunnel_rows(std::vector<TunnelRow> rows);

// A group as indexes into the rows it was made from.
struct TunnelGroupOrder
{
    std::string label;
    std::vector<std::size_t> rows;
};
// The same groups over the rows at `order`, taken in that order, without copying a row.
std::vector<TunnelGroupOrder> group_tunnel_order(const std::vector<TunnelRow>& rows,
                                                 const std::vector<std::size_t>& order);

} // namespace velmora::sessions
