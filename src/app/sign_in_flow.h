#pragma once

#include "app/services.h"
#include "app/sso_login.h"
#include "core/errors.h"
#include "core/preflight.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::ui
{
enum class BannerLevel;
class Dialogs;
class MainWindow;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class SavedConfig;
class SignInWatcher;

// The sign-in banner and everything it leads to: the sign-in through `aws sso login` (waiting, Cancel, the
// time limit), the MFA code question, Set up… for a profile without credentials, the expiry warning, and, once
// a sign-in is valid again, the inventory and the refused tunnels of every profile it serves. Main thread.
class SignInFlow : public QObject
{
    Q_OBJECT

public:
    enum class Action
    {
        NONE,
        RETRY,
        SIGN_IN,
        CANCEL,
        SET_UP,
        ENTER_MFA_CODE,
    };

    struct Parts
    {
        ui::WorkRunner& work;
        ui::MainWindow& window;
        ui::Dialogs& dialogs;
        const SavedConfig& config;
        const CurrentProfile& profiles;
        SignInWatcher& watcher;
        std::function<const std::optional<core::PreflightResult>&()> preflight;
        decltype(Services::sign_in_with_mfa) sign_in_with_mfa;
        std::function<void()> refresh_inventory;
        // The selected profile's list after it signed in, with the auto-start its failed load held back.
        std::function<void()> reload_after_sign_in;
        // Tunnels refused or failed for the credentials of these profiles start again.
        std::function<void(const std::vector<std::string>& profiles)> resume_tunnels;
        std::function<void(const std::string& profile, bool sso)> set_up_profile;
        // The profiles again (the AWS configuration changed), which reloads the selected one's list.
        std::function<void()> reload_profiles;
        std::function<void(const QString& label, int minutes)> notify_expiry;
        std::function<std::chrono::system_clock::time_point()> now;
    };

    explicit SignInFlow(Parts parts, QObject* parent = nullptr);

    // A failed load or credential check of `profile`: the banner with the way forward its class offers.
    void show_problem(const core::TarnlinkError& error, const std::string& profile);
    // The banner's button.
    void on_banner_action();
    // `aws sso login` for the profile (the banner's Sign in, the palette); an MFA profile asks for its code.
    void sign_in(const std::string& profile);
    void cancel_sign_in();
    // Asks for the MFA code of `profile` and signs in with it.
    void ask_mfa_code(const std::string& profile);
    // The header's tooltip tells when the selected profile's sign-in ends.
    void show_expiry_of_current();
    void shut();

    Action banner_action() const { return action_; }
    const std::optional<std::string>& banner_profile() const { return banner_profile_; }
    SsoLogin& login() { return *login_; }

private:
    // `label` replaces the action's own button text.
    void show_banner(const QString& text, ui::BannerLevel level, const std::optional<QString>& command, Action action,
                     const std::optional<std::string>& profile, const QString& label = {});
    void show_waiting(const std::string& profile);
    void on_signed_in(const QStringList& profiles);
    void on_login_succeeded(const QString& profile);
    void on_login_failed(const QString& profile, const QString& reason);
    void on_expiring(const QString& label, int minutes, int dependents, const QString& profile, bool first);
    void on_mfa_answer(const std::string& profile, const std::exception_ptr& failure);
    std::vector<std::string> served_with(const std::string& profile) const;
    SignInSettings settings() const;

    Parts parts_;
    SsoLogin* login_ = nullptr;
    Action action_ = Action::NONE;
    // What the banner said when this put it up: another owner may have replaced it since.
    QString banner_text_;
    std::optional<std::string> banner_profile_;
    // The device each MFA profile asked with, for Enter MFA code.
    std::map<std::string, std::string> mfa_serials_;
    // Profiles whose code question was cancelled: asked again only from the banner.
    std::set<std::string> declined_;
    std::set<std::string> asking_;
    // Our own sign-in ended well: if the next read finds no change, the profile resumes anyway.
    std::optional<std::string> awaiting_scan_;
    bool shut_ = false;
};

} // namespace velmora::app
