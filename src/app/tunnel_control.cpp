// Tunnels from the window: every start behind a credential check, every state change and output line to the
// Activity page, automatic restarts with back-off, and the TerminateSession backstop for killed tunnels.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "aws/aws_errors.h"
#include "aws/profiles.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/dialogs.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"

#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velmora::app
{

namespace
{

// Null for a missing profile or an unknown id. The pointer aims into the profile's own tunnel
// list, so it must be looked up again after anything that may change the configuration, an event
// loop included.
const core::TunnelDef* find_definition(const core::ProfileConfig* saved, const std::string& tunnel_id)
{
    if (saved == nullptr)
    {
        return nullptr;
    }
    const auto found = std::find_if(saved->tunnels.begin(), saved->tunnels.end(),
                                    [&](const core::TunnelDef& def) { return def.id == tunnel_id; });
    return found == saved->tunnels.end() ? nullptr : &*found;
}

} // namespace

// Searches every profile, because state changes and output lines also come from tunnels of
// profiles that are not selected. The callers here fall back to the id when the definition has
// been removed.
std::optional<std::string> AppController::tunnel_display_name(const std::string& tunnel_id) const
{
    for (const auto& [profile, saved] : config_.profiles)
    {
        if (const core::TunnelDef* def = find_definition(&saved, tunnel_id))
        {
            return def->name;
        }
    }
    return std::nullopt;
}

std::vector<sessions::TunnelRow> AppController::tunnel_rows() const
{
    const std::optional<aws::Profile> profile = current_profile();
    // With no profile selected the list is empty, even while tunnels of some profile are running.
    if (!profile || !tunnels_)
    {
        return {};
    }
    return sessions::visible_tunnels(profile->name, config_.profiles, tunnels_->sessions(), pending_restart_ids());
}

void AppController::refresh_tunnel_panel()
{
    if (closing_)
    {
        return;
    }
    // One set of rows feeds both the tray and the panel, so the two agree. The panel comes last
    // because it takes the vector by move.
    std::vector<sessions::TunnelRow> rows = tunnel_rows();
    tray_->set_rows(rows);
    window_->main_view()->tunnels()->set_rows(std::move(rows));
}

std::optional<std::string> AppController::tunnel_owner(const std::string& tunnel_id) const
{
    // The selected profile is asked first, so it wins should the same id be saved under several
    // profiles.
    const std::optional<aws::Profile> current = current_profile();
    if (current && find_definition(config_.profiles.find(current->name), tunnel_id) != nullptr)
    {
        return current->name;
    }
    // Another profile's tunnel listed beside the current one's (running, or waiting for its restart).
    for (const auto& [profile, saved] : config_.profiles)
    {
        if (find_definition(&saved, tunnel_id) != nullptr)
        {
            return profile;
        }
    }
    return std::nullopt;
}

// The way in for starts by hand: a production tunnel asks first, the access is recorded, and
// start_tunnel() gets the owner by name, so a tunnel of a profile that is not selected is looked
// up where it is saved.
void AppController::start_tunnel_from_user(const std::string& tunnel_id)
{
    const std::optional<std::string> owner = tunnel_owner(tunnel_id);
    if (!owner)
    {
        return;
    }
    const core::TunnelDef* def = find_definition(config_.profiles.find(*owner), tunnel_id);
    if (def != nullptr && def->environment == core::Environment::PROD)
    {
        // The environment picker promises it: a production tunnel asks before every start by hand.
        const std::optional<std::size_t> answer = dialogs_.ask(
            window_,
            {.icon = QMessageBox::Warning,
             .title = QStringLiteral("Start a production tunnel?"),
             .text = QStringLiteral("“%1” is tagged Prod.").arg(qt(def->name)),
             .informative_text = QStringLiteral("It forwards 127.0.0.1:%1 to a production host.").arg(def->local_port),
             .buttons = {ui::MessageButton::custom(QStringLiteral("Start"), QMessageBox::AcceptRole),
                         ui::MessageButton::of(QMessageBox::Cancel)},
             .default_button = 1});
        // Start is button 0 and Cancel is button 1. An empty answer differs from 0 as well, so
        // nothing but an explicit Start goes on.
        if (answer != std::size_t{0})
        {
            return;
        }
        // The question ran an event loop: the configuration may have changed under it.
        def = find_definition(config_.profiles.find(*owner), tunnel_id);
    }
    // Also catches a definition that was removed while the question was open.
    if (def == nullptr)
    {
        return;
    }
    // Recorded when the start is asked for, ahead of the credential check, so a start that the
    // check then refuses counts too. Restarts and auto-starts do not pass here and leave no
    // record.
    record_access(*owner, def->target_instance, core::AccessKind::TUNNEL);
    start_tunnel(tunnel_id, owner);
}

void AppController::stop_tunnel(const std::string& tunnel_id)
{
    // A failed tunnel waiting for its restart has no process to stop: the stop is the cancelled restart.
    cancel_restart(tunnel_id);
    if (tunnels_)
    {
        tunnels_->stop(tunnel_id);
    }
}

// Shared by starts by hand, restarts and Save & Restart. Without a profile name the selected
// profile is used; a name that is not among profiles_ ends the start and does not fall back to the
// selection, which could run the tunnel with the wrong credentials.
void AppController::start_tunnel(const std::string& tunnel_id, const std::optional<std::string>& profile_name)
{
    if (closing_ || quitting_)
    {
        return;
    }
    std::optional<aws::Profile> profile;
    if (profile_name)
    {
        // A restart must find a tunnel of a profile that is not selected.
        const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                        [&](const aws::Profile& p) { return p.name == *profile_name; });
        if (found != profiles_.end())
        {
            profile = *found;
        }
    }
    else
    {
        profile = current_profile();
    }
    if (!profile)
    {
        return;
    }
    const core::ProfileConfig* saved = config_.profiles.find(profile->name);
    const core::TunnelDef* def = find_definition(saved, tunnel_id);
    if (def == nullptr)
    {
        log()->warn("start_tunnel: {} not found in profile {}", tunnel_id, profile->name);
        return;
    }
    // The definition and the profile are copied into the callback, since the check ends later and
    // `def` and `saved` may point at nothing by then. The tunnel therefore starts with the values
    // it had when it was asked for, apart from what tunnel_spec() looks up anew.
    check_credentials_then(*profile, *saved, [this, definition = *def, profile = *profile] {
        start_after_credentials(definition, profile);
    });
}

// Hands the check to work_ and calls `then` only if it returns without an exception; the identity
// it yields is not used. On failure `then` is dropped and the error goes to
// on_tunnel_credentials_failed().
void AppController::check_credentials_then(const aws::Profile& profile, const core::ProfileConfig& saved,
                                           std::function<void()> then)
{
    if (!preflight_ || !preflight_->aws.path)
    {
        window_->show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    // `profile` and `saved` are references here but are captured as copies, because the work may
    // run after the caller's objects have changed.
    work_.submit(
        window_, [check = services_.check_tunnel_credentials, profile, saved] { return check(profile, saved); },
        [then = std::move(then)](const aws::Identity&) { then(); },
        [this, name = profile.name](const std::exception_ptr& failure) {
            on_tunnel_credentials_failed(name, failure);
        });
}

void AppController::autostart_tunnels()
{
    if (const std::optional<aws::Profile> profile = current_profile())
    {
        autostart_tunnels_of(profile->name, false);
    }
}

// Starts the tunnels marked for auto-start in one profile, selected or not. A caller that passes
// `credentials_checked` states that the check has already succeeded, and the spawns are asked for
// at once; otherwise they wait for a single check.
void AppController::autostart_tunnels_of(const std::string& profile_name, bool credentials_checked)
{
    if (closing_ || quitting_)
    {
        return;
    }
    const auto profile =
        std::find_if(profiles_.begin(), profiles_.end(), [&](const aws::Profile& p) { return p.name == profile_name; });
    const core::ProfileConfig* saved = config_.profiles.find(profile_name);
    if (profile == profiles_.end() || saved == nullptr)
    {
        return;
    }
    // Copied before the check, so edits made while it runs do not alter which tunnels start or
    // their values.
    std::vector<core::TunnelDef> definitions;
    std::copy_if(saved->tunnels.begin(), saved->tunnels.end(), std::back_inserter(definitions),
                 [](const core::TunnelDef& def) { return def.autostart; });
    // Left before the check, so a profile with nothing to start causes no credential error and no
    // toast about the CLI.
    if (definitions.empty())
    {
        return;
    }
    // The spawns take one event-loop turn each, so the first tunnels' ready lines are read between the later
    // spawns.
    auto start_all = [this, definitions = std::move(definitions), profile = *profile] {
        // Asked again because time may have passed in the check: the application may be closing,
        // and tunnel_spec() dereferences the CLI path.
        if (closing_ || quitting_ || !preflight_ || !preflight_->aws.path)
        {
            return;
        }
        std::vector<sessions::TunnelSpec> specs;
        specs.reserve(definitions.size());
        for (const core::TunnelDef& def : definitions)
        {
            specs.push_back(tunnel_spec(def, profile));
        }
        tunnels_->start_each(std::move(specs));
    };
    if (credentials_checked)
    {
        // This branch bypasses check_credentials_then(), which shows the toast otherwise, and
        // start_all would give up in silence.
        if (!preflight_ || !preflight_->aws.path)
        {
            window_->show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
            return;
        }
        start_all();
        return;
    }
    // One check answers for every tunnel of the profile.
    check_credentials_then(*profile, *saved, std::move(start_all));
}

// Needs preflight_ and its AWS path to be set, as it dereferences both; the callers here test them
// just before.
sessions::TunnelSpec AppController::tunnel_spec(const core::TunnelDef& definition, const aws::Profile& profile)
{
    sessions::TunnelSpec spec{
        .tunnel_id = definition.id,
        .name = definition.name,
        .profile = profile.name,
        .aws_binary = *preflight_->aws.path,
        .target_instance = definition.target_instance,
        .local_port = definition.local_port,
        .remote_port = definition.remote_port,
        // Resolved again now: the saved region may have changed since the start was asked for.
        .region = aws::resolve_region(profile, config_.profiles.find(profile.name)),
        .remote_host = definition.remote_host,
        .bin_dirs = {},
    };
    // Ports saved under every profile are gathered, not just this one's, because tunnels of
    // different profiles listen on the same machine.
    for (const auto& [name, saved] : config_.profiles)
    {
        for (const std::int64_t port : sessions::local_ports_of(saved.tunnels, definition.id))
        {
            spec.reserved_ports.push_back(port);
        }
    }
    // A tool that was not found adds no folder; two tools in the same folder add it twice.
    for (const core::BinaryStatus& tool : preflight_->statuses())
    {
        if (tool.path)
        {
            spec.bin_dirs.push_back(tool.path->parent_path());
        }
    }
    return spec;
}

// The second half of a single start, after the check. The conditions of the first half are tested
// again, since quitting may have begun in the meantime.
void AppController::start_after_credentials(const core::TunnelDef& definition, const aws::Profile& profile)
{
    if (closing_ || quitting_ || !preflight_ || !preflight_->aws.path)
    {
        return;
    }
    tunnels_->start(tunnel_spec(definition, profile));
}

void AppController::on_tunnel_credentials_failed(const std::string& profile, const std::exception_ptr& failure)
{
    if (closing_)
    {
        return;
    }
    std::shared_ptr<const core::TarnlinkError> error = shared_error(aws::translate(failure, profile));
    // A failure that gives no TarnlinkError is wrapped in one carrying its user message, so the
    // log line and the dialog below can rely on `error`.
    if (!error)
    {
        error = std::make_shared<core::TarnlinkError>(core::user_message(failure), std::string());
    }
    log()->warn("Tunnel credentials check for {} failed: {}", profile, error->cause());
    show_error(*error, profile);
}

// Follows a fixed order: the Activity page gets its event, a waiting Save & Restart is served,
// then the rows are refreshed. The first two also happen with no profile selected; the rows need
// one.
void AppController::on_tunnel_state_changed(const QString& tunnel_id)
{
    if (closing_)
    {
        return;
    }
    const std::string id = tunnel_id.toStdString();
    record_transition(id);
    // The order of the tests matters. The mark is erased only once the session is no longer
    // active, so earlier state changes leave it in place. Any inactive state uses it up, so one
    // Save & Restart gives at most one start, and only IDLE leads to it: a tunnel that ends as
    // FAILED is not started from here.
    if (const sessions::ActiveSession* session = tunnels_->session(id);
        session != nullptr && !sessions::is_active_state(session->state) && restart_after_stop_.erase(id) > 0 &&
        session->state == sessions::SessionState::IDLE)
    {
        // A Save & Restart: the old values have stopped, the saved ones start.
        start_tunnel(id, tunnel_owner(id));
    }
    if (!current_profile())
    {
        return;
    }

    std::vector<sessions::TunnelRow> rows = tunnel_rows();
    tray_->set_rows(rows);
    ui::TunnelPanel& panel = *window_->main_view()->tunnels();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const sessions::TunnelRow& r) { return r.definition.id == id; });
    // A row that the panel lacks, or that has left the list, changes the list itself and needs all
    // rows set again. Otherwise only the one row is replaced.
    if (row == rows.end() || !panel.row_at(id))
    {
        panel.set_rows(std::move(rows));
    }
    else
    {
        panel.update_row(id, *row);
    }
}

void AppController::record_transition(const std::string& tunnel_id)
{
    const sessions::ActiveSession* session = tunnels_->session(tunnel_id);
    // A tunnel without a session reads as IDLE, so the event still names a state.
    const sessions::SessionState state = session ? session->state : sessions::SessionState::IDLE;
    std::string text =
        fmt::format("Tunnel {}: {}", tunnel_display_name(tunnel_id).value_or(tunnel_id), sessions::state_name(state));
    // `session` needs no null test here: without one the state was set to IDLE above, so FAILED
    // proves that it exists.
    if (state == sessions::SessionState::FAILED && session->last_error && !session->last_error->empty())
    {
        text += " — " + *session->last_error;
    }
    window_->main_view()->activity()->add_event(qt(text));
}

// Closes the loop between the manager and the policy: failed, running and stopped go in,
// restart_requested comes back through restart_now(), and the policy's notices land in the
// tunnel's own log. It needs tunnels_ to exist, and must come before anything that cancels or
// lists restarts, because those calls use restarts_ without a test.
void AppController::wire_restarts()
{
    restarts_ = new RestartPolicy(
        timings_.restarts(),
        [this](const std::string& id, std::string line) { tunnels_->add_notice(id, std::move(line)); }, this);
    restarts_->set_enabled(config_.preferences.restart_failed_tunnels);
    connect(tunnels_, &sessions::TunnelManager::failed, restarts_,
            [this](const QString& id) { restarts_->on_failed(id.toStdString()); });
    connect(tunnels_, &sessions::TunnelManager::running, restarts_,
            [this](const QString& id) { restarts_->on_running(id.toStdString()); });
    connect(tunnels_, &sessions::TunnelManager::stopped, restarts_,
            [this](const QString& id) { restarts_->on_stopped(id.toStdString()); });
    connect(restarts_, &RestartPolicy::restart_requested, this,
            [this](const QString& id) { restart_now(id.toStdString()); });
    // A restart that stopped waiting may take another profile's row out of the list.
    connect(restarts_, &RestartPolicy::pending_changed, this, [this] { refresh_tunnel_panel(); });
}

void AppController::restart_now(const std::string& tunnel_id)
{
    if (closing_ || quitting_)
    {
        return;
    }
    const sessions::ActiveSession* session = tunnels_->session(tunnel_id);
    // The user retried it, or it came back on its own.
    if (session == nullptr || session->state != sessions::SessionState::FAILED)
    {
        return;
    }
    // The profile is the failed session's, not the selected one, so the tunnel comes back under
    // the credentials it ran with even after the user has switched profiles.
    start_tunnel(tunnel_id, session->profile);
}

void AppController::cancel_restart(const std::string& tunnel_id)
{
    restarts_->cancel(tunnel_id);
}

std::vector<std::string> AppController::pending_restart_ids() const
{
    return restarts_->pending_ids();
}

bool AppController::restart_pending(const std::string& tunnel_id) const
{
    return restarts_->pending(tunnel_id);
}

// The signal brings only the id, so the text is read from the end of the log buffer: each call
// passes on one line, the newest.
void AppController::on_tunnel_log_updated(const QString& tunnel_id)
{
    if (closing_)
    {
        return;
    }
    const std::string id = tunnel_id.toStdString();
    const sessions::ActiveSession* session = tunnels_->session(id);
    // The tools frame their messages with empty lines, which would read as "[name]" and nothing else.
    if (session == nullptr || session->log_buffer.empty() || core::trim_white_space(session->log_buffer.back()).empty())
    {
        return;
    }
    window_->main_view()->activity()->add_tunnel_line(id, tunnel_display_name(id).value_or(id),
                                                      session->log_buffer.back());
}

void AppController::on_terminate_needed(const QString& profile, const QString& region, const QString& session_id)
{
    // No closing check: force_stop_all at shutdown asks for these too, and the shutdown wait lets them finish.
    const std::string id = session_id.toStdString();
    log()->info("Requesting TerminateSession for {} (profile={})", id, profile.toStdString());
    // An empty region is passed as absent, not as an empty name. All values are copied into the
    // work, so it does not depend on the session still being known.
    work_.submit(
        window_,
        [terminate = services_.terminate_session, profile = profile.toStdString(),
         region = region.isEmpty() ? std::nullopt : std::optional<std::string>(region.toStdString()),
         id] { terminate(profile, region, id); },
        [] {},
        [id](const std::exception_ptr& failure) {
            // Only logged: the user did not ask for this call, so its failure raises no dialog.
            log()->warn("TerminateSession backstop failed for {}: {}", id, core::user_message(failure));
        });
}

} // namespace velmora::app
