#include "app/inventory_flow.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/sign_in_banner.h"
#include "app/view_state_keeper.h"

#include "aws/aws_errors.h"
#include "core/errors.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/widgets/banner.h"
#include "ui/workers.h"

#include <QTimer>

#include <algorithm>

namespace velmora::app
{

ui::EmptyCause empty_cause_of(const InventoryReport& report)
{
    const core::TarnlinkError* error = report.error.get();
    if (dynamic_cast<const aws::CredentialsExpiredError*>(error) != nullptr ||
        dynamic_cast<const aws::CredentialsMissingError*>(error) != nullptr ||
        dynamic_cast<const aws::MfaCodeNeededError*>(error) != nullptr)
    {
        return ui::EmptyCause::NOT_SIGNED_IN;
    }
    if (dynamic_cast<const aws::AccessDeniedError*>(error) != nullptr)
    {
        return ui::EmptyCause::NO_ACCESS;
    }
    if (dynamic_cast<const aws::NetworkUnreachableError*>(error) != nullptr)
    {
        return ui::EmptyCause::UNREACHABLE;
    }
    if (error != nullptr)
    {
        return ui::EmptyCause::LOAD_FAILED;
    }
    if (!report.discovery)
    {
        return ui::EmptyCause::UNKNOWN;
    }
    const aws::DiscoveryResult& found = *report.discovery;
    if (found.unreachable)
    {
        return ui::EmptyCause::UNREACHABLE;
    }
    return found.ssm_denied || found.ec2_denied ? ui::EmptyCause::NO_ACCESS : ui::EmptyCause::NOTHING_FOUND;
}

int auto_refresh_interval_ms(const core::Preferences& preferences)
{
    constexpr std::int64_t LEAST_SECONDS = 30;
    return static_cast<int>(std::max(LEAST_SECONDS, preferences.auto_refresh_seconds) * 1000);
}

InventoryFlow::InventoryFlow(ui::WorkRunner& work, Load load, const SavedConfig& config, const CurrentProfile& profiles,
                             ui::MainWindow& window, ViewStateKeeper& view_state, QObject* parent)
    : QObject(parent), work_(work), load_(std::move(load)), config_(config), profiles_(profiles), window_(window),
      view_state_(view_state), timer_(new QTimer(this))
{
    timer_->setInterval(auto_refresh_interval_ms(config_.get().preferences));
    connect(timer_, &QTimer::timeout, this, &InventoryFlow::refresh);
}

void InventoryFlow::refresh()
{
    load(false);
}

void InventoryFlow::load_profile()
{
    if (closed_)
    {
        return;
    }
    ui::MainView& view = *window_.main_view();
    view.instances()->clear();
    view.set_identity(std::nullopt);
    view.banner()->clear();
    load(true);
}

void InventoryFlow::reload_after_sign_in()
{
    load(true);
}

void InventoryFlow::set_interval_ms(int interval_ms)
{
    const bool running = timer_->isActive();
    timer_->setInterval(interval_ms);
    if (running)
    {
        timer_->start();
    }
}

void InventoryFlow::start_auto_refresh()
{
    timer_->start(auto_refresh_interval_ms(config_.get().preferences));
}

void InventoryFlow::stop_auto_refresh()
{
    timer_->stop();
}

void InventoryFlow::shut()
{
    closed_ = true;
    timer_->stop();
}

void InventoryFlow::load(bool then_autostart)
{
    if (closed_)
    {
        return;
    }
    const std::optional<aws::Profile> profile = profiles_.current();
    if (!profile)
    {
        return;
    }
    const ui::SubmissionToken token = next_token_++;
    current_token_ = token;
    if (then_autostart)
    {
        autostart_after_.emplace(token, profile->name);
    }
    const core::ProfileConfig* stored = config_.get().profiles.find(profile->name);
    const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};
    view_state_.show_for(profile->name);
    window_.main_view()->set_busy(true);
    window_.set_status(QStringLiteral("Loading instances for %1…").arg(qt(profile->name)));
    work_.submit(
        &window_, [load = load_, token, profile = *profile, saved] { return load(token, profile, saved); },
        [this](InventoryReport report) { on_ready(std::move(report)); },
        [this](const std::exception_ptr& failure) { on_failed(failure); });
}

std::optional<std::vector<aws::Instance>> InventoryFlow::instances_of(const std::optional<std::string>& profile) const
{
    const std::optional<aws::Profile> current = profiles_.current();
    const std::optional<std::string> name = profile ? profile : (current ? std::optional(current->name) : std::nullopt);
    const auto found = name ? last_lists_.find(*name) : last_lists_.end();
    return found == last_lists_.end() ? std::nullopt : std::optional(found->second);
}

void InventoryFlow::on_ready(InventoryReport report)
{
    if (closed_)
    {
        log()->info("Ignoring inventory for {} — shutting down", report.profile);
        return;
    }
    // The load answered for the profile's credentials: its auto-start tunnels need no check of their own, and
    // start even when a switch made the list itself stale.
    if (const auto autostart = autostart_after_.extract(report.token))
    {
        if (report.identity || !report.error)
        {
            // Without an identity AWS was unreachable: the spawn's own check decides.
            Q_EMIT autostart_due(qt(autostart.mapped()), report.identity.has_value());
        }
    }
    if (report.token != current_token_)
    {
        log()->info("Dropping stale inventory for {} (token {}, current {})", report.profile, report.token,
                    current_token_);
        return;
    }
    ui::MainView& view = *window_.main_view();
    view.set_busy(false);
    view.instances()->set_context(report.profile, report.region);
    view_state_.show_for(report.profile);
    view.instances()->set_empty_cause(empty_cause_of(report));
    if (report.error)
    {
        if (show_problem_)
        {
            show_problem_(*report.error, report.profile);
        }
        else
        {
            show_sign_in_problem(view, *report.error, report.profile);
        }
        view.set_identity(std::nullopt);
        view.set_instances({});
        window_.set_status(qt(report.error->cause()));
        return;
    }
    view.set_identity(report.identity ? std::optional<std::string>(report.identity->arn) : std::nullopt);
    view.set_instances(report.discovery ? report.discovery->instances : std::vector<aws::Instance>{});
    if (report.discovery)
    {
        last_lists_[report.profile] = report.discovery->instances;
    }
    if (const auto note = report.discovery ? report.discovery->note() : std::nullopt)
    {
        view.banner()->show_message(qt(*note), ui::BannerLevel::WARNING);
    }
    else
    {
        view.banner()->clear();
    }
    window_.set_status(QString());
}

void InventoryFlow::on_failed(const std::exception_ptr& failure)
{
    const QString message = qt(core::user_message(failure));
    log()->error("Inventory worker failed: {}", message.toStdString());
    if (closed_)
    {
        return;
    }
    // The failed load cannot say which token it was, so no auto-start waits on it any more.
    for (const auto& [token, profile] : std::exchange(autostart_after_, {}))
    {
        Q_EMIT autostart_due(qt(profile), false);
    }
    window_.main_view()->set_busy(false);
    window_.set_status(message);
}

} // namespace velmora::app
