/*
 * Turns requests to start, stop or restart a tunnel into calls on the tunnel manager, and builds
 * the rows that the tunnel views list. A start looks up the saved definition, submits a credential
 * check to the work runner, then looks the definition up again before spawning, because the
 * configuration can change in between. Starts refused over the sign-in stay in refused_ until
 * resume() asks for them again; confirmed_ holds the production definitions agreed to, and
 * restart_after_stop_ the ids to start once the manager reports their stop. spec_of() dereferences
 * the preflight result, so can_spawn() must hold before it is called.
 */
#include "app/tunnel_starter.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/restart_policy.h"
#include "app/saved_config.h"
#include "app/view_state_keeper.h"

#include "aws/aws_errors.h"
#include "aws/profiles.h"
#include "sessions/manager.h"
#include "ui/dialogs.h"
#include "ui/workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace velmora::app
{

namespace
{

// Null stands both for a profile without saved settings and for an id it does not hold, so callers
// can pass the result of a profile lookup straight in. The pointer leads into the configuration's
// own vector: look it up again after anything that may have changed the configuration, such as a
// dialog or a credential check.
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

// The environment picker promises it: a production tunnel asks before every start by hand.
bool confirm_production_start(ui::Dialogs& dialogs, QWidget* parent, const core::TunnelDef& def)
{
    // The answer is an index into .buttons: 0 is Start, 1 is Cancel, and Cancel is the default
    // button. An empty answer compares unequal to 0, so it counts as a refusal too.
    const std::optional<std::size_t> answer =
        dialogs.ask(parent, {.icon = QMessageBox::Warning,
                             .title = QStringLiteral("Start a production tunnel?"),
                             .text = QStringLiteral("“%1” is tagged Prod.").arg(qt(def.name)),
                             .informative_text =
                                 QStringLiteral("It forwards 127.0.0.1:%1 to a production host.").arg(def.local_port),
                             .buttons = {ui::MessageButton::custom(QStringLiteral("Start"), QMessageBox::AcceptRole),
                                         ui::MessageButton::of(QMessageBox::Cancel)},
                             .default_button = 1});
    return answer == std::size_t{0};
}

// Decides whether a refused start is worth keeping for the next sign-in. The casts are on
// pointers, so a failure of another kind gives null and false instead of throwing.
bool is_sign_in_problem(const core::TarnlinkError& error)
{
    return dynamic_cast<const aws::CredentialsExpiredError*>(&error) != nullptr ||
           dynamic_cast<const aws::CredentialsMissingError*>(&error) != nullptr ||
           dynamic_cast<const aws::MfaCodeNeededError*>(&error) != nullptr;
}

} // namespace

// Searches for each sign as a substring, ignoring case: a reason containing "ExpiredToken" becomes
// "expiredtoken" and already matches the first sign, "expired". An empty reason matches nothing,
// which resume() relies on for sessions without a last error.
bool failed_for_credentials(std::string_view reason)
{
    // What the CLI prints when the profile's sign-in has run out or is missing.
    static constexpr std::string_view SIGNS[] = {"expired",
                                                 "ExpiredToken",
                                                 "InvalidClientTokenId",
                                                 "sso login",
                                                 "Unable to locate credentials",
                                                 "UnrecognizedClientException",
                                                 "security token included in the request is invalid"};
    std::string lower(reason);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(SIGNS), std::end(SIGNS), [&](std::string_view sign) {
        std::string wanted(sign);
        // The signs are written in mixed case, so they must be lowered as well;
        // "InvalidClientTokenId" would never be found in a lowered reason.
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower.find(wanted) != std::string::npos;
    });
}

TunnelStarter::TunnelStarter(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    connect(&parts_.tunnels, &sessions::TunnelManager::stopped, this,
            [this](const QString& id) { on_stopped(id.toStdString()); });
}

std::optional<std::string> TunnelStarter::owner(const std::string& tunnel_id) const
{
    const core::AppConfig& config = parts_.config.get();
    const std::optional<aws::Profile> current = parts_.profiles.current();
    // The selected profile goes first, so an id that two profiles hold resolves to the selected
    // one's tunnel. Without a match there, the first profile in iteration order wins.
    if (current && find_definition(config.profiles.find(current->name), tunnel_id) != nullptr)
    {
        return current->name;
    }
    // Another profile's tunnel listed beside the current one's (running, or waiting for its restart).
    for (const auto& [profile, saved] : config.profiles)
    {
        if (find_definition(&saved, tunnel_id) != nullptr)
        {
            return profile;
        }
    }
    return std::nullopt;
}

std::vector<sessions::TunnelRow> TunnelStarter::list_all() const
{
    std::vector<sessions::TunnelRow> rows;
    for (const auto& [profile, saved] : parts_.config.get().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            sessions::TunnelRow& row = rows.emplace_back();
            row.definition = def;
            row.profile = profile;
            // Sessions are looked up by tunnel id alone. Comparing the profile keeps a session of
            // one profile from showing on a tunnel with the same id in another; that row is still
            // listed, without a session.
            if (const sessions::ActiveSession* session = parts_.tunnels.session(def.id);
                session != nullptr && session->profile == profile)
            {
                row.session = *session;
            }
        }
    }
    return rows;
}

// Two conditions must hold: the manager has a check interval, and the definition resolves to a
// check other than NONE for its remote port.
bool TunnelStarter::checks(const core::TunnelDef& definition) const
{
    return parts_.tunnels.check_interval().has_value() &&
           core::resolve_check(definition.check, definition.remote_port) != core::CheckKind::NONE;
}

std::vector<sessions::TunnelRow> TunnelStarter::list() const
{
    const std::optional<aws::Profile> profile = parts_.profiles.current();
    // With no profile selected the list is empty, unless the view is set to all profiles; then the
    // absent name makes rows_of() go through each of them.
    if (!profile && !parts_.profiles.all())
    {
        return {};
    }
    return rows_of(profile ? std::optional<std::string>(profile->name) : std::nullopt);
}

std::vector<sessions::TunnelRow> TunnelStarter::list_every() const
{
    return rows_of(std::nullopt);
}

std::vector<sessions::TunnelRow> TunnelStarter::rows_of(const std::optional<std::string>& profile) const
{
    std::vector<sessions::TunnelRow> rows;
    // Appends the rows visible for one profile, keeping the first row seen for an id. If a tunnel
    // of profile A is running, the calls for A and for B can both return it, and the second copy
    // is dropped.
    const auto add_rows_of = [&](const std::string& name) {
        for (sessions::TunnelRow& row :
             sessions::visible_tunnels(name, parts_.config.get().profiles, parts_.tunnels.sessions(),
                                       parts_.restarts.pending_ids(), parts_.restarts.retried_ids()))
        {
            // Another profile's tunnel in use is listed by every profile's call; once is enough.
            if (std::none_of(rows.begin(), rows.end(),
                             [&](const sessions::TunnelRow& kept) { return kept.definition.id == row.definition.id; }))
            {
                rows.push_back(std::move(row));
            }
        }
    };
    if (profile)
    {
        add_rows_of(*profile);
    }
    else
    {
        for (const aws::Profile& each : parts_.profiles.profiles())
        {
            add_rows_of(each.name);
        }
    }
    // Runs after the merge so that the wait is asked for once per kept row, and only for rows with
    // a restart pending.
    for (sessions::TunnelRow& row : rows)
    {
        if (row.restart_pending)
        {
            row.restart_wait = parts_.restarts.waiting(row.definition.id);
        }
        // Among every profile's tunnels each row names its own.
        row.other_profile = row.other_profile || !profile;
    }
    return rows;
}

// Skips the question only when the tunnel's session is FAILED and a confirmed definition is on
// record. No session, another state or no record means asking.
bool TunnelStarter::needs_confirmation(const core::TunnelDef& def) const
{
    const sessions::ActiveSession* session = parts_.tunnels.session(def.id);
    const auto confirmed = confirmed_.find(def.id);
    if (session == nullptr || session->state != sessions::SessionState::FAILED || confirmed == confirmed_.end())
    {
        return true;
    }
    // The local port may have moved (Use port); where the tunnel leads must be what the user said yes to.
    core::TunnelDef now = def;
    // Evens out the local port before comparing whole definitions. Confirmed with port 5432 and
    // now saved with 5433, the copy is set back to 5432 and compares equal, so no question; a
    // changed target instance still differs and asks again.
    now.local_port = confirmed->second.local_port;
    return now != confirmed->second;
}

void TunnelStarter::start_from_user(const std::string& tunnel_id, Asked asked)
{
    const std::optional<std::string> profile = owner(tunnel_id);
    if (!profile)
    {
        return;
    }
    // A lambda rather than a single lookup, because the pointer must be fetched afresh after the
    // confirmation dialog. The profile stays the one found at the beginning.
    const auto definition = [&] { return find_definition(parts_.config.get().profiles.find(*profile), tunnel_id); };
    const core::TunnelDef* def = definition();
    if (def != nullptr && def->environment == core::Environment::PROD)
    {
        if (asked == Asked::DIRECTLY && needs_confirmation(*def))
        {
            if (!confirm_production_start(parts_.dialogs, parts_.dialog_parent, *def))
            {
                return;
            }
            // The question ran an event loop: the configuration may have changed under it.
            def = definition();
        }
        if (def != nullptr)
        {
            // Reached for IN_DIALOG starts as well, so a retry after a failed Save & Start is not
            // questioned either. A cancelled question returns earlier and leaves no record.
            confirmed_.insert_or_assign(def->id, *def);
        }
    }
    if (def == nullptr)
    {
        return;
    }
    // Comes after the question, so a cancelled start does not count as an access. It comes before
    // the credential check, so a start refused there is still recorded.
    parts_.view_state.record_access(*profile, def->target_instance, core::AccessKind::TUNNEL);
    start(tunnel_id, profile);
}

// Both callbacks must be set: refuse() calls them without the emptiness test that start() makes.
// The reason is delivered before settled(false), the same order as in start().
void TunnelStarter::start_from_script(const std::string& tunnel_id, const std::string& profile, bool allow_production,
                                      Settled settled, Reason why)
{
    const core::TunnelDef* def = find_definition(parts_.config.get().profiles.find(profile), tunnel_id);
    const auto refuse = [&](const std::string& reason) {
        why(reason);
        settled(false);
    };
    if (def == nullptr)
    {
        refuse("The tunnel is not saved any more.");
        return;
    }
    if (def->environment == core::Environment::PROD && !allow_production)
    {
        refuse(fmt::format("“{}” is tagged Prod; add --yes-production to start it without being asked.", def->name));
        return;
    }
    parts_.view_state.record_access(profile, def->target_instance, core::AccessKind::TUNNEL);
    start(tunnel_id, profile, std::move(settled), std::move(why));
}

void TunnelStarter::start(const std::string& tunnel_id, const std::optional<std::string>& profile_name, Settled settled,
                          Reason why)
{
    // Wraps the optional callback so that the paths below can call end() unconditionally. Each
    // path ends in one call, end(true) after the spawn was handed over or end(false) through
    // refuse().
    const auto end = [settled = std::move(settled)](bool spawned) {
        if (settled)
        {
            settled(spawned);
        }
    };
    const auto refuse = [end, why = std::move(why)](const std::string& reason) {
        if (why)
        {
            why(reason);
        }
        end(false);
    };
    if (shut_)
    {
        refuse("Velmora is quitting.");
        return;
    }
    // Stays absent when no profile holds the id. That is why the refusal below has two texts: one
    // for a name missing from the AWS configuration, one for a tunnel that is gone.
    const std::optional<std::string> name = profile_name ? profile_name : owner(tunnel_id);
    // A restart must find a tunnel of a profile that is not selected.
    const std::optional<aws::Profile> profile = name ? parts_.profiles.find(*name) : std::nullopt;
    if (!profile)
    {
        refuse(name ? fmt::format("The profile {} is not in the AWS configuration.", *name)
                    : std::string("The tunnel is not saved any more."));
        return;
    }
    const core::ProfileConfig* saved = parts_.config.get().profiles.find(profile->name);
    const core::TunnelDef* def = find_definition(saved, tunnel_id);
    if (def == nullptr)
    {
        log()->warn("start_tunnel: {} not found in profile {}", tunnel_id, profile->name);
        refuse("The tunnel is not saved any more.");
        return;
    }
    // saved cannot be null here, since find_definition() gives null for a null configuration and
    // that case has returned. The callbacks capture the id and profile by value because they
    // outlive this call; the definition is deliberately not captured.
    check_credentials_then(
        *profile, *saved,
        [this, tunnel_id, profile = *profile, end, refuse] {
            // The check ran on the pool: the tunnel may have been removed or edited meanwhile.
            const core::TunnelDef* current =
                find_definition(parts_.config.get().profiles.find(profile.name), tunnel_id);
            if (current == nullptr)
            {
                log()->info("Tunnel {} was removed while its credentials were checked; not starting it", tunnel_id);
                refuse("The tunnel was removed while its credentials were checked.");
                return;
            }
            // Asked again because the application may have begun to quit, or the preflight result
            // changed, while the check ran. It also guards the dereferences in spec_of().
            if (!can_spawn())
            {
                refuse(shut_ ? "Velmora is quitting." : AWS_NOT_LOCATED);
                return;
            }
            // The tunnel no longer waits for a sign-in; left in the map, it would be started a
            // second time by the next resume().
            refused_.erase(tunnel_id);
            parts_.tunnels.start(spec_of(*current, profile));
            // Reports only that the start was handed to the manager, not that the tunnel came up;
            // a later failure shows in its session.
            end(true);
        },
        [this, tunnel_id, name = profile->name, refuse](const core::TarnlinkError* error) {
            // Only sign-in errors make the tunnel wait. After any other error a new sign-in would
            // not help, so the start just ends with its message.
            if (error != nullptr && is_sign_in_problem(*error))
            {
                refused_.insert_or_assign(tunnel_id, name);
            }
            // No error: no check could be made, for want of the AWS CLI.
            refuse(error != nullptr ? error->message() : std::string(AWS_NOT_LOCATED));
        });
}

int TunnelStarter::running_count(const std::vector<std::string>& profiles) const
{
    // Only RUNNING sessions count; a FAILED session of a listed profile is for resume() to
    // consider.
    return static_cast<int>(std::count_if(parts_.tunnels.sessions().begin(), parts_.tunnels.sessions().end(),
                                          [&](const sessions::ActiveSession& session) {
                                              return session.state == sessions::SessionState::RUNNING &&
                                                     std::find(profiles.begin(), profiles.end(), session.profile) !=
                                                         profiles.end();
                                          }));
}

void TunnelStarter::resume(const std::vector<std::string>& profiles)
{
    const auto listed = [&](const std::string& profile) {
        return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
    };
    // The ids are gathered first and started afterwards, because the starting loop erases from
    // refused_ and start() may change the sessions, neither of which may happen while they are
    // iterated.
    std::vector<std::pair<std::string, std::string>> due;
    for (const auto& [id, profile] : refused_)
    {
        if (listed(profile))
        {
            due.emplace_back(id, profile);
        }
    }
    // A tunnel can qualify twice: its session failed, then its automatic restart was refused by
    // the credential check. The refused_ test keeps it from being queued again.
    for (const sessions::ActiveSession& session : parts_.tunnels.sessions())
    {
        if (session.state == sessions::SessionState::FAILED && listed(session.profile) &&
            failed_for_credentials(session.last_error.value_or(std::string())) && !refused_.contains(session.key))
        {
            due.emplace_back(session.key, session.profile);
        }
    }
    for (const auto& [id, profile] : due)
    {
        log()->info("Tunnel {}: starting again after the sign-in of profile {}", id, profile);
        // Erased before the start, so that a new sign-in refusal can put the tunnel back to wait
        // for the next resume().
        refused_.erase(id);
        start(id, profile);
    }
}

void TunnelStarter::autostart(const std::string& profile_name, bool credentials_checked)
{
    if (shut_)
    {
        return;
    }
    const std::optional<aws::Profile> profile = parts_.profiles.find(profile_name);
    const core::ProfileConfig* saved = parts_.config.get().profiles.find(profile_name);
    if (!profile || saved == nullptr)
    {
        return;
    }
    std::vector<std::string> ids;
    for (const core::TunnelDef& def : saved->tunnels)
    {
        if (def.autostart)
        {
            ids.push_back(def.id);
        }
    }
    // Returning here spares a profile without auto-start tunnels the credential check, and the
    // error messages that could come with it.
    if (ids.empty())
    {
        return;
    }
    // The spawns take one event-loop turn each, so the first tunnels' ready lines are read between the later
    // spawns. What the check answered for is looked up again: a tunnel may have gone or changed meanwhile.
    // Refused for the sign-in, they start with the others once it is valid again.
    auto refused = [this, ids, name = profile_name](const core::TarnlinkError* error) {
        if (error != nullptr && is_sign_in_problem(*error))
        {
            for (const std::string& id : ids)
            {
                refused_.insert_or_assign(id, name);
            }
        }
    };
    // Moves ids out, so it must be built after the refused lambda above, which takes its own copy.
    auto start_all = [this, ids = std::move(ids), profile = *profile] {
        if (!can_spawn())
        {
            return;
        }
        std::vector<sessions::TunnelSpec> specs;
        specs.reserve(ids.size());
        const core::ProfileConfig* now = parts_.config.get().profiles.find(profile.name);
        for (const std::string& id : ids)
        {
            // The flag is read again too: a tunnel whose auto-start was switched off during the
            // check is left out. If the profile's settings have gone, now is null and no spec is
            // made.
            if (const core::TunnelDef* def = find_definition(now, id); def != nullptr && def->autostart)
            {
                refused_.erase(id);
                specs.push_back(spec_of(*def, profile));
            }
        }
        parts_.tunnels.start_each(std::move(specs));
    };
    if (!credentials_checked)
    {
        // One check answers for every tunnel of the profile.
        check_credentials_then(*profile, *saved, std::move(start_all), std::move(refused));
        return;
    }
    // On this path check_credentials_then() does not run and so cannot show its toast; start_all()
    // alone would return without a word.
    if (!can_spawn())
    {
        parts_.toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    start_all();
}

void TunnelStarter::restart_failed(const std::string& tunnel_id)
{
    const sessions::ActiveSession* session = parts_.tunnels.session(tunnel_id);
    // The user retried it, or it came back on its own.
    if (shut_ || session == nullptr || session->state != sessions::SessionState::FAILED)
    {
        // Emitted even though nothing starts, so that whoever waits for restart_settled hears the
        // end of every request.
        Q_EMIT restart_settled(QString::fromStdString(tunnel_id));
        return;
    }
    // The session's own profile is passed, since a failed tunnel need not belong to the selected
    // one. The id is captured as a copy because the credential check finishes after this call
    // returns.
    start(tunnel_id, session->profile,
          [this, id = QString::fromStdString(tunnel_id)](bool) { Q_EMIT restart_settled(id); });
}

void TunnelStarter::restart(const std::string& tunnel_id)
{
    const sessions::ActiveSession* session = parts_.tunnels.session(tunnel_id);
    if (session == nullptr || !sessions::is_active_state(session->state))
    {
        // It ended while the dialog was open: a plain start with what was saved.
        start(tunnel_id);
        return;
    }
    // Started again once its stop has ended: the port it holds is the one the new values may reuse.
    restart_after_stop_.insert(tunnel_id);
    // The id is marked before the stop is asked for, so on_stopped() finds it even if the signal
    // arrives from within this call.
    parts_.tunnels.stop(tunnel_id);
}

void TunnelStarter::stop(const std::string& tunnel_id)
{
    // Forgets the confirmation, so the next direct start of a production tunnel asks again,
    // whatever state its session is in.
    confirmed_.erase(tunnel_id);
    // A failed tunnel waiting for its restart has no process to stop: the stop is the cancelled restart.
    parts_.restarts.cancel(tunnel_id);
    parts_.tunnels.stop(tunnel_id);
}

void TunnelStarter::on_stopped(const std::string& tunnel_id)
{
    // erase() tests and clears the mark in one step: it returns 1 after restart() and 0 after an
    // ordinary stop, which therefore starts nothing. Clearing it keeps a later stop from starting
    // the tunnel again.
    if (restart_after_stop_.erase(tunnel_id) > 0)
    {
        // A Save & Restart: the old values have stopped, the saved ones start.
        start(tunnel_id);
    }
}

// True only while not quitting and once a preflight result exists that located the AWS CLI; an
// absent result counts as not located.
bool TunnelStarter::can_spawn() const
{
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    return !shut_ && preflight && preflight->aws.path;
}

// Runs exactly one of the two outcomes. A missing CLI is refused at once, within the call, with a
// null error; otherwise the answer comes through the work runner.
void TunnelStarter::check_credentials_then(const aws::Profile& profile, const core::ProfileConfig& saved,
                                           std::function<void()> then, Refused refused)
{
    const auto refuse = [refused = std::move(refused)](const core::TarnlinkError* error = nullptr) {
        if (refused)
        {
            refused(error);
        }
    };
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    if (!preflight || !preflight->aws.path)
    {
        parts_.toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        refuse();
        return;
    }
    // The work captures the check function, profile and settings by value, so it does not read the
    // live configuration from the pool.
    parts_.work.submit(
        this, [check = parts_.check_credentials, profile, saved] { return check(profile, saved); },
        [then = std::move(then)](const aws::Identity&) { then(); },
        [this, name = profile.name, refuse](const std::exception_ptr& failure) {
            std::shared_ptr<const core::TarnlinkError> error = shared_error(aws::translate(failure, name));
            // A failure that does not translate to an error of the app's own is wrapped in a plain
            // one. That keeps null reserved for the case where no check could be made, and a plain
            // error does not count as a sign-in problem.
            if (!error)
            {
                error = std::make_shared<core::TarnlinkError>(core::user_message(failure), std::string());
            }
            // Comes before the quitting test, so the caller still hears how its start ended; only
            // the log line and the problem banner are dropped.
            refuse(error.get());
            if (shut_)
            {
                return;
            }
            log()->warn("Tunnel credentials check for {} failed: {}", name, error->cause());
            parts_.show_problem(*error, name);
        });
}

sessions::TunnelSpec TunnelStarter::spec_of(const core::TunnelDef& definition, const aws::Profile& profile) const
{
    const core::AppConfig& config = parts_.config.get();
    // Both this and the aws path below are dereferenced unchecked: callers must have seen
    // can_spawn() return true.
    const core::PreflightResult& preflight = *parts_.preflight();
    sessions::TunnelSpec spec{
        .tunnel_id = definition.id,
        .name = definition.name,
        .profile = profile.name,
        .aws_binary = *preflight.aws.path,
        .target_instance = definition.target_instance,
        .local_port = definition.local_port,
        .remote_port = definition.remote_port,
        // Resolved again now: the saved region may have changed since the start was asked for.
        .region =
            definition.region ? definition.region : aws::resolve_region(profile, config.profiles.find(profile.name)),
        .remote_host = definition.remote_host,
        .bin_dirs = {},
        .reserved_ports = {},
        .check = core::resolve_check(definition.check, definition.remote_port, definition.engine),
        .credential_env = parts_.session_credentials ? parts_.session_credentials(profile.name) : core::EnvMap{},
    };
    // Ports are collected from every profile, not just this one, because tunnels of different
    // profiles share the same local address. Repeated ports are kept.
    for (const auto& [name, saved] : config.profiles)
    {
        for (const std::int64_t port : sessions::local_ports_of(saved.tunnels, definition.id))
        {
            spec.reserved_ports.push_back(port);
        }
    }
    for (const core::BinaryStatus& tool : preflight.statuses())
    {
        // Tools that were not found contribute no folder. A tool at /usr/local/bin/aws adds
        // /usr/local/bin, and two tools in one folder add it twice.
        if (tool.path)
        {
            spec.bin_dirs.push_back(tool.path->parent_path());
        }
    }
    return spec;
}

} // namespace velmora::app
