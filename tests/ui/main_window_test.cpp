#include "ui/main_window.h"
#include "ui/shortcut_text.h"

#include "main_fixtures.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "ui/action_sheet.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/hover_table.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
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
    ~Harness() { view().close_overlays(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    MainView& view() { return *window.main_view(); }

    void show_active()
    {
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The main view with two profiles, three instances and one tunnel of the given state and profile.
    void fill(std::optional<SessionState> state = std::nullopt, std::string profile = "dev")
    {
        view().set_profiles(fixtures::profiles(), std::string("dev"));
        view().set_instances(fixtures::instances());
        view().tunnels()->set_rows({tunnel("t1", "orders-db", state, std::move(profile))});
    }

    void select_tunnel() { view().tunnels()->table()->selectRow(*view().tunnels()->visual_row_for("t1")); }

    // Every action update_actions may disable, by object name.
    std::set<QString> enabled_gated() const
    {
        std::vector<QAction*> gated = {
            window.palette_action,         window.find_action,          window.launch_action,
            window.instance_tunnel_action, window.favorite_action,      window.copy_instance_id_action,
            window.add_instance_action,    window.tunnel_toggle_action, window.copy_endpoint_action,
            window.new_tunnel_action,      window.edit_tunnel_action,   window.remove_tunnel_action};
        for (const auto& [_, action] : window.page_actions)
        {
            gated.push_back(action);
        }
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

    test::FakeDialogs dialogs;
    MainWindow window;
};

class MainWindowTest : public ::testing::Test, protected Harness
{};

TEST_F(MainWindowTest, StartsOnTheSetupPageTitledAndSizedWithTheStartingStatus)
{
    EXPECT_TRUE(window.showing_setup());
    EXPECT_EQ(window.windowTitle(), "Velmora");
    EXPECT_EQ(window.size(), QSize(960, 640));
    EXPECT_EQ(window.minimumSize(), QSize(720, 480));
    EXPECT_EQ(window.status(), "Starting…");
    EXPECT_EQ(window.hint_label()->text(), shortcut_text("⌘K commands · ⌘F filter · ↵ actions"));
    EXPECT_EQ(window.hint_label()->objectName(), "shortcutHint");
    EXPECT_EQ(window.version_label()->text(), "v0.3.0");
    EXPECT_EQ(view().summary()->parentWidget(), window.statusBar());
}

TEST_F(MainWindowTest, MenusCarryEveryItemInOrderWithItsKeysAndRoles)
{
    struct Item
    {
        QString text; // empty: a separator
        QString keys;
    };
    const std::vector<std::pair<QString, std::vector<Item>>> expected = {
        {"Velmora",
         {{"About Velmora", ""},
          {"", ""},
          {"Preferences…", QKeySequence(QKeySequence::Preferences).toString()},
          {"", ""},
          {"Quit", QKeySequence(QKeySequence::Quit).toString()}}},
        {"Profile", {{"Add Profile (Static Keys)…", ""}, {"Add Profile (SSO)…", ""}}},
        {"View",
         {{"Refresh", "Ctrl+R"},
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
            EXPECT_EQ(action->isSeparator() ? QString() : action->text(), item.text);
            EXPECT_EQ(action->shortcut().toString(), item.keys) << item.text.toStdString();
        }
    }
    EXPECT_EQ(window.about_action->menuRole(), QAction::AboutRole);
    EXPECT_EQ(window.preferences_action->menuRole(), QAction::PreferencesRole);
    EXPECT_EQ(window.quit_action->menuRole(), QAction::QuitRole);
    EXPECT_EQ(window.refresh_action->menuRole(), QAction::NoRole);
    EXPECT_EQ(window.add_static_profile_action->toolTip(),
              "Runs aws configure --profile <name> in a terminal — the app never sees the keys");
}

// update_actions over (page, selection, overlay): every gated action, the toggle's text and the edit tooltip.
TEST_F(MainWindowTest, UpdateActionsEnablesEachActionOnlyWhereItApplies)
{
    const std::set<QString> always = {"showInstancesAction", "showTunnelsAction", "showActivityAction", "paletteAction",
                                      "findAction",          "addInstanceAction", "newTunnelAction"};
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
             t.fill(SessionState::RUNNING);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
         },
         with({"tunnelToggleAction", "copyEndpointAction", "editTunnelAction"}), "Stop Tunnel"},
        {"tunnels, stopping",
         [](Harness& t) {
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
             t.view().show_page(Page::ACTIVITY);
         },
         always},
        {"a tunnel sheet open",
         [](Harness& t) {
             t.fill(SessionState::FAILED);
             t.window.show_main();
             t.view().show_page(Page::TUNNELS);
             t.select_tunnel();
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
             t.window.show_setup();
         },
         {}},
    };
    for (const Case& c : cases)
    {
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
        EXPECT_FALSE(fresh.window.copy_instance_id_action->isEnabled() &&
                     fresh.window.copy_endpoint_action->isEnabled())
            << c.what;
        for (QAction* never :
             {fresh.window.refresh_action, fresh.window.about_action, fresh.window.preferences_action,
              fresh.window.quit_action, fresh.window.add_static_profile_action, fresh.window.add_sso_profile_action})
        {
            EXPECT_TRUE(never->isEnabled()) << c.what << ": " << never->text().toStdString();
        }
    }
}

TEST_F(MainWindowTest, GatedActionsComeBackWhenTheOverlayFinishes)
{
    fill();
    window.show_main();
    view().instances()->table()->selectRow(0);
    view().open_palette();
    EXPECT_FALSE(window.launch_action->isEnabled());
    view().close_overlays();
    EXPECT_TRUE(window.launch_action->isEnabled());
}

TEST_F(MainWindowTest, SetupAndMainPagesHideAndShowTheHintAndSummary)
{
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
    window.set_close_handler([&] {
        ++asked;
        return allow;
    });
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(last_closed.count(), 0);
    allow = true;
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(asked, 2);
}

TEST_F(MainWindowTest, CtrlBackspaceRemovesOnlyFromTheTunnelTable)
{
    fill();
    window.show_main();
    show_active();
    QSignalSpy removed(view().tunnels(), &TunnelPanel::remove_requested);

    view().focus_filter();
    QTest::keyClicks(QApplication::focusWidget(), "web one");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(view().instances()->filter_text(), "web ");
    EXPECT_TRUE(dialogs.messages().empty());

    view().show_page(Page::TUNNELS);
    select_tunnel();
    view().focus_filter();
    QTest::keyClicks(QApplication::focusWidget(), "orders");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_TRUE(dialogs.messages().empty()) << "in the tunnel filter the key deletes a word";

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
    page.add_event("Tunnel orders-db: running");
    page.add_event("Copied 127.0.0.1:15432");
    page.add_event("Tunnel orders-db: stopping");
    view().show_page(Page::ACTIVITY);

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
    auto key = [this](int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &window, static_cast<Qt::Key>(code), modifiers);
    };
    auto back_to_window = [this] {
        window.activateWindow();
        return test::wait_until([this] { return QApplication::activeWindow() == &window; });
    };
    QSignalSpy launch(view().instances(), &InstanceList::launch_requested);
    QSignalSpy start(view().tunnels(), &TunnelPanel::start_requested);

    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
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
    key(Qt::Key_Return, Qt::ControlModifier); // Open Shell on the selected row
    EXPECT_EQ(launch.count(), 2);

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
    EXPECT_EQ(start.count(), 1);
    EXPECT_FALSE(view().modal_open());

    ASSERT_TRUE(back_to_window());
    key(Qt::Key_K, Qt::ControlModifier);
    ASSERT_NE(view().command_palette(), nullptr);
    view().command_palette()->activateWindow();
    ASSERT_TRUE(test::wait_until([this] { return QApplication::activeWindow() == view().command_palette(); }));
    QTest::keyClicks(QApplication::focusWidget(), "go tunnels");
    key(Qt::Key_Return);
    EXPECT_EQ(view().current_page(), Page::TUNNELS);
}

} // namespace
} // namespace velmora::ui
