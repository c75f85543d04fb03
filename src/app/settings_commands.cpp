// Settings the window changes: preferences, favourites, column widths, and the small windows of the menus.

#include "app/app_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/ui_state.h"
#include "sessions/terminal_registry.h"
#include "ui/dialogs.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <filesystem>

namespace velmora::app
{

namespace
{

auto log()
{
    static const auto logger = core::logger("tarnlink.app");
    return logger;
}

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
    dialogs_.run_modal(preferences);
}

void AppController::on_preferences_saved(const core::Preferences& preferences)
{
    config_.preferences = preferences;
    save_config();
    log()->info("Preferences saved");
    // A running timer counts the new interval afresh; a stopped one stays stopped.
    const bool running = auto_refresh_->isActive();
    auto_refresh_->setInterval(auto_refresh_interval_ms(preferences));
    if (running)
    {
        auto_refresh_->start();
    }
    terminal_->set_emulator(sessions::normalize(preferences.terminal, sessions::HOST_PLATFORM));
    refresh_environment();
}

} // namespace velmora::app
