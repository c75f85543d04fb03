/*
 * Carries out what the user asks of an instance or profile: opening a shell, setting up a profile
 * in the terminal, and adding or removing manual instances. A shell request becomes a ShellSpec
 * built from the row, the saved profile settings and the last tool check, then goes to the
 * terminal launcher, whose signals come back to on_shell_done. Manual entries are edited in the
 * configuration, saved, and announced with instances_changed. Terminal commands need a tool check
 * that located the AWS CLI; answers that arrive after closed_ is set are dropped.
 */
#include "app/instance_commands.h"

#include "app/controller_common.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/view_state_keeper.h"

#include "core/errors.h"
#include "core/history.h"
#include "core/log.h"
#include "sessions/launcher_scripts.h"
#include "sessions/terminal.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"

#include <QStringList>

#include <algorithm>

namespace velmora::app
{

InstanceCommands::InstanceCommands(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    // Both outcomes end in on_shell_done, so the row's launching mark is cleared whether the shell
    // opened or not. With this as the context object, the connections end when it is destroyed.
    connect(&parts_.terminal, &sessions::TerminalLauncher::launched, this,
            [this](const QString& id, const QString& message) { on_shell_done(id, message, false); });
    connect(&parts_.terminal, &sessions::TerminalLauncher::failed, this,
            [this](const QString& id, const QString& message) { on_shell_done(id, message, true); });
}

// Fills in what the id alone cannot tell, then leaves the rest to the overload that takes a row.
// An id that is not listed still gets a spec, with the profile and region of the list's context.
sessions::ShellSpec InstanceCommands::shell_spec(const std::string& instance_id) const
{
    // The row on screen decides, not the selector: another profile's load may be on its way.
    const ui::InstanceList& list = *parts_.window.main_view()->instances();
    const std::optional<aws::Instance> listed = list.instance_by_id(instance_id);
    aws::Instance row = listed ? *listed : aws::Instance{.instance_id = instance_id};
    // A row of another profile or region (every profile listed, several regions) says which itself.
    row.profile = row.profile ? row.profile : list.context().profile;
    row.region = row.region ? row.region : list.context().region;
    sessions::ShellSpec spec = shell_spec(row);
    // The row was made up from the id alone, so there is no real name to pass on.
    if (!listed)
    {
        spec.display_name.reset();
    }
    return spec;
}

// Throws TarnlinkError when no check has finished or the AWS CLI was not found; launch_shell_on
// turns that into a toast. A profile without saved settings gets the defaults of ProfileConfig.
sessions::ShellSpec InstanceCommands::shell_spec(const aws::Instance& row) const
{
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    if (!preflight || !preflight->aws.path)
    {
        throw core::TarnlinkError(AWS_NOT_LOCATED, "Re-run the environment check from the setup screen.");
    }
    const core::ProfileConfig* stored = row.profile ? parts_.config.get().profiles.find(*row.profile) : nullptr;
    const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};

    sessions::ShellSpec spec;
    spec.instance_id = row.instance_id;
    spec.profile = row.profile.value_or(std::string());
    spec.aws_binary = *preflight->aws.path;
    spec.region = row.region;
    spec.document = saved.shell.document;
    spec.command = saved.shell.command;
    // Collects the folders of the tools that were found: /opt/homebrew/bin/aws adds
    // /opt/homebrew/bin. A plugin without a path adds nothing and does not stop the launch here.
    for (const auto* tool : {&preflight->aws, &preflight->plugin})
    {
        if (tool->path)
        {
            spec.bin_dirs.push_back(tool->path->parent_path());
        }
    }
    spec.display_name = row.display_name();
    return spec;
}

void InstanceCommands::launch_shell(const std::string& instance_id)
{
    // The row carries no profile, which sends launch_shell_on to the overload that looks the id up
    // in the list.
    launch_shell_on(aws::Instance{.instance_id = instance_id});
}

void InstanceCommands::launch_shell_on(const aws::Instance& row)
{
    const std::string& instance_id = row.instance_id;
    ui::InstanceList& list = *parts_.window.main_view()->instances();
    sessions::ShellSpec spec;
    try
    {
        // A row that names its profile (the palette over every profile) needs nothing from the list.
        spec = row.profile ? shell_spec(row) : shell_spec(instance_id);
    }
    catch (const core::TarnlinkError& e)
    {
        list.set_launching(instance_id, false);
        parts_.window.show_toast(QString::fromStdString(e.message()), true);
        return;
    }
    // The mark is set before the launch, so an answer that arrives during the call finds it there
    // to clear.
    list.set_launching(instance_id, true);
    // preflight() can be dereferenced here, because shell_spec has already thrown if it was
    // absent. The access goes into the history only when launch answers true, under the profile
    // the spec settled on.
    if (parts_.terminal.launch(spec, core::child_env(*parts_.preflight())))
    {
        parts_.view_state.record_access(spec.profile, instance_id, core::AccessKind::SHELL);
    }
    else
    {
        log()->info("Shell launch for {} never reached Terminal.app", instance_id);
    }
}

void InstanceCommands::on_shell_done(const QString& instance_id, const QString& message, bool error)
{
    if (closed_)
    {
        return;
    }
    parts_.window.main_view()->instances()->set_launching(instance_id.toStdString(), false);
    parts_.window.show_toast(message, error);
}

// Checks for the AWS CLI before the dialog opens, so nobody types a name that could not be used.
// set_up_profile checks again for itself.
void InstanceCommands::add_profile(sessions::ProfileSetupKind kind)
{
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    if (!preflight || !preflight->aws.path)
    {
        parts_.window.show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    QStringList existing;
    for (const aws::Profile& profile : parts_.profiles.profiles())
    {
        existing.append(QString::fromStdString(profile.name));
    }
    ui::AddProfileDialog dialog(existing, &parts_.window);
    if (parts_.dialogs.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    set_up_profile(dialog.profile_name(), kind);
}

// Writes a setup script into the temporary folder and has the terminal run it. A ProfileSetupError
// from writing it ends in a toast, and nothing is launched.
void InstanceCommands::set_up_profile(const std::string& name, sessions::ProfileSetupKind kind)
{
    const std::optional<core::PreflightResult>& preflight = parts_.preflight();
    if (!preflight || !preflight->aws.path)
    {
        parts_.window.show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    const sessions::ProfileSetupSpec spec{name, kind, *preflight->aws.path};
    std::filesystem::path script;
    try
    {
        script = sessions::write_script(spec, parts_.paths.tmp_dir());
    }
    catch (const sessions::ProfileSetupError& e)
    {
        parts_.window.show_toast(QString::fromStdString(e.message()), true);
        return;
    }
    log()->info("Launching profile setup ({}) for '{}'", sessions::to_text(kind), spec.profile_name);
    // The key has its own prefix, so a profile named dev is launched as "profile:dev". Both
    // callbacks test closed_ when they run, since it may have been set after the launch.
    parts_.terminal.launch_script(
        script, QString::fromStdString("profile:" + spec.profile_name),
        [this](const QString& /*key*/, const QString& message) {
            if (!closed_)
            {
                // Success here means the script was launched, not that the profile exists: the
                // user still has to finish in the terminal and have the environment checked again.
                parts_.window.show_toast(message + QStringLiteral(" — click Re-check once you're done."));
            }
        },
        [this](const QString& /*key*/, const QString& message) {
            if (!closed_)
            {
                parts_.window.show_toast(message, true);
            }
        });
}

void InstanceCommands::add_instance()
{
    // Taken before the dialog opens, so the instance is saved to the profile that was current
    // then, even if the selection changes meanwhile. current() is also absent while every profile
    // is listed, and then nothing opens.
    const std::optional<aws::Profile> profile = parts_.profiles.current();
    if (!profile)
    {
        return;
    }
    ui::AddInstanceDialog dialog(&parts_.window);
    if (parts_.dialogs.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    save_manual_instance(profile->name, dialog.instance_id(), dialog.label());
}

// Adds the entry once per id and profile. The view moves only if that profile is still the current
// one; the entry is saved either way.
void InstanceCommands::save_manual_instance(const std::string& profile, const std::string& instance_id,
                                            const std::optional<std::string>& label)
{
    // The row is what the user looks for next, new or already there: on the Instances page, selected, in view.
    if (const std::optional<aws::Profile> current = parts_.profiles.current(); current && current->name == profile)
    {
        parts_.window.main_view()->show_page(ui::Page::INSTANCES);
        parts_.window.main_view()->instances()->reveal(instance_id);
    }
    core::ProfileConfig& saved = parts_.config.edit().profile(profile);
    const bool known = std::any_of(saved.manual_instances.begin(), saved.manual_instances.end(),
                                   [&](const core::ManualInstance& entry) { return entry.id == instance_id; });
    // A known id keeps its first label: adding i-1 as "web" and again as "db" leaves "web", with
    // no save and no signal.
    if (known)
    {
        log()->info("Instance {} is already a manual entry", instance_id);
        return;
    }
    saved.manual_instances.push_back({instance_id, label});
    parts_.config.save();
    log()->info("Added manual instance {} to profile {}", instance_id, profile);
    Q_EMIT instances_changed();
}

void InstanceCommands::remove_instance(const std::string& instance_id)
{
    const std::optional<aws::Profile> profile = parts_.profiles.current();
    if (!profile)
    {
        return;
    }
    core::ProfileConfig& saved = parts_.config.edit().profile(profile->name);
    // Only manual entries can be removed. For another id the count is 0, and the configuration is
    // neither saved nor announced as changed.
    const auto removed = std::erase_if(saved.manual_instances,
                                       [&](const core::ManualInstance& entry) { return entry.id == instance_id; });
    if (removed == 0)
    {
        return;
    }
    parts_.config.save();
    log()->info("Removed manual instance {} from profile {}", instance_id, profile->name);
    Q_EMIT instances_changed();
}

} // namespace velmora::app
