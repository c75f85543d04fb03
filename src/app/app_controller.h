#pragma once

#include "app/services.h"
#include "aws/model/profile.h"
#include "core/config.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/preflight.h"
#include "core/ui_state.h"
#include "sessions/launcher_scripts.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/workers.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QTimer;
class QUrl;

namespace velmora::ui
{
class Dialogs;
} // namespace velmora::ui

namespace velmora::app
{

class SignalBridge;

// The auto-refresh period: the preference, never below 30 s.
int auto_refresh_interval_ms(const core::Preferences& preferences);
// Where the application icon and the maker's logo are: beside the program when installed, else the source tree.
std::filesystem::path resources_dir();

// Owns the window, the state in memory and every timer of the application layer, and turns
// every view request into action. Lives on the main thread.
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

    const core::Paths& paths() const { return paths_; }
    const core::AppConfig& config() const { return config_; }
    // Writes the configuration in memory to config.json. On failure (a damaged file that cannot be moved
    // aside, a write error) the user is told (an error toast; a message box while the setup page shows), the
    // change stays in memory for the next save, and the answer is false.
    bool save_config();
    const core::History& history() const { return history_; }
    const core::UIState& ui_state() const { return ui_state_; }
    // The last tool check; absent until one finished.
    const std::optional<core::PreflightResult>& preflight() const { return preflight_; }
    // The profiles of the last environment check that passed.
    const std::vector<aws::Profile>& profiles() const { return profiles_; }

    // Environment and inventory.
    void refresh_environment();
    // The profile the main view's selector shows, among those of the last passed check.
    std::optional<aws::Profile> current_profile() const;
    void refresh_inventory();
    ui::SubmissionToken current_token() const { return current_token_; }
    QTimer* auto_refresh_timer() const { return auto_refresh_; }
    // The current profile's tunnels and the other profiles' active ones, to the panel and the tray.
    void refresh_tunnel_panel();

    // Shells, profile set-up, hand-added instances and the access history.
    // Throws TarnlinkError before the AWS CLI has been located.
    sessions::ShellSpec shell_spec(const std::string& instance_id) const;
    void launch_shell(const std::string& instance_id);
    void add_profile(sessions::ProfileSetupKind kind);
    void add_instance();
    void save_manual_instance(const std::string& profile, const std::string& instance_id,
                              const std::optional<std::string>& label);
    void remove_instance(const std::string& instance_id);
    void record_access(const std::string& profile, const std::string& instance_id, core::AccessKind kind);

    // Settings and the small windows.
    void toggle_favorite(const std::string& instance_id);
    void remember_widths(const std::string& table, const core::ColumnWidths& widths);
    void reveal_config();
    void open_about();
    void open_preferences();
    void on_preferences_saved(const core::Preferences& preferences);
    void export_config();
    // Replaces config.json for the next start; the configuration in memory stays as it is.
    void import_config();
    // Opens a folder in the desktop's file manager; false when nothing answered. Replaceable for tests.
    void set_url_opener(std::function<bool(const QUrl&)> opener) { open_url_ = std::move(opener); }

    ui::MainWindow* window() const { return window_.data(); }
    ui::TrayController* tray() const { return tray_.data(); }
    sessions::TerminalLauncher* terminal() const { return terminal_.data(); }
    sessions::TunnelManager* tunnels() const { return tunnels_.data(); }
    ui::Dialogs& dialogs() const { return dialogs_; }
    bool closing() const { return closing_; }
    int shutdown_count() const { return shutdown_count_; }

private:
    void on_environment_ready(EnvironmentReport report);
    void on_environment_failed(const std::exception_ptr& failure);
    void on_inventory_ready(InventoryReport report);
    void on_inventory_failed(const std::exception_ptr& failure);
    // The sign-in banner: the error's full message, the SSO sign-in command when it expired, and Retry.
    void show_error(const core::TarnlinkError& error, const std::string& profile);
    void on_profile_changed(const QString& name);
    void show_history_and_favorites(const std::string& profile);
    void on_shell_launched(const QString& instance_id, const QString& message);
    void on_shell_failed(const QString& instance_id, const QString& message);
    void save_ui_state();
    // "Settings not saved: {message}" where the user looks: a toast on the main view, a box over the setup page.
    void report_save_failure(const QString& message);
    void wire_views();
    void wire_tunnels();
    void install_signal_handling();
    void build_tray();
    void show_window();
    void on_signal(int number);

    Services services_;
    ui::Dialogs& dialogs_;
    core::Paths paths_;
    core::config::Store config_store_;
    core::AppConfig config_;
    core::History history_;
    core::UIState ui_state_;
    std::optional<core::PreflightResult> preflight_;
    std::vector<aws::Profile> profiles_;

    std::unique_ptr<QApplication> owned_app_;
    std::vector<std::string> argv_;
    int app_argc_ = 0;
    std::vector<char*> app_argv_;

    QPointer<ui::MainWindow> window_;
    QPointer<ui::TrayController> tray_;
    QPointer<sessions::TerminalLauncher> terminal_;
    QPointer<sessions::TunnelManager> tunnels_;
    std::unique_ptr<SignalBridge> signals_;
    QTimer* auto_refresh_ = nullptr;
    ui::SubmissionToken next_token_ = 1;
    ui::SubmissionToken current_token_ = 0;
    std::function<bool(const QUrl&)> open_url_;
    int shutdown_wait_ms_ = ui::PENDING_WAIT_TIMEOUT_MS;
    bool closing_ = false;
    int shutdown_count_ = 0;
};

} // namespace velmora::app
