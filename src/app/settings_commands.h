#pragma once

#include "core/paths.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>

class QUrl;

namespace velmora::ui
{
class Dialogs;
class MainWindow;
} // namespace velmora::ui

namespace velmora::app
{

class SavedConfig;

// The application-level commands of the menus and the Preferences window: Preferences, About, revealing the
// support folder, and export and import of the configuration.
class SettingsCommands : public QObject
{
    Q_OBJECT

public:
    SettingsCommands(SavedConfig& config, const core::Paths& paths, ui::Dialogs& dialogs, ui::MainWindow& window,
                     std::function<void(bool enabled)> set_start_at_login, QObject* parent = nullptr);

    // Opens a folder in the desktop's file manager, or an address in its browser; false when nothing answered.
    // Replaceable for tests.
    void set_url_opener(std::function<bool(const QUrl&)> opener) { open_url_ = std::move(opener); }

    void open_preferences();
    void open_about();
    void reveal_config();
    // A running tunnel's page, in the desktop's browser; a toast when none opened it.
    void open_in_browser(const QString& url);
    void export_config();
    // Replaces config.json and the configuration in memory with a chosen file (running tunnels keep running);
    // true when it did.
    bool import_config();
    // Which regions the profile's instances are listed in, chosen from its partition's; regions_changed follows a
    // saved change.
    void choose_regions(const std::string& profile, const std::optional<std::string>& own_region);
    // "Settings not saved: {message}" where the user looks: a toast on the main view, a box over the setup page.
    void report_save_failure(const std::string& message);

Q_SIGNALS:
    // The preferences in memory changed (Save in Preferences, or an import): apply them and check the
    // environment again.
    void preferences_changed();
    // A whole new configuration is in memory (an import), before its preferences are applied.
    void config_replaced();
    void regions_changed(const QString& profile);

private:
    SavedConfig& config_;
    core::Paths paths_;
    ui::Dialogs& dialogs_;
    ui::MainWindow& window_;
    std::function<bool(const QUrl&)> open_url_;
    std::function<void(bool enabled)> set_start_at_login_;
};

// Where the application icon and the maker's logo are: beside the program when installed, else the source tree.
std::filesystem::path resources_dir();

} // namespace velmora::app
