/*
 * Runs a whole AppController on a temporary support folder and checks how it exports and imports
 * the configuration, saves preferences, opens addresses and copes with a save that fails. A test
 * queues its answers in FakeDialogs first and then triggers the command that asks for them; a file
 * request with no answer queued counts as cancelled. The outcome is read from the files on disk,
 * the configuration the controller holds and the toast in its window, since a change has to agree
 * in all of them. Failure cases also compare folder listings taken before and after, so a stray
 * backup or temporary file is noticed.
 */
#include "app/app_controller.h"
#include "app/environment_check.h"
#include "support/controller_parts.h"

#include "core/config.h"
#include "core/json_text.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/small_dialogs.h"
#include "ui/widgets/toast.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{
namespace
{

namespace fs = std::filesystem;
using test::FakeDialogs;

// Two profiles with tunnels: what an export must carry to another machine.
core::AppConfig config_with_tunnels()
{
    core::AppConfig config;
    config.preferences.restart_failed_tunnels = true;
    config.last_profile = "dev";
    // The configuration has no profiles yet, so profile() adds the entry and hands back a
    // reference to fill in. The reference is last used before profile("ops") adds another entry,
    // so it does not matter whether adding one moves the first.
    core::ProfileConfig& dev = config.profile("dev");
    dev.region = "eu-west-1";
    // The first tunnel sets a remote host and an environment and the second leaves both at their
    // defaults, so comparing whole configurations after a round trip covers both kinds.
    dev.tunnels = {
        {.id = "t-db",
         .name = "Postgres",
         .target_instance = "i-0123456789abcdef0",
         .remote_port = 5432,
         .local_port = 15432,
         .remote_host = "db.internal",
         .environment = core::Environment::PROD},
        {.id = "t-web", .name = "Web", .target_instance = "i-12345678", .remote_port = 80, .local_port = 8080}};
    config.profile("ops").tunnels = {
        {.id = "t-redis", .name = "Redis", .target_instance = "i-abcdef01", .remote_port = 6379, .local_port = 16379}};
    return config;
}

// Names of the entries directly inside dir, files and folders alike. directory_iterator promises
// no order, so they are sorted to let two listings be compared with ==. A dir that does not exist
// throws.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A controller on its own support folder, with config.json saved beforehand when given.
class Settings : public ::testing::Test
{
protected:
    // The saved configuration is written before the controller is built, so the controller finds
    // it at start-up; without one, no config file is written here. Calling this again with the
    // same home acts as a restart of the app. The controller keeps using the fixture's dialogs, so
    // tests hold it in a local, which is destroyed before the fixture's members.
    std::unique_ptr<AppController> start(const fs::path& home, const std::optional<core::AppConfig>& saved = {},
                                         Services services = test::offline_services())
    {
        const core::Paths paths(home);
        if (saved)
        {
            core::config::save(*saved, paths.config_file());
        }
        return std::make_unique<AppController>(std::vector<std::string>{"velmora"}, paths, std::move(services),
                                               dialogs);
    }

    static ui::Toast& toast(const AppController& controller) { return *controller.window()->toast(); }

    test::TempDir dir;
    FakeDialogs dialogs;
};

// Exports twice: once with a target queued, and once with nothing queued, which must ask again but
// write nothing.
TEST_F(Settings, ExportAsksForATargetAndWritesTheConfigInMemoryThere)
{
    const auto controller = start(dir / "home", config_with_tunnels());
    const fs::path target = dir / "velmora-config.json";
    dialogs.choose_file(target);
    test::part_of<app::SettingsCommands>(*controller).export_config();

    ASSERT_EQ(dialogs.file_requests().size(), 1U);
    EXPECT_EQ(dialogs.file_requests()[0].kind, FakeDialogs::FileKind::SAVE);
    // Offered in the documents folder, never a bare name the dialog would put in the working directory.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // With an empty documents path the expected request would be "/velmora-config.json", and the
    // comparison below would no longer show which folder was offered.
    ASSERT_FALSE(documents.isEmpty());
    EXPECT_EQ(dialogs.file_requests()[0].request,
              (ui::FileRequest{"Export Config", documents + "/velmora-config.json", "JSON (*.json)"}));
    // The texts can be compared byte for byte because the controller started from this config.json
    // and nothing has changed the configuration since.
    EXPECT_EQ(test::read_text(target), test::read_text(controller->paths().config_file()));
    EXPECT_EQ(toast(*controller).message(), QString::fromStdString("Exported config to " + target.string()));
    EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::INFO);

    test::part_of<app::SettingsCommands>(*controller).export_config(); // cancelled
    EXPECT_EQ(dialogs.file_requests().size(), 2U);
    // The listing holds the support folder and the one export, so neither the finished export nor
    // the cancelled one left a temporary beside the target.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"home", "velmora-config.json"}));
}

// The view asks; the controller opens, through the same opener the support folder uses.
TEST_F(Settings, ABrowserRequestOfTheViewOpensTheAddressAndSaysSoWhenNothingOpenedIt)
{
    const auto controller = start(dir / "home");
    std::vector<QUrl> opened;
    bool answers = true;
    // The opener captures both locals by reference, so setting answers to false further down
    // changes its result without installing another opener.
    test::part_of<app::SettingsCommands>(*controller).set_url_opener([&](const QUrl& url) {
        opened.push_back(url);
        return answers;
    });
    ui::MainView& view = *controller->window()->main_view();
    // Compared with whatever the toast held before, not with an empty text, so a message left from
    // start-up would not disturb the check.
    const QString before = toast(*controller).message();
    Q_EMIT view.browse_requested("http://127.0.0.1:13000/");
    EXPECT_EQ(opened, (std::vector<QUrl>{QUrl("http://127.0.0.1:13000/")}));
    EXPECT_EQ(toast(*controller).message(), before) << "nothing to say when it opened";

    answers = false;
    Q_EMIT view.browse_requested("https://127.0.0.1:18443/");
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(toast(*controller).message(), "No browser opened https://127.0.0.1:18443/.");
    EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::ERROR);
}

// Each case puts a different obstacle in the way of the target path. The toast must name the part
// of the path that is at fault, and the folder must look as it did before the attempt.
TEST_F(Settings, AnExportThatCannotBeWrittenSaysWhyAndLeavesNothingBehind)
{
    const struct
    {
        const char* what;
        std::function<fs::path(const fs::path& folder)> target; // prepares the folder, answers the chosen path
        std::string message;                                    // "{folder}" stands for the export folder
    } cases[] = {
        {"missing folder", [](const fs::path& folder) { return folder / "gone/velmora-config.json"; },
         "Could not export: the folder {folder}/gone does not exist."},
        {"a folder in the way",
         [](const fs::path& folder) {
             fs::create_directories(folder / "velmora-config.json");
             return folder / "velmora-config.json";
         },
         "Could not export: {folder}/velmora-config.json is a folder."},
        {"parent is a file",
         [](const fs::path& folder) {
             test::write_text(folder / "plain", "x");
             return folder / "plain/velmora-config.json";
         },
         "Could not export: part of {folder}/plain is not a folder."},
    };
    const auto controller = start(dir / "home", config_with_tunnels());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets a folder named after it, so what one case prepares cannot show up in the
        // listing of the next.
        const fs::path folder = dir / c.what;
        fs::create_directories(folder);
        const fs::path target = c.target(folder);
        // Taken after target() has run, so the folder or file a case creates as its obstacle
        // counts as already there, and only what the export adds would make a difference.
        const std::vector<std::string> before = names_in(folder);
        dialogs.choose_file(target);
        test::part_of<app::SettingsCommands>(*controller).export_config();

        std::string expected = c.message;
        // 8 is the length of "{folder}". Each message must contain the placeholder, because find()
        // would otherwise return npos and replace() would throw. In the first case "{folder}/gone"
        // becomes the path of "missing folder" followed by "/gone".
        expected.replace(expected.find("{folder}"), 8, folder.string());
        EXPECT_EQ(toast(*controller).message().toStdString(), expected);
        EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::ERROR);
        EXPECT_EQ(names_in(folder), before);
    }
}

// Follows an import through everything it touches: the live file takes the chosen file's text, the
// old text survives under one backup name, and the running controller switches over without a
// restart.
TEST_F(Settings, ImportKeepsTheCurrentFileUnderABackupNameAndTakesEffectAtOnce)
{
    core::AppConfig current;
    current.last_profile = "current";
    const auto controller = start(dir / "home", current);
    const fs::path config_file = controller->paths().config_file();
    // Must be read before the import, which replaces this file; afterwards the old text exists
    // only in the backup it is compared with.
    const std::string current_text = test::read_text(config_file);
    const fs::path chosen = dir / "from a colleague.json";
    core::config::save(config_with_tunnels(), chosen);

    dialogs.choose_file(chosen);
    EXPECT_TRUE(test::part_of<app::SettingsCommands>(*controller).import_config());

    ASSERT_EQ(dialogs.file_requests().size(), 1U);
    EXPECT_EQ(dialogs.file_requests()[0].kind, FakeDialogs::FileKind::OPEN);
    EXPECT_EQ(dialogs.file_requests()[0].request, (ui::FileRequest{"Import Config", "", "JSON (*.json)"}));
    EXPECT_EQ(test::read_text(config_file), test::read_text(chosen));
    std::vector<std::string> backups;
    for (const std::string& name : names_in(config_file.parent_path()))
    {
        // The trailing dot leaves out config.json itself and keeps names that add a suffix to it.
        // The temporary name is excluded, so what remains are the backups, and each must hold the
        // old text.
        if (name.find("config.json.") == 0 && name != "config.json.tmp")
        {
            backups.push_back(name);
            EXPECT_EQ(test::read_text(config_file.parent_path() / name), current_text);
        }
    }
    ASSERT_EQ(backups.size(), 1U);
    // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the name, which varies, unchecked.
    EXPECT_EQ(backups[0].rfind("config.json.before-import-", 0), 0U) << backups[0];
    EXPECT_TRUE(dialogs.messages().empty()) << "no restart needed";
    EXPECT_EQ(controller->config(), config_with_tunnels()) << "the imported configuration is the one in use";
    EXPECT_EQ(toast(*controller).message(), QString::fromStdString("Imported config from " + chosen.string()));

    // A later save writes what was imported, not what was there before.
    EXPECT_TRUE(controller->save_config());
    EXPECT_EQ(core::config::load(config_file).config, config_with_tunnels());
}

// Imports from inside the open preferences window and then presses Save there. The window opened
// with a refresh of 45 and the import brings 600; had the fields not been reloaded, Save would
// write 45 back over the imported value.
TEST_F(Settings, SaveInThePreferencesAnImportReplacedKeepsTheImportedPreferences)
{
    core::AppConfig current;
    current.preferences.auto_refresh_seconds = 45;
    const auto controller = start(dir / "home", current);
    core::AppConfig colleague = config_with_tunnels();
    colleague.preferences.auto_refresh_seconds = 600;
    const fs::path chosen = dir / "velmora-config.json";
    core::config::save(colleague, chosen);

    dialogs.choose_file(chosen);
    std::string terminal_shown;
    // Runs while open_preferences() is waiting for its dialog and plays the user; the value it
    // returns is taken as the dialog's result. The cast to a reference throws if some other dialog
    // was shown.
    dialogs.answer_modal([&terminal_shown](QDialog& shown) {
        auto& preferences = dynamic_cast<ui::PreferencesDialog&>(shown);
        EXPECT_EQ(preferences.refresh_field()->value(), 45);
        Q_EMIT preferences.import_requested();
        EXPECT_EQ(preferences.refresh_field()->value(), 600) << "the window shows what was imported";
        EXPECT_TRUE(preferences.restart_box()->isChecked());
        // The emulators offered are this machine's: a name from elsewhere is saved as the one shown.
        terminal_shown = preferences.terminal_field()->currentText().toStdString();
        preferences.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        return preferences.result();
    });
    test::part_of<app::SettingsCommands>(*controller).open_preferences();

    // The terminal is the one field taken from the window instead of the imported file; everything
    // else in the saved configuration has to equal the import.
    colleague.preferences.terminal = terminal_shown;
    EXPECT_EQ(core::config::load(controller->paths().config_file()).config, colleague);
    EXPECT_EQ(controller->config(), colleague);
}

// Saves three times: the switch turned on, the switch untouched, and the switch turned off while
// the desktop refuses. The service must be called the first and third time only, and the refused
// change must not remain in the configuration.
TEST_F(Settings, TheStartAtLoginSwitchWritesTheLoginItemOnlyWhenItChangesAndSaysSoWhenItCannot)
{
    std::vector<bool> written;
    bool refuse = false;
    Services services = test::offline_services();
    services.set_start_at_login = [&](bool enabled) {
        // Recorded before the refusal is thrown, so a failed attempt is counted too; that is why
        // the list ends as true, false although the switch stays on.
        written.push_back(enabled);
        if (refuse)
        {
            throw std::filesystem::filesystem_error("cannot write", dir / "autostart",
                                                    std::make_error_code(std::errc::read_only_file_system));
        }
    };
    const auto controller = start(dir / "home", std::nullopt, std::move(services));
    // Opens the preferences, applies change to the fields and presses Save. The inner lambda holds
    // its own copy of change, so it does not depend on how long the argument lives.
    const auto save_with = [&](const std::function<void(ui::PreferencesDialog&)>& change) {
        dialogs.answer_modal([change](QDialog& shown) {
            auto& preferences = dynamic_cast<ui::PreferencesDialog&>(shown);
            change(preferences);
            preferences.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            return preferences.result();
        });
        test::part_of<app::SettingsCommands>(*controller).open_preferences();
    };
    save_with([](ui::PreferencesDialog& d) { d.start_at_login_box()->setChecked(true); });
    EXPECT_EQ(written, std::vector<bool>{true});
    EXPECT_TRUE(core::config::load(controller->paths().config_file()).config.preferences.start_at_login);

    save_with([](ui::PreferencesDialog& d) { d.refresh_field()->setValue(600); });
    EXPECT_EQ(written, std::vector<bool>{true}) << "an unchanged switch writes nothing";

    refuse = true;
    save_with([](ui::PreferencesDialog& d) { d.start_at_login_box()->setChecked(false); });
    EXPECT_EQ(written, (std::vector<bool>{true, false}));
    EXPECT_TRUE(controller->config().preferences.start_at_login) << "the switch says what the desktop will do";
    EXPECT_TRUE(core::config::load(controller->paths().config_file()).config.preferences.start_at_login);
    // The value from the second save is still there: a refused switch is put back on its own and
    // does not take the other preferences with it.
    EXPECT_EQ(controller->config().preferences.auto_refresh_seconds, 600);
    EXPECT_TRUE(toast(*controller).message().startsWith("Could not change the start at login: "));
    EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::ERROR);
}

// The environment check looks at the aws and plugin locations only; checking again after every Save loaded the
// current profile a second time, beside any load the user asked for meanwhile.
TEST_F(Settings, PreferencesCheckTheEnvironmentAgainOnlyWhenTheToolsMove)
{
    const auto controller = start(dir / "home");
    // A check begins by saying so in the status bar, at once.
    const auto checks_again = [&](std::function<void(ui::PreferencesDialog&)> change) {
        // A known text set before each Save, so the status compared below can only have been put
        // there by that Save.
        controller->window()->set_status(QStringLiteral("idle"));
        dialogs.answer_modal([change](QDialog& shown) {
            auto& preferences = dynamic_cast<ui::PreferencesDialog&>(shown);
            change(preferences);
            preferences.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            return preferences.result();
        });
        test::part_of<app::SettingsCommands>(*controller).open_preferences();
        // Read as soon as open_preferences() returns, because the text marks only the beginning of
        // a check and a later status may replace it.
        return controller->window()->status() == QStringLiteral("Checking your environment…");
    };
    // Starts one check before the saves are tried. Its status text is overwritten with "idle" by
    // the first call below, so it is not mistaken for a check that a Save began.
    test::part_of<app::EnvironmentCheck>(*controller).refresh();

    EXPECT_FALSE(checks_again([](ui::PreferencesDialog& p) { p.restart_box()->setChecked(true); }));
    EXPECT_FALSE(checks_again([](ui::PreferencesDialog& p) { p.refresh_field()->setValue(90); }));
    // The saves build on one another: the plugin path is changed with the aws path already moved,
    // and the last Save finds both as they were left, so it must start no check.
    EXPECT_TRUE(checks_again([](ui::PreferencesDialog& p) { p.aws_field()->setText("/opt/aws/bin/aws"); }));
    EXPECT_TRUE(checks_again(
        [](ui::PreferencesDialog& p) { p.plugin_field()->setText("/opt/aws/bin/session-manager-plugin"); }));
    EXPECT_FALSE(checks_again([](ui::PreferencesDialog&) {})) << "saved unchanged";
}

// With no config.json in place there is nothing to back up, so the import must write the file and
// add no other "config.json." name. A second import with nothing queued is a cancel: it answers
// false and keeps the configuration imported before.
TEST_F(Settings, ImportWithoutAConfigFileWritesItWithoutABackup)
{
    const auto controller = start(dir / "home");
    const fs::path chosen = dir / "velmora-config.json";
    core::config::save(config_with_tunnels(), chosen);
    dialogs.choose_file(chosen);
    EXPECT_TRUE(test::part_of<app::SettingsCommands>(*controller).import_config());
    EXPECT_EQ(core::config::load(controller->paths().config_file()).config, config_with_tunnels());
    const auto names = names_in(controller->paths().home());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.find("config.json.") == 0; }),
              0);

    EXPECT_FALSE(test::part_of<app::SettingsCommands>(*controller).import_config()); // cancelled
    EXPECT_EQ(controller->config(), config_with_tunnels());
}

// Feeds the import files that fail at different stages: unreadable, too large, not JSON, JSON of
// the wrong shape, or an unsupported version. After each one the live file, the folder listing and
// the configuration in memory must be what they were at the start.
TEST_F(Settings, BadImportsNameTheFileAndTheReasonAndChangeNothing)
{
    const struct
    {
        const char* what;
        std::function<void(const fs::path& chosen)> prepare;
        std::string message; // the toast starts with this; "{file}" stands for the chosen path
    } cases[] = {
        {"not JSON", [](const fs::path& p) { test::write_text(p, "hello, world"); },
         "Could not import: {file} is not valid JSON: "},
        {"not a Velmora config", [](const fs::path& p) { test::write_text(p, R"({"name": "a different app"})"); },
         "Could not import: {file} has no usable version number. Fix the file, or delete it to start from defaults."},
        {"a list", [](const fs::path& p) { test::write_text(p, "[1, 2]"); },
         "Could not import: {file} does not contain a JSON object. Choose a file created by Velmora's Export "
         "Config."},
        {"newer version", [](const fs::path& p) { test::write_text(p, R"({"version": 3, "future": true})"); },
         "Could not import: {file} was written by a newer version of Velmora (schema v3, this build understands v2). "
         "Update the app, or move the file aside to start from defaults."},
        {"50 MB",
         [](const fs::path& p) {
             // A single brace is grown to 50 * 1024 * 1024 = 52428800 bytes, the size the message
             // must quote; resize_file fills the rest with zero bytes. The expected text stops
             // before the limit itself, so this case does not fix its value.
             test::write_text(p, "{");
             fs::resize_file(p, std::uintmax_t{50} * 1024 * 1024);
         },
         "Could not import: {file} is too large to be a Velmora config (52428800 bytes; the limit is "},
        {"missing", [](const fs::path&) {},
         "Could not import: Could not read {file}: No such file or directory. Choose a different file."},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); },
         "Could not import: Could not read {file}: Is a directory. Choose a different file."},
    };
    const auto controller = start(dir / "home", config_with_tunnels());
    const fs::path home = controller->paths().home();
    const std::string live = test::read_text(controller->paths().config_file());
    // Taken once for all cases: since no case may change anything, a file left behind by one would
    // also fail the ones after it.
    const std::vector<std::string> files_before = names_in(home);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path chosen = dir / (std::string(c.what) + ".json");
        c.prepare(chosen);
        dialogs.choose_file(chosen);
        test::part_of<app::SettingsCommands>(*controller).import_config();

        std::string expected = c.message;
        expected.replace(expected.find("{file}"), 6, chosen.string());
        const std::string shown = toast(*controller).message().toStdString();
        // Only the beginning is compared, because some messages go on with text the table leaves
        // out, such as the parser's own reason after "is not valid JSON: ". A toast shorter than
        // expected simply compares unequal, as substr() from 0 does not throw.
        EXPECT_EQ(shown.substr(0, expected.size()), expected) << shown;
        EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::ERROR);
        EXPECT_EQ(test::read_text(controller->paths().config_file()), live);
        EXPECT_EQ(names_in(home), files_before);
        EXPECT_EQ(controller->config(), config_with_tunnels());
    }
    EXPECT_TRUE(dialogs.messages().empty()) << "no restart asked for";
}

// Blocks the save by putting a folder where config.json belongs, makes a change, then clears the
// way. The change must stay in memory through the failure and reach the disk with the next save.
TEST_F(Settings, AFailedSaveShowsAnErrorToastKeepsTheChangeAndTheNextSaveWritesIt)
{
    const auto controller = start(dir / "home");
    controller->window()->show_main();
    const fs::path config_file = controller->paths().config_file();
    // Fails for root too, unlike a read-only folder.
    fs::create_directories(config_file);

    test::part_of<app::InstanceCommands>(*controller).save_manual_instance("dev", "i-12345678", "bastion");
    EXPECT_EQ(toast(*controller).message().toStdString(),
              "Settings not saved: " + config_file.string() +
                  " is a folder. Your change is kept while Velmora runs and saved with your next change.");
    EXPECT_EQ(toast(*controller).level(), ui::ToastLevel::ERROR);
    EXPECT_TRUE(dialogs.messages().empty());
    const core::ProfileConfig* dev = controller->config().profiles.find("dev");
    // The controller started without any configuration, so the profile exists only if the command
    // added it and the failed save did not take it back. The assertion also guards the dereference
    // below.
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->manual_instances, (std::vector<core::ManualInstance>{{"i-12345678", "bastion"}}));
    for (const std::string& name : names_in(controller->paths().home()))
    {
        EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary left behind: " << name;
    }

    // remove() deletes a folder only when it is empty, so this also fails if the refused save put
    // something inside.
    fs::remove(config_file);
    EXPECT_TRUE(controller->save_config());
    EXPECT_EQ(core::config::load(config_file).config, controller->config());
}

// Presses both buttons inside the preferences window with no file queued. Each request is
// cancelled, but it is recorded, which is enough to show that the button is connected.
TEST_F(Settings, PreferencesExportAndImportButtonsReachTheController)
{
    const auto controller = start(dir / "home");
    dialogs.answer_modal([](QDialog& dialog) {
        for (const char* label : {"Export Config…", "Import Config…"})
        {
            const auto buttons = dialog.findChildren<QPushButton*>();
            const auto found = std::find_if(buttons.begin(), buttons.end(),
                                            [label](const QPushButton* b) { return b->text() == label; });
            // An ASSERT would not compile here, since it returns without a value from a lambda
            // that has to return one; hence the separate check before the iterator is used.
            EXPECT_NE(found, buttons.end()) << label;
            if (found != buttons.end())
            {
                (*found)->click();
            }
        }
        return QDialog::Rejected;
    });
    test::part_of<app::SettingsCommands>(*controller).open_preferences();
    ASSERT_EQ(dialogs.file_requests().size(), 2U);
    EXPECT_EQ(dialogs.file_requests()[0].request.title, "Export Config");
    EXPECT_EQ(dialogs.file_requests()[1].request.title, "Import Config");
}

// Triggers both commands from the menu and then from the palette, all cancelled for want of a
// queued file. The four recorded titles must come in the order the commands were run.
TEST_F(Settings, TheMenuItemsAndPaletteCommandsForExportAndImportReachTheController)
{
    const auto controller = start(dir / "home");
    ui::MainWindow& window = *controller->window();
    ASSERT_TRUE(test::trigger_action(window, "Export Config…"));
    ASSERT_TRUE(test::trigger_action(window, "Import Config…"));
    for (const char* title : {"Export Config…", "Import Config…"})
    {
        // Kept in a local because found points into it and must stay valid until run() has
        // returned.
        const std::vector<ui::Command> commands = window.main_view()->palette_commands();
        const auto found = std::find_if(commands.begin(), commands.end(),
                                        [title](const ui::Command& command) { return command.title == title; });
        ASSERT_NE(found, commands.end()) << title;
        found->run();
    }
    std::vector<QString> asked;
    for (const FakeDialogs::FileAsked& request : dialogs.file_requests())
    {
        asked.push_back(request.request.title);
    }
    EXPECT_EQ(asked, (std::vector<QString>{"Export Config", "Import Config", "Export Config", "Import Config"}));
}

// Carries a configuration from one support folder to another, and then starts a third controller
// on the second folder. That one can know only what the import wrote to disk, so the tunnels are
// shown to survive beyond memory.
TEST_F(Settings, ExportThenImportOnAFreshSupportFolderRestoresTheSameTunnelsAfterARestart)
{
    const fs::path exported = dir / "shared/velmora-config.json";
    // The folder must exist first, because an export into a missing folder is refused.
    fs::create_directories(exported.parent_path());
    {
        const auto first = start(dir / "first machine", config_with_tunnels());
        dialogs.choose_file(exported);
        test::part_of<app::SettingsCommands>(*first).export_config();
    }
    {
        const auto second = start(dir / "second machine");
        EXPECT_EQ(second->config(), core::AppConfig{});
        dialogs.choose_file(exported);
        test::part_of<app::SettingsCommands>(*second).import_config();
    }
    const auto restarted = start(dir / "second machine");
    EXPECT_EQ(restarted->config(), config_with_tunnels());
    const core::ProfileConfig* ops = restarted->config().profiles.find("ops");
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->tunnels.at(0).name, "Redis");
}

} // namespace
} // namespace velmora::app
