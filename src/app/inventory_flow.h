#pragma once

#include "app/services.h"
#include "core/inventory_cache.h"
#include "ui/instance_cells.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace velmora::ui
{
class MainWindow;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class SavedConfig;
class ViewStateKeeper;

// Where each profile's last list is kept between runs. Without a cache every switch starts from an empty list.
struct InventoryCacheUse
{
    std::shared_ptr<const core::InventoryCache> cache{};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The selected profile's instance list: each load on the pool with a token so a superseded one is dropped, the
// auto-refresh timer, and where each answer goes (the list, the banner, the status bar).
class InventoryFlow : public QObject
{
    Q_OBJECT

public:
    using Load = decltype(Services::load_inventory);

    InventoryFlow(ui::WorkRunner& work, Load load, const SavedConfig& config, const CurrentProfile& profiles,
                  ui::MainWindow& window, ViewStateKeeper& view_state, InventoryCacheUse cache = {},
                  QObject* parent = nullptr);

    // Where a failed load's sign-in or access problem goes; the plain banner with Retry unless set.
    using ShowProblem = std::function<void(const core::TarnlinkError& error, const std::string& profile)>;
    void set_problem_handler(ShowProblem show) { show_problem_ = std::move(show); }

    // refresh_inventory: the selected profile's list again.
    void refresh();
    // A profile just selected: its old list goes at once (its cached list, if any, takes its place), and the
    // load's identity answers for its auto-start.
    void load_profile();
    // The selected profile signed in again: its list, then the auto-start its failed load held back (what already
    // runs is left as it is).
    void reload_after_sign_in();

    // The preference, never below 30 s; a running timer counts the new interval afresh.
    void set_interval_ms(int interval_ms);
    void start_auto_refresh();
    void stop_auto_refresh();
    QTimer* auto_refresh_timer() const { return timer_; }
    ui::SubmissionToken current_token() const { return current_token_; }
    // The last list a profile's load answered with in this run, else the one kept from an earlier run (absent
    // profile: the selected one), for the command line.
    std::optional<std::vector<aws::Instance>> last_instances(const std::optional<std::string>& profile) const;
    // From now on nothing loads and answers are dropped (the application is closing).
    void shut();

Q_SIGNALS:
    // A profile load answered: its auto-start tunnels may start (without a check of their own when its
    // identity call answered).
    void autostart_due(const QString& profile, bool credentials_checked);

private:
    // When the rows on screen were discovered, and for which profile.
    struct Shown
    {
        std::string profile;
        std::chrono::system_clock::time_point at;
    };

    void load(bool then_autostart);
    bool show_cached(const aws::Profile& profile);
    // A failed load leaves the rows of its profile on screen, marked as not refreshed; false when there are none.
    bool keep_stale(const std::string& profile);
    void forget_removed_profiles() const;
    void on_ready(InventoryReport report);
    void on_failed(const std::exception_ptr& failure);

    ui::WorkRunner& work_;
    Load load_;
    const SavedConfig& config_;
    const CurrentProfile& profiles_;
    ui::MainWindow& window_;
    ViewStateKeeper& view_state_;
    InventoryCacheUse cache_;
    std::optional<Shown> shown_;
    QTimer* timer_ = nullptr;
    ui::SubmissionToken next_token_ = 1;
    ui::SubmissionToken current_token_ = 0;
    // current_token_ as the pool sees it: a load that a newer one replaced before it began does not begin.
    std::shared_ptr<std::atomic<ui::SubmissionToken>> latest_ = std::make_shared<std::atomic<ui::SubmissionToken>>(0);
    // Cancelled when a newer load replaces the one in flight, so its remaining AWS calls are not made.
    core::CancelSource replaced_;
    std::map<ui::SubmissionToken, std::string> autostart_after_;
    ShowProblem show_problem_; // load token to the profile it auto-starts
    std::map<std::string, std::vector<aws::Instance>, std::less<>> last_lists_;
    bool closed_ = false;
};

// What the instance list's empty state says, from what a load answered.
ui::EmptyCause empty_cause_of(const InventoryReport& report);

// A load on the pool, and what it found kept for the next start when it saw everything. Any thread.
InventoryReport load_and_keep(const InventoryFlow::Load& load, const InventoryCacheUse& cache,
                              ui::SubmissionToken token, const aws::Profile& profile, const core::ProfileConfig& saved,
                              const core::CancelToken& replaced = {});

// The auto-refresh period: the preference, never below 30 s.
int auto_refresh_interval_ms(const core::Preferences& preferences);

} // namespace velmora::app
