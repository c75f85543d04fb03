/*
 * Turns tunnel manager signals into updates of the tunnel panel, the tray and the activity page. A
 * signal carries only a tunnel id, so each handler reads the session back from the manager and
 * shows the state it has by then. Panel and tray share one list, built by rows() from the
 * starter's list plus holders_, which a background lookup fills after a tunnel fails on a taken
 * port. The closed flag and the guarded view pointers are tested before anything is drawn, so
 * signals and lookup results that arrive late leave the screen alone.
 */
#include "app/tunnel_views.h"

#include "app/controller_common.h"
#include "app/saved_config.h"
#include "app/tunnel_starter.h"

#include "core/text.h"
#include "sessions/manager.h"
#include "ui/main_view.h"
#include "ui/tray.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/workers.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::app
{

TunnelViews::TunnelViews(const SavedConfig& config, const TunnelStarter& starter, sessions::TunnelManager& tunnels,
                         ui::MainView& view, ui::TrayController& tray, ui::WorkRunner& work, HolderLookup find_holder,
                         QObject* parent)
    : QObject(parent), config_(config), starter_(starter), tunnels_(tunnels), view_(&view), tray_(&tray), work_(work),
      find_holder_(std::move(find_holder))
{
    // `this` is the context object of all three connections, so Qt drops them when this object is
    // destroyed and no lambda runs on a dead pointer.
    connect(&tunnels_, &sessions::TunnelManager::state_changed, this,
            [this](const QString& id) { on_state_changed(id.toStdString()); });
    connect(&tunnels_, &sessions::TunnelManager::log_updated, this,
            [this](const QString& id) { on_log_updated(id.toStdString()); });
    connect(&tunnels_, &sessions::TunnelManager::checked, this,
            [this](const QString& id) { on_checked(id.toStdString()); });
}

void TunnelViews::on_checked(const std::string& tunnel_id)
{
    // view_ is a QPointer: it turns null by itself when the window is destroyed, which can happen
    // before this object goes.
    if (closed_ || !view_)
    {
        return;
    }
    // Only the row's own record moves on (when it was confirmed); nothing regroups.
    const sessions::ActiveSession* session = tunnels_.session(tunnel_id);
    // row_at hands back a copy, so the new time reaches the panel only through update_row below.
    std::optional<sessions::TunnelRow> row = view_->tunnels()->row_at(tunnel_id);
    if (session != nullptr && row && row->session)
    {
        row->session->last_checked = session->last_checked;
        view_->tunnels()->update_row(tunnel_id, *row);
    }
}

std::vector<sessions::TunnelRow> TunnelViews::rows() const
{
    std::vector<sessions::TunnelRow> rows = starter_.list();
    for (sessions::TunnelRow& row : rows)
    {
        // A holder is shown only while its row is FAILED; an entry for a tunnel in another state
        // is ignored here.
        if (const auto holder = holders_.find(row.definition.id);
            holder != holders_.end() && row.state() == sessions::SessionState::FAILED)
        {
            row.port_holder = holder->second;
        }
    }
    return rows;
}

void TunnelViews::look_up_holder(const std::string& tunnel_id, std::int64_t port)
{
    // /proc or lsof: off the main thread; the row names the holder once found.
    work_.submit(
        this, [find = find_holder_, port] { return find(port); },
        [this, tunnel_id](const std::optional<std::string>& holder) {
            // The session is read again because the tunnel may have been restarted or removed
            // while the lookup ran.
            const sessions::ActiveSession* session = tunnels_.session(tunnel_id);
            if (closed_ || !holder || session == nullptr || session->state != sessions::SessionState::FAILED)
            {
                return;
            }
            // Stored before refresh(), which rebuilds the rows from this map.
            holders_[tunnel_id] = *holder;
            refresh();
        },
        [](const std::exception_ptr&) {});
}

std::optional<std::string> TunnelViews::display_name(const std::string& tunnel_id) const
{
    for (const auto& [profile, saved] : config_.get().profiles)
    {
        const auto found = std::find_if(saved.tunnels.begin(), saved.tunnels.end(),
                                        [&](const core::TunnelDef& def) { return def.id == tunnel_id; });
        if (found != saved.tunnels.end())
        {
            return found->name;
        }
    }
    return std::nullopt;
}

void TunnelViews::refresh()
{
    if (closed_ || !view_ || !tray_)
    {
        return;
    }
    std::vector<sessions::TunnelRow> shown = rows();
    // The tray takes the list first, because the next line moves it away.
    tray_->set_rows(shown);
    view_->tunnels()->set_rows(std::move(shown));
}

void TunnelViews::on_state_changed(const std::string& tunnel_id)
{
    if (closed_ || !view_ || !tray_)
    {
        return;
    }
    const sessions::ActiveSession* session = tunnels_.session(tunnel_id);
    const sessions::SessionState state = session ? session->state : sessions::SessionState::IDLE;
    const std::string name = display_name(tunnel_id).value_or(tunnel_id);
    std::string text = fmt::format("Tunnel {}: {}", name, sessions::state_name(state));
    if (state == sessions::SessionState::FAILED && session->last_error && !session->last_error->empty())
    {
        text += " — " + *session->last_error;
    }
    // The tunnel's own filter keeps why it stopped beside its output.
    view_->activity()->add_tunnel_event(tunnel_id, name, qt(text));
    // Forget the earlier holder before rows() runs below, or a new failure would show who held the
    // port last time.
    holders_.erase(tunnel_id);
    // FAILED implies a session, since a missing one was mapped to IDLE above, so the dereference
    // needs no test of its own.
    if (state == sessions::SessionState::FAILED && session->taken_port)
    {
        look_up_holder(tunnel_id, *session->taken_port);
    }

    std::vector<sessions::TunnelRow> shown = rows();
    tray_->set_rows(shown);
    ui::TunnelPanel& panel = *view_->tunnels();
    const auto row = std::find_if(shown.begin(), shown.end(),
                                  [&](const sessions::TunnelRow& r) { return r.definition.id == tunnel_id; });
    // A tunnel missing from the new list or from the panel means rows were added or removed, so
    // the whole list is replaced. Otherwise one row is updated in place; `row` points into
    // `shown`, which must therefore not be moved from on that path.
    if (row == shown.end() || !panel.row_at(tunnel_id))
    {
        panel.set_rows(std::move(shown));
    }
    else
    {
        panel.update_row(tunnel_id, *row);
    }
}

void TunnelViews::on_log_updated(const std::string& tunnel_id)
{
    if (closed_ || !view_)
    {
        return;
    }
    // Only the newest line of the buffer is passed on, so one signal adds at most one line to the
    // page.
    const sessions::ActiveSession* session = tunnels_.session(tunnel_id);
    // The tools frame their messages with empty lines, which would read as "[name]" and nothing else.
    if (session == nullptr || session->log_buffer.empty() || core::trim_white_space(session->log_buffer.back()).empty())
    {
        return;
    }
    view_->activity()->add_tunnel_line(tunnel_id, display_name(tunnel_id).value_or(tunnel_id),
                                       session->log_buffer.back());
}

} // namespace velmora::app
