#pragma once

// The explorer's world: the real controller and window with the real services and tunnel manager, against the
// fake endpoint on a thread and the stand-in tools, over a home of its own. Its scenario has several profiles
// (one denied EC2, an SSO one signed in, an SSO one whose sign-in expired), instances (one offline), RDS and
// ElastiCache endpoints, and saved tunnels in several profiles, some auto-starting, one tagged Prod.

#include "explorer_dialogs.h"
#include "fake_aws_server.h"

#include "../fake_cli.h"
#include "app/app_controller.h"
#include "aws/model/profile.h"
#include "core/ui_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace velmora::ui
{
class MainWindow;
class MainView;
class TunnelPanel;
class InstanceList;
} // namespace velmora::ui

namespace velmora::app::explore
{

namespace fs = std::filesystem;

// A saved tunnel of the scenario as the explorer refers to it: by name, in its profile.
struct ScenarioTunnel
{
    std::string id;
    std::string name;
    std::string profile;
    std::string target;
    bool autostart = false;
    bool prod = false;
};

// The profiles in the order the selector lists them.
const std::vector<std::string>& scenario_profiles();
const std::vector<ScenarioTunnel>& scenario_tunnels();
// The instances the static-key and signed-in profiles discover; the offline one refuses sessions.
const std::vector<std::string>& scenario_instances();
inline constexpr const char* OFFLINE_INSTANCE = "i-0e0000000000000a4";
inline constexpr const char* FIRST_PROFILE_SELECTED = "dev";
// The hand-added instance the scenario starts with, in profile dev.
inline constexpr const char* SCENARIO_MANUAL_INSTANCE = "i-0c0ffee0000000001";

// Runs the event loop until `condition` holds or `limit` has passed, as a modal dialog's own loop does: what was
// set to be deleted later before it began stays until the outer loop runs again. (QTest's waits delete it at once,
// which no real event loop does, and pulled a closed palette from under its own key handler.)
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The process groups that have a member still running (zombies do not count), from one pass over /proc.
std::set<long> live_process_groups();
// Whether a member of the group runs a stand-in tool (through its link or by its name).
bool runs_stand_in(long pgid);

// How long the world's own waits may take: a sanitized build runs several times slower.
struct WorldTimings
{
    std::chrono::milliseconds ready_limit{20000};
    double slowness = 1.0;
};

class World
{
public:
    explicit World(WorldTimings timings = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Writes config.json, builds the controller and shows the window, as run() does without its event loop.
    void start();
    // Until the main view shows and its first load finished; false when that did not happen in time.
    bool wait_ready();
    // Closes the window the way a user quits, answering yes, and waits until no tunnel process is left.
    // False when a tunnel outlived the quit.
    bool quit();
    bool started() const { return controller_ != nullptr; }

    AppController& controller() { return *controller_; }
    ui::MainWindow& window();
    ui::MainView& view();
    ui::TunnelPanel& panel();
    ui::InstanceList& instances();
    ExplorerDialogs& dialogs() { return dialogs_; }
    // The parts of the controller the checks read, as the flow tests find them.
    std::optional<aws::Profile> current_profile() const;
    bool restart_pending(const std::string& tunnel_id) const;
    std::vector<std::string> restarts_pending() const;
    const core::UIState& ui_state() const;
    // The saved name of a tunnel in any profile.
    std::optional<std::string> tunnel_name(const std::string& tunnel_id) const;
    fake_aws::FakeAwsServer& server() { return server_; }

    fs::path support_dir() const { return dir_ / "support"; }
    fs::path config_file() const { return support_dir() / "config.json"; }
    fs::path runtime_file() const { return support_dir() / "runtime.json"; }
    fs::path ui_state_file() const { return support_dir() / "ui-state.json"; }
    fs::path exports_dir() const { return dir_ / "exports"; }
    // A port something else listens on; the saved tunnel batch, which never gets to listen, sits on the next one.
    int busy_port() const { return busy_->port(); }
    // The access key of a static-key profile, or absent.
    static std::optional<std::string> access_key_of(const std::string& profile);
    // A local port free now and used by no saved tunnel.
    int fresh_port();

    // Every process id a tunnel session held so far, by tunnel id: a group left alive after its session ended
    // is a leak.
    void note_sessions();
    const std::map<long, std::string>& seen_processes() const { return seen_; }

    // AWS answers every call with the given fault ("deny", "throttle", "error" or "slow") until `duration` has
    // passed; the scenario's own faults stay.
    void fail_endpoint(const std::string& kind, std::chrono::milliseconds duration);
    bool endpoint_failing() const { return endpoint_fault_.has_value(); }
    // The appearance a user switches to: the environment the theme reads, then the change event a desktop sends.
    void set_appearance(bool dark);

    // The addresses the app asked the desktop to open, in order: none reaches a real browser.
    const std::vector<QString>& opened_urls() const { return opened_urls_; }
    // Notifications the desktop's service took.
    int notifications_sent() const { return *notifications_; }
    // Whether closing the window hides it in the tray instead of quitting: the preference, with the tray shown.
    bool keeps_running_in_tray();

    const WorldTimings& timings() const { return timings_; }
    std::chrono::milliseconds scaled(std::chrono::milliseconds base) const;

private:
    void write_home();
    void restore_endpoint();
    std::string config_json();

    WorldTimings timings_;
    test::TempDir dir_;
    fs::path tools_ = dir_ / "tools";
    fake_aws::FakeAwsServer server_;
    test::EchoServer echo_;
    std::unique_ptr<test::LoopbackSocket> busy_;
    std::map<std::string, int> ports_; // tunnel id to its saved local port
    std::set<int> handed_out_;
    std::optional<test::ScopedEnv> env_;
    ExplorerDialogs dialogs_;
    std::unique_ptr<AppController> controller_;
    std::map<long, std::string> seen_;
    std::optional<std::string> endpoint_fault_;
    QPointer<QTimer> endpoint_restore_;
    std::vector<QString> opened_urls_;
    std::shared_ptr<int> notifications_ = std::make_shared<int>(0);
};

} // namespace velmora::app::explore
