#pragma once

// Hands launcher scripts to the user's terminal emulator through a short-lived launch program (open or
// osascript on macOS, our own velmora-launch elsewhere) and reports whether the hand-over worked. Main thread only.

#include "core/paths.h"
#include "sessions/launcher_scripts.h"
#include "sessions/terminal_registry.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

class QTimer;

namespace velmora::sessions
{

inline constexpr int CLEANUP_DELAY_MS = CLEANUP_DELAY_SECONDS * 1000;
// How long velmora-launch watches a started emulator for an immediate failure before it counts as open.
inline constexpr int LAUNCH_GRACE_MS = 700;
inline constexpr const char* LAUNCH_HELPER_NAME = "velmora-launch";
inline constexpr const char* NO_EMULATOR_FOUND = "No terminal emulator was found.";

// Where velmora-launch is: beside the running program (a build tree), else where the install put it relative
// to the program (libexec/velmora). The first candidate when neither exists, so that the failure names a path.
std::filesystem::path default_launch_helper();

struct LauncherSettings
{
    std::filesystem::path open_binary = OPEN_BINARY;
    std::filesystem::path osascript_binary = OSASCRIPT_BINARY;
    // How long a handed-over script is kept for the emulator to read it; the quit sweep spares younger ones.
    std::chrono::milliseconds cleanup_delay{CLEANUP_DELAY_MS};
    // How long the launch program may take to accept the request.
    std::chrono::milliseconds open_timeout{OPEN_TIMEOUT_MS};
    // Linux emulators are started by this helper, which also keeps their window open after the session.
    std::filesystem::path launch_helper = default_launch_helper();
    std::chrono::milliseconds launch_grace{LAUNCH_GRACE_MS};
};

// Called with the attempt's key and the outcome message, on the main thread.
using LaunchReporter = std::function<void(const QString& key, const QString& message)>;

class TerminalLauncher : public QObject
{
    Q_OBJECT

public:
    explicit TerminalLauncher(std::filesystem::path scratch_dir, QObject* parent = nullptr,
                              EmulatorName emulator = DEFAULT_EMULATOR, LauncherSettings settings = {});
    ~TerminalLauncher() override;
    TerminalLauncher(const TerminalLauncher&) = delete;
    TerminalLauncher& operator=(const TerminalLauncher&) = delete;

    // The emulator the next hand-over goes to; one already in flight keeps the one it started with.
    EmulatorName emulator() const { return emulator_; }
    void set_emulator(EmulatorName emulator) { emulator_ = emulator; }

    // Writes the shell's script and hands it over; the outcome comes through exactly one of `launched` and
    // `failed`, keyed by the instance id. False (after `failed`) when refused before any process started.
    // `env` is set on top of the launch program's inherited environment. Never throws.
    bool launch(const ShellSpec& spec, const std::optional<core::EnvMap>& env = std::nullopt);

    // The same hand-over for a script the caller wrote; exactly one reporter is called.
    void launch_script(const std::filesystem::path& script, const QString& key, LaunchReporter on_success,
                       LaunchReporter on_failure, const std::optional<core::EnvMap>& env = std::nullopt);

    // Removes every launcher script; at start-up nothing can still be waiting to be read.
    std::size_t sweep_on_start();
    // Removes scripts older than the cleanup delay, sparing those an emulator may not have read yet.
    std::size_t sweep_on_quit();

    // Attempts whose outcome has not been reported yet.
    std::size_t in_flight() const { return attempts_.size(); }
    // Scripts waiting for their deletion.
    std::size_t pending_cleanups() const { return cleanup_timers_.size(); }

Q_SIGNALS:
    void launched(const QString& key, const QString& message);
    void failed(const QString& key, const QString& message);

private:
    struct Attempt
    {
        QString key;
        QPointer<QProcess> process;
        QPointer<QTimer> watchdog;
        EmulatorName emulator = DEFAULT_EMULATOR;
        QString program;
        LaunchReporter on_success;
        LaunchReporter on_failure;
        bool timed_out = false;
    };

    void open_script(const std::filesystem::path& script, const QString& key, LaunchReporter on_success,
                     LaunchReporter on_failure, const std::optional<core::EnvMap>& env);
    void schedule_deletion(const std::filesystem::path& script);
    void on_watchdog(std::uint64_t token);
    void on_finished(std::uint64_t token, int exit_code, QProcess::ExitStatus exit_status);
    void on_error(std::uint64_t token, QProcess::ProcessError error);
    void fail_attempt(std::uint64_t token, const QString& message);
    // The launch program and its arguments for a Linux emulator; absent when none is installed.
    std::optional<std::pair<EmulatorName, QStringList>> exec_arguments(const std::filesystem::path& script,
                                                                       const std::optional<core::EnvMap>& env) const;
    std::optional<Attempt> release(std::uint64_t token);
    void report_failure(const Attempt& attempt, const QString& message);

    std::filesystem::path scratch_dir_;
    EmulatorName emulator_;
    LauncherSettings settings_;
    std::map<std::uint64_t, Attempt> attempts_;
    std::uint64_t next_token_ = 1;
    std::set<QTimer*> cleanup_timers_;
};

} // namespace velmora::sessions
