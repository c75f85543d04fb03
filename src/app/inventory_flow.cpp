/*
 * Fetches the selected profile's instances in the background and turns each answer into rows, a
 * banner, a status text and an auto-start signal. load() gives a request a fresh token and submits
 * it; load_and_keep() runs as the job and saves a complete result to the cache; on_ready() or
 * on_failed() then takes the outcome. An answer whose token is no longer the current one does not
 * touch the view, though it can still release its profile's auto-start. Rows on screen are tracked
 * in shown_, so that a failed load can leave them in place with their age. After shut() no load
 * begins and answers change nothing.
 */
#include "app/inventory_flow.h"

#include "app/cached_inventory.h"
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

// The order of the tests decides the result: an error outranks whatever was discovered, and an
// unreachable network outranks a denied call. A report without an error passes through the casts
// unharmed, because dynamic_cast of a null pointer gives null.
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
    // Must stay after the specific types, since it matches whatever error is left.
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
    // One denied service is enough for NO_ACCESS: a list that came back empty may then be hiding
    // instances.
    return found.ssm_denied || found.ec2_denied ? ui::EmptyCause::NO_ACCESS : ui::EmptyCause::NOTHING_FOUND;
}

// Exceptions from the load itself pass to the caller, while a failed save is logged and the report
// still returned. The token is not looked at here, so a complete answer is saved under its own
// profile even when a newer load has begun meanwhile.
InventoryReport load_and_keep(const InventoryFlow::Load& load, const InventoryCacheUse& cache,
                              ui::SubmissionToken token, const aws::Profile& profile, const core::ProfileConfig& saved,
                              const core::CancelToken& replaced)
{
    InventoryReport report = load(token, profile, saved, replaced);
    // Only a discovery that saw everything replaces what was kept; written here on the pool, since a fleet of
    // thousands takes milliseconds to write.
    if (cache.cache && report.discovery && !report.error && !report.discovery->degraded())
    {
        try
        {
            cache.cache->save({.profile = report.profile,
                               .region = report.region,
                               .discovered_at = cache.now(),
                               .instances = cached_rows(report.discovery->instances)});
        }
        catch (const std::exception& error)
        {
            log()->warn("Could not keep the list of {}: {}", report.profile, error.what());
        }
    }
    return report;
}

// The result is in milliseconds: a preference of 10 s is raised to 30 and gives 30000, one of 300
// s gives 300000.
int auto_refresh_interval_ms(const core::Preferences& preferences)
{
    constexpr std::int64_t LEAST_SECONDS = 30;
    return static_cast<int>(std::max(LEAST_SECONDS, preferences.auto_refresh_seconds) * 1000);
}

InventoryFlow::InventoryFlow(ui::WorkRunner& work, Load load, const SavedConfig& config, const CurrentProfile& profiles,
                             ui::MainWindow& window, ViewStateKeeper& view_state, InventoryCacheUse cache,
                             QObject* parent)
    : QObject(parent), work_(work), load_(std::move(load)), config_(config), profiles_(profiles), window_(window),
      view_state_(view_state), cache_(std::move(cache)), timer_(new QTimer(this))
{
    // The interval is set but the timer stays idle until start_auto_refresh(). Its ticks go to
    // refresh(), which does not ask for auto-start.
    timer_->setInterval(auto_refresh_interval_ms(config_.get().preferences));
    connect(timer_, &QTimer::timeout, this, &InventoryFlow::refresh);
    connect(&profiles_, &CurrentProfile::profiles_changed, this, &InventoryFlow::forget_removed_profiles);
}

void InventoryFlow::forget_removed_profiles() const
{
    // An empty profile list is not taken as the removal of them all: keep_only() with no names
    // would have nothing to spare.
    if (!cache_.cache || profiles_.profiles().empty())
    {
        return;
    }
    std::vector<std::string> names;
    for (const aws::Profile& profile : profiles_.profiles())
    {
        names.push_back(profile.name);
    }
    if (const std::size_t removed = cache_.cache->keep_only(names); removed > 0)
    {
        log()->info("Dropped the cached lists of {} profile(s) no longer configured", removed);
    }
}

// Returns false, with the view untouched, when there is no cache or no snapshot; load_profile()
// then clears the list itself.
bool InventoryFlow::show_cached(const aws::Profile& profile)
{
    const std::optional<core::InventorySnapshot> snapshot =
        cache_.cache ? cache_.cache->load(profile.name) : std::nullopt;
    if (!snapshot)
    {
        return false;
    }
    ui::MainView& view = *window_.main_view();
    view.instances()->set_context(profile.name, snapshot->region);
    view_state_.show_for(profile.name);
    view.set_instances(instances_of(*snapshot));
    view.set_freshness(freshness_text(cache_.now() - snapshot->discovered_at, false));
    // Keeps the time of the original discovery, not of this display, so keep_stale() later reports
    // the true age of the rows.
    shown_ = Shown{profile.name, snapshot->discovered_at};
    log()->info("Showing {} kept instance(s) of {}", snapshot->instances.size(), profile.name);
    return true;
}

// Besides answering, this rewrites the freshness text. The profile is compared so that rows of one
// profile are not passed off as another's, and without a cache it answers false, which makes a
// failed load empty the list.
bool InventoryFlow::keep_stale(const std::string& profile)
{
    if (!cache_.cache || !shown_ || shown_->profile != profile)
    {
        return false;
    }
    window_.main_view()->set_freshness(freshness_text(cache_.now() - shown_->at, true));
    return true;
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
    view.set_identity(std::nullopt);
    view.banner()->clear();
    const std::optional<aws::Profile> profile = profiles_.current();
    // Whatever the cache cannot replace is cleared before the load starts, so the previous
    // profile's rows do not stand under the new selection.
    if (!profile || !show_cached(*profile))
    {
        view.instances()->clear();
        view.set_freshness(QString());
        shown_.reset();
    }
    load(true);
}

void InventoryFlow::reload_after_sign_in()
{
    load(true);
}

// The value is used as given: the 30 s floor is applied in auto_refresh_interval_ms(), so callers
// should pass its result. A stopped timer stays stopped.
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

// A job already submitted is not cancelled here; on_ready() and on_failed() see closed_ and leave
// the window alone.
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
    // Returns before a token is taken, so a load already in flight stays the current one.
    if (!profile)
    {
        return;
    }
    const ui::SubmissionToken token = next_token_++;
    current_token_ = token;
    latest_->store(token);
    // Cancel before replacing: the earlier job holds a token of the old source, and this load
    // takes its own from the new one.
    replaced_.cancel();
    replaced_ = core::CancelSource();
    if (then_autostart)
    {
        autostart_after_.emplace(token, profile->name);
    }
    const core::ProfileConfig* stored = config_.get().profiles.find(profile->name);
    // A copy, since the job runs while the configuration may change; a profile with nothing saved
    // gets the defaults.
    const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};
    view_state_.show_for(profile->name);
    window_.main_view()->show_regions(saved.regions);
    window_.main_view()->set_busy(true);
    window_.set_status(QStringLiteral("Loading instances for %1…").arg(qt(profile->name)));
    // The job captures copies and shared pointers rather than this, so it reads no member of the
    // flow from the pool.
    work_.submit(
        &window_,
        [load = load_, cache = cache_, latest = latest_, replaced = replaced_.token(), token, profile = *profile,
         saved] {
            // Passed through on the way to another profile (the selector's arrows): its answer would be dropped,
            // so AWS is not asked, or not asked any more once a newer load has begun.
            InventoryReport skipped;
            skipped.token = token;
            skipped.profile = profile.name;
            // Example: profile A takes token 1 and B takes token 2 before A's job begins. That job
            // reads 2, returns the skipped report, and on_ready() releases A's auto-start
            // unchecked, then drops the report because 1 is not 2.
            if (latest->load() != token)
            {
                return skipped;
            }
            try
            {
                return load_and_keep(load, cache, token, profile, saved, replaced);
            }
            catch (const core::CancelledError&)
            {
                if (!replaced.cancelled())
                {
                    throw; // the application is quitting
                }
                return skipped;
            }
        },
        [this](InventoryReport report) { on_ready(std::move(report)); },
        [this](const std::exception_ptr& failure) { on_failed(failure); });
}

// An empty list that a load answered with counts as an answer and is returned as such, without a
// look at the cache. No value means that no profile is selected or nothing is known about it.
std::optional<std::vector<aws::Instance>> InventoryFlow::last_instances(const std::optional<std::string>& profile) const
{
    const std::optional<aws::Profile> current = profiles_.current();
    const std::optional<std::string> name = profile ? profile : (current ? std::optional(current->name) : std::nullopt);
    if (!name)
    {
        return std::nullopt;
    }
    if (const auto found = last_lists_.find(*name); found != last_lists_.end())
    {
        return found->second;
    }
    const std::optional<core::InventorySnapshot> snapshot = cache_.cache ? cache_.cache->load(*name) : std::nullopt;
    return snapshot ? std::optional(instances_of(*snapshot)) : std::nullopt;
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
        // An error without an identity uses up the entry without a signal; reload_after_sign_in()
        // registers a new one. A skipped report has neither, so it does signal, with false.
        if (report.identity || !report.error)
        {
            // Without an identity AWS was unreachable: the spawn's own check decides.
            Q_EMIT autostart_due(qt(autostart.mapped()), report.identity.has_value());
        }
    }
    // The token alone is not enough: switching to the view of all profiles need not issue a new
    // one. The busy state is left as it is here, because a newer load may still be running.
    if (report.token != current_token_ || profiles_.all())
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
        if (!keep_stale(report.profile))
        {
            view.set_instances({});
        }
        window_.set_status(qt(report.error->cause()));
        return;
    }
    view.set_identity(report.identity ? std::optional<std::string>(report.identity->arn) : std::nullopt);
    const bool unreachable = report.discovery && report.discovery->unreachable;
    // keep_stale() is called just for an unreachable network, as it would mark fresh rows as not
    // refreshed.
    if (!unreachable || !keep_stale(report.profile))
    {
        view.set_instances(report.discovery ? report.discovery->instances : std::vector<aws::Instance>{});
        view.set_freshness(QString());
        shown_ = Shown{report.profile, cache_.now()};
    }
    // An unreachable answer must not overwrite the last real list, which last_instances() hands
    // out.
    if (report.discovery && !unreachable)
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
