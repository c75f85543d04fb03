#pragma once

#include "app/orphan_guard.h"
#include "app/quit_flow.h"
#include "app/restart_policy.h"
#include "app/saved_config.h"
#include "app/services.h"
#include "app/sign_in_watcher.h"
#include "core/paths.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "ui/main_window.h"
#include "ui/notifier.h"
#include "ui/tray.h"
#include "ui/workers.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace velmora::ui
{
class DesktopNotifications;
class Dialogs;
class Notifier;
} // namespace velmora::ui

namespace velmora::app
{

class AllProfiles;
class ControlRequests;
class CurrentProfile;
class EnvironmentCheck;
class InstanceCommands;
class InventoryFlow;
class SettingsCommands;
class SignalBridge;
class SignInFlow;
class TunnelDefinitions;
class TunnelStarter;
class TunnelViews;
class ViewStateKeeper;

// The controller's own delays: automatic restarts, the kill of orphans, the wait for tunnels at quit.
struct ControlTimings
{
    std::chrono::milliseconds restart_base_delay = RESTART_BASE_DELAY_MS;
    std::chrono::milliseconds restart_max_delay = RESTART_MAX_DELAY_MS;
    int restart_max_attempts = RESTART_MAX_ATTEMPTS;
    std::chrono::milliseconds orphan_sigterm_wait = ORPHAN_SIGTERM_WAIT_MS;
    std::chrono::milliseconds quit_poll_interval = QUIT_POLL_INTERVAL_MS;
    std::chrono::milliseconds quit_wait_limit = QUIT_WAIT_LIMIT_MS;
    // Set: the tunnel check interval, in place of the preference's whole seconds (0 there still turns it off).
    std::optional<std::chrono::milliseconds> tunnel_check_interval{};
    // At most one desktop notification per tunnel this often.
    std::chrono::milliseconds notification_interval = ui::NOTIFICATION_INTERVAL_MS;
    // How the token cache and the shared files are followed, and how often the time left is looked at.
    SignInWatchSettings sign_in_watch{};

    RestartSettings restarts() const { return {restart_base_delay, restart_max_delay, restart_max_attempts}; }
    QuitTimings quit() const { return {quit_poll_interval, quit_wait_limit}; }
};

// Builds the application: the window, the state in memory and the owners of each behaviour (each a child of
// the controller, none of which sees it), wires them one behaviour at a time, and takes everything down in order
// at shutdown. Lives on the main thread.
class AppController : public QObject
{
    Q_OBJECT

public:
    // `paths` absent: resolved from the environment. `services` must be complete (std::invalid_argument
    // otherwise); `dialogs` must outlive the controller.
    AppController(std::vector<std::string> argv, std::optional<core::Paths> paths, Services services,
                  ui::Dialogs& dialogs);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    int run();
    void shutdown();
    // How long shutdown waits for background work.
    void set_shutdown_wait_ms(int milliseconds) { shutdown_wait_ms_ = milliseconds; }
    void set_control_timings(const ControlTimings& timings);
    // The desktop started it at login: run() leaves the window in the tray when it keeps running there.
    void set_started_at_login(bool started) { started_at_login_ = started; }

    const core::Paths& paths() const { return paths_; }
    const core::AppConfig& config() const { return config_.get(); }
    bool save_config() { return config_.save(); }
    ui::MainWindow* window() const { return window_.data(); }
    ui::TrayController* tray() const { return tray_.data(); }
    sessions::TerminalLauncher* terminal() const { return terminal_.data(); }
    sessions::TunnelManager* tunnels() const { return tunnels_.data(); }
    ui::Dialogs& dialogs() const { return dialogs_; }
    ui::WorkRunner& work() { return work_; }
    bool closing() const { return closing_; }
    int shutdown_count() const { return shutdown_count_; }

private:
    void wire_views();
    void wire_profile_switch();
    void wire_inventory();
    void wire_all_profiles();
    void wire_tunnels();
    void wire_restarts();
    void wire_definitions();
    void wire_settings();
    void wire_tray();
    void wire_control();
    void wire_notifications();
    void wire_sign_in();
    void wire_quit();
    void show_window();
    // The check interval the preferences (or the timings' override) ask for, to the tunnel manager.
    void apply_check_interval();
    // Closing the window hides it only while the preference asks and a tray icon can bring it back.
    bool keeps_running_in_tray() const;
    void apply_tray_preferences();

    Services services_;
    ui::Dialogs& dialogs_;
    core::Paths paths_;
    ui::WorkRunner work_;
    SavedConfig config_;
    // The QApplication when the controller had to make one, with the argument vector it keeps pointing into.
    struct OwnedApplication;
    std::unique_ptr<OwnedApplication> owned_app_;

    QPointer<ui::MainWindow> window_;
    QPointer<ui::TrayController> tray_;
    QPointer<sessions::TerminalLauncher> terminal_;
    QPointer<sessions::TunnelManager> tunnels_;
    std::unique_ptr<SignalBridge> signals_;

    ViewStateKeeper* view_state_ = nullptr;
    CurrentProfile* profile_ = nullptr;
    EnvironmentCheck* environment_ = nullptr;
    InventoryFlow* inventory_ = nullptr;
    AllProfiles* all_ = nullptr;
    RestartPolicy* restarts_ = nullptr;
    TunnelStarter* starter_ = nullptr;
    ControlRequests* control_ = nullptr;
    TunnelViews* views_ = nullptr;
    TunnelDefinitions* definitions_ = nullptr;
    SettingsCommands* settings_ = nullptr;
    InstanceCommands* instances_ = nullptr;
    OrphanGuard* orphans_ = nullptr;
    SignInWatcher* sign_in_watcher_ = nullptr;
    SignInFlow* sign_in_ = nullptr;
    QuitFlow* quit_ = nullptr;
    ui::Notifier* notifier_ = nullptr;
    ui::DesktopNotifications* notifications_ = nullptr;

    std::optional<std::chrono::milliseconds> check_interval_override_;
    int shutdown_wait_ms_ = ui::PENDING_WAIT_TIMEOUT_MS;
    bool closing_ = false;
    bool started_at_login_ = false;
    int shutdown_count_ = 0;
};

} // namespace velmora::app
