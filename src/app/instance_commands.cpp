// Shells, profile set-up and hand-added instances: the instance-side requests of the views, and the access
// history every shell and tunnel start records.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "core/errors.h"
#include "core/history.h"
#include "core/log.h"
#include "sessions/launcher_scripts.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"

#include <QStringList>

#include <algorithm>

namespace velmora::app
{

// Collects what a shell launch needs from the preflight result, the list's context and the saved
// profile settings. Throws when the AWS CLI path is unknown, which launch_shell turns into a
// toast.
sessions::ShellSpec AppController::shell_spec(const std::string& instance_id) const
{
    if (!preflight_ || !preflight_->aws.path)
    {
        throw core::TarnlinkError(AWS_NOT_LOCATED, "Re-run the environment check from the setup screen.");
    }
    // The row on screen decides, not the selector: another profile's load may be on its way.
    const ui::InstanceList& list = *window_->main_view()->instances();
    const ui::InstanceContext& context = list.context();
    // An instance missing from the list is not an error; the spec just gets no display name.
    const std::optional<aws::Instance> listed = list.instance_by_id(instance_id);
    // A lookup that may find nothing: without a context profile or a stored entry, the default
    // shell settings apply.
    const core::ProfileConfig* stored = context.profile ? config_.profiles.find(*context.profile) : nullptr;
    const core::ProfileConfig saved = stored != nullptr ? *stored : core::ProfileConfig{};

    sessions::ShellSpec spec;
    spec.instance_id = instance_id;
    spec.profile = context.profile.value_or(std::string());
    spec.aws_binary = *preflight_->aws.path;
    spec.region = context.region;
    spec.document = saved.shell.document;
    spec.command = saved.shell.command;
    // The CLI's folder comes first and the plugin's second, and a tool without a path is skipped.
    // For example, "/usr/local/bin/aws" adds "/usr/local/bin". Two tools in one folder add it
    // twice.
    for (const auto* tool : {&preflight_->aws, &preflight_->plugin})
    {
        if (tool->path)
        {
            spec.bin_dirs.push_back(tool->path->parent_path());
        }
    }
    if (listed)
    {
        spec.display_name = listed->display_name();
    }
    return spec;
}

void AppController::launch_shell(const std::string& instance_id)
{
    ui::InstanceList& list = *window_->main_view()->instances();
    sessions::ShellSpec spec;
    try
    {
        spec = shell_spec(instance_id);
    }
    catch (const core::TarnlinkError& e)
    {
        list.set_launching(instance_id, false);
        window_->show_toast(QString::fromStdString(e.message()), true);
        return;
    }
    // Marked before the launch because on_shell_launched and on_shell_failed remove the mark;
    // setting it afterwards could undo a removal made during the call.
    list.set_launching(instance_id, true);
    // Dereferencing preflight_ relies on shell_spec having thrown when it is empty. Access is
    // recorded only if the launch is accepted, under the profile of the spec rather than the
    // selected one.
    if (terminal_->launch(spec, core::child_env(*preflight_)))
    {
        record_access(spec.profile, instance_id, core::AccessKind::SHELL);
    }
    else
    {
        log()->info("Shell launch for {} never reached Terminal.app", instance_id);
    }
}

// Ends the launching state that launch_shell set on the row; on_shell_failed does the same but
// shows its toast as an error.
void AppController::on_shell_launched(const QString& instance_id, const QString& message)
{
    if (closing_)
    {
        return;
    }
    window_->main_view()->instances()->set_launching(instance_id.toStdString(), false);
    window_->show_toast(message);
}

void AppController::on_shell_failed(const QString& instance_id, const QString& message)
{
    if (closing_)
    {
        return;
    }
    window_->main_view()->instances()->set_launching(instance_id.toStdString(), false);
    window_->show_toast(message, true);
}

// Asks for a name, writes a setup script to the temporary folder and opens it in the terminal. The
// profile list is not reloaded here; the toast asks the user to re-check once the script is done.
void AppController::add_profile(sessions::ProfileSetupKind kind)
{
    if (!preflight_ || !preflight_->aws.path)
    {
        window_->show_toast(QString::fromUtf8(AWS_NOT_LOCATED), true);
        return;
    }
    QStringList existing;
    for (const aws::Profile& profile : profiles_)
    {
        existing.append(QString::fromStdString(profile.name));
    }
    ui::AddProfileDialog dialog(existing, window_);
    if (dialogs_.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    const sessions::ProfileSetupSpec spec{dialog.profile_name(), kind, *preflight_->aws.path};
    std::filesystem::path script;
    try
    {
        script = sessions::write_script(spec, paths_.tmp_dir());
    }
    catch (const sessions::ProfileSetupError& e)
    {
        window_->show_toast(QString::fromStdString(e.message()), true);
        return;
    }
    log()->info("Launching profile setup ({}) for '{}'", sessions::to_text(kind), spec.profile_name);
    // The key for a profile named "dev" is "profile:dev". This launch has its own callbacks
    // because no instance row needs its launching mark removed. They test closing_ since they may
    // arrive during shutdown.
    terminal_->launch_script(
        script, QString::fromStdString("profile:" + spec.profile_name),
        [this](const QString& /*key*/, const QString& message) {
            if (!closing_)
            {
                window_->show_toast(message + QStringLiteral(" — click Re-check once you're done."));
            }
        },
        [this](const QString& /*key*/, const QString& message) {
            if (!closing_)
            {
                window_->show_toast(message, true);
            }
        });
}

// The profile is read before the dialog opens, so the entry goes to the one that was selected when
// the user asked.
void AppController::add_instance()
{
    const std::optional<aws::Profile> profile = current_profile();
    if (!profile)
    {
        return;
    }
    ui::AddInstanceDialog dialog(window_);
    if (dialogs_.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    save_manual_instance(profile->name, dialog.instance_id(), dialog.label());
}

void AppController::save_manual_instance(const std::string& profile, const std::string& instance_id,
                                         const std::optional<std::string>& label)
{
    // A reference into config_, so the push_back below changes what save_config writes.
    core::ProfileConfig& saved = config_.profile(profile);
    // Compares ids only: adding a known id with a different label keeps the old entry and its
    // label.
    const bool known = std::any_of(saved.manual_instances.begin(), saved.manual_instances.end(),
                                   [&](const core::ManualInstance& entry) { return entry.id == instance_id; });
    if (known)
    {
        log()->info("Instance {} is already a manual entry", instance_id);
        return;
    }
    saved.manual_instances.push_back({instance_id, label});
    save_config();
    log()->info("Added manual instance {} to profile {}", instance_id, profile);
    // Has to follow the push_back, because refresh_inventory copies the profile's settings for the
    // load and would otherwise miss the new entry.
    refresh_inventory();
}

void AppController::remove_instance(const std::string& instance_id)
{
    const std::optional<aws::Profile> profile = current_profile();
    if (!profile)
    {
        return;
    }
    core::ProfileConfig& saved = config_.profile(profile->name);
    // Erases every entry with this id and answers how many went. Zero means it was not added by
    // hand, so there is nothing to save or reload.
    const auto removed = std::erase_if(saved.manual_instances,
                                       [&](const core::ManualInstance& entry) { return entry.id == instance_id; });
    if (removed == 0)
    {
        return;
    }
    save_config();
    log()->info("Removed manual instance {} from profile {}", instance_id, profile->name);
    refresh_inventory();
}

// Adds a shell or tunnel start to the profile's history in memory, on disk and, if that profile is
// selected, on screen. An empty profile name is ignored because history is kept per profile.
void AppController::record_access(const std::string& profile, const std::string& instance_id, core::AccessKind kind)
{
    if (profile.empty())
    {
        return;
    }
    std::optional<std::string> label;
    const ui::InstanceList& list = *window_->main_view()->instances();
    // The list may be showing another profile, and a label must not be taken from its rows. A
    // context without a profile never matches.
    if (list.context().profile == profile)
    {
        if (const auto listed = list.instance_by_id(instance_id))
        {
            // A non-empty name wins over the label: name "" with label "db" records "db".
            label = listed->name && !listed->name->empty() ? listed->name : listed->label;
        }
    }
    const auto current = history_.find(profile);
    std::vector<core::RecentAccess> entries =
        core::record_access(current == history_.end() ? std::vector<core::RecentAccess>{} : current->second,
                            instance_id, kind, label, services_.now());
    // Memory is updated before the save, so the entry stays visible for this run even if writing
    // fails. This is a copy because entries is still needed for the view below.
    history_[profile] = entries;
    try
    {
        core::history::save(history_, paths_.history_file());
    }
    catch (const std::exception& e)
    {
        // The shell or tunnel goes ahead; only Recent may miss it after a restart.
        log()->warn("Could not save history.json: {}", core::user_message(e));
    }
    // For a profile that is not selected the view is left alone; show_history_and_favorites reads
    // the new entry from history_ when that profile is next loaded.
    if (const auto selected = current_profile(); selected && selected->name == profile)
    {
        window_->main_view()->instances()->set_recent(std::move(entries));
    }
}

} // namespace velmora::app
