/*
 * Runs the environment check through the work runner and turns its report into a page, a status
 * text and signals. refresh submits the check; on_ready or on_failed takes the outcome, and both
 * leave the window alone once closed_ is set. A report that is ok ends in set_profiles, which
 * selects a profile and so starts its load.
 */
#include "app/environment_check.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/saved_config.h"

#include "core/errors.h"
#include "ui/main_window.h"
#include "ui/setup_view.h"
#include "ui/workers.h"

namespace velmora::app
{

EnvironmentCheck::EnvironmentCheck(ui::WorkRunner& work, Check check, const SavedConfig& config, ui::MainWindow& window,
                                   CurrentProfile& profiles, QObject* parent)
    : QObject(parent), work_(work), check_(std::move(check)), config_(config), window_(window), profiles_(profiles)
{}

void EnvironmentCheck::refresh()
{
    if (closed_)
    {
        return;
    }
    const core::Preferences& preferences = config_.get().preferences;
    // Noted when the check is submitted, not when it ends, so saving the same tool locations
    // during a running check does not start a second one.
    checked_tools_ = std::make_pair(preferences.aws_binary, preferences.plugin_binary);
    window_.setup_view()->set_checking();
    window_.set_status(QStringLiteral("Checking your environment…"));
    // The work gets its own copies of the check and the preferences, so a later edit of the
    // configuration does not reach a check already submitted.
    work_.submit(
        &window_, [check = check_, preferences = config_.get().preferences] { return check(preferences); },
        [this](EnvironmentReport report) { on_ready(std::move(report)); },
        [this](const std::exception_ptr& failure) { on_failed(failure); });
}

void EnvironmentCheck::refresh_if_tools_changed()
{
    const core::Preferences& preferences = config_.get().preferences;
    // Before the first check checked_tools_ is empty and differs from every pair, so this call
    // then runs one.
    if (checked_tools_ != std::make_pair(preferences.aws_binary, preferences.plugin_binary))
    {
        refresh();
    }
}

void EnvironmentCheck::on_ready(EnvironmentReport report)
{
    if (closed_)
    {
        return;
    }
    window_.setup_view()->update_results(report.preflight, report.profiles,
                                         report.profile_error ? std::optional<QString>(qt(*report.profile_error))
                                                              : std::nullopt);
    // Stored for a failing report too, and before either signal, so slots read the new result. A
    // present preflight can therefore still lack the aws path.
    preflight_ = report.preflight;
    if (!report.ok())
    {
        window_.show_setup();
        window_.set_status(QStringLiteral("Setup required"));
        Q_EMIT failing();
        return;
    }
    window_.show_main();
    window_.set_status(QStringLiteral("%1 profile(s)").arg(report.profiles.size()));
    Q_EMIT passed();
    // The one route to a profile load: the current profile's change, also when it stays the same.
    profiles_.set_profiles(std::move(report.profiles), config_.get().last_profile);
}

void EnvironmentCheck::on_failed(const std::exception_ptr& failure)
{
    const QString message = qt(core::user_message(failure));
    log()->error("Environment check failed: {}", message.toStdString());
    if (closed_)
    {
        return;
    }
    window_.show_setup();
    window_.set_status(message);
}

} // namespace velmora::app
