/*
 * Runs the Preferences, About and Regions windows and the export and import of the configuration,
 * each started by a menu or by a button of the Preferences window. Changes to the settings follow
 * one path: edit the SavedConfig in memory, save it, then emit a signal, so receivers read values
 * that are already in place. Import instead hands a whole new configuration to SavedConfig. File
 * dialogs and modal windows go through the Dialogs object, and folders and addresses through
 * open_url_, so both can be replaced. Failures to export, import or open something end as a toast
 * and leave the window usable.
 */
#include "app/settings_commands.h"

#include "app/controller_common.h"
#include "app/saved_config.h"

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/errors.h"
#include "sessions/terminal_registry.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/regions_dialog.h"
#include "ui/small_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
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
    // Outside a template both branches are still compiled, so each must build on both platforms;
    // the condition only decides which one runs.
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
            // Without this fallback Preferences would offer an empty list on a machine with no
            // known emulator.
            names.push_back(sessions::default_emulator(sessions::HOST_PLATFORM));
        }
    }
    return names;
}

// File pickers and boxes asked from the Preferences window belong over it, not behind it.
QWidget* dialog_parent(QWidget* window)
{
    // While Preferences runs modally it is the active modal widget and becomes the parent; from
    // the main menu there is none, and the window passed in is used.
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : window;
}

} // namespace

std::filesystem::path resources_dir()
{
    // Installed layouts first (beside the program, or the prefix's share folder), then the source tree.
    const std::filesystem::path program(QCoreApplication::applicationDirPath().toStdString());
    // The first folder that exists wins, so an installed copy does not read the source tree's
    // files.
    for (const std::filesystem::path& installed : {program / "resources", program / ".." / "share" / "velmora"})
    {
        if (std::filesystem::is_directory(installed))
        {
            return installed;
        }
    }
    // The build-time path is the last resort and is returned without a look at the disk.
    return VELMORA_RESOURCES_DIR;
}

// The configuration, dialogs and window are held by reference and must outlive this object, while
// the paths are copied. The opener starts as the desktop's own and stays so until set_url_opener
// replaces it.
SettingsCommands::SettingsCommands(SavedConfig& config, const core::Paths& paths, ui::Dialogs& dialogs,
                                   ui::MainWindow& window, std::function<void(bool enabled)> set_start_at_login,
                                   QObject* parent)
    : QObject(parent), config_(config), paths_(paths), dialogs_(dialogs), window_(window),
      open_url_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      set_start_at_login_(std::move(set_start_at_login))
{}

void SettingsCommands::reveal_config()
{
    // On a first run neither the folder nor the file need exist yet. Both are seen to before the
    // folder is opened, since the toast below tells the user to look for config.json there.
    paths_.ensure();
    if (!std::filesystem::exists(paths_.config_file()))
    {
        config_.save();
    }
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(paths_.config_dir().string()));
    if (!open_url_(folder))
    {
        // Linux desktops without a file manager registered for folders answer nothing at all.
        window_.show_toast(QStringLiteral("No file manager opened %1. The settings are in config.json there.")
                               .arg(QString::fromStdString(paths_.config_dir().string())),
                           true);
    }
}

void SettingsCommands::open_in_browser(const QString& url)
{
    if (!open_url_(QUrl(url)))
    {
        window_.show_toast(QStringLiteral("No browser opened %1.").arg(url), true);
    }
}

void SettingsCommands::open_about()
{
    ui::AboutDialog about(resources_dir(), &window_);
    dialogs_.run_modal(about);
}

void SettingsCommands::open_preferences()
{
    QStringList terminals;
    for (const sessions::EmulatorName name : terminal_choices())
    {
        // fromUtf8 gets a bare pointer and reads up to the terminating zero, so the text behind
        // to_text has to end in one.
        terminals.append(QString::fromUtf8(sessions::to_text(name).data()));
    }
    // The dialog lives on the stack for as long as run_modal below runs. Its connections end with
    // it, so opening Preferences again does not stack up handlers.
    ui::PreferencesDialog preferences(config_.get().preferences, terminals, dialogs_, &window_);
    connect(&preferences, &ui::PreferencesDialog::saved, this, [this](const core::Preferences& saved) {
        // Read before the next line overwrites it: the old value decides whether the login item
        // needs touching, and is what a failure puts back.
        const bool started_at_login = config_.get().preferences.start_at_login;
        config_.edit().preferences = saved;
        if (saved.start_at_login != started_at_login)
        {
            try
            {
                set_start_at_login_(saved.start_at_login);
                log()->info("Start at login turned {}", saved.start_at_login ? "on" : "off");
            }
            catch (const std::exception& e)
            {
                // The switch keeps saying what the desktop will do.
                config_.edit().preferences.start_at_login = started_at_login;
                log()->warn("Could not change the start at login: {}", e.what());
                window_.show_toast(QStringLiteral("Could not change the start at login: %1").arg(qt(e.what())), true);
            }
        }
        // Reached after a failed login item as well. Turning on start at login together with
        // another change, and having the desktop refuse, saves the other change and keeps the
        // switch off.
        config_.save();
        log()->info("Preferences saved");
        Q_EMIT preferences_changed();
    });
    connect(&preferences, &ui::PreferencesDialog::reveal_config_requested, this, &SettingsCommands::reveal_config);
    connect(&preferences, &ui::PreferencesDialog::export_requested, this, &SettingsCommands::export_config);
    // An import replaces the preferences too: the window shows them, so its Save cannot bring the old ones back.
    connect(&preferences, &ui::PreferencesDialog::import_requested, this, [this, &preferences] {
        // Capturing the dialog by reference holds because it is also the sender: once it is
        // destroyed the signal can no longer arrive. A cancelled or failed import answers false
        // and leaves the fields as the user typed them.
        if (import_config())
        {
            preferences.show_preferences(config_.get().preferences);
        }
    });
    dialogs_.run_modal(preferences);
}

namespace
{

// In the documents folder: a bare name would land in whatever folder the app happened to start in.
QString export_suggestion()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Qt answers an empty string when it cannot determine the location; the home folder stands in,
    // so the suggestion stays an absolute path.
    if (folder.isEmpty())
    {
        folder = QDir::homePath();
    }
    return QDir(folder).filePath(QStringLiteral("velmora-config.json"));
}

} // namespace

void SettingsCommands::choose_regions(const std::string& profile, const std::optional<std::string>& own_region)
{
    const core::ProfileConfig* stored = config_.get().profiles.find(profile);
    // The region stored for the profile comes first, then the caller's, then us-east-1. With
    // eu-west-1 stored and us-west-2 passed in, the dialog gets eu-west-1.
    const std::optional<std::string> own = stored != nullptr && stored->region ? stored->region : own_region;
    ui::RegionsDialog dialog(QString::fromStdString(profile), own.value_or("us-east-1"),
                             stored != nullptr ? stored->regions : std::vector<std::string>{}, &window_);
    if (dialogs_.run_modal(dialog) != QDialog::Accepted)
    {
        return;
    }
    std::vector<std::string> regions = dialog.regions();
    // An unchanged list ends here without a save or a signal. A profile with nothing stored does
    // not take this exit, so accepting the dialog stores an entry even when the list is empty.
    if (stored != nullptr && stored->regions == regions)
    {
        return;
    }
    config_.edit().profile(profile).regions = std::move(regions);
    config_.save();
    log()->info("Regions of {} changed", profile);
    Q_EMIT regions_changed(QString::fromStdString(profile));
}

void SettingsCommands::export_config()
{
    const std::optional<std::filesystem::path> target =
        dialogs_.save_file_name(dialog_parent(&window_), {QStringLiteral("Export Config"), export_suggestion(),
                                                          QStringLiteral("JSON (*.json)")});
    if (!target)
    {
        return;
    }
    try
    {
        // Writes the configuration held in memory, not a copy of config.json, so the export
        // matches what the application is using now.
        core::config::export_to(config_.get(), *target);
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        const std::string reason = core::describe_write_failure(*target, e.code());
        log()->warn("Could not export the config to {}: {}", target->string(), reason);
        window_.show_toast(QStringLiteral("Could not export: %1.").arg(QString::fromStdString(reason)), true);
        return;
    }
    log()->info("Exported config to {}", target->string());
    window_.show_toast(QStringLiteral("Exported config to %1").arg(QString::fromStdString(target->string())), false);
}

bool SettingsCommands::import_config()
{
    const std::optional<std::filesystem::path> source = dialogs_.open_file_name(
        dialog_parent(&window_), {QStringLiteral("Import Config"), QString(), QStringLiteral("JSON (*.json)")});
    if (!source)
    {
        return false;
    }
    // Stays empty when replace reports no backup, and the log line then leaves that part out. The
    // file is read in full before replace is called, so one that import_from rejects changes
    // nothing.
    std::optional<std::filesystem::path> backup;
    try
    {
        // In effect at once: a configuration kept in memory until a restart would be written back over the
        // imported file by the next save.
        backup = config_.replace(core::config::import_from(*source));
    }
    catch (const core::ConfigError& e)
    {
        log()->warn("Config not imported from {}: {}", source->string(), e.message());
        window_.show_toast(QStringLiteral("Could not import: %1").arg(QString::fromStdString(e.message())), true);
        return false;
    }
    catch (const std::filesystem::filesystem_error& e)
    {
        const std::string reason = core::describe_write_failure(paths_.config_file(), e.code());
        log()->warn("Config not imported from {}: {}", source->string(), reason);
        window_.show_toast(QStringLiteral("Could not import: %1. The current config is unchanged.")
                               .arg(QString::fromStdString(reason)),
                           true);
        return false;
    }
    log()->info("Imported config from {}{}", source->string(),
                backup ? "; the previous one is in " + backup->string() : std::string());
    window_.show_toast(QStringLiteral("Imported config from %1").arg(QString::fromStdString(source->string())), false);
    // Order matters: receivers drop what belonged to the old configuration before they apply the
    // new preferences. Both signals are sent only after the replacement succeeded.
    Q_EMIT config_replaced();
    Q_EMIT preferences_changed();
    return true;
}

void SettingsCommands::report_save_failure(const std::string& message)
{
    const QString text = QStringLiteral("Settings not saved: %1").arg(qt(message));
    if (!window_.showing_setup())
    {
        window_.show_toast(text, true);
        return;
    }
    // The setup page has no toast: the message must not vanish unseen.
    dialogs_.inform(&window_, QMessageBox::Warning, QStringLiteral("Settings not saved"), qt(message));
}

} // namespace velmora::app
