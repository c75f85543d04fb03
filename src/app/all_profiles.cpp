#include "app/all_profiles.h"

#include "app/cached_inventory.h"
#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/view_state_keeper.h"

#include "core/errors.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"
#include "ui/workers.h"

#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace velmora::app
{

namespace
{

constexpr std::size_t MAX_POOL_THREADS = 64;

// Rows among other profiles' name their profile, and their region (the profile's, unless it lists several).
std::vector<aws::Instance> owned_by(const std::string& profile, const std::optional<std::string>& region,
                                    std::vector<aws::Instance> instances)
{
    for (aws::Instance& instance : instances)
    {
        instance.profile = profile;
        if (!instance.region)
        {
            instance.region = region;
        }
    }
    return instances;
}

} // namespace

AllProfiles::AllProfiles(ui::WorkRunner& work, InventoryFlow::Load load, const SavedConfig& config,
                         const CurrentProfile& profiles, ui::MainWindow& window, ViewStateKeeper& view_state,
                         InventoryCacheUse cache, QObject* parent, std::chrono::milliseconds paint_interval)
    : QObject(parent), work_(work), pool_(new QThreadPool(this)), load_(std::move(load)), config_(config),
      profiles_(profiles), window_(window), view_state_(view_state), cache_(std::move(cache)),
      paint_interval_(paint_interval)
{
    connect(&profiles_, &CurrentProfile::profiles_changed, this, &AllProfiles::read_caches);
}

void AllProfiles::read_caches()
{
    std::vector<std::string> names;
    for (const aws::Profile& profile : profiles_.profiles())
    {
        names.push_back(profile.name);
    }
    // Profiles no longer listed lose their rows; the listed ones keep what a refresh already found.
    std::erase_if(rows_,
                  [&](const auto& entry) { return std::find(names.begin(), names.end(), entry.first) == names.end(); });
    if (!cache_.cache || closed_)
    {
        return;
    }
    work_.submit(
        &window_,
        [cache = cache_.cache, names] {
            std::map<std::string, std::vector<aws::Instance>> kept;
            for (const std::string& name : names)
            {
                if (const std::optional<core::InventorySnapshot> snapshot = cache->load(name))
                {
                    kept.emplace(name, owned_by(name, snapshot->region, instances_of(*snapshot)));
                }
            }
            return kept;
        },
        [this](std::map<std::string, std::vector<aws::Instance>> kept) {
            std::size_t count = 0;
            for (const auto& [name, rows] : kept)
            {
                count += rows.size();
            }
            log()->info("Read the kept lists of {} profile(s): {} instance(s)", kept.size(), count);
            for (auto& [name, rows] : kept)
            {
                // What a refresh found meanwhile is newer than the file.
                rows_.try_emplace(name, std::move(rows));
            }
            if (profiles_.all())
            {
                paint();
            }
        },
        [](const std::exception_ptr& failure) {
            log()->warn("Reading the kept lists failed: {}", core::user_message(failure));
        });
}

void AllProfiles::show()
{
    ui::MainView& view = *window_.main_view();
    view.banner()->clear();
    view.set_identity(std::nullopt);
    view.set_freshness(QString());
    view.show_regions({});
    view.instances()->set_context(std::nullopt, std::nullopt);
    view.instances()->set_empty_cause(ui::EmptyCause::UNKNOWN);
    view_state_.show_for_all();
    paint();
    refresh_all();
}

void AllProfiles::refresh_all(const std::optional<std::string>& except)
{
    if (closed_ || refreshing())
    {
        return;
    }
    ++generation_;
    failures_.clear();
    queue_.clear();
    for (const aws::Profile& profile : profiles_.profiles())
    {
        if (profile.name != except)
        {
            queue_.push_back(profile);
        }
    }
    total_ = queue_.size();
    done_ = 0;
    if (profiles_.all())
    {
        window_.main_view()->set_busy(true);
    }
    pump();
}

void AllProfiles::pump()
{
    const auto limit =
        static_cast<std::size_t>(std::max<std::int64_t>(1, config_.get().preferences.refresh_concurrency));
    while (!closed_ && in_flight_ < limit && !queue_.empty())
    {
        const aws::Profile profile = queue_.front();
        queue_.pop_front();
        const core::ProfileConfig* stored = config_.get().profiles.find(profile.name);
        const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};
        ++in_flight_;
        const std::uint64_t generation = generation_;
        work_.submit(
            &window_,
            [load = load_, cache = cache_, profile, saved] { return load_and_keep(load, cache, 0, profile, saved); },
            [this, generation](InventoryReport report) { on_answer(generation, std::move(report)); },
            [this, generation, name = profile.name](const std::exception_ptr& failure) {
                on_failed(generation, name, failure);
            },
            pool_);
    }
    report_progress();
}

void AllProfiles::on_answer(std::uint64_t generation, InventoryReport report)
{
    if (closed_)
    {
        return;
    }
    if (report.error)
    {
        failures_.emplace_back(report.profile, report.error->message());
    }
    else if (report.discovery && !report.discovery->unreachable)
    {
        rows_[report.profile] = owned_by(report.profile, report.region, report.discovery->instances);
        Q_EMIT listed(qt(report.profile));
    }
    else
    {
        failures_.emplace_back(report.profile, "AWS could not be reached.");
    }
    answered(generation);
}

void AllProfiles::on_failed(std::uint64_t generation, const std::string& profile, const std::exception_ptr& failure)
{
    if (closed_)
    {
        return;
    }
    failures_.emplace_back(profile, core::user_message(failure));
    answered(generation);
}

void AllProfiles::answered(std::uint64_t generation)
{
    --in_flight_;
    if (generation == generation_)
    {
        ++done_;
    }
    pump();
    // Answers arriving close together repaint once (a fleet of every profile takes milliseconds to lay out).
    if (profiles_.all() && !refreshing())
    {
        paint();
    }
    else if (profiles_.all() && !paint_due_)
    {
        paint_due_ = true;
        QTimer::singleShot(paint_interval_, this, [this] {
            paint_due_ = false;
            if (profiles_.all())
            {
                paint();
            }
        });
    }
    if (!refreshing())
    {
        Q_EMIT refreshed();
    }
}

void AllProfiles::report_progress()
{
    ui::MainView& view = *window_.main_view();
    if (refreshing())
    {
        window_.set_status(QStringLiteral("Listing profiles… %1 of %2").arg(done_).arg(total_));
        return;
    }
    window_.set_status(QString());
    if (!profiles_.all())
    {
        return;
    }
    view.set_busy(false);
    if (failures_.empty())
    {
        view.banner()->clear();
        return;
    }
    // One banner for all of them; the reasons are a click away.
    view.banner()->show_message(
        QStringLiteral("%1 of %2 profiles could not be listed — Details").arg(failures_.size()).arg(total_),
        ui::BannerLevel::WARNING, std::nullopt, QStringLiteral("Details"));
}

void AllProfiles::show_details()
{
    ui::MainView& view = *window_.main_view();
    for (const auto& [profile, reason] : failures_)
    {
        view.activity()->add_event(QStringLiteral("%1: %2").arg(qt(profile), qt(reason)));
    }
    view.show_page(ui::Page::ACTIVITY);
}

void AllProfiles::paint()
{
    // One rebuild of the list per paint: the Recent list and favourites were set when "All profiles" was chosen.
    window_.main_view()->set_instances(everywhere());
}

std::vector<aws::Instance> AllProfiles::everywhere() const
{
    std::size_t count = 0;
    for (const auto& [profile, rows] : rows_)
    {
        count += rows.size();
    }
    std::vector<aws::Instance> all;
    all.reserve(count);
    for (const aws::Profile& profile : profiles_.profiles())
    {
        if (const auto found = rows_.find(profile.name); found != rows_.end())
        {
            all.insert(all.end(), found->second.begin(), found->second.end());
        }
    }
    return all;
}

void AllProfiles::shut()
{
    closed_ = true;
    queue_.clear();
}

} // namespace velmora::app
