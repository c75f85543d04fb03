#pragma once

#include "app/services.h"
#include "core/errors.h"
#include "core/preflight.h"
#include "sessions/tunnel.h"
#include "sessions/tunnel_rows.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace velmora::sessions
{
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::ui
{
class Dialogs;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class RestartPolicy;
class SavedConfig;
class ViewStateKeeper;

// The one door through which every tunnel starts, whoever asks: the panel, the sheet, the palette, the tray,
// auto-start, restarts. A start by hand of a production tunnel asks first and goes under Recent; every start
// waits for a credential check of its profile (unless one has just answered) and spawns from the saved
// definition. Also the one door for stops, and the list of rows the tunnel views show.
class TunnelStarter : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        ui::WorkRunner& work;
        decltype(Services::check_tunnel_credentials) check_credentials;
        ui::Dialogs& dialogs;
        QPointer<QWidget> dialog_parent;
        const SavedConfig& config;
        const CurrentProfile& profiles;
        sessions::TunnelManager& tunnels;
        RestartPolicy& restarts;
        ViewStateKeeper& view_state;
        std::function<const std::optional<core::PreflightResult>&()> preflight;
        // A failed credential check, for the sign-in banner.
        std::function<void(const core::TarnlinkError& error, const std::string& profile)> show_problem;
        std::function<void(const QString& message, bool error)> toast;
        // A profile signed in with an MFA code: the keys its tunnels' aws children get (empty otherwise).
        std::function<core::EnvMap(const std::string& profile)> session_credentials{};
    };

    explicit TunnelStarter(Parts parts, QObject* parent = nullptr);

    // How a start by hand was asked for: `IN_DIALOG` is the dialog's Save & Start, where the user has just seen
    // the tunnel's environment, so a production tunnel is not questioned again.
    enum class Asked
    {
        DIRECTLY,
        IN_DIALOG,
    };
    // start_tunnel_from_user: a start the user asked for. A production tunnel asks first, unless this is a
    // retry of a failed start the user confirmed in this run, to the same destination.
    void start_from_user(const std::string& tunnel_id, Asked asked = Asked::DIRECTLY);
    // Whether a start spawned a process, or ended without one (refused, removed, credentials failed).
    using Settled = std::function<void(bool spawned)>;
    // Why a start ended without a process, in the words the app shows for it.
    using Reason = std::function<void(const std::string& reason)>;
    // start_tunnel: the tunnel of `profile` (absent: the profile that holds it), after a credential check.
    // `settled` hears, once, how it ended; `why` also hears why, when it ended without a process.
    void start(const std::string& tunnel_id, const std::optional<std::string>& profile = std::nullopt,
               Settled settled = {}, Reason why = {});
    // A start a script asked for: recorded like a start by hand, but a production tunnel is refused unless
    // `allow_production`, since nobody is there to answer the question.
    void start_from_script(const std::string& tunnel_id, const std::string& profile, bool allow_production,
                           Settled settled, Reason why);
    // The auto-start tunnels of a profile, spawned one per event-loop turn; `credentials_checked`: an identity
    // call of that profile has just answered, so none is made again.
    void autostart(const std::string& profile, bool credentials_checked);
    // An automatic restart: only a tunnel that is still failed starts. Ends in restart_settled.
    void restart_failed(const std::string& tunnel_id);
    // Save & Restart: an active tunnel stops and starts again from its saved definition; an idle one starts.
    void restart(const std::string& tunnel_id);
    // A user stop; a failed tunnel's waiting restart is cancelled.
    void stop(const std::string& tunnel_id);

    // A sign-in of these profiles is valid again: every tunnel of theirs that a credential check refused, and every
    // one that failed for its credentials, starts again.
    void resume(const std::vector<std::string>& profiles);
    // How many tunnels of these profiles run now (those a sign-in's end would leave failing).
    int running_count(const std::vector<std::string>& profiles) const;
    // Tunnels waiting for a sign-in, by id, with their profile.
    const std::map<std::string, std::string, std::less<>>& waiting_for_sign_in() const { return refused_; }

    // The selected profile's tunnels and the others' that are in use, as the views show them.
    std::vector<sessions::TunnelRow> list() const;
    // Every saved tunnel of every profile, each with its session when it has one (of that profile).
    std::vector<sessions::TunnelRow> list_all() const;
    // Whether a running tunnel of that definition is checked end to end at all.
    bool checks(const core::TunnelDef& definition) const;
    // Every profile's tunnels, whichever profile is selected (the palette over every profile).
    std::vector<sessions::TunnelRow> list_every() const;
    // The profile whose definition has that id: the selected one first, then any other.
    std::optional<std::string> owner(const std::string& tunnel_id) const;
    // From now on nothing starts (the application is quitting).
    void shut() { shut_ = true; }
    // What a start hands the tunnel manager: the definition's own region when it has one, else the profile's.
    sessions::TunnelSpec spec_of(const core::TunnelDef& definition, const aws::Profile& profile) const;

Q_SIGNALS:
    // An automatic restart asked for has spawned its process, or ended without one.
    void restart_settled(const QString& tunnel_id);

private:
    // The tunnels of `profile` and the others' in use; of every profile when absent.
    std::vector<sessions::TunnelRow> rows_of(const std::optional<std::string>& profile) const;
    // `refused` (with the check's error, or null when none could be made) runs instead of `then`.
    using Refused = std::function<void(const core::TarnlinkError* error)>;
    void check_credentials_then(const aws::Profile& profile, const core::ProfileConfig& saved,
                                std::function<void()> then, Refused refused = {});
    bool can_spawn() const;
    void on_stopped(const std::string& tunnel_id);

    // Whether a production start needs the question: not for a retry of a failure whose start was confirmed.
    bool needs_confirmation(const core::TunnelDef& def) const;

    Parts parts_;
    std::set<std::string, std::less<>> restart_after_stop_;
    std::map<std::string, std::string, std::less<>> refused_;
    // Production starts the user confirmed in this run, as confirmed (what a retry must still match); a stop by
    // hand forgets one.
    std::map<std::string, core::TunnelDef, std::less<>> confirmed_;
    bool shut_ = false;
};

// Whether a tunnel's failure reads as its credentials running out or missing (a new sign-in mends it).
bool failed_for_credentials(std::string_view reason);

} // namespace velmora::app
