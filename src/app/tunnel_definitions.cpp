// Saved tunnel definitions: the tunnel dialog for a new, edited or duplicated tunnel with the endpoint lookups it
// asks for, the environment tag, and removal. Every change is saved at once and shown in the panel.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "aws/profiles.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/remote_kind.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"

#include <QPointer>

#include <algorithm>
#include <variant>

namespace velmora::app
{

namespace
{

std::optional<core::TunnelDef> definition_by_id(const core::ProfileConfig* saved,
                                                const std::optional<std::string>& tunnel_id)
{
    if (saved == nullptr || !tunnel_id)
    {
        return std::nullopt;
    }
    const auto found = std::find_if(saved->tunnels.begin(), saved->tunnels.end(),
                                    [&](const core::TunnelDef& def) { return def.id == *tunnel_id; });
    return found != saved->tunnels.end() ? std::optional<core::TunnelDef>(*found) : std::nullopt;
}

std::string failure_text(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const core::TarnlinkError& e)
    {
        return e.message();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown failure";
    }
}

} // namespace

void AppController::wire_tunnel_definitions()
{
    ui::MainView& view = *window_->main_view();
    ui::TunnelPanel& panel = *view.tunnels();
    connect(view.instances(), &ui::InstanceList::tunnel_requested, this,
            [this](const QString& instance_id) { open_tunnel_dialog(instance_id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::new_tunnel_requested, this, [this] { open_tunnel_dialog(); });
    connect(&panel, &ui::TunnelPanel::edit_requested, this,
            [this](const QString& tunnel_id) { edit_tunnel(tunnel_id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::duplicate_requested, this,
            [this](const QString& tunnel_id) { duplicate_tunnel(tunnel_id.toStdString()); });
    connect(&panel, &ui::TunnelPanel::environment_changed, this,
            [this](const QString& tunnel_id, const QString& value) {
                set_tunnel_environment(tunnel_id.toStdString(), value.toStdString());
            });
    connect(&panel, &ui::TunnelPanel::remove_requested, this,
            [this](const QString& tunnel_id) { remove_tunnel(tunnel_id.toStdString()); });
}

void AppController::open_tunnel_dialog(const std::optional<std::string>& prefill_target,
                                       const std::optional<std::string>& edit_id,
                                       const std::optional<std::string>& duplicate_id)
{
    const std::optional<aws::Profile> profile = current_profile();
    if (!profile)
    {
        return;
    }
    const core::ProfileConfig* saved = config_.profiles.find(profile->name);
    const std::optional<core::TunnelDef> editing = definition_by_id(saved, edit_id);
    const std::optional<core::TunnelDef> original = definition_by_id(saved, duplicate_id);

    // A running tunnel being edited holds its own port, which must not read as taken, and is restarted rather
    // than started.
    std::optional<std::int64_t> own_port_in_use;
    std::optional<core::TunnelDef> running;
    if (const sessions::ActiveSession* session = editing ? tunnels_->session(editing->id) : nullptr;
        session != nullptr && sessions::is_active_state(session->state))
    {
        own_port_in_use = session->local_port;
        running = sessions::running_definition(*editing, session);
    }
    ui::TunnelDialog dialog(window_->main_view()->instances()->instances(),
                            saved != nullptr ? saved->tunnels : std::vector<core::TunnelDef>{},
                            {.editing = editing,
                             .prefill_target_instance = prefill_target,
                             .port_check_delay = port_check_delay_,
                             .own_port_in_use = own_port_in_use,
                             .running = running},
                            window_);
    if (original)
    {
        dialog.duplicate_from(*original);
    }
    // Once for the dialog's life: every lookup it asks for goes to the same region.
    const std::optional<std::string> region = aws::resolve_region(*profile, saved);
    connect(&dialog, &ui::TunnelDialog::endpoints_requested, this,
            [this, &dialog, name = profile->name, region](const QString& kind) {
                lookup_endpoints(dialog, name, region, kind);
            });
    // Only now: nothing listened while the dialog was built.
    dialog.begin_discovery();

    if (dialogs_.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    const core::TunnelDef result = dialog.result_definition();
    save_tunnel(profile->name, result);
    if (!dialog.start_requested())
    {
        return;
    }
    if (dialog.restart_offered())
    {
        restart_tunnel(result.id);
    }
    else
    {
        start_tunnel_from_user(result.id);
    }
}

void AppController::restart_tunnel(const std::string& tunnel_id)
{
    const sessions::ActiveSession* session = tunnels_->session(tunnel_id);
    if (session == nullptr || !sessions::is_active_state(session->state))
    {
        // It ended while the dialog was open: a plain start with what was saved.
        start_tunnel(tunnel_id, tunnel_owner(tunnel_id));
        return;
    }
    // Started again once its stop has ended: the port it holds is the one the new values may reuse.
    restart_after_stop_.insert(tunnel_id);
    tunnels_->stop(tunnel_id);
}

void AppController::edit_tunnel(const std::string& tunnel_id)
{
    open_tunnel_dialog(std::nullopt, tunnel_id);
}

void AppController::duplicate_tunnel(const std::string& tunnel_id)
{
    open_tunnel_dialog(std::nullopt, std::nullopt, tunnel_id);
}

void AppController::lookup_endpoints(ui::TunnelDialog& dialog, const std::string& profile,
                                     const std::optional<std::string>& region, const QString& kind_text)
{
    const std::optional<core::RemoteKind> kind = core::remote_kind_from_text(kind_text.toStdString());
    if (!kind || *kind == core::RemoteKind::CUSTOM)
    {
        return;
    }
    // The dialog may be gone, or the application closing, by the time the answer comes.
    const QPointer<ui::TunnelDialog> target(&dialog);
    work_.submit(
        window_,
        [list = services_.list_endpoints, profile, region, kind = *kind] { return list(profile, region, kind); },
        [this, target, kind = *kind](const EndpointList& endpoints) {
            if (closing_ || !target)
            {
                return;
            }
            std::visit([&](const auto& found) { target->set_endpoints(kind, found); }, endpoints);
        },
        [this, target, kind = *kind, profile](const std::exception_ptr& failure) {
            // Optional suggestions: the dialog's empty-list hint points at Custom, no error is raised.
            log()->info("{} endpoint lookup failed for {}: {}", core::to_text(kind), profile, failure_text(failure));
            if (closing_ || !target)
            {
                return;
            }
            target->set_endpoints(kind, std::vector<ui::OfferedEndpoint>{});
        });
}

void AppController::save_tunnel(const std::string& profile, const core::TunnelDef& definition)
{
    core::ProfileConfig& saved = config_.profile(profile);
    const auto existing = std::find_if(saved.tunnels.begin(), saved.tunnels.end(),
                                       [&](const core::TunnelDef& def) { return def.id == definition.id; });
    if (existing != saved.tunnels.end())
    {
        *existing = definition;
    }
    else
    {
        saved.tunnels.push_back(definition);
    }
    save_config();
    log()->info("Saved tunnel {} ({}) for profile {}", definition.name, definition.id, profile);
    refresh_tunnel_panel();
}

void AppController::set_tunnel_environment(const std::string& tunnel_id, const std::string& value)
{
    const std::optional<core::Environment> environment = core::environment_from_text(value);
    for (auto& [profile, saved] : config_.profiles)
    {
        const auto found = std::find_if(saved.tunnels.begin(), saved.tunnels.end(),
                                        [&](const core::TunnelDef& def) { return def.id == tunnel_id; });
        if (found == saved.tunnels.end())
        {
            continue;
        }
        found->environment = environment;
        save_config();
        log()->info("Tagged tunnel {} as {} in profile {}", tunnel_id, value.empty() ? "none" : value, profile);
        refresh_tunnel_panel();
        return;
    }
}

void AppController::remove_tunnel(const std::string& tunnel_id)
{
    const std::optional<aws::Profile> profile = current_profile();
    if (!profile)
    {
        return;
    }
    if (tunnels_)
    {
        const std::vector<std::string> active = tunnels_->active_tunnel_ids();
        if (std::find(active.begin(), active.end(), tunnel_id) != active.end())
        {
            window_->show_toast(QStringLiteral("Stop the tunnel before removing it."), true);
            return;
        }
    }
    core::ProfileConfig* saved = config_.profiles.find(profile->name);
    if (saved == nullptr ||
        std::erase_if(saved->tunnels, [&](const core::TunnelDef& def) { return def.id == tunnel_id; }) == 0)
    {
        return;
    }
    save_config();
    log()->info("Removed tunnel {} from profile {}", tunnel_id, profile->name);
    cancel_restart(tunnel_id);
    refresh_tunnel_panel();
}

} // namespace velmora::app
