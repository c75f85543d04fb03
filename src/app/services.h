#pragma once

// Everything the controller reaches outside the process or the clock: AWS, the AWS tools, `ps`, tunnel
// processes and terminal emulators. Injected at construction so tests can replace any piece.

#include "aws/model/discovery_result.h"
#include "aws/model/endpoints.h"
#include "aws/model/profile.h"
#include "aws/sign_ins.h"
#include "core/cancel.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/preflight.h"
#include "core/remote_kind.h"
#include "core/runtime_file.h"
#include "sessions/terminal_registry.h"
#include "ui/desktop_notifications.h"
#include "ui/workers.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QObject;

namespace velmora::sessions
{
class TerminalLauncher;
class TunnelManager;
} // namespace velmora::sessions

namespace velmora::app
{

// Everything the setup page needs from one environment check.
struct EnvironmentReport
{
    core::PreflightResult preflight;
    std::vector<aws::Profile> profiles{};
    std::optional<std::string> profile_error{};

    bool ok() const { return preflight.ok() && !profiles.empty() && !profile_error; }
};

// One finished inventory load: an error, or a discovery (with the identity unless AWS was unreachable).
struct InventoryReport
{
    ui::SubmissionToken token = 0;
    std::string profile;
    std::optional<std::string> region;
    std::optional<aws::Identity> identity{};
    std::optional<aws::DiscoveryResult> discovery{};
    // Keeps its class (an expired session gets the sign-in command) while the report stays copyable.
    std::shared_ptr<const core::TarnlinkError> error{};
};

// The endpoints of one listing, by kind.
using EndpointList = std::variant<std::vector<aws::RdsEndpoint>, std::vector<aws::ElastiCacheEndpoint>>;

struct Services
{
    // Pool-thread tasks, run through the controller's WorkRunner: they get copies and never touch a Qt object.

    // Locates and probes the two tools (the preferences' overrides first) and enumerates the profiles.
    std::function<EnvironmentReport(const core::Preferences& preferences)> check_environment;
    // Caller identity, then discovery, for the profile in its saved region. Failures come back in the
    // report (AWS unreachable: the saved manual instances alone); it throws only on an unexpected fault, and
    // CancelledError once `replaced` is cancelled (a newer load made this one's answer moot).
    std::function<InventoryReport(ui::SubmissionToken token, const aws::Profile& profile,
                                  const core::ProfileConfig& saved, const core::CancelToken& replaced)>
        load_inventory;
    // RDS or ElastiCache endpoints; throws when the lookup cannot start (CUSTOM has no listing).
    std::function<EndpointList(const std::string& profile, const std::optional<std::string>& region,
                               core::RemoteKind kind)>
        list_endpoints;
    // The caller identity before a tunnel spawn; throws the translated error.
    std::function<aws::Identity(const aws::Profile& profile, const core::ProfileConfig& saved)>
        check_tunnel_credentials;
    // AssumeRole with the MFA code typed for the profile, answering the caller; the temporary credentials stay
    // in memory for discovery, listings, checks and tunnels until they expire. Throws the translated error.
    std::function<aws::Identity(const aws::Profile& profile, const core::ProfileConfig& saved, const std::string& code)>
        sign_in_with_mfa;
    // The sign-ins of the AWS configuration and when each ends (reads files only).
    std::function<aws::SignInScan()> scan_sign_ins;
    // Any thread, memory only: for a profile signed in with an MFA code, the environment its tunnel's aws
    // child gets instead of the profile (the keys); empty for every other profile.
    std::function<core::EnvMap(const std::string& profile)> session_credentials;
    // SSM TerminateSession for a tunnel whose local process is already gone; throws the translated error.
    // No region means the profile's own.
    std::function<void(const std::string& profile, const std::optional<std::string>& region,
                       const std::string& session_id)>
        terminate_session;
    // The previous run's tunnels that still run (starts `ps` per live entry).
    std::function<std::vector<core::OrphanEntry>(const std::filesystem::path& runtime_file)> scan_orphans;
    // Sends `signal` to an orphan's process group, but only while its process still looks like our tunnel (a
    // pid reused since the scan is left alone); answers whether it was sent. Starts `ps`.
    std::function<bool(const core::OrphanEntry& orphan, int signal)> signal_orphan;

    // Main-thread factories; `parent` owns what they build. Timings and launch programs are theirs to choose.
    std::function<sessions::TunnelManager*(const std::filesystem::path& runtime_file, QObject* parent)>
        make_tunnel_manager;
    std::function<sessions::TerminalLauncher*(const std::filesystem::path& scratch_dir, QObject* parent,
                                              sessions::EmulatorName emulator)>
        make_terminal_launcher;

    // Main thread, the desktop: whether it shows tray icons (a bare X server does not), and its notification
    // service, which refuses where there is none (the tray icon shows them then).
    std::function<bool()> tray_available;
    ui::DesktopSend notify_desktop;
    // Main thread: the desktop's login item for this program written (or removed); throws what the file system
    // threw.
    std::function<void(bool enabled)> set_start_at_login;

    // Any thread: the current time, for access history and anything else time-stamped.
    std::function<std::chrono::system_clock::time_point()> now;

    // Main thread, at shutdown, for good: every AWS call and child process of the pool tasks above, running or
    // still to start, ends at once with core::CancelledError. `cancel_tasks` ends all of them but
    // terminate_session, whose results nobody will read; `cancel_backstops` ends terminate_session too, which
    // shutdown first gives its wait, since it ends AWS sessions of tunnels killed on the way out.
    std::function<void()> cancel_tasks;
    std::function<void()> cancel_backstops;

    // The names of the members left empty; a controller refuses services with gaps.
    std::vector<std::string> missing() const;
};

// The engines themselves: the AWS client, the tools, `ps`, the real tunnel manager and terminal launcher.
Services real_services();

// The failure as a TarnlinkError of the same class (absent for any other failure), for records that outlive
// the catch.
std::shared_ptr<const core::TarnlinkError> shared_error(const std::exception_ptr& failure);

} // namespace velmora::app
