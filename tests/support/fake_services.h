#pragma once

// Services that reach nothing outside the test process. Every pool task records its call and fails until a
// test replaces it, so a controller test that forgets one sees a failure instead of a network call. The
// factories build the real tunnel manager and terminal launcher, with short timings and a launch program
// that opens no terminal; the clock stands still.

#include "app/services.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test
{

// The names of the services called, from any thread.
class ServiceCalls
{
public:
    void add(std::string name)
    {
        const std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    std::vector<std::string> names() const
    {
        const std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

struct OfflineOptions
{
    sessions::TunnelTimings timings{
        .startup_timeout_ms = std::chrono::milliseconds(3000),
        .poll_interval_ms = std::chrono::milliseconds(20),
        .sigint_wait_ms = std::chrono::milliseconds(300),
        .sigterm_wait_ms = std::chrono::milliseconds(300),
        .health_poll_interval_ms = std::chrono::milliseconds(50),
        .force_stop_wait_ms = std::chrono::milliseconds(1000),
    };
    // `true` accepts any hand-over at once, so a shell "opens" without a terminal.
    sessions::LauncherSettings launcher{.open_binary = "/bin/true",
                                        .osascript_binary = "/bin/true",
                                        .cleanup_delay = std::chrono::milliseconds(200),
                                        .open_timeout = std::chrono::milliseconds(3000)};
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{9};
};

[[noreturn]] inline void unfaked(ServiceCalls& calls, const char* name)
{
    calls.add(name);
    throw std::logic_error(std::string("service not faked in this test: ") + name);
}

inline app::Services offline_services(std::shared_ptr<ServiceCalls> calls = std::make_shared<ServiceCalls>(),
                                      OfflineOptions options = {})
{
    return {
        .check_environment = [calls](const core::Preferences&) -> app::EnvironmentReport {
            unfaked(*calls, "check_environment");
        },
        .load_inventory = [calls](ui::SubmissionToken, const aws::Profile&, const core::ProfileConfig&,
                                  const core::CancelToken&) -> app::InventoryReport {
            unfaked(*calls, "load_inventory");
        },
        .list_endpoints = [calls](const std::string&, const std::optional<std::string>&,
                                  core::RemoteKind) -> app::EndpointList { unfaked(*calls, "list_endpoints"); },
        .check_tunnel_credentials = [calls](const aws::Profile&, const core::ProfileConfig&) -> aws::Identity {
            unfaked(*calls, "check_tunnel_credentials");
        },
        .sign_in_with_mfa = [calls](const aws::Profile&, const core::ProfileConfig&,
                                    const std::string&) -> aws::Identity { unfaked(*calls, "sign_in_with_mfa"); },
        // No AWS configuration to follow, and nothing signed in with a code.
        .scan_sign_ins = [] { return aws::SignInScan{}; },
        .session_credentials = [](const std::string&) { return core::EnvMap{}; },
        .terminate_session = [calls](const std::string&, const std::optional<std::string>&,
                                     const std::string&) { unfaked(*calls, "terminate_session"); },
        .scan_orphans = [calls](const std::filesystem::path&) -> std::vector<core::OrphanEntry> {
            unfaked(*calls, "scan_orphans");
        },
        .signal_orphan = [calls](const core::OrphanEntry&, int) -> bool { unfaked(*calls, "signal_orphan"); },
        .make_tunnel_manager =
            [calls, timings = options.timings](const std::filesystem::path& runtime_file, QObject* parent) {
                calls->add("make_tunnel_manager");
                return new sessions::TunnelManager(runtime_file, parent, timings);
            },
        .make_terminal_launcher =
            [calls, settings = options.launcher](const std::filesystem::path& scratch_dir, QObject* parent,
                                                 sessions::EmulatorName emulator) {
                calls->add("make_terminal_launcher");
                return new sessions::TerminalLauncher(scratch_dir, parent, emulator, settings);
            },
        // As the offscreen platform: no tray, and no notification service.
        .tray_available = [] { return false; },
        .notify_desktop = [](const ui::Notification&, const std::function<void(bool)>& done) { done(false); },
        .set_start_at_login = [calls](bool) { unfaked(*calls, "set_start_at_login"); },
        .now = [now = options.now] { return now; },
        // Nothing here reaches out, so there is nothing to end; a test that needs to see them replaces them.
        .cancel_tasks = [] {},
        .cancel_backstops = [] {},
    };
}

} // namespace velmora::test
