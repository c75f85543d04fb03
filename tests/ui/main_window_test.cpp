/*
 * Exercises a real main window through its actions, signals and key presses, with the dialogs it
 * asks questions through replaced by scripted ones. Harness owns the window and the dialogs and
 * brings them into a known state, and the fixture inherits it so that test bodies can use its
 * members directly. Tests that compare many situations build a new Harness for each, because
 * selection, page and open overlays would otherwise carry over. EffectLog turns signals, clipboard
 * changes and focus moves into a list of strings, so that a menu item and its palette command can
 * be compared by what they cause. Tests that send keys must first have the window shown and
 * active.
 */
#include "ui/main_window.h"
#include "ui/shortcut_text.h"

#include "main_fixtures.h"
#include "sessions/qt_text.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "ui/action_sheet.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/hover_table.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using fixtures::tunnel;
using sessions::SessionState;

// A window over scripted dialogs, with helpers to fill and select.
struct Harness
{
    Harness() : window(dialogs, nullptr, fixtures::quick_settings()) {}
    // Runs before the members are destroyed, so a sheet or palette that a test left open is closed
    // while the window and the dialogs still exist.
    ~Harness() { view().close_overlays(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    MainView& view() { return *window.main_view(); }

    // Focus and window shortcuts follow the active window, so a test that sends keys calls this
    // first. The wait is needed because activation arrives asynchronously from the platform. A
    // timeout records a failure but lets the test go on.
    void show_active()
    {
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The main view with two profiles, three instances and one tunnel of the given state and profile.
    void fill(std::optional<SessionState> state = std::nullopt, std::string profile = "dev")
    {
        // "dev" is made the current profile and is also the default profile of the tunnel, so a
        // plain fill() gives a tunnel of the current profile. Passing "prod" gives one that
        // belongs to another profile. Calling fill() again replaces the tunnel rows, which some
        // cases rely on.
        view().set_profiles(fixtures::profiles(), std::string("dev"));
        view().set_instances(fixtures::instances());
        view().tunnels()->set_rows({tunnel("t1", "orders-db", state, std::move(profile))});
    }

    // The row is looked up by tunnel id because the table's display order need not be the order of
    // set_rows(). The lookup result is dereferenced unchecked, so fill() must have run and "t1"
    // must be among the rows.
    void select_tunnel() { view().tunnels()->table()->selectRow(*view().tunnels()->visual_row_for("t1")); }

    // Every action update_actions may disable, by object name.
    std::set<QString> enabled_gated() const
    {
        // This list is kept by hand. An action that becomes gated has to be added here, otherwise
        // the table of cases below cannot notice when it is enabled in the wrong place.
        std::vector<QAction*> gated = {
            window.palette_action,         window.find_action,          window.launch_action,
            window.instance_tunnel_action, window.favorite_action,      window.copy_instance_id_action,
            window.add_instance_action,    window.tunnel_toggle_action, window.copy_endpoint_action,
            window.new_tunnel_action,      window.edit_tunnel_action,   window.remove_tunnel_action};
        for (const auto& [_, action] : window.page_actions)
        {
            gated.push_back(action);
        }
        // The names go into a set, so the comparison ignores order, but two actions sharing an
        // object name would count as one.
        std::set<QString> names;
        for (QAction* action : gated)
        {
            if (action->isEnabled())
            {
                names.insert(action->objectName());
            }
        }
        return names;
    }

    // Declared before the window because the window is constructed with a reference to it: members
    // are built in this order and destroyed in reverse, so the dialogs outlive the window.
    test::FakeDialogs dialogs;
    MainWindow window;
};

// Protected inheritance lets the tests write window, view() and fill() without a prefix.
// GoogleTest builds a new fixture for each test, so each starts with an untouched window.
class MainWindowTest : public ::testing::Test, protected Harness
{};

TEST_F(MainWindowTest, StartsOnTheSetupPageTitledAndSizedWithTheStartingStatus)
{
    // Nothing is filled or shown here, so these are the values the constructor alone leaves
    // behind.
    EXPECT_TRUE(window.showing_setup());
    EXPECT_EQ(window.windowTitle(), "Velmora");
    EXPECT_EQ(window.size(), QSize(960, 640));
    EXPECT_EQ(window.minimumSize(), QSize(720, 480));
    EXPECT_EQ(window.status(), "Starting…");
    // The expected hint passes through shortcut_text() and so follows whatever that function
    // yields, while the version below is a literal that must be changed together with the
    // window's.
    EXPECT_EQ(window.hint_label()->text(), shortcut_text("⌘K commands · ⌘F filter · ↵ actions"));
    EXPECT_EQ(window.hint_label()->objectName(), "shortcutHint");
    EXPECT_EQ(window.version_label()->text(), "v0.3.0");
    // The summary is obtained from the main view but its parent is the status bar. Hiding the view
    // would therefore not hide it, which is why the page switch has a visibility test of its own
    // further down.
    EXPECT_EQ(view().summary()->parentWidget(), window.statusBar());
}

TEST_F(MainWindowTest, MenusCarryEveryItemInOrderWithItsKeysAndRoles)
{
    struct Item
    {
        QString text; // empty: a separator
        QString keys;
    };
    // Keys are written in Qt's portable form, which says "Ctrl" on macOS too, where it stands for
    // the Command key. Quit is asked from QKeySequence because the standard key differs by
    // platform. Ctrl+Return and Ctrl+Shift+C each appear in both the Instance and the Tunnel menu,
    // which works as long as the two holders of a key are not enabled together.
    const std::vector<std::pair<QString, std::vector<Item>>> expected = {
        {"Velmora",
         {{"About Velmora", ""},
          {"", ""},
          {"Preferences…", "Ctrl+,"},
          {"Export Config…", ""},
          {"Import Config…", ""},
          {"", ""},
          {"Quit", QKeySequence(QKeySequence::Quit).toString()}}},
        {"Profile", {{"Add Profile (Static Keys)…", ""}, {"Add Profile (SSO)…", ""}}},
        {"View",
         {{"Refresh", "Ctrl+R"},
          {"Refresh All Profiles", "Ctrl+Shift+R"},
          {"", ""},
          {"Show Instances", "Ctrl+1"},
          {"Show Tunnels", "Ctrl+2"},
          {"Show Activity", "Ctrl+3"},
          {"", ""},
          {"Go to…", "Ctrl+K"},
          {"Filter", "Ctrl+F"}}},
        {"Instance",
         {{"Open Shell", "Ctrl+Return"},
          {"New Tunnel from Instance…", "Ctrl+T"},
          {"Toggle Favorite", "Ctrl+D"},
          {"Copy Instance ID", "Ctrl+Shift+C"},
          {"", ""},
          {"Add Instance by ID…", "Ctrl+Shift+N"}}},
        {"Tunnel",
         {{"Start Tunnel", "Ctrl+Return"},
          {"Copy 127.0.0.1:port", "Ctrl+Shift+C"},
          {"", ""},
          {"New Tunnel…", "Ctrl+N"},
          {"Edit Tunnel…", "Ctrl+E"},
          {"Remove Tunnel…", "Ctrl+Backspace"}}},
    };
    const QList<QAction*> menus = window.menuBar()->actions();
    // An assertion rather than an expectation, since the loop indexes menus by the expected count
    // and would run past the end if a menu were missing. The item count below is asserted for the
    // same reason.
    ASSERT_EQ(menus.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t m = 0; m < expected.size(); ++m)
    {
        QMenu* menu = menus[static_cast<qsizetype>(m)]->menu();
        EXPECT_EQ(menu->title(), expected[m].first);
        const QList<QAction*> items = menu->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[m].second.size())) << menu->title().toStdString();
        for (std::size_t i = 0; i < expected[m].second.size(); ++i)
        {
            const Item& item = expected[m].second[i];
            QAction* action = items[static_cast<qsizetype>(i)];
            // A separator is mapped to an empty text so that it matches the {"", ""} entries, and
            // its position in the menu is checked like that of a normal item.
            EXPECT_EQ(action->isSeparator() ? QString() : action->text(), item.text);
            EXPECT_EQ(action->shortcut().toString(), item.keys) << item.text.toStdString();
        }
    }
    // On macOS Qt uses these roles to move items into the application menu. An action without an
    // explicit role is judged by its text, so Refresh is expected to carry NoRole and stay where
    // it was put.
    EXPECT_EQ(window.about_action->menuRole(), QAction::AboutRole);
    EXPECT_EQ(window.preferences_action->menuRole(), QAction::PreferencesRole);
    EXPECT_EQ(window.quit_action->menuRole(), QAction::QuitRole);
    EXPECT_EQ(window.export_action->menuRole(), QAction::ApplicationSpecificRole);
    EXPECT_EQ(window.import_action->menuRole(), QAction::ApplicationSpecificRole);
    EXPECT_EQ(window.refresh_action->menuRole(), QAction::NoRole);
    EXPECT_EQ(window.add_static_profile_action->toolTip(),
              "Runs aws configure --profile <name> in a terminal — the app never sees the keys");
}

// update_actions over (page, selection, overlay): every gated action, the toggle's text and the edit tooltip.
TEST_F(MainWindowTest, UpdateActionsEnablesEachActionOnlyWhereItApplies)
{
    // The actions enabled on a main page even with no row selected. The cases add to this set, or
    // expect an empty one where the setup page or an overlay blocks them all.
    const std::set<QString> always = {"showInstancesAction", "showTunnelsAction", "showActivityAction", "paletteAction",
                                      "findAction",          "addInstanceAction", "newTunnelAction"};
    // Works on a copy, so names added for one case do not leak into the next. For example
    // with({"editTunnelAction"}) gives the seven common names plus that one.
    auto with = [&](std::initializer_list<const char*> more) {
        std::set<QString> names = always;
        names.insert(more.begin(), more.end());
        return names;
    };
    struct Case
    {
        const char* what;
        std::function<void(Harness&)> arrange;
        std::set<QString> enabled;
        // The defaults suit a window with no tunnel to act on. The toggle text is compared in each
        // case, whereas an empty edit_tip means that the tooltip is not checked.
        QString toggle_text = "Start Tunnel";
        QString edit_tip = "";
    };
    const std::vector<Case> cases = {
        {"setup page", [](Harness& t) { t.fill(); }, {}},
        {"instances, nothing selected",
         [](Harness& t) {
             t.fill();
             t.window.show_main();
         },
         always},
        {"instances, a row selected",
         [](Harness& t) {
             t.fill();
             t.window.show_main();
             t.view().instances()->table()->selectRow(0);
         },
         with({"launchAction", "instanceTunnelAction", "favoriteAction", "copyInstanceIdAction"})},
        {"tunnels, idle",
         [](Harness& t) {
             t.fill();
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"tunnelToggleAction", "editTunnelAction", "removeTunnelAction"})},
        {"tunnels, running",
         [](Harness& t) {
             // A running tunnel can be stopped and has an endpoint to copy, but it cannot be
             // removed: removeTunnelAction is absent from the expected set, unlike in the idle and
             // failed cases.
             t.fill(SessionState::RUNNING);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"tunnelToggleAction", "copyEndpointAction", "editTunnelAction"}), "Stop Tunnel"},
        {"tunnels, stopping",
         [](Harness& t) {
             // While stopping, the toggle keeps the text "Stop Tunnel" but is disabled, so the
             // text alone does not tell whether the action can be used. Copying the endpoint is
             // already off.
             t.fill(SessionState::STOPPING);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"editTunnelAction"}), "Stop Tunnel"},
        {"tunnels, failed",
         [](Harness& t) {
             t.fill(SessionState::FAILED);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"tunnelToggleAction", "editTunnelAction", "removeTunnelAction"}), "Retry Tunnel"},
        {"tunnels, running of another profile",
         [](Harness& t) {
             // "dev" is the current profile and the tunnel belongs to "prod". Stopping it and
             // copying its endpoint still work across profiles, while editing is off and the
             // tooltip has to name the profile to switch to.
             t.fill(SessionState::RUNNING, "prod");
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"tunnelToggleAction", "copyEndpointAction"}), "Stop Tunnel",
         "Switch to the prod profile to edit this tunnel"},
        {"tunnels, a row selected but the Activity page showing",
         [](Harness& t) {
             t.fill(SessionState::RUNNING);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
             // The row stays selected on a page that is no longer showing. The tunnel actions must
             // go off all the same, and the toggle is expected to read "Start Tunnel" again
             // although the selected tunnel is running.
             t.view().show_page(Page::ACTIVITY);
         },
         always},
        {"a tunnel sheet open",
         [](Harness& t) {
             t.fill(SessionState::FAILED);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
             // With a sheet open even the page, palette and filter actions are disabled. The
             // toggle text falls back to "Start Tunnel", although the same failed tunnel reads
             // "Retry Tunnel" without the sheet.
             t.view().open_tunnel_sheet("t1");
         },
         {}},
        {"the palette open",
         [](Harness& t) {
             t.fill();
             t.window.show_main();
             t.view().instances()->table()->selectRow(0);
             t.view().open_palette();
         },
         {}},
        {"back on the setup page from a selected row",
         [](Harness& t) {
             t.fill(SessionState::FAILED);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
             // Leaving for the setup page must switch off what the selected row had enabled, which
             // differs from the first case, where the main page was not shown at all.
             t.window.show_setup();
         },
         {}},
    };
    for (const Case& c : cases)
    {
        // A separate window per case, independent of the fixture's own, so that neither the
        // selection nor an overlay of the previous case affects the next one.
        Harness fresh;
        c.arrange(fresh);
        EXPECT_EQ(fresh.enabled_gated(), c.enabled) << c.what;
        EXPECT_EQ(fresh.window.tunnel_toggle_action->text(), c.toggle_text) << c.what;
        if (!c.edit_tip.isEmpty())
        {
            EXPECT_EQ(fresh.window.edit_tunnel_action->toolTip(), c.edit_tip) << c.what;
        }
        // The two keys bound twice never meet an ambiguous shortcut.
        EXPECT_FALSE(fresh.window.launch_action->isEnabled() && fresh.window.tunnel_toggle_action->isEnabled())
            << c.what;
        // Qt triggers neither action when two enabled ones in the same window share a key; it
        // reports the shortcut as ambiguous. Hence at most one of each pair may be enabled in each
        // state, here for Ctrl+Shift+C and above for Ctrl+Return.
        EXPECT_FALSE(fresh.window.copy_instance_id_action->isEnabled() &&
                     fresh.window.copy_endpoint_action->isEnabled())
            << c.what;
        // These must stay enabled in each case, including those that expect no gated action at
        // all, such as the setup page and an open overlay.
        for (QAction* never : {fresh.window.refresh_action, fresh.window.about_action, fresh.window.preferences_action,
                               fresh.window.export_action, fresh.window.import_action, fresh.window.quit_action,
                               fresh.window.add_static_profile_action, fresh.window.add_sso_profile_action})
        {
            EXPECT_TRUE(never->isEnabled()) << c.what << ": " << never->text().toStdString();
        }
    }
}

TEST_F(MainWindowTest, CtrlCommaOpensThePreferencesOnEveryPlatform)
{
    // A window shortcut is matched only while its window is active, so the key press would be lost
    // without this.
    show_active();
    QSignalSpy preferences(window.preferences_action, &QAction::triggered);
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(preferences.count(), 1) << "on the setup page too";
    fill();
    window.show_main();
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(preferences.count(), 2);
}

// What an action does as far as the window reaches: the requests it emits, the page and focus it moves to, the
// clipboard, and for the items the controller connects, that connection being called.
class EffectLog
{
public:
    // Create the log after the state has been arranged, since it records from this moment on and
    // the signals caused by the setup would otherwise be part of the result.
    explicit EffectLog(Harness& t)
    {
        MainView& view = t.view();
        InstanceList* list = view.instances();
        TunnelPanel* panel = view.tunnels();
        // Builds a slot that records a fixed word. The pointer is stored as it is, which is fine
        // for the string literals passed here but would not be for a temporary string.
        const auto note = [this](const char* what) { return [this, what] { seen_.push_back(what); }; };
        // Like note, for signals that carry an id. The slot from note_id("launch") receiving
        // "i-01" records "launch i-01", so acting on the wrong row shows up as a difference and
        // not just acting at all.
        const auto note_id = [this](const char* what) {
            return [this, what](const QString& id) { seen_.push_back(QString("%1 %2").arg(what, id)); };
        };
        connect(&view, &MainView::refresh_requested, note("refresh"));
        connect(&view, &MainView::refresh_all_requested, note("refresh all"));
        connect(&view, &MainView::profile_changed, note_id("profile"));
        connect(list, &InstanceList::launch_requested, note_id("launch"));
        connect(list, &InstanceList::tunnel_requested, note_id("tunnel from"));
        connect(list, &InstanceList::favorite_toggled, note_id("favorite"));
        connect(list, &InstanceList::add_requested, note("add instance"));
        connect(panel, &TunnelPanel::new_tunnel_requested, note("new tunnel"));
        connect(panel, &TunnelPanel::start_requested, note_id("start"));
        connect(panel, &TunnelPanel::stop_requested, note_id("stop"));
        connect(panel, &TunnelPanel::edit_requested, note_id("edit"));
        connect(panel, &TunnelPanel::remove_requested, note_id("remove"));
        connect(view.nav_list(), &QListWidget::currentRowChanged,
                [this](int row) { seen_.push_back(QString("page %1").arg(row)); });
        // The clipboard belongs to the application and not to the window under test, so a change
        // made by anyone while the log lives is recorded, clearing it included.
        connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                [this] { seen_.push_back("copied " + QGuiApplication::clipboard()->text()); });
        // Limited to line edits inside the main window. The palette is a window of its own, so
        // focus entering its input is not recorded and does not make a palette run differ from a
        // menu run.
        connect(qApp, &QApplication::focusChanged, [this, &t](QWidget*, QWidget* now) {
            if (now != nullptr && now->window() == &t.window && qobject_cast<QLineEdit*>(now) != nullptr)
            {
                seen_.push_back("focus in a field");
            }
        });
        // As the controller connects them.
        for (QAction* action :
             {t.window.about_action, t.window.preferences_action, t.window.export_action, t.window.import_action,
              t.window.quit_action, t.window.add_static_profile_action, t.window.add_sso_profile_action})
        {
            // No controller exists in these tests, so being triggered is the whole observable
            // effect of these items. The name is captured by value because the loop variable is
            // gone when the slot runs.
            connect(action, &QAction::triggered,
                    [this, name = action->objectName()] { seen_.push_back("controller " + name); });
        }
    }
    // The slots hold this, and the clipboard and the application outlive the log, so a later
    // signal would write into a destroyed vector. The connections have no receiver object that Qt
    // could use to drop them, so they are undone by hand.
    ~EffectLog()
    {
        for (const QMetaObject::Connection& connection : connections_)
        {
            QObject::disconnect(connection);
        }
    }
    EffectLog(const EffectLog&) = delete;
    EffectLog& operator=(const EffectLog&) = delete;

    // The reference is valid as long as the log. A caller that needs the entries afterwards has to
    // copy them, as the palette test does.
    const std::vector<QString>& seen() const { return seen_; }

private:
    // Shadows the usual connect so that each connection made in the constructor is also remembered
    // for the destructor. A connection made by calling QObject::connect directly would be missed
    // there.
    template <typename Sender, typename Signal, typename Slot> void connect(Sender* sender, Signal signal, Slot slot)
    {
        connections_.push_back(QObject::connect(sender, signal, slot));
    }

    std::vector<QString> seen_;
    std::vector<QMetaObject::Connection> connections_;
};

// The command with that title in a palette opened as the user opens it; -1 (and a failure) when it is not
// listed exactly once.
int palette_row(Harness& t, const QString& title)
{
    // Leaves the palette open, because the returned index refers to the unfiltered list it shows
    // now. Typing into the palette would make the index stale.
    t.window.palette_action->trigger();
    CommandPalette* palette = t.view().command_palette();
    if (palette == nullptr)
    {
        ADD_FAILURE() << "no palette";
        return -1;
    }
    const std::vector<Command> shown = palette->shown();
    int found = -1;
    for (std::size_t i = 0; i < shown.size(); ++i)
    {
        if (shown[i].title == title)
        {
            // A duplicate title is reported as a failure, and the search goes on with the later
            // index rather than stopping.
            EXPECT_EQ(found, -1) << title.toStdString() << " listed twice";
            found = static_cast<int>(i);
        }
    }
    EXPECT_NE(found, -1) << title.toStdString() << " not listed";
    return found;
}

TEST(MainWindowPalette, EveryMenuItemHasAPaletteCommandDoingWhatTheItemDoes)
{
    // Each helper takes a window that is already shown and brings it to the state in which the
    // item under test is enabled. The same helper serves the menu run and the palette run, so both
    // start alike.
    const auto main_page = [](Harness& t) {
        t.fill();
        t.window.show_main();
    };
    const auto on_page = [](Page page) {
        return [page](Harness& t) {
            t.fill();
            t.window.show_main();
            t.view().show_page(page);
        };
    };
    const auto instance_selected = [](Harness& t) {
        t.fill();
        t.window.show_main();
        t.view().instances()->table()->selectRow(0);
        // Pins the fixture order that the "Shell: web-1" case depends on. Inside a lambda a failed
        // assertion returns from the lambda only, so the test itself carries on with its later
        // checks.
        ASSERT_EQ(t.view().instances()->selected_instance_id(), std::optional<std::string>("i-01"));
    };
    const auto tunnel_selected = [](std::optional<SessionState> state) {
        return [state](Harness& t) {
            t.fill(state);
            t.window.show_main();
            t.view().show_page(Page::TUNNELS);
            t.select_tunnel();
        };
    };
    struct Case
    {
        const char* action; // object name
        QString title;      // of the palette command
        std::function<void(Harness&)> arrange;
        bool hinted = true; // the command shows the item's keys; a per-row command has none
    };
    // Each state is chosen so that the item is enabled and does something visible. Going to
    // Instances starts from the Activity page, for example, because the sidebar row would not
    // change from the Instances page and nothing would be recorded.
    const std::vector<Case> cases = {
        {"aboutAction", "About Velmora", main_page},
        {"preferencesAction", "Preferences…", main_page},
        {"exportAction", "Export Config…", main_page},
        {"importAction", "Import Config…", main_page},
        {"quitAction", "Quit", main_page},
        {"addStaticProfileAction", "Add Profile (Static Keys)…", main_page},
        {"addSsoProfileAction", "Add Profile (SSO)…", main_page},
        {"refreshAction", "Refresh", main_page},
        {"refreshAllAction", "Refresh All Profiles", main_page},
        {"showInstancesAction", "Go to Instances", on_page(Page::ACTIVITY)},
        {"showTunnelsAction", "Go to Tunnels", main_page},
        {"showActivityAction", "Go to Activity", main_page},
        {"findAction", "Filter", on_page(Page::TUNNELS)},
        {"launchAction", "Shell: web-1", instance_selected, false},
        {"instanceTunnelAction", "New Tunnel from Instance…", instance_selected},
        {"favoriteAction", "Toggle Favorite", instance_selected},
        {"copyInstanceIdAction", "Copy Instance ID", instance_selected},
        {"addInstanceAction", "Add Instance by ID…", main_page},
        {"tunnelToggleAction", "Start orders-db", tunnel_selected(std::nullopt), false},
        {"copyEndpointAction", "Copy 127.0.0.1:port", tunnel_selected(SessionState::RUNNING)},
        {"newTunnelAction", "New tunnel…", main_page},
        {"editTunnelAction", "Edit Tunnel…", tunnel_selected(std::nullopt)},
        {"removeTunnelAction", "Remove Tunnel…", tunnel_selected(SessionState::FAILED)},
    };

    std::set<QString> listed = {"paletteAction"}; // Go to… opens the palette itself
    for (const Case& c : cases)
    {
        listed.insert(c.action);
    }
    // Collects the items from the live menus and compares both ways: a new menu item without a
    // case fails, and so does a case whose item was removed.
    Harness menus;
    std::set<QString> items;
    for (const QAction* menu : menus.window.menuBar()->actions())
    {
        for (const QAction* item : menu->menu()->actions())
        {
            if (!item->isSeparator())
            {
                items.insert(item->objectName());
            }
        }
    }
    EXPECT_EQ(items, listed) << "a menu item without a palette command, or a case for an item gone";

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.action);
        std::vector<QString> by_menu;
        {
            // The block ends this window's life before the second one is shown, so the two do not
            // compete for activation and focus.
            Harness t;
            t.show_active();
            c.arrange(t);
            // The answer is given in each case although few items ask a question, so
            // forget_unused() is called after the run to drop an answer that was not needed.
            t.dialogs.click(QMessageBox::Yes); // the removal question
            QAction* action = test::find_action(t.window, c.action);
            ASSERT_NE(action, nullptr);
            ASSERT_TRUE(action->isEnabled());
            // Clearing before the log exists keeps the clearing itself out of the record, and
            // leaves no text behind from an earlier case or from the menu run.
            QGuiApplication::clipboard()->clear();
            const EffectLog log(t);
            action->trigger();
            by_menu = log.seen();
            t.dialogs.forget_unused();
        }
        // Two empty logs would compare equal, so without this check a case that shows no effect
        // would pass without proving anything.
        ASSERT_FALSE(by_menu.empty()) << "the case must show what the item does";
        Harness t;
        t.show_active();
        c.arrange(t);
        t.dialogs.click(QMessageBox::Yes);
        QGuiApplication::clipboard()->clear();
        // The palette is opened before the log is created, so only the effects of the command
        // count and not those of opening the palette.
        const int row = palette_row(t, c.title);
        ASSERT_GE(row, 0);
        CommandPalette* palette = t.view().command_palette();
        // Compared in native form, as the palette displays keys to the user, unlike the menu test,
        // which uses the portable form.
        const QString action_keys =
            test::find_action(t.window, c.action)->shortcut().toString(QKeySequence::NativeText);
        EXPECT_EQ(palette->shown()[static_cast<std::size_t>(row)].shortcut, c.hinted ? action_keys : QString());
        const EffectLog log(t);
        palette->run_row(row);
        // Lets effects that arrive through the event loop after the palette has run the command
        // happen before the logs are compared.
        QCoreApplication::processEvents();
        // Order and number matter as well as content, so a command that emits its request twice or
        // moves focus additionally is a failure.
        EXPECT_EQ(log.seen(), by_menu);
        t.dialogs.forget_unused();
    }
}

TEST(MainWindowPalette, LeavesOutTheMenuItemsTheMenusDisable)
{
    // The titles whose presence depends on the selection. Other commands in the palette are
    // ignored, so adding an unrelated one does not disturb this test.
    const std::vector<QString> selection_items = {"New Tunnel from Instance…", "Toggle Favorite", "Copy Instance ID",
                                                  "Copy 127.0.0.1:port",       "Edit Tunnel…",    "Remove Tunnel…"};
    struct Case
    {
        const char* what;
        std::function<void(Harness&)> arrange;
        std::set<QString> offered; // of selection_items
    };
    const std::vector<Case> cases = {
        {"instances, nothing selected", [](Harness& t) { t.window.show_main(); }, {}},
        {"instances, a row selected",
         [](Harness& t) {
             t.window.show_main();
             t.view().instances()->table()->selectRow(0);
         },
         {"New Tunnel from Instance…", "Toggle Favorite", "Copy Instance ID"}},
        {"tunnels, a running tunnel of another profile",
         [](Harness& t) {
             // Runs after the fill() in the loop and replaces its idle tunnel of "dev" by a
             // running one of "prod".
             t.fill(SessionState::RUNNING, "prod");
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         {"Copy 127.0.0.1:port"}},
        {"tunnels, an idle tunnel",
         [](Harness& t) {
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         {"Edit Tunnel…", "Remove Tunnel…"}},
    };
    for (const Case& c : cases)
    {
        Harness t;
        t.fill();
        c.arrange(t);
        t.window.palette_action->trigger();
        ASSERT_NE(t.view().command_palette(), nullptr) << c.what;
        std::set<QString> offered;
        // A check against an empty palette: the first case expects none of the selection items,
        // which a palette listing nothing at all would satisfy too.
        bool preferences = false;
        for (const Command& command : t.view().command_palette()->shown())
        {
            if (std::find(selection_items.begin(), selection_items.end(), command.title) != selection_items.end())
            {
                offered.insert(command.title);
            }
            preferences = preferences || command.title == "Preferences…";
        }
        EXPECT_EQ(offered, c.offered) << c.what;
        EXPECT_TRUE(preferences) << c.what;
    }
}

TEST_F(MainWindowTest, GatedActionsComeBackWhenTheOverlayFinishes)
{
    fill();
    window.show_main();
    view().instances()->table()->selectRow(0);
    view().open_palette();
    EXPECT_FALSE(window.launch_action->isEnabled());
    // Launching needs a selected row, so the action coming back also shows that the selection
    // survived the palette.
    view().close_overlays();
    EXPECT_TRUE(window.launch_action->isEnabled());
}

TEST_F(MainWindowTest, SetupAndMainPagesHideAndShowTheHintAndSummary)
{
    // isVisible() is false for any widget in a window that is not shown, so without this the two
    // checks for hidden labels would pass whatever the page did.
    window.show();
    window.show_setup();
    EXPECT_FALSE(window.hint_label()->isVisible());
    EXPECT_FALSE(view().summary()->isVisible());
    window.show_main();
    EXPECT_FALSE(window.showing_setup());
    EXPECT_TRUE(window.hint_label()->isVisible());
    EXPECT_TRUE(view().summary()->isVisible());
}

TEST_F(MainWindowTest, StatusStaysUntilTheNextCallAndEmptyClearsIt)
{
    window.set_status("Checking your environment…");
    EXPECT_EQ(window.status(), "Checking your environment…");
    // A menu item's empty status tip, as hovering sends it, leaves the message alone.
    QStatusTipEvent tip{QString()};
    // QMainWindow by default shows a status tip in its status bar, where an empty tip would wipe
    // the current message. sendEvent() delivers synchronously, so the status can be read right
    // after.
    QApplication::sendEvent(&window, &tip);
    EXPECT_EQ(window.status(), "Checking your environment…");
    window.set_status("");
    EXPECT_EQ(window.status(), "");
}

TEST_F(MainWindowTest, CloseHandlerAnsweringFalseKeepsTheWindowAndTheApplication)
{
    window.show();
    QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);
    int asked = 0;
    bool allow = false;
    // allow is captured by reference, so changing it further down changes the answer of the
    // handler that is already installed.
    window.set_close_handler([&] {
        ++asked;
        return allow;
    });
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    // Gives a late lastWindowClosed signal the chance to arrive; otherwise the count of zero could
    // merely mean that it was read too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(last_closed.count(), 0);
    allow = true;
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // Two calls to close() ask exactly twice, so a refused close is not remembered and the handler
    // is consulted anew.
    EXPECT_EQ(asked, 2);
}

TEST_F(MainWindowTest, CtrlBackspaceRemovesOnlyFromTheTunnelTable)
{
    fill();
    window.show_main();
    show_active();
    QSignalSpy removed(view().tunnels(), &TunnelPanel::remove_requested);

    view().focus_filter();
    // Ctrl+Backspace in a line edit deletes the word before the cursor, so "web one" becomes "web
    // " with the space kept. No dialog message means that the removal question was not asked.
    QTest::keyClicks(QApplication::focusWidget(), "web one");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(view().instances()->filter_text(), "web ");
    EXPECT_TRUE(dialogs.messages().empty());

    view().show_page(Page::TUNNELS);
    // The harder half: with a tunnel selected on its own page the remove action is enabled, so the
    // field has to win the key against a live shortcut.
    select_tunnel();
    view().focus_filter();
    QTest::keyClicks(QApplication::focusWidget(), "orders");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_TRUE(dialogs.messages().empty()) << "in the tunnel filter the key deletes a word";

    // By now the word "orders" has been deleted from the filter again and the row is still
    // selected. With focus in the table the same key asks once and then emits one removal.
    dialogs.click(QMessageBox::Yes);
    view().tunnels()->table()->setFocus();
    QTest::keyClick(view().tunnels()->table(), Qt::Key_Backspace, Qt::ControlModifier);
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_EQ(removed.count(), 1);
}

TEST_F(MainWindowTest, OnTheActivityPageTheFindKeysSearchTheLogAndEscClearsTheSearch)
{
    fill();
    window.show_main();
    show_active();
    ActivityView& page = *view().activity();
    // Two of the three events contain "orders", which gives the "1 of 2" and "2 of 2" expected
    // below.
    page.add_event("Tunnel orders-db: running");
    page.add_event("Copied 127.0.0.1:15432");
    page.add_event("Tunnel orders-db: stopping");

    // The page's shortcut hands the keys to the log: an arrow reads on and leaves the filter alone.
    QTest::keyClick(&window, Qt::Key_3, Qt::ControlModifier);
    ASSERT_EQ(view().current_page(), Page::ACTIVITY);
    ASSERT_EQ(QApplication::focusWidget(), page.view());
    QTest::keyClick(page.view(), Qt::Key_Down);
    EXPECT_EQ(page.current_tunnel_id(), std::nullopt);

    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), page.search_field());
    QTest::keyClicks(page.search_field(), "orders");
    EXPECT_EQ(page.find_status()->text(), "1 of 2");
    QTest::keyClick(page.search_field(), Qt::Key_F3);
    EXPECT_EQ(page.find_status()->text(), "2 of 2");
    EXPECT_EQ(page.search_field()->text(), "orders") << "the page's own find key never types";

    QTest::keyClick(page.search_field(), Qt::Key_Escape);
    EXPECT_EQ(page.search_field()->text(), "");
    EXPECT_EQ(page.find_status()->text(), "");

    // "/" from the log goes to the search field too.
    page.view()->setFocus();
    // The slash must move the focus without being typed, which is why the field is also expected
    // to be empty.
    QTest::keyClick(page.view(), Qt::Key_Slash);
    EXPECT_EQ(QApplication::focusWidget(), page.search_field());
    EXPECT_EQ(page.search_field()->text(), "");
}

// Everything a mouse reaches, reached with keys only.
TEST_F(MainWindowTest, TheWindowCanBeWalkedWithTheKeyboardAlone)
{
    fill();
    window.show_main();
    show_active();
    // Sends the key to whatever has focus at that moment, looked up anew for each press because
    // the previous key may have moved it. With no focus widget the window itself receives it.
    auto key = [this](int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &window, static_cast<Qt::Key>(code), modifiers);
    };
    // After a dialog closes, the main window need not become active by itself, for instance on a
    // platform without a window manager. It is therefore activated explicitly and waited for
    // before more keys are sent.
    auto back_to_window = [this] {
        window.activateWindow();
        return test::wait_until([this] { return QApplication::activeWindow() == &window; });
    };
    QSignalSpy launch(view().instances(), &InstanceList::launch_requested);
    QSignalSpy start(view().tunnels(), &TunnelPanel::start_requested);

    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    // Filters down to one instance, then Down moves from the field into the table and Return opens
    // the sheet for that row. The launch signal must then name "i-02", not the first instance of
    // the unfiltered list.
    QTest::keyClicks(QApplication::focusWidget(), "web-2");
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    ASSERT_NE(qobject_cast<InstanceSheet*>(view().sheet()), nullptr);
    // The window manager's part: the new dialog becomes the active window.
    view().sheet()->activateWindow();
    ASSERT_TRUE(test::wait_until([this] { return QApplication::activeWindow() == view().sheet(); }));
    key(Qt::Key_Return); // the sheet's primary action: the shell
    ASSERT_EQ(launch.count(), 1);
    EXPECT_EQ(launch.at(0).at(0).toString(), "i-02");
    EXPECT_FALSE(view().modal_open());

    ASSERT_TRUE(back_to_window());
    // The sheet is gone but the row is still selected, so the shortcut launches again and the
    // count rises from 1 to 2.
    key(Qt::Key_Return, Qt::ControlModifier); // Open Shell on the selected row
    EXPECT_EQ(launch.count(), 2);

    // The walk starts on Instances and goes 2, 3, 1, so each key has to change the page to pass.
    key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(view().current_page(), Page::TUNNELS);
    key(Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(view().current_page(), Page::ACTIVITY);
    key(Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(view().current_page(), Page::INSTANCES);

    key(Qt::Key_K, Qt::ControlModifier);
    ASSERT_NE(view().command_palette(), nullptr);
    view().command_palette()->activateWindow();
    ASSERT_TRUE(test::wait_until([this] { return QApplication::activeWindow() == view().command_palette(); }));
    EXPECT_EQ(QApplication::focusWidget(), view().command_palette()->input());
    QTest::keyClicks(QApplication::focusWidget(), "start orders");
    key(Qt::Key_Return);
    // The command may take effect only after the palette has handled the key, so pending events
    // are processed before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(start.count(), 1);
    EXPECT_FALSE(view().modal_open());

    ASSERT_TRUE(back_to_window());
    key(Qt::Key_K, Qt::ControlModifier);
    ASSERT_NE(view().command_palette(), nullptr);
    view().command_palette()->activateWindow();
    ASSERT_TRUE(test::wait_until([this] { return QApplication::activeWindow() == view().command_palette(); }));
    // The words need not be adjacent in the title: "go tunnels" has to find "Go to Tunnels". The
    // current page is Instances here, so arriving on Tunnels proves that the command ran.
    QTest::keyClicks(QApplication::focusWidget(), "go tunnels");
    key(Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(view().current_page(), Page::TUNNELS);
}

// A page shortcut hands the keys to the page: arrows then pick tunnels, never another profile in the selector,
// and the Tunnel menu's keys act on the row under the focus.
TEST_F(MainWindowTest, ThePageShownByItsShortcutTakesTheKeysAndItsRowsAnswerThem)
{
    fill();
    view().tunnels()->set_rows({tunnel("t1", "orders-db"), tunnel("t2", "payments-db", std::nullopt, "dev", 15433),
                                tunnel("t3", "search", std::nullopt, "dev", 15434)});
    window.show_main();
    show_active();
    auto key = [this](int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &window, static_cast<Qt::Key>(code), modifiers);
    };
    QSignalSpy profile(&view(), &MainView::profile_changed);
    QSignalSpy edit(view().tunnels(), &TunnelPanel::edit_requested);
    QSignalSpy removed(view().tunnels(), &TunnelPanel::remove_requested);
    auto* selector = test::find_child<QComboBox>(view(), "profileSelector");
    ASSERT_NE(selector, nullptr);
    // Starts from the place where a stray arrow would do harm: in a focused combo box Down picks
    // the next entry, which here would change the profile.
    selector->setFocus(Qt::TabFocusReason);

    key(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), view().tunnels()->table());
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(profile.count(), 0) << "the arrows stayed out of the profile selector";
    // The id is read from the panel instead of being assumed, so the checks below do not depend on
    // the sort order. Both the edit and the removal request have to carry this id.
    const auto third = view().tunnels()->selected_tunnel_id();
    ASSERT_TRUE(third);
    key(Qt::Key_E, Qt::ControlModifier);
    ASSERT_EQ(edit.count(), 1);
    EXPECT_EQ(edit.front().front().toString().toStdString(), *third);
    // Has to be in place before the key, because the question is asked and answered while
    // keyClick() is still running.
    dialogs.click(QMessageBox::Yes);
    key(Qt::Key_Delete);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.front().front().toString().toStdString(), *third);

    // Through the page and back: filter, New, table, the row's toggle; the sidebar before the filter.
    view().tunnels()->focus_filter();
    std::vector<QString> forward;
    for (int i = 0; i < 3; ++i)
    {
        key(Qt::Key_Tab);
        forward.push_back(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(forward, (std::vector<QString>{"newTunnelButton", "tunnelTable", "toggleButton"}));
    view().tunnels()->focus_filter();
    key(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "navList");
    // In the sidebar the arrows walk the pages and the keys stay there.
    key(Qt::Key_Down);
    // The page was Tunnels, so one step down in the sidebar reaches Activity. Unlike the page
    // shortcuts, walking the sidebar must leave the focus there.
    EXPECT_EQ(view().current_page(), Page::ACTIVITY);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "navList");

    // Reached by Tab, a table with nothing selected selects the row the keys are on.
    view().show_page(Page::INSTANCES);
    view().instances()->table()->clearSelection();
    view().instances()->focus_filter();
    // Bounded at ten steps so that a broken tab order ends in the failed assertion below and not
    // in an endless loop.
    for (int i = 0; i < 10 && QApplication::focusWidget() != view().instances()->table(); ++i)
    {
        key(Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), view().instances()->table());
    EXPECT_TRUE(view().instances()->selected_instance_id());
}

// At the narrowest the sidebar gives way so names in the tables can be read; in a wide window the spare width
// goes to the names and the destination, never to the Last used column.
TEST_F(MainWindowTest, TheNamesGetTheRoomAtTheNarrowestAndInAWideWindow)
{
    // fill() offers a single tunnel, while this test also needs one with a long host name to
    // measure the destination column against.
    view().set_profiles(fixtures::profiles(), std::string("dev"));
    view().set_instances(fixtures::instances());
    auto rds = tunnel("t2", "payments-sandbox");
    rds.definition.remote_host = "orders.cluster-c1demo2xyz.eu-west-1.rds.amazonaws.com";
    view().tunnels()->set_rows({tunnel("t1", "orders-db"), rds});
    window.show_main();
    show_active();
    const auto* sidebar = test::find_child<QWidget>(view(), "sidebar");
    ASSERT_NE(sidebar, nullptr);
    HoverTable* instances = view().instances()->table();
    HoverTable* tunnels = view().tunnels()->table();
    // Visits both pages after resizing, since a page that is not showing may not be laid out until
    // it is shown. It ends on Instances, and the tunnel table is then measured with the widths
    // from its visit.
    const auto settle = [&](QSize size) {
        window.resize(size);
        QCoreApplication::processEvents();
        view().show_page(Page::TUNNELS);
        QCoreApplication::processEvents();
        view().show_page(Page::INSTANCES);
        QCoreApplication::processEvents();
    };
    // Measured in the table's own font, so the check holds whatever font the machine running the
    // tests has.
    const int id_width = QFontMetrics(instances->font()).horizontalAdvance("i-03a1f5c2e7b9d6223");

    settle(MINIMUM_SIZE);
    EXPECT_EQ(sidebar->width(), SIDEBAR_NARROW_WIDTH);
    EXPECT_GE(instances->columnWidth(InstanceList::COLUMN_NAME), id_width) << "an instance ID reads whole";
    EXPECT_GE(tunnels->columnWidth(TunnelPanel::COLUMN_NAME), TunnelPanel::NAME_KEEPS_WIDTH);
    // The header length is the sum of the visible column widths. Once it exceeds the viewport the
    // table has to scroll sideways, so widening a name must be paid for by other columns.
    EXPECT_LE(instances->horizontalHeader()->length(), instances->viewport()->width()) << "no sideways scrolling";
    EXPECT_LE(tunnels->horizontalHeader()->length(), tunnels->viewport()->width());

    // Going from the narrowest size up again shows that the sidebar regains its full width and
    // does not stay narrow once it has shrunk.
    settle(DEFAULT_SIZE);
    EXPECT_EQ(sidebar->width(), SIDEBAR_WIDTH);

    settle({1800, 900});
    // Tested at 1800 pixels, where there is plenty to share out: Last used has to stay below 200
    // while Name grows beyond 800, so a plain stretch of the last column would fail here.
    const int last_used = instances->columnWidth(InstanceList::COLUMN_LAST_USED);
    EXPECT_LT(last_used, 200) << "Last used keeps its fitted width";
    EXPECT_GT(instances->columnWidth(InstanceList::COLUMN_NAME), 800) << "Name takes the spare width";
    const int host = QFontMetrics(tunnels->font()).horizontalAdvance(qt_text(*rds.definition.remote_host));
    EXPECT_GE(tunnels->columnWidth(TunnelPanel::COLUMN_DESTINATION), host) << "the whole host name shows";
    EXPECT_GT(tunnels->columnWidth(TunnelPanel::COLUMN_NAME), 600);
}

} // namespace
} // namespace velmora::ui
