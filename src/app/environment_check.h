#pragma once

#include "app/services.h"
#include "core/preflight.h"

#include <QObject>

#include <optional>
#include <string>
#include <utility>

namespace velmora::ui
{
class MainWindow;
class WorkRunner;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class SavedConfig;

// Which page the window shows: the tool check and the profile list on the pool, then the setup page while
// something is missing, or the main view with the profiles handed to the current profile (which loads it).
class EnvironmentCheck : public QObject
{
    Q_OBJECT

public:
    using Check = std::function<EnvironmentReport(const core::Preferences&)>;

    EnvironmentCheck(ui::WorkRunner& work, Check check, const SavedConfig& config, ui::MainWindow& window,
                     CurrentProfile& profiles, QObject* parent = nullptr);

    // refresh_environment: checks again with the preferences in memory.
    void refresh();
    // After the preferences changed: checks again only if the tools it checks were moved, so a save of
    // unrelated preferences does not load the current profile again.
    void refresh_if_tools_changed();
    // The last tool check; absent until one finished.
    const std::optional<core::PreflightResult>& preflight() const { return preflight_; }
    // From now on results are dropped (the application is closing).
    void shut() { closed_ = true; }

Q_SIGNALS:
    // The main view shows (before the profiles are handed on), or the setup page does.
    void passed();
    void failing();

private:
    void on_ready(EnvironmentReport report);
    void on_failed(const std::exception_ptr& failure);

    ui::WorkRunner& work_;
    Check check_;
    const SavedConfig& config_;
    ui::MainWindow& window_;
    CurrentProfile& profiles_;
    std::optional<core::PreflightResult> preflight_;
    bool closed_ = false;
    // The aws and plugin locations the last check was made with.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> checked_tools_;
};

} // namespace velmora::app
