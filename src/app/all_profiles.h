#pragma once

#include "app/inventory_flow.h"

#include <QObject>
#include <QString>

class QThreadPool;

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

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

// Every profile's instances at once: the kept lists of all of them (for "All profiles" and for the palette),
// and a refresh of every profile in the background, a few at a time, each load as the single profile's (one
// identity call, one discovery per region). Lives on the main thread.
class AllProfiles : public QObject
{
    Q_OBJECT

public:
    // Answers arriving closer together than this repaint the list once; the last answer repaints at once.
    static constexpr std::chrono::milliseconds PAINT_INTERVAL_MS{100};

    AllProfiles(ui::WorkRunner& work, InventoryFlow::Load load, const SavedConfig& config,
                const CurrentProfile& profiles, ui::MainWindow& window, ViewStateKeeper& view_state,
                InventoryCacheUse cache, QObject* parent = nullptr,
                std::chrono::milliseconds paint_interval = PAINT_INTERVAL_MS);

    // "All profiles" was chosen: the kept rows of every profile at once, then a refresh of all of them.
    void show();
    // Every profile again (but `except`, listed by its own load), at most the preference's number at once; one
    // already running goes on.
    void refresh_all(const std::optional<std::string>& except = std::nullopt);
    bool refreshing() const { return !queue_.empty() || in_flight_ > 0; }
    std::size_t in_flight() const { return in_flight_; }
    // Every profile's rows as last known, each naming its profile.
    std::vector<aws::Instance> everywhere() const;
    // The failures of the last refresh: profile and why.
    const std::vector<std::pair<std::string, std::string>>& failures() const { return failures_; }
    // The banner's action while it reports failures: the reasons, on the Activity page.
    void show_details();
    void shut();

Q_SIGNALS:
    // One profile's rows were discovered afresh.
    void listed(const QString& profile);
    void refreshed();

private:
    void read_caches();
    void pump();
    void on_answer(std::uint64_t generation, InventoryReport report);
    void on_failed(std::uint64_t generation, const std::string& profile, const std::exception_ptr& failure);
    void answered(std::uint64_t generation);
    void paint();
    void report_progress();

    ui::WorkRunner& work_;
    // The loads wait on the network: a pool of their own, as wide as the setting, so the shared one's few
    // threads (one per core) neither cap them nor wait behind them.
    QThreadPool* pool_ = nullptr;
    InventoryFlow::Load load_;
    const SavedConfig& config_;
    const CurrentProfile& profiles_;
    ui::MainWindow& window_;
    ViewStateKeeper& view_state_;
    InventoryCacheUse cache_;
    std::map<std::string, std::vector<aws::Instance>> rows_; // by profile
    std::deque<aws::Profile> queue_;
    std::size_t in_flight_ = 0;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::uint64_t generation_ = 0;
    std::chrono::milliseconds paint_interval_;
    std::vector<std::pair<std::string, std::string>> failures_;
    bool paint_due_ = false;
    bool closed_ = false;
};

} // namespace velmora::app
