/*
 * Changes the saved tunnel definitions and starts tunnels when a change asks for it. open_dialog()
 * brings the profile, its definitions and any running session into a modal dialog, whose endpoint
 * requests go through lookup_endpoints() to a worker and back; an accepted result goes to save()
 * and, if wanted, on to the starter. The editing methods change the configuration in place, write
 * it out and only then emit changed, so listeners read the new state. use_port() and remove() work
 * on the selected profile, while set_environment() searches them all.
 */
#include "app/tunnel_definitions.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/restart_policy.h"
#include "app/saved_config.h"
#include "app/tunnel_starter.h"

#include "aws/profiles.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/remote_kind.h"
#include "sessions/manager.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"
#include "ui/workers.h"

#include <QPointer>

#include <algorithm>
#include <variant>

namespace velmora::app
{

namespace
{

// Gives a copy, not a pointer, so the definition outlasts changes to the configuration made while
// the dialog is open.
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

// `failure` must hold an exception, since rethrowing a null pointer is undefined. TarnlinkError is
// caught first so that its own message() is used.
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

TunnelDefinitions::TunnelDefinitions(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

// Serves new, edited and duplicated tunnels. An edit or duplicate id that the profile does not
// hold reads as not given, so the dialog opens as for a new tunnel.
void TunnelDefinitions::open_dialog(const std::optional<std::string>& prefill_target,
                                    const std::optional<std::string>& edit_id,
                                    const std::optional<std::string>& duplicate_id)
{
    std::optional<aws::Profile> profile = parts_.profiles.current();
    if (!profile && prefill_target)
    {
        // Under every profile, a tunnel to a row belongs to that row's profile.
        const std::optional<aws::Instance> row =
            parts_.window.main_view()->instances()->instance_by_id(*prefill_target);
        profile = row && row->profile ? parts_.profiles.find(*row->profile) : std::nullopt;
    }
    if (!profile)
    {
        return;
    }
    const core::ProfileConfig* saved = parts_.config.get().profiles.find(profile->name);
    const std::optional<core::TunnelDef> editing = definition_by_id(saved, edit_id);
    const std::optional<core::TunnelDef> original = definition_by_id(saved, duplicate_id);

    // A running tunnel being edited holds its own port, which must not read as taken, and is restarted rather
    // than started.
    std::optional<std::int64_t> own_port_in_use;
    std::optional<core::TunnelDef> running;
    if (const sessions::ActiveSession* session = editing ? parts_.tunnels.session(editing->id) : nullptr;
        session != nullptr && sessions::is_active_state(session->state))
    {
        // The session's port, not the saved one: if the definition moved from 5000 to 5001 while
        // the tunnel ran, 5000 is the port it still holds.
        own_port_in_use = session->local_port;
        running = sessions::running_definition(*editing, session);
    }
    ui::TunnelDialog dialog(parts_.window.main_view()->instances()->instances(),
                            saved != nullptr ? saved->tunnels : std::vector<core::TunnelDef>{},
                            {.editing = editing,
                             .prefill_target_instance = prefill_target,
                             .port_check_delay = port_check_delay_,
                             .own_port_in_use = own_port_in_use,
                             .running = running,
                             .dialogs = &parts_.dialogs},
                            &parts_.window);
    if (original)
    {
        dialog.duplicate_from(*original);
    }
    // Once for the dialog's life: every lookup it asks for goes to the same region.
    const std::optional<std::string> region = aws::resolve_region(*profile, saved);
    // The lambda keeps a reference to a dialog on the stack. The connection ends with its sender,
    // so it cannot be called after this function has returned.
    connect(&dialog, &ui::TunnelDialog::endpoints_requested, this,
            [this, &dialog, name = profile->name, region](const QString& kind) {
                lookup_endpoints(dialog, name, region, kind);
            });
    // Only now: nothing listened while the dialog was built.
    dialog.begin_discovery();

    // Runs an event loop in which the configuration may change. `saved` is therefore not used
    // below this line; save() finds the profile again by name.
    if (parts_.dialogs.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    core::TunnelDef result = dialog.result_definition();
    // A target listed in one of several regions is reached there; one not listed keeps what it had.
    const std::optional<aws::Instance> target =
        parts_.window.main_view()->instances()->instance_by_id(result.target_instance);
    // A third case falls through: a target that is neither listed nor the one edited before leaves
    // the region as the dialog returned it.
    if (target)
    {
        result.region = target->region;
    }
    else if (editing && editing->target_instance == result.target_instance)
    {
        result.region = editing->region;
    }
    // Comes before any start, because the starter is handed only the id, not the new values.
    save(profile->name, result);
    if (!dialog.start_requested())
    {
        return;
    }
    if (dialog.restart_offered())
    {
        parts_.starter.restart(result.id);
    }
    else
    {
        parts_.starter.start_from_user(result.id, TunnelStarter::Asked::IN_DIALOG);
    }
}

void TunnelDefinitions::lookup_endpoints(ui::TunnelDialog& dialog, const std::string& profile,
                                         const std::optional<std::string>& region, const QString& kind_text)
{
    // Neither an unknown text nor CUSTOM has anything to look up; both return without an answer to
    // the dialog.
    const std::optional<core::RemoteKind> kind = core::remote_kind_from_text(kind_text.toStdString());
    if (!kind || *kind == core::RemoteKind::CUSTOM)
    {
        return;
    }
    // The dialog may be gone, or the application closing, by the time the answer comes.
    const QPointer<ui::TunnelDialog> target(&dialog);
    // The kind travels with each answer, so a slow reply for one kind cannot be taken for another
    // that was asked for later.
    parts_.work.submit(
        &parts_.window,
        [list = parts_.list_endpoints, profile, region, kind = *kind] { return list(profile, region, kind); },
        [this, target, kind = *kind](const EndpointList& endpoints) {
            if (closed_ || !target)
            {
                return;
            }
            // The variant holds one of several list types; the generic visitor lets that type
            // choose the set_endpoints() overload.
            std::visit([&](const auto& found) { target->set_endpoints(kind, found); }, endpoints);
        },
        [this, target, kind = *kind, profile](const std::exception_ptr& failure) {
            // Optional suggestions: the dialog's empty-list hint points at Custom, no error is raised.
            log()->info("{} endpoint lookup failed for {}: {}", core::to_text(kind), profile, failure_text(failure));
            if (closed_ || !target)
            {
                return;
            }
            target->set_endpoints(kind, std::vector<ui::OfferedEndpoint>{});
        });
}

// Entries are matched by id, so a renamed tunnel replaces its old entry and keeps its place in the
// list. Only an id not yet saved is appended.
void TunnelDefinitions::save(const std::string& profile, const core::TunnelDef& definition)
{
    core::ProfileConfig& saved = parts_.config.edit().profile(profile);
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
    parts_.config.save();
    log()->info("Saved tunnel {} ({}) for profile {}", definition.name, definition.id, profile);
    Q_EMIT changed();
}

// A value that gives no environment clears the tag. Only the first profile holding the id is
// changed; with an unknown id nothing is saved and changed is not emitted.
void TunnelDefinitions::set_environment(const std::string& tunnel_id, const std::string& value)
{
    const std::optional<core::Environment> environment = core::environment_from_text(value);
    for (auto& [profile, saved] : parts_.config.edit().profiles)
    {
        const auto found = std::find_if(saved.tunnels.begin(), saved.tunnels.end(),
                                        [&](const core::TunnelDef& def) { return def.id == tunnel_id; });
        if (found == saved.tunnels.end())
        {
            continue;
        }
        found->environment = environment;
        parts_.config.save();
        log()->info("Tagged tunnel {} as {} in profile {}", tunnel_id, value.empty() ? "none" : value, profile);
        Q_EMIT changed();
        return;
    }
}

// Moves a tunnel of the selected profile to another local port and starts it. An active tunnel is
// left alone, because its process would go on listening on the old port while the configuration
// named the new one.
void TunnelDefinitions::use_port(const std::string& tunnel_id, std::int64_t port)
{
    const std::optional<aws::Profile> profile = parts_.profiles.current();
    core::ProfileConfig* saved = profile ? parts_.config.edit().profiles.find(profile->name) : nullptr;
    const sessions::ActiveSession* session = parts_.tunnels.session(tunnel_id);
    if (saved == nullptr || (session != nullptr && sessions::is_active_state(session->state)))
    {
        return;
    }
    const auto found = std::find_if(saved->tunnels.begin(), saved->tunnels.end(),
                                    [&](const core::TunnelDef& def) { return def.id == tunnel_id; });
    if (found == saved->tunnels.end())
    {
        return;
    }
    found->local_port = port;
    // Saved and announced before the start, which is given only the id.
    parts_.config.save();
    log()->info("Tunnel {} of profile {} moved to local port {}", tunnel_id, profile->name, port);
    Q_EMIT changed();
    parts_.starter.start_from_user(tunnel_id);
}

void TunnelDefinitions::remove(const std::string& tunnel_id)
{
    const std::optional<aws::Profile> profile = parts_.profiles.current();
    if (!profile)
    {
        return;
    }
    // An active tunnel is refused, as its process would otherwise run on without a definition
    // behind it.
    const std::vector<std::string> active = parts_.tunnels.active_tunnel_ids();
    if (std::find(active.begin(), active.end(), tunnel_id) != active.end())
    {
        parts_.window.show_toast(QStringLiteral("Stop the tunnel before removing it."), true);
        return;
    }
    core::ProfileConfig* saved = parts_.config.edit().profiles.find(profile->name);
    // The erase happens inside the condition; a count of 0 means the profile never held this id,
    // and nothing is written or announced.
    if (saved == nullptr ||
        std::erase_if(saved->tunnels, [&](const core::TunnelDef& def) { return def.id == tunnel_id; }) == 0)
    {
        return;
    }
    parts_.config.save();
    log()->info("Removed tunnel {} from profile {}", tunnel_id, profile->name);
    // A restart still waiting would otherwise come due for a definition that no longer exists.
    parts_.restarts.cancel(tunnel_id);
    // An auto-start may have queued it: stopping a tunnel that is not active only drops that start.
    parts_.tunnels.stop(tunnel_id);
    Q_EMIT changed();
}

} // namespace velmora::app
