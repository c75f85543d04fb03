#pragma once

#include "core/config.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/preflight.h"
#include "core/ui_state.h"
#include "ui/main_window.h"
#include "ui/workers.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace velmora::app
{

class SignalBridge;

// Owns the window, the state in memory and every timer of the application layer, and turns
// every view request into action. Lives on the main thread.
class AppController : public QObject
{
    Q_OBJECT

public:
    AppController(std::vector<std::string> argv, std::optional<core::Paths> paths = std::nullopt);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    int run();
    void shutdown();
    // How long shutdown waits for background work.
    void set_shutdown_wait_ms(int milliseconds) { shutdown_wait_ms_ = milliseconds; }

    core::Paths paths;
    core::AppConfig config;
    core::History history;
    core::UIState ui_state;
    std::optional<core::PreflightResult> preflight;

    ui::MainWindow* window() const { return window_.data(); }
    bool closing() const { return closing_; }
    int shutdown_count() const { return shutdown_count_; }

private:
    void install_signal_handling();
    void on_signal(int number);

    std::unique_ptr<QApplication> owned_app_;
    std::vector<std::string> argv_;
    int app_argc_ = 0;
    std::vector<char*> app_argv_;

    QPointer<ui::MainWindow> window_;
    std::unique_ptr<SignalBridge> signals_;
    int shutdown_wait_ms_ = ui::PENDING_WAIT_TIMEOUT_MS;
    bool closing_ = false;
    int shutdown_count_ = 0;
    long long next_token_ = 1;
    long long current_token_ = 0;
};

} // namespace velmora::app
