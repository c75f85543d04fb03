// Settings the window changes: preferences, favourites, column widths, the small windows of the menus, and
// export and import of the configuration.

#include "app/app_controller.h"
#include "app/controller_common.h"

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/ui_state.h"
#include "sessions/terminal_registry.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::app
{

namespace
{

// macOS lists its three emulators whether installed or not; Linux lists those found, or its default when
// none is (its launch then says how to get one).
std::vector<sessions::EmulatorName> terminal_choices()
{
    std::vector<sessions::EmulatorName> names;
    if constexpr (sessions::HOST_PLATFORM == sessions::Platform::MACOS)
    {
        for (const auto& emulator : sessions::EMULATORS)
        {
            names.push_back(emulator.name);
        }
    }
    else
    {
        names = sessions::installed_emulators(sessions::HOST_PLATFORM);
        if (names.empty())
        {
            names.push_back(sessions::default_emulator(sessions::HOST_PLATFORM));
        }
    }
    return names;
}

// File pickers and boxes asked from the Preferences window belong over it, not behind it.
QWidget* dialog_parent(QWidget* window)
{
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : window;
}

} // namespace

void AppController::toggle_favorite(const std::string& instance_id)
{
    ui::InstanceList& list = *window_->main_view()->instances();
    const std::optional<std::string> profile = list.context().profile;
    if (!profile)
    {
        return;
    }
    const auto stored = ui_state_.favorites.find(*profile);
    std::vector<std::string> ids = core::toggle_favorite(
        stored == ui_state_.favorites.end() ? std::vector<std::string>{} : stored->second, instance_id);
    if (ids.empty())
    {
        ui_state_.favorites.erase(*profile);
    }
    else
    {
        ui_state_.favorites[*profile] = ids;
    }
    save_ui_state();
    list.set_favorites(ids);
}

void AppController::remember_widths(const std::string& table, const core::ColumnWidths& widths)
{
    // Ordered maps hold const keys: replace the entry rather than assign over it.
    ui_state_.column_widths.erase(table);
    ui_state_.column_widths.emplace(table, core::ColumnWidths(widths));
    save_ui_state();
}

void AppController::save_ui_state()
{
    try
    {
        core::ui_state::save(ui_state_, paths_.ui_state_file());
    }
    catch (const std::exception& e)
    {
        log()->warn("Could not save ui-state.json: {}", core::user_message(e));
    }
}

void AppController::reveal_config()
{
    paths_.ensure();
    if (!std::filesystem::exists(paths_.config_file()))
    {
        save_config();
    }
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(paths_.home().string()));
    if (!open_url_(folder))
    {
        // Linux desktops without a file manager registered for folders answer nothing at all.
        window_->show_toast(QStringLiteral("No file manager opened %1. The settings are in config.json there.")
                                .arg(QString::fromStdString(paths_.home().string())),
                            true);
    }
}

void AppController::open_about()
{
    ui::AboutDialog about(resources_dir(), window_);
    dialogs_.run_modal(about);
}

void AppController::open_preferences()
{
    QStringList terminals;
    for (const sessions::EmulatorName name : terminal_choices())
    {
        terminals.append(QString::fromUtf8(sessions::to_text(name).data()));
    }
    ui::PreferencesDialog preferences(config_.preferences, terminals, dialogs_, window_);
    connect(&preferences, &ui::PreferencesDialog::saved, this, &AppController::on_preferences_saved);
    connect(&preferences, &ui::PreferencesDialog::reveal_config_requested, this, &AppController::reveal_config);
    connect(&preferences, &ui::PreferencesDialog::export_requested, this, &AppController::export_config);
    // An import replaces the preferences too: the window shows them, so its Save cannot bring the old ones back.
    connect(&preferences, &ui::PreferencesDialog::import_requested, this, [this, &preferences] {
        if (import_config())
        {
            preferences.show_preferences(config_.preferences);
        }
    });
    dialogs_.run_modal(preferences);
}

void AppController::export_config()
{
    const std::optional<std::filesystem::path> target = dialogs_.save_file_name(
        dialog_parent(window_),
        {QStringLiteral("Export Config"), QStringLiteral("velmora-config.json"), QStringLiteral("JSON (*.json)")});
    if (!target)
    {
        return;
    }
    try
    {
        core::config::export_to(config_, *target);
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        const std::string reason = core::describe_write_failure(*target, e.code());
        log()->warn("Could not export the config to {}: {}", target->string(), reason);
        window_->show_toast(QStringLiteral("Could not export: %1.").arg(QString::fromStdString(reason)), true);
        return;
    }
    log()->info("Exported config to {}", target->string());
    window_->show_toast(QStringLiteral("Exported config to %1").arg(QString::fromStdString(target->string())), false);
}

bool AppController::import_config()
{
    const std::optional<std::filesystem::path> source = dialogs_.open_file_name(
        dialog_parent(window_), {QStringLiteral("Import Config"), QString(), QStringLiteral("JSON (*.json)")});
    if (!source)
    {
        return false;
    }
    core::AppConfig imported;
    std::optional<std::filesystem::path> backup;
    try
    {
        imported = core::config::import_from(*source);
        backup = config_store_.replace(imported);
    }
    catch (const core::ConfigError& e)
    {
        log()->warn("Config not imported from {}: {}", source->string(), e.message());
        window_->show_toast(QStringLiteral("Could not import: %1").arg(QString::fromStdString(e.message())), true);
        return false;
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        const std::string reason = core::describe_write_failure(paths_.config_file(), e.code());
        log()->warn("Config not imported from {}: {}", source->string(), reason);
        window_->show_toast(QStringLiteral("Could not import: %1. The current config is unchanged.")
                                .arg(QString::fromStdString(reason)),
                            true);
        return false;
    }
    log()->info("Imported config from {}{}", source->string(),
                backup ? "; the previous one is in " + backup->string() : std::string());
    // In effect at once: a configuration kept in memory until a restart would be written back over the
    // imported file by the next save. Running tunnels keep running; their rows show what they run with.
    config_ = std::move(imported);
    for (const std::string& id : pending_restart_ids())
    {
        if (!tunnel_display_name(id))
        {
            cancel_restart(id);
        }
    }
    apply_preferences();
    window_->show_toast(QStringLiteral("Imported config from %1").arg(QString::fromStdString(source->string())), false);
    refresh_tunnel_panel();
    // Tool overrides and profiles may differ: check again, which loads the selected profile afresh.
    refresh_environment();
    return true;
}

void AppController::report_save_failure(const QString& message)
{
    const QString text = QStringLiteral("Settings not saved: %1").arg(message);
    if (window_ && !window_->showing_setup())
    {
        window_->show_toast(text, true);
        return;
    }
    // The setup page has no toast: the message must not vanish unseen.
    dialogs_.inform(window_, QMessageBox::Warning, QStringLiteral("Settings not saved"), message);
}

void AppController::on_preferences_saved(const core::Preferences& preferences)
{
    config_.preferences = preferences;
    save_config();
    log()->info("Preferences saved");
    apply_preferences();
    refresh_environment();
}

void AppController::apply_preferences()
{
    // A running timer counts the new interval afresh; a stopped one stays stopped.
    const bool running = auto_refresh_->isActive();
    auto_refresh_->setInterval(auto_refresh_interval_ms(config_.preferences));
    if (running)
    {
        auto_refresh_->start();
    }
    terminal_->set_emulator(sessions::normalize(config_.preferences.terminal, sessions::HOST_PLATFORM));
    restarts_->set_enabled(config_.preferences.restart_failed_tunnels);
}

} // namespace velmora::app
