#pragma once

#include "app/restart_policy.h"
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
#include "sessions/tunnel_rows.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/workers.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QApplication;
class QTimer;
class QUrl;

namespace velmora::ui
{
class Dialogs;
class TunnelDialog;
} // namespace velmora::ui

namespace velmora::app
{

class SignalBridge;

inline constexpr std::chrono::milliseconds ORPHAN_SIGTERM_WAIT_MS{3000};
inline constexpr std::chrono::milliseconds QUIT_POLL_INTERVAL_MS{100};
inline constexpr std::chrono::milliseconds QUIT_WAIT_LIMIT_MS{10000};

// The controller's own delays: automatic restarts, the kill of orphans, the wait for tunnels at quit.
struct ControlTimings
{
    std::chrono::milliseconds restart_base_delay = RESTART_BASE_DELAY_MS;
    std::chrono::milliseconds restart_max_delay = RESTART_MAX_DELAY_MS;
    int restart_max_attempts = RESTART_MAX_ATTEMPTS;
    std::chrono::milliseconds orphan_sigterm_wait = ORPHAN_SIGTERM_WAIT_MS;
    std::chrono::milliseconds quit_poll_interval = QUIT_POLL_INTERVAL_MS;
    std::chrono::milliseconds quit_wait_limit = QUIT_WAIT_LIMIT_MS;

    RestartSettings restarts() const { return {restart_base_delay, restart_max_delay, restart_max_attempts}; }
};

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
    // The auto-refresh interval and the terminal emulator of the preferences in memory.
    void apply_preferences();
    void export_config();
    // Replaces config.json and the configuration in memory with a chosen file (running tunnels keep running);
    // true when it did.
    bool import_config();
    // Opens a folder in the desktop's file manager; false when nothing answered. Replaceable for tests.
    void set_url_opener(std::function<bool(const QUrl&)> opener) { open_url_ = std::move(opener); }

    // Tunnel control. Every start the user asks for is recorded under Recent; automatic ones are not.
    void start_tunnel_from_user(const std::string& tunnel_id);
    // A user stop; a failed tunnel's pending restart is cancelled.
    void stop_tunnel(const std::string& tunnel_id);
    // The profile whose definition has that id: the current profile first, then any other.
    std::optional<std::string> tunnel_owner(const std::string& tunnel_id) const;
    // Without a profile name, the current profile's tunnel. The spawn waits for a credential check.
    void start_tunnel(const std::string& tunnel_id, const std::optional<std::string>& profile_name = std::nullopt);
    // The current profile's auto-start tunnels, after one credential check, spawned one per event-loop turn.
    void autostart_tunnels();
    // The same for a named profile; `credentials_checked`: an identity call for it has just answered.
    void autostart_tunnels_of(const std::string& profile, bool credentials_checked);
    // Drops a pending automatic restart and the attempt count.
    void cancel_restart(const std::string& tunnel_id);
    bool restart_pending(const std::string& tunnel_id) const;
    std::vector<std::string> pending_restart_ids() const;
    // The name of the first definition with that id in any profile; absent when none.
    std::optional<std::string> tunnel_display_name(const std::string& tunnel_id) const;

    // Tunnel definitions: the tunnel dialog for a new, edited or duplicated tunnel of the current profile, the
    // environment tag and removal. An id the current profile does not hold opens the dialog as for a new tunnel.
    void open_tunnel_dialog(const std::optional<std::string>& prefill_target = std::nullopt,
                            const std::optional<std::string>& edit_id = std::nullopt,
                            const std::optional<std::string>& duplicate_id = std::nullopt);
    void edit_tunnel(const std::string& tunnel_id);
    void duplicate_tunnel(const std::string& tunnel_id);
    // `value`: "local", "dev", "staging", "prod", or empty for none. The tunnel may be another profile's.
    void set_tunnel_environment(const std::string& tunnel_id, const std::string& value);
    // Replaces the definition with the same id in place, or appends it.
    void save_tunnel(const std::string& profile, const core::TunnelDef& definition);
    // Refused with a toast while the tunnel is active.
    void remove_tunnel(const std::string& tunnel_id);
    // Stops an active tunnel and starts it with its saved definition once stopped; starts an inactive one.
    void restart_tunnel(const std::string& tunnel_id);
    // The tunnel dialog's pause before it checks a changed local port; absent: the dialog's own.
    void set_port_check_delay(std::optional<std::chrono::milliseconds> delay) { port_check_delay_ = delay; }

    // Orphans of an earlier run, and the quit path.
    void check_for_orphans();
    // The window's close handler: true when it may close (after stopping every tunnel, if any were active).
    bool confirm_quit();

    void set_control_timings(const ControlTimings& timings);
    const ControlTimings& control_timings() const { return timings_; }

    ui::MainWindow* window() const { return window_.data(); }
    ui::TrayController* tray() const { return tray_.data(); }
    sessions::TerminalLauncher* terminal() const { return terminal_.data(); }
    sessions::TunnelManager* tunnels() const { return tunnels_.data(); }
    ui::Dialogs& dialogs() const { return dialogs_; }
    ui::WorkRunner& work() { return work_; }
    bool closing() const { return closing_; }
    bool quitting() const { return quitting_; }
    int shutdown_count() const { return shutdown_count_; }

private:
    // The selected profile's instances, tunnel rows and auto-start tunnels: one inventory load (whose identity
    // call also answers for the auto-start) per profile switch or passed environment check.
    void load_current_profile();
    void load_inventory(bool then_autostart);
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

    // The credential check on the pool, then `then` on the main thread; a failure shows the sign-in banner.
    void check_credentials_then(const aws::Profile& profile, const core::ProfileConfig& saved,
                                std::function<void()> then);
    void start_after_credentials(const core::TunnelDef& definition, const aws::Profile& profile);
    void on_tunnel_credentials_failed(const std::string& profile, const std::exception_ptr& failure);
    sessions::TunnelSpec tunnel_spec(const core::TunnelDef& definition, const aws::Profile& profile);
    std::vector<sessions::TunnelRow> tunnel_rows() const;
    void on_tunnel_state_changed(const QString& tunnel_id);
    void record_transition(const std::string& tunnel_id);
    void wire_restarts();
    void restart_now(const std::string& tunnel_id);
    void on_tunnel_log_updated(const QString& tunnel_id);
    void on_terminate_needed(const QString& profile, const QString& region, const QString& session_id);
    void on_orphans_found(const std::vector<core::OrphanEntry>& orphans);
    void kill_orphan(const core::OrphanEntry& orphan);
    void finish_orphan_kill(const core::OrphanEntry& orphan);
    void stop_all_and_wait();
    // The quit is decided: pending restarts and queued starts are cancelled, and no tunnel starts any more.
    void begin_quit();

    // Tunnel definitions.
    void wire_tunnel_definitions();
    void lookup_endpoints(ui::TunnelDialog& dialog, const std::string& profile,
                          const std::optional<std::string>& region, const QString& kind);

    Services services_;
    ui::Dialogs& dialogs_;
    ui::WorkRunner work_;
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
    bool quitting_ = false; // the quit is decided; closing_ follows once the event loop has ended
    int shutdown_count_ = 0;
    ControlTimings timings_;
    QPointer<RestartPolicy> restarts_;
    std::map<std::string, QPointer<QTimer>, std::less<>> orphan_timers_;
    std::optional<std::chrono::milliseconds> port_check_delay_;
    std::set<std::string, std::less<>> restart_after_stop_;
    int profile_loads_ = 0;
    std::map<ui::SubmissionToken, std::string> autostart_after_; // inventory token to the profile it auto-starts
};

} // namespace velmora::app
