/*
 * Leads the user from a credential error back to working AWS access through the main window's
 * banner. An error becomes a banner with one action; pressing it starts the browser login or asks
 * for an MFA code. Browser success asks the watcher for a new scan and waits in awaiting_scan_,
 * while MFA success goes straight on; both meet in on_signed_in, which reloads the inventory and
 * resumes tunnels. action_, banner_profile_ and banner_text_ record the banner this class last put
 * up, so on_banner_action can tell its own from another's. declined_ and asking_ keep the code
 * dialog from nagging or opening twice.
 */
#include "app/sign_in_flow.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/sign_in_watcher.h"

#include "aws/api/sign_in_expiry.h"
#include "aws/aws_errors.h"
#include "ui/dialogs.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"
#include "ui/workers.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace velmora::app
{

namespace
{

// Matches subclasses of T too; the pointer form of the cast answers null on a mismatch instead of
// throwing.
template <typename T> bool is(const core::TarnlinkError& error)
{
    return dynamic_cast<const T*>(&error) != nullptr;
}

// NONE yields an empty label, which show_banner turns into a banner without a button.
QString label_of(SignInFlow::Action action)
{
    switch (action)
    {
    case SignInFlow::Action::RETRY:
        return QStringLiteral("Retry");
    case SignInFlow::Action::SIGN_IN:
        return QStringLiteral("Sign in");
    case SignInFlow::Action::CANCEL:
        return QStringLiteral("Cancel");
    case SignInFlow::Action::SET_UP:
        return QStringLiteral("Set up…");
    case SignInFlow::Action::ENTER_MFA_CODE:
        return QStringLiteral("Enter MFA code");
    case SignInFlow::Action::NONE:
        break;
    }
    return {};
}

} // namespace

SignInFlow::SignInFlow(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), login_(new SsoLogin(this))
{
    connect(login_, &SsoLogin::prompt_changed, this, [this](const QString& profile) {
        // A prompt change delivered after the login ended must not put the waiting text over the
        // banner that reports the outcome.
        if (login_->running())
        {
            show_waiting(profile.toStdString());
        }
    });
    connect(login_, &SsoLogin::output_line, this, [this](const QString& profile, const QString& line) {
        // Redacted already; the page is the user's own record, the log file never sees these lines.
        parts_.window.main_view()->activity()->add_event(QStringLiteral("Sign-in %1: %2").arg(profile, line));
    });
    connect(login_, &SsoLogin::succeeded, this, &SignInFlow::on_login_succeeded);
    connect(login_, &SsoLogin::failed, this, &SignInFlow::on_login_failed);
    connect(login_, &SsoLogin::cancelled, this, [this](const QString& profile) {
        show_banner(QStringLiteral("Signing in to %1 was cancelled.").arg(profile), ui::BannerLevel::WARNING,
                    qt(aws::sso_login_command(profile.toStdString())), Action::SIGN_IN, profile.toStdString());
    });
    connect(&parts_.watcher, &SignInWatcher::signed_in, this, &SignInFlow::on_signed_in);
    connect(&parts_.watcher, &SignInWatcher::config_changed, this, [this] {
        if (parts_.reload_profiles)
        {
            parts_.reload_profiles();
        }
    });
    connect(&parts_.watcher, &SignInWatcher::expiring, this, &SignInFlow::on_expiring);
    connect(&parts_.watcher, &SignInWatcher::scanned, this, [this] {
        show_expiry_of_current();
        // The exchange takes the name and clears it in one step, so the fallback runs once per
        // login. If signed_in arrived before this signal and named the profile, on_signed_in has
        // already cleared it and nothing happens here.
        if (const std::optional<std::string> profile = std::exchange(awaiting_scan_, std::nullopt))
        {
            // The CLI said it signed in but the cache reads as before (another cache folder, say): try anyway.
            QStringList served;
            for (const std::string& name : served_with(*profile))
            {
                served.append(qt(name));
            }
            on_signed_in(served);
        }
    });
}

void SignInFlow::shut()
{
    // Set before the cancel, so the success and failure handlers already find it if the cancel
    // makes the login report back.
    shut_ = true;
    login_->cancel();
}

void SignInFlow::show_banner(const QString& text, ui::BannerLevel level, const std::optional<QString>& command,
                             Action action, const std::optional<std::string>& profile, const QString& own_label)
{
    // Action, profile and text are stored together with each banner shown here. Showing one
    // through the widget directly would leave the old action behind, which the text comparison in
    // on_banner_action then refuses.
    action_ = action;
    banner_profile_ = profile;
    banner_text_ = text;
    // An own label changes only the wording: "Sign in now" still runs SIGN_IN.
    const QString label = own_label.isEmpty() ? label_of(action) : own_label;
    parts_.window.main_view()->banner()->show_message(text, level, command,
                                                      label.isEmpty() ? std::nullopt : std::optional<QString>(label));
}

// Chooses the banner's action by the error's class, from the most specific remedy down to a plain
// Retry. The message goes to the Activity page first, so it is recorded even when a running login
// keeps its banner.
void SignInFlow::show_problem(const core::TarnlinkError& error, const std::string& profile)
{
    const QString message = qt(error.message());
    parts_.window.main_view()->activity()->add_event(message);
    if (const auto* mfa = dynamic_cast<const aws::MfaCodeNeededError*>(&error))
    {
        // Kept per profile because ask_mfa_code gets only the name, and may be called much later
        // from the banner.
        mfa_serials_[profile] = mfa->serial();
        show_banner(message, ui::BannerLevel::ERROR, std::nullopt, Action::ENTER_MFA_CODE, profile);
        // Asked at once the first time; after a Cancel or a refused code, only from the banner.
        if (!mfa->rejected() && declined_.count(profile) == 0)
        {
            // Deferred to the event loop so the caller finishes handling its error before a modal
            // dialog starts. The profile is captured by value, since the reference is gone by
            // then.
            QTimer::singleShot(0, this, [this, profile] { ask_mfa_code(profile); });
        }
        return;
    }
    if (is<aws::CredentialsExpiredError>(error))
    {
        // While our own sign-in runs, its banner stays: the failure it answers is already being mended.
        if (login_->running())
        {
            return;
        }
        // Only an SSO profile signs in through `aws sso login`; keys that ran out are renewed elsewhere.
        const std::optional<aws::Profile> found = parts_.profiles.find(profile);
        show_banner(message, ui::BannerLevel::ERROR, qt(aws::sso_login_command(profile)),
                    found && found->is_sso ? Action::SIGN_IN : Action::RETRY, profile);
        return;
    }
    // Setting up is offered only for a profile that is in the list; an unknown one falls through
    // to Retry.
    if (is<aws::CredentialsMissingError>(error) && parts_.profiles.find(profile))
    {
        show_banner(message, ui::BannerLevel::ERROR, std::nullopt, Action::SET_UP, profile);
        return;
    }
    show_banner(message, ui::BannerLevel::ERROR, std::nullopt, Action::RETRY, profile);
}

void SignInFlow::on_banner_action()
{
    const std::string profile = banner_profile_.value_or(std::string());
    // A banner put up by someone else since (a failed load, All profiles) has an action of its own.
    const Action action = parts_.window.main_view()->banner()->message() == banner_text_ ? action_ : Action::NONE;
    switch (action)
    {
    case Action::SIGN_IN:
        sign_in(profile);
        return;
    case Action::CANCEL:
        cancel_sign_in();
        return;
    case Action::SET_UP: {
        // Looked up again at the press, because the profile list may have been reloaded since the
        // banner appeared.
        const std::optional<aws::Profile> found = parts_.profiles.find(profile);
        parts_.set_up_profile(profile, found && found->is_sso);
        return;
    }
    case Action::ENTER_MFA_CODE:
        // Pressing the button is a fresh request and cancels the earlier refusal.
        declined_.erase(profile);
        ask_mfa_code(profile);
        return;
    // Another component's banner ends here as well: its text differs from banner_text_, the action
    // becomes NONE, and the press reloads the inventory.
    case Action::RETRY:
    case Action::NONE:
        parts_.refresh_inventory();
        return;
    }
}

SignInSettings SignInFlow::settings() const
{
    const core::Preferences& preferences = parts_.config.get().preferences;
    SignInSettings settings;
    settings.no_browser = preferences.sign_in_no_browser;
    // A stored 0 or negative number becomes 1 second, so the login gets a positive timeout.
    settings.timeout = std::chrono::seconds(std::max<std::int64_t>(preferences.sign_in_timeout_seconds, 1));
    return settings;
}

void SignInFlow::sign_in(const std::string& profile)
{
    if (shut_ || profile.empty())
    {
        return;
    }
    // Profiles that need an MFA code have no browser login and branch off to the dialog. This
    // comes before the check for the aws tool, which that path does not use here.
    if (const std::optional<aws::SignIn> sign_in = parts_.watcher.sign_in_of(profile); sign_in && sign_in->mfa)
    {
        declined_.erase(profile);
        ask_mfa_code(profile);
        return;
    }
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    if (!preflight || !preflight->aws.path)
    {
        parts_.window.show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    // Asking for a second profile while the first is still signing in shows the first one's banner
    // again; the second request is dropped, not queued.
    if (login_->running())
    {
        // One browser sign-in at a time; this one already shows.
        show_waiting(*login_->profile());
        return;
    }
    login_->start(*preflight->aws.path, profile, settings());
    // Shown without waiting for the tool's output; prompt_changed redraws the banner when an
    // address or code turns up.
    show_waiting(profile);
}

void SignInFlow::cancel_sign_in()
{
    login_->cancel();
}

void SignInFlow::show_waiting(const std::string& profile)
{
    // Address and code are each optional. With both, the text names both; with the code alone it
    // asks to confirm it; with neither, only the first sentence stays. The two-argument arg()
    // fills both places in one pass, so a percent sequence inside the address is not taken for a
    // placeholder.
    const SignInPrompt& prompt = login_->prompt();
    QString text = QStringLiteral("Waiting for you to sign in in the browser…");
    if (!prompt.url.isEmpty())
    {
        text += prompt.code.isEmpty() ? QStringLiteral("\nIf no browser opened, visit %1.").arg(prompt.url)
                                      : QStringLiteral("\nIf no browser opened, visit %1 and enter the code %2.")
                                            .arg(prompt.url, prompt.code);
    }
    else if (!prompt.code.isEmpty())
    {
        text += QStringLiteral("\nThe code to confirm: %1.").arg(prompt.code);
    }
    show_banner(text, ui::BannerLevel::INFO, prompt.url.isEmpty() ? std::nullopt : std::optional<QString>(prompt.url),
                Action::CANCEL, profile);
}

std::vector<std::string> SignInFlow::served_with(const std::string& profile) const
{
    // One sign-in can serve several profiles, so success for one counts for those listed with it.
    // A profile the watcher has no sign-in for stands alone.
    if (const std::optional<aws::SignIn> sign_in = parts_.watcher.sign_in_of(profile))
    {
        return sign_in->profiles;
    }
    return {profile};
}

void SignInFlow::on_login_succeeded(const QString& profile)
{
    if (shut_)
    {
        return;
    }
    log()->info("Signed in to profile {}", profile.toStdString());
    show_banner(QStringLiteral("Signed in. Loading…"), ui::BannerLevel::INFO, std::nullopt, Action::NONE,
                profile.toStdString());
    // The token is in the cache now: read it at once rather than after the watcher's wait.
    awaiting_scan_ = profile.toStdString();
    parts_.watcher.rescan_now();
}

void SignInFlow::on_login_failed(const QString& profile, const QString& reason)
{
    if (shut_)
    {
        return;
    }
    const std::string name = profile.toStdString();
    // Wrapped as an expired sign-in so show_problem offers the login command and, for an SSO
    // profile, the Sign in button. This relies on the login no longer running when it reports
    // failure; otherwise show_problem would only record the message.
    const aws::CredentialsExpiredError error(
        fmt::format("Signing in to profile \u201c{}\u201d did not finish{}", name,
                    reason.isEmpty() ? std::string(".") : ": " + reason.toStdString()),
        fmt::format("Try Sign in again, or run `{}` in a terminal.", aws::sso_login_command(name)));
    // The reason is left out of the log and appears only in the window.
    log()->warn("The sign-in of profile {} failed", name);
    show_problem(error, name);
}

// The common end of both ways to sign in, also called when the watcher notices a sign-in made
// elsewhere. Its steps must therefore hold without a login of our own having run.
void SignInFlow::on_signed_in(const QStringList& profiles)
{
    if (shut_)
    {
        return;
    }
    std::vector<std::string> names;
    for (const QString& profile : profiles)
    {
        names.push_back(profile.toStdString());
        // Forgets an earlier Cancel, so the next time a code is needed the dialog opens by itself
        // again.
        declined_.erase(names.back());
    }
    // The scan has confirmed the login, so the fallback in the scanned handler must not run these
    // steps a second time.
    if (awaiting_scan_ && std::find(names.begin(), names.end(), *awaiting_scan_) != names.end())
    {
        awaiting_scan_.reset();
    }
    const auto served = [&](const std::optional<std::string>& name) {
        return name && std::find(names.begin(), names.end(), *name) != names.end();
    };
    // Only a banner about one of these profiles is cleared, and not while a login runs, whose
    // waiting banner carries the Cancel button.
    if (banner_profile_ && served(banner_profile_) && parts_.window.main_view()->banner()->showing() &&
        !login_->running())
    {
        parts_.window.main_view()->banner()->clear();
        action_ = Action::NONE;
        banner_profile_.reset();
    }
    // With dev and staging signed in while prod is shown, the inventory is left alone, but tunnels
    // of dev and staging are still offered for resuming below.
    const std::optional<aws::Profile> current = parts_.profiles.current();
    if (current && served(current->name))
    {
        parts_.reload_after_sign_in();
    }
    parts_.resume_tunnels(names);
}

void SignInFlow::on_expiring(const QString& label, int minutes, int dependents, const QString& profile, bool first)
{
    if (shut_)
    {
        return;
    }
    // Comes before the banner checks, so the notification goes out even when an error or a running
    // login holds the banner back.
    if (first && parts_.notify_expiry)
    {
        parts_.notify_expiry(label, minutes);
    }
    ui::Banner& banner = *parts_.window.main_view()->banner();
    // An error already shown is more urgent than a warning about later; a refreshed list that cleared the banner
    // brings the warning back at the next check.
    if (login_->running() || (banner.showing() && banner.level() == ui::BannerLevel::ERROR))
    {
        return;
    }
    const QString text = QStringLiteral("Your sign-in for %1 ends in %2 min — %3 tunnel(s) depend on it.")
                             .arg(label)
                             .arg(minutes)
                             .arg(dependents);
    // The minutes are part of the text: a repeat at 10 min changes nothing, while 9 min redraws
    // the banner.
    if (banner.showing() && banner.message() == text)
    {
        return;
    }
    // Recorded for the first warning only; later ones would fill the Activity page with a
    // countdown.
    if (first)
    {
        parts_.window.main_view()->activity()->add_event(text);
    }
    show_banner(text, ui::BannerLevel::WARNING, std::nullopt, Action::SIGN_IN, profile.toStdString(),
                QStringLiteral("Sign in now"));
}

void SignInFlow::ask_mfa_code(const std::string& profile)
{
    // The modal dialog runs its own event loop, in which a timer or a banner press can ask again
    // for the same profile. asking_ turns that second request away.
    if (shut_ || asking_.count(profile) != 0)
    {
        return;
    }
    const std::optional<aws::Profile> found = parts_.profiles.find(profile);
    if (!found)
    {
        return;
    }
    const auto serial = mfa_serials_.find(profile);
    asking_.insert(profile);
    ui::MfaCodeDialog dialog(qt(profile), serial != mfa_serials_.end() ? qt(serial->second) : QString(),
                             &parts_.window);
    // Accepting with a code the dialog finds invalid counts as declining. The code is read before
    // the dialog goes out of scope.
    const bool accepted = parts_.dialogs.run_modal(dialog) == QDialog::Accepted && dialog.is_valid();
    const std::string code = dialog.code().toStdString();
    asking_.erase(profile);
    if (!accepted)
    {
        // From now on show_problem only shows the banner for this profile, until the user asks for
        // the dialog or a sign-in succeeds.
        declined_.insert(profile);
        show_banner(QStringLiteral("Profile “%1” is not signed in: it needs an MFA code.").arg(qt(profile)),
                    ui::BannerLevel::WARNING, std::nullopt, Action::ENTER_MFA_CODE, profile);
        return;
    }
    const core::ProfileConfig* stored = parts_.config.get().profiles.find(profile);
    // A copy, since the stored entry may change while the task runs; a profile with nothing stored
    // gets the defaults.
    const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};
    show_banner(QStringLiteral("Signing in to %1…").arg(qt(profile)), ui::BannerLevel::INFO, std::nullopt, Action::NONE,
                profile);
    // The task carries copies and no `this`, because it runs on a pool thread. Only the two
    // answers, which touch the window, capture it.
    parts_.work.submit(
        this, [sign_in = parts_.sign_in_with_mfa, found = *found, saved, code] { return sign_in(found, saved, code); },
        [this, profile](const aws::Identity&) { on_mfa_answer(profile, nullptr); },
        [this, profile](const std::exception_ptr& failure) { on_mfa_answer(profile, failure); });
}

void SignInFlow::on_mfa_answer(const std::string& profile, const std::exception_ptr& failure)
{
    if (shut_)
    {
        return;
    }
    if (failure)
    {
        // The error keeps its class through translation, so show_problem can still tell a refused
        // code from other failures. A failure of a foreign type gives null and is wrapped in a
        // plain TarnlinkError, which leads to Retry.
        std::shared_ptr<const core::TarnlinkError> error = shared_error(aws::translate(failure, profile));
        if (!error)
        {
            error = std::make_shared<core::TarnlinkError>(core::user_message(failure), std::string());
        }
        log()->warn("Signing in to {} with an MFA code failed: {}", profile, error->cause());
        show_problem(*error, profile);
        return;
    }
    log()->info("Signed in to {} with an MFA code", profile);
    // The credentials' end is known now, for the warning and the tooltip.
    parts_.watcher.rescan_now();
    // Does not wait for the scan as the browser login does: the answer itself proves the sign-in
    // worked.
    on_signed_in({qt(profile)});
}

void SignInFlow::show_expiry_of_current()
{
    const std::optional<aws::Profile> current = parts_.profiles.current();
    const std::optional<aws::SignIn> sign_in = current ? parts_.watcher.sign_in_of(current->name) : std::nullopt;
    // Stays empty when no profile is current or no end is known, which replaces the note of the
    // profile shown before.
    QString note;
    if (sign_in && sign_in->expires_at)
    {
        const auto left = aws::api::minutes_left(*sign_in->expires_at, parts_.now());
        const QDateTime when = QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(sign_in->expires_at->time_since_epoch()).count());
        // Exactly 0 minutes left already reads as ended; 12 gives "(in 12 min)". The date is
        // written in the machine's local time.
        note = left.count() > 0
                   ? QStringLiteral("Sign-in ends %1 (in %2 min)")
                         .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                         .arg(left.count())
                   : QStringLiteral("Sign-in ended %1").arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }
    parts_.window.main_view()->set_identity_expiry(note);
}

} // namespace velmora::app
