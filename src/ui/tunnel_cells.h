#pragma once

// What a row of the tunnel panel shows, and which rows its filter keeps, worked out from the records
// alone: no widget, no table.

#include "core/config.h"
#include "sessions/tunnel_rows.h"
#include "ui/widgets/row_delegate.h"

#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ui
{

struct TunnelCells
{
    QString tunnel_id;

    sessions::SessionState state = sessions::SessionState::IDLE;
    std::optional<std::string> error; // the session's last error, for the dot
    bool prod_edge = false;           // the red left edge of a production row

    QString name;
    Segments name_second_line; // "via ", the target in monospace, " · up HH:MM:SS" while running
    std::optional<core::Environment> environment;
    QString name_accessible; // "{name}, {environment}" for a tagged tunnel, else empty
    QString name_tooltip;    // "Environment: {environment}" for a tagged tunnel, else empty

    QString source;      // the configured local port
    QString destination; // "{remote host or target}:{remote port}", also its tooltip

    QString toggle_label; // "Start", "Stop" or "Retry"
    bool toggle_enabled = true;

    bool operator==(const TunnelCells&) const = default;
};

// `now` is the local wall-clock time the uptime of a running tunnel is measured against.
TunnelCells tunnel_cells(const sessions::TunnelRow& row, core::LocalDateTime now);

// Whole seconds as HH:MM:SS, each part at least two digits; hours are not capped; negative spans count as 0.
QString format_uptime(std::chrono::seconds elapsed);
// "12 s ago", "3 min ago", "2 h ago": how long since a check answered.
QString format_ago(std::chrono::seconds elapsed);

// The filter text as the panel compares it: trimmed, then case-folded.
std::string tunnel_needle(std::string_view text);
// Whether the needle (from tunnel_needle) occurs in the name, the remote host (or the target when there is
// none), the configured local port or the environment value. An empty needle keeps every row.
bool tunnel_matches(const sessions::TunnelRow& row, std::string_view needle);

// "{label} · {count}".
QString group_header_text(std::string_view label, std::size_t count);

} // namespace velmora::ui
