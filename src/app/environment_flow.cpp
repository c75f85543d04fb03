// Which page the window shows, and the instance list of the selected profile: the environment check, the
// inventory loads with their request tokens, and where each failure is shown.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "aws/aws_errors.h"
#include "core/errors.h"
#include "core/log.h"
#include "sessions/tunnel_rows.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/setup_view.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"

#include <QTimer>

#include <algorithm>

namespace velmora::app
{

// The interval has a floor of 30 seconds: a setting of 10, 0 or less gives 30000 ms, while 300
// gives 300000 ms.
int auto_refresh_interval_ms(const core::Preferences& preferences)
{
    constexpr std::int64_t LEAST_SECONDS = 30;
    return static_cast<int>(std::max(LEAST_SECONDS, preferences.auto_refresh_seconds) * 1000);
}

void AppController::refresh_environment()
{
    if (closing_)
    {
        return;
    }
    window_->setup_view()->set_checking();
    window_->set_status(QStringLiteral("Checking your environment…"));
    work_.submit(
        window_,
        [check = services_.check_environment, preferences = config_.preferences] { return check(preferences); },
        [this](EnvironmentReport report) { on_environment_ready(std::move(report)); },
        [this](const std::exception_ptr& failure) { on_environment_failed(failure); });
}

// Shows the report on the setup page first, whatever the outcome. A report that is not ok stops
// there with the refresh timer off; an ok one fills the selector, restarts the timer and makes
// sure the selected profile gets loaded.
void AppController::on_environment_ready(EnvironmentReport report)
{
    if (closing_)
    {
        return;
    }
    window_->setup_view()->update_results(report.preflight, report.profiles,
                                          report.profile_error ? std::optional<QString>(qt(*report.profile_error))
                                                               : std::nullopt);
    preflight_ = report.preflight;
    if (!report.ok())
    {
        window_->show_setup();
        window_->set_status(QStringLiteral("Setup required"));
        auto_refresh_->stop();
        return;
    }
    profiles_ = report.profiles;
    // Selecting a profile other than the first loads it through on_profile_changed; then it is not loaded again.
    const int loads_before = profile_loads_;
    // profiles_ must hold the new list by now: a selection change in this call leads to
    // on_profile_changed and load_inventory, and current_profile looks the name up in profiles_.
    window_->main_view()->set_profiles(profiles_, config_.last_profile);
    window_->show_main();
    window_->set_status(QStringLiteral("%1 profile(s)").arg(profiles_.size()));
    auto_refresh_->start(auto_refresh_interval_ms(config_.preferences));
    // If the counter stood at 4 and the selector's change already loaded a profile, it is now 5
    // and no load follows here. If it is still 4, the selection did not change and the load has to
    // be started by hand.
    if (profile_loads_ == loads_before)
    {
        load_current_profile();
    }
}

void AppController::on_environment_failed(const std::exception_ptr& failure)
{
    const QString message = qt(core::user_message(failure));
    log()->error("Environment check failed: {}", message.toStdString());
    // The failure is logged even while closing; only the window is left alone.
    if (closing_)
    {
        return;
    }
    window_->show_setup();
    window_->set_status(message);
}

// The view knows just the name, so the full profile comes from profiles_. Absent when nothing is
// selected or the name is not in the last list; load_inventory then does nothing.
std::optional<aws::Profile> AppController::current_profile() const
{
    const std::optional<std::string> name = window_->main_view()->current_profile();
    if (!name)
    {
        return std::nullopt;
    }
    const auto found =
        std::find_if(profiles_.begin(), profiles_.end(), [&](const aws::Profile& p) { return p.name == *name; });
    return found == profiles_.end() ? std::nullopt : std::optional<aws::Profile>(*found);
}

// Loads on behalf of a selection, so auto-start tunnels are wanted. refresh_inventory passes false
// instead, and a plain refresh starts none.
void AppController::load_current_profile()
{
    ++profile_loads_;
    load_inventory(/*then_autostart=*/true);
    refresh_tunnel_panel();
}

void AppController::refresh_inventory()
{
    load_inventory(false);
}

void AppController::load_inventory(bool then_autostart)
{
    if (closing_)
    {
        return;
    }
    const std::optional<aws::Profile> profile = current_profile();
    if (!profile)
    {
        return;
    }
    // Each load takes the next token and becomes the current one. If dev loads with token 7 and
    // prod follows with 8, the answer to 7 may still start dev's tunnels, but only the answer to 8
    // fills the list.
    const ui::SubmissionToken token = next_token_++;
    if (then_autostart)
    {
        autostart_after_.emplace(token, profile->name);
    }
    current_token_ = token;
    const core::ProfileConfig saved = config_.profile(profile->name);
    // Shown before the load is submitted, so the recent and favorite entries already belong to the
    // new profile while its instances are on their way.
    show_history_and_favorites(profile->name);
    ui::MainView& view = *window_->main_view();
    view.set_busy(true);
    window_->set_status(QStringLiteral("Loading instances for %1…").arg(qt(profile->name)));
    work_.submit(
        window_,
        [load = services_.load_inventory, token, profile = *profile, saved] { return load(token, profile, saved); },
        [this](InventoryReport report) { on_inventory_ready(std::move(report)); },
        [this](const std::exception_ptr& failure) { on_inventory_failed(failure); });
}

// A profile without an entry gets empty lists, which replace those of the profile shown before.
// Looking up with find keeps the maps free of entries made just by viewing a profile.
void AppController::show_history_and_favorites(const std::string& profile)
{
    ui::InstanceList& list = *window_->main_view()->instances();
    const auto recent = history_.find(profile);
    list.set_recent(recent == history_.end() ? std::vector<core::RecentAccess>{} : recent->second);
    const auto favorites = ui_state_.favorites.find(profile);
    list.set_favorites(favorites == ui_state_.favorites.end() ? std::vector<std::string>{} : favorites->second);
}

void AppController::on_inventory_ready(InventoryReport report)
{
    if (closing_)
    {
        log()->info("Ignoring inventory for {} — shutting down", report.profile);
        return;
    }
    // The load answered for the profile's credentials: its auto-start tunnels need no check of their own, and
    // start even when a switch made the list itself stale.
    if (const auto autostart = autostart_after_.extract(report.token))
    {
        // extract has taken the token out of the map, so one load starts tunnels at most once. An
        // identity means the credentials were just checked; neither identity nor error starts them
        // unchecked; an error without an identity starts none.
        if (report.identity)
        {
            autostart_tunnels_of(autostart.mapped(), /*credentials_checked=*/true);
        }
        else if (!report.error)
        {
            autostart_tunnels_of(autostart.mapped(), false); // AWS unreachable: the spawn's own check decides
        }
    }
    // Returns before set_busy(false), so a late answer does not end the busy display of the newer
    // load still running.
    if (report.token != current_token_)
    {
        log()->info("Dropping stale inventory for {} (token {}, current {})", report.profile, report.token,
                    current_token_);
        return;
    }
    ui::MainView& view = *window_->main_view();
    view.set_busy(false);
    view.instances()->set_context(report.profile, report.region);
    show_history_and_favorites(report.profile);
    // On an error the identity and instances are emptied, so rows from an earlier load do not stay
    // beside the error banner. The banner carries the message, the status line the cause.
    if (report.error)
    {
        show_error(*report.error, report.profile);
        view.set_identity(std::nullopt);
        view.set_instances({});
        window_->set_status(qt(report.error->cause()));
        return;
    }
    view.set_identity(report.identity ? std::optional<std::string>(report.identity->arn) : std::nullopt);
    view.set_instances(report.discovery ? report.discovery->instances : std::vector<aws::Instance>{});
    // A note means there is a list with something to say about it, so it shows as a warning above
    // the instances. Without one the banner is cleared, which also removes the error of an earlier
    // failed load.
    if (const auto note = report.discovery ? report.discovery->note() : std::nullopt)
    {
        view.banner()->show_message(qt(*note), ui::BannerLevel::WARNING);
    }
    else
    {
        view.banner()->clear();
    }
    window_->set_status(QString());
}

// Reached when the work threw instead of answering with a report; errors carried inside a report
// go through on_inventory_ready.
void AppController::on_inventory_failed(const std::exception_ptr& failure)
{
    const QString message = qt(core::user_message(failure));
    log()->error("Inventory worker failed: {}", message.toStdString());
    if (closing_)
    {
        return;
    }
    // The failed load cannot say which token it was, so no auto-start waits on it any more.
    for (const auto& [token, profile] : std::exchange(autostart_after_, {}))
    {
        // The map was emptied before the loop began, so nothing done here can change what is being
        // walked. The credentials count as unchecked, as no identity came back.
        autostart_tunnels_of(profile, false);
    }
    window_->main_view()->set_busy(false);
    window_->set_status(message);
}

void AppController::show_error(const core::TarnlinkError& error, const std::string& profile)
{
    std::optional<QString> command;
    // Only expired credentials come with a command to run, the SSO login for this profile. The
    // pointer form of dynamic_cast gives null for other error types, and the banner then shows the
    // message and Retry alone.
    if (dynamic_cast<const aws::CredentialsExpiredError*>(&error) != nullptr)
    {
        command = qt(aws::sso_login_command(profile));
    }
    ui::MainView& view = *window_->main_view();
    const QString message = qt(error.message());
    view.activity()->add_event(message);
    view.banner()->show_message(message, ui::BannerLevel::ERROR, command, QStringLiteral("Retry"));
}

void AppController::on_profile_changed(const QString& name)
{
    if (name.isEmpty() || closing_)
    {
        return;
    }
    const std::string profile = name.toStdString();
    // The configuration is written only when the name differs from the saved one. The steps below
    // run either way, so a change signal for the same profile still loads it again.
    if (config_.last_profile != profile)
    {
        config_.last_profile = profile;
        save_config();
        log()->info("Selected profile {}", profile);
    }
    ui::MainView& view = *window_->main_view();
    // The old rows, identity and banner go before the load starts, so nothing of the previous
    // profile can be taken for the new one while waiting.
    view.instances()->clear();
    view.set_identity(std::nullopt);
    view.banner()->clear();
    load_current_profile();
}

} // namespace velmora::app
