#pragma once

#include "aws/model/instance.h"
#include "core/paths.h"
#include "core/preflight.h"
#include "sessions/launcher_scripts.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace velmora::sessions
{
class TerminalLauncher;
} // namespace velmora::sessions

namespace velmora::ui
{
class Dialogs;
class MainWindow;
} // namespace velmora::ui

namespace velmora::app
{

class CurrentProfile;
class SavedConfig;
class ViewStateKeeper;

// The instance side of the window: shells in the terminal, profile set-up, and instances added by hand.
class InstanceCommands : public QObject
{
    Q_OBJECT

public:
    struct Parts
    {
        SavedConfig& config;
        const CurrentProfile& profiles;
        std::function<const std::optional<core::PreflightResult>&()> preflight;
        ui::MainWindow& window;
        ui::Dialogs& dialogs;
        sessions::TerminalLauncher& terminal;
        ViewStateKeeper& view_state;
        core::Paths paths;
    };

    explicit InstanceCommands(Parts parts, QObject* parent = nullptr);

    // Throws TarnlinkError before the AWS CLI has been located.
    sessions::ShellSpec shell_spec(const std::string& instance_id) const;
    // The same for a row that names its profile (and region) itself, on screen or not.
    sessions::ShellSpec shell_spec(const aws::Instance& row) const;
    void launch_shell(const std::string& instance_id);
    // A shell on an instance of any profile (the palette over every profile).
    void launch_shell_on(const aws::Instance& row);
    void add_profile(sessions::ProfileSetupKind kind);
    // The profile set-up in a terminal for a profile that exists but cannot sign in (`aws configure`).
    void set_up_profile(const std::string& name, sessions::ProfileSetupKind kind);
    void add_instance();
    void save_manual_instance(const std::string& profile, const std::string& instance_id,
                              const std::optional<std::string>& label);
    void remove_instance(const std::string& instance_id);
    // From now on the terminal's late answers are not shown (the application is closing).
    void shut() { closed_ = true; }

Q_SIGNALS:
    // The hand-added instances changed: the list must load again.
    void instances_changed();

private:
    void on_shell_done(const QString& instance_id, const QString& message, bool error);

    Parts parts_;
    bool closed_ = false;
};

} // namespace velmora::app
