#pragma once

#include "app/services.h"
#include "aws/model/profile.h"
#include "core/config.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/preflight.h"
#include "core/ui_state.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/workers.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace velmora::ui
{
class Dialogs;
} // namespace velmora::ui

namespace velmora::app
{

class SignalBridge;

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
    // aside, a write error) the user is told, the change stays in memory, and the answer is false.
    bool save_config();
    const core::History& history() const { return history_; }
    const core::UIState& ui_state() const { return ui_state_; }
    // The last tool check; absent until one finished.
    const std::optional<core::PreflightResult>& preflight() const { return preflight_; }
    // The profiles of the last environment check that passed.
    const std::vector<aws::Profile>& profiles() const { return profiles_; }

    ui::MainWindow* window() const { return window_.data(); }
    ui::TrayController* tray() const { return tray_.data(); }
    sessions::TerminalLauncher* terminal() const { return terminal_.data(); }
    sessions::TunnelManager* tunnels() const { return tunnels_.data(); }
    ui::Dialogs& dialogs() const { return dialogs_; }
    bool closing() const { return closing_; }
    int shutdown_count() const { return shutdown_count_; }

private:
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
    int shutdown_wait_ms_ = ui::PENDING_WAIT_TIMEOUT_MS;
    bool closing_ = false;
    int shutdown_count_ = 0;
};

} // namespace velmora::app
