/*
 * Works out the texts and flags shown for one tunnel row, and decides whether a row passes the
 * filter. tunnel_cells reads the row and the caller's clock value, and uses the two time
 * formatters for uptime and last check. For filtering, tunnel_needle prepares the typed text once
 * and tunnel_matches then tests each row against it.
 */
#include "ui/tunnel_cells.h"

#include "core/text.h"
#include "sessions/qt_text.h"

#include <fmt/format.h>

namespace velmora::ui
{

QString format_uptime(std::chrono::seconds elapsed)
{
    // A start time later than now, as after a clock change, shows as zero. 3725 s gives 01:02:05,
    // and 360000 s gives 100:00:00.
    const long long total = std::max<long long>(0, elapsed.count());
    return QString::fromStdString(fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60));
}

QString format_ago(std::chrono::seconds elapsed)
{
    const long long total = std::max<long long>(0, elapsed.count());
    // Units are cut off, not rounded: 59 gives "59 s ago", 119 gives "1 min ago", 7199 gives "1 h
    // ago".
    if (total < 60)
    {
        return QStringLiteral("%1 s ago").arg(total);
    }
    if (total < 3600)
    {
        return QStringLiteral("%1 min ago").arg(total / 60);
    }
    return QStringLiteral("%1 h ago").arg(total / 3600);
}

TunnelCells tunnel_cells(const sessions::TunnelRow& row, core::LocalDateTime now)
{
    const core::TunnelDef& definition = row.definition;
    TunnelCells cells;
    cells.tunnel_id = qt_text(definition.id);
    cells.state = row.state();
    if (row.session)
    {
        cells.error = row.session->last_error;
    }
    cells.environment = definition.environment;
    cells.prod_edge = definition.environment == core::Environment::PROD;

    cells.name = qt_text(definition.name);
    if (row.other_profile)
    {
        cells.name_second_line.append({qt_text(row.profile) + QStringLiteral(" · "), false});
    }
    const bool failed = cells.state == sessions::SessionState::FAILED;
    // An absent reason becomes an empty string, so the tests below need only isEmpty. A reason
    // takes the place of the "via" text whatever the state is.
    const QString reason = qt_text(row.failure_reason().value_or(std::string()));
    if (failed && row.restart_wait)
    {
        // In sight without hovering: when it comes back, then why it failed (elided; whole in the tooltip).
        cells.name_second_line.append({qt_text(sessions::restart_wait_text(*row.restart_wait, now)), false, true});
        if (!reason.isEmpty())
        {
            cells.name_second_line.append({QStringLiteral(" · ") + reason, false, true});
        }
    }
    else if (!reason.isEmpty())
    {
        cells.name_second_line.append({reason, false, true});
    }
    else if (!definition.target_instance.empty())
    {
        cells.name_second_line.append({QStringLiteral("via "), false});
        cells.name_second_line.append({qt_text(definition.target_instance), true});
    }
    // RUNNING must imply that the row has a session: the pointer is followed here, and again for
    // last_checked, without a check of its own.
    if (cells.state == sessions::SessionState::RUNNING && row.session->started_at)
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *row.session->started_at);
        cells.name_second_line.append({QStringLiteral(" · up ") + format_uptime(elapsed), false});
    }
    if (definition.environment)
    {
        const QString value = qt_text(core::to_text(*definition.environment));
        cells.name_accessible = QStringLiteral("%1, %2").arg(cells.name, value);
        cells.name_tooltip = QStringLiteral("Environment: %1").arg(value);
    }
    if (!reason.isEmpty())
    {
        const QString failure = QStringLiteral("Failed: %1").arg(reason);
        // Later parts go on a new line, and the test for an empty tooltip avoids a blank first
        // line on an untagged tunnel.
        cells.name_tooltip = cells.name_tooltip.isEmpty() ? failure : cells.name_tooltip + u'\n' + failure;
    }
    if (cells.state == sessions::SessionState::RUNNING && row.session->last_checked)
    {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *row.session->last_checked);
        const QString checked =
            QStringLiteral("Checked %1: the destination answered through the tunnel.").arg(format_ago(since));
        cells.name_tooltip = cells.name_tooltip.isEmpty() ? checked : cells.name_tooltip + u'\n' + checked;
    }

    cells.source = QString::number(definition.local_port);
    // Without a remote host the target itself is the destination; tunnel_matches makes the same
    // choice, so the filter finds the host that is shown.
    const std::string& host = definition.remote_host ? *definition.remote_host : definition.target_instance;
    cells.destination = qt_text(fmt::format("{}:{}", host, definition.remote_port));

    // The tray menu takes its label and enabled state from the same two row methods, so both
    // places offer the same action.
    cells.toggle_label = qt_text(row.toggle_label());
    cells.toggle_enabled = row.can_toggle();
    return cells;
}

std::string tunnel_needle(std::string_view text)
{
    return core::fold_case(core::trim_white_space(text));
}

bool tunnel_matches(const sessions::TunnelRow& row, std::string_view needle)
{
    if (needle.empty())
    {
        return true;
    }
    const core::TunnelDef& definition = row.definition;
    // Each field on its own: a needle spanning two fields must not match across their boundary.
    std::string field;
    // One buffer serves all fields; it must be cleared each time because append_folded adds to it.
    // The needle is not folded here, so one that skipped tunnel_needle could miss through its
    // capitals.
    const auto has = [&](std::string_view text) {
        field.clear();
        core::append_folded(field, text);
        return field.find(needle) != std::string::npos;
    };
    // Matches are substrings, so "43" finds port 5432. The tests stop at the first hit, and a
    // tunnel without an environment skips the last one.
    return has(definition.name) || has(definition.remote_host ? *definition.remote_host : definition.target_instance) ||
           has(std::to_string(definition.local_port)) ||
           (definition.environment && has(core::to_text(*definition.environment)));
}

QString group_header_text(std::string_view label, std::size_t count)
{
    return QStringLiteral("%1 · %2").arg(qt_text(label)).arg(count);
}

} // namespace velmora::ui
