/*
 * Checks the tray icon's drawing and the controller that turns tunnel rows into an icon, a menu
 * and request signals. Helpers build rows and flatten a menu into text, so whole menus can be
 * compared at once. Rows go in through set_rows, which updates both icon and menu; choosing an
 * item only emits a signal, and new state comes back as another set of rows. Whether a system tray
 * exists is asked through a replaceable function, so both answers can be tested on any machine.
 */
#include "ui/tray.h"

#include "support/log_capture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using sessions::SessionState;
using sessions::TunnelRow;

// Without a state the row gets no session at all, which the menu lists as "Stopped" and offers to
// start.
TunnelRow row(std::string id, std::string name, std::optional<SessionState> state = std::nullopt,
              std::string profile = "dev")
{
    TunnelRow made;
    made.definition.id = std::move(id);
    made.definition.name = std::move(name);
    made.definition.target_instance = "i-0abc";
    made.definition.local_port = 15432;
    made.definition.remote_port = 5432;
    made.profile = std::move(profile);
    if (state)
    {
        sessions::ActiveSession session;
        // Read from the definition because the id parameter has already been moved from.
        session.key = made.definition.id;
        session.profile = made.profile;
        session.state = *state;
        made.session = session;
    }
    return made;
}

std::vector<TunnelRow> running(int count, std::optional<SessionState> extra = std::nullopt)
{
    std::vector<TunnelRow> rows;
    for (int n = 0; n < count; ++n)
    {
        rows.push_back(row("t-" + std::to_string(n), "db-" + std::to_string(n), SessionState::RUNNING));
    }
    if (extra)
    {
        // The extra row comes last and is the only one that may not be running.
        rows.push_back(row("t-extra", "extra", extra));
    }
    return rows;
}

// What a menu shows, one entry per action: "---" for a separator, "(off)" after a disabled item.
std::vector<QString> entries(const QMenu& menu)
{
    std::vector<QString> out;
    // An action that opens a submenu carries the submenu's title as its text, so tunnel rows
    // appear here by name and state.
    for (QAction* action : menu.actions())
    {
        if (action->isSeparator())
        {
            out.emplace_back("---");
            continue;
        }
        out.push_back(action->text() + (action->isEnabled() ? "" : " (off)"));
    }
    return out;
}

QAction* item_of(const QMenu& menu, int submenu)
{
    // The index is a position in the whole menu, separators included, and must be in range. Tunnel
    // rows come first, so the row number works as the index.
    QMenu* sub = menu.actions().at(submenu)->menu();
    // Gives null unless the entry opens a submenu holding exactly one action, so a caller's null
    // check also covers a surplus item.
    return sub == nullptr || sub->actions().size() != 1 ? nullptr : sub->actions().front();
}

int pixels_of(const QImage& image, QRgb colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            // Only exact matches count, alpha included, so pixels blended along smoothed edges are
            // left out.
            count += image.pixel(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

TEST(TrayIcon, DrawsTheDiscInItsColourAndABadgeCountingTheRunningTunnels)
{
    struct Case
    {
        int running;
        bool failed;
        QRgb disc;
        bool badge;
    };
    const std::vector<Case> cases = {
        {0, false, TRAY_BASE_COLOR, false},  {3, false, TRAY_BASE_COLOR, true},  {12, false, TRAY_BASE_COLOR, true},
        {0, true, TRAY_FAILED_COLOR, false}, {2, true, TRAY_FAILED_COLOR, true}, // a failure among running ones: red
                                                                                 // disc, green badge still
    };
    for (const Case& c : cases)
    {
        const QImage image = draw_tray_icon(c.running, c.failed);
        const std::string label = std::to_string(c.running) + (c.failed ? " failed" : "");
        EXPECT_EQ(image.size(), QSize(22, 22)) << label;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << label << ": transparent outside the disc";
        // The badge fills the bottom-right 13 px of 22, from 9 to 21 on both axes. (6, 6)
        // therefore shows the bare disc, while the (15, 10) checked next lies just inside the
        // badge's top.
        EXPECT_EQ(image.pixel(6, 6), c.disc) << label;
        // The badge sits in the bottom-right 13 px square; its rim is solid green either side of the text.
        EXPECT_EQ(image.pixel(15, 10) == TRAY_BADGE_COLOR, c.badge) << label;
        // The badge square has 169 pixels. Asking for more than 40 in pure green leaves room for
        // the text, the corners and blended edges.
        EXPECT_EQ(pixels_of(image, TRAY_BADGE_COLOR) > 40, c.badge) << label;
        EXPECT_EQ(pixels_of(image, qRgb(255, 255, 255)) > 0, c.badge) << label << ": white count text";
        // Without a badge this same point must show the disc, so the spot is never left blank.
        EXPECT_EQ(image.pixel(15, 10) == c.disc, !c.badge) << label;
    }
}

TEST(TrayIcon, TheBadgeReadsTheCountUpToNineThenNinePlus)
{
    // 9 and 10 sit on either side of the limit, and zero gives no text at all.
    const std::vector<std::pair<int, QString>> cases = {{0, ""}, {1, "1"}, {3, "3"}, {9, "9"}, {10, "9+"}, {12, "9+"}};
    for (const auto& [count, text] : cases)
    {
        EXPECT_EQ(badge_text(count), text) << count;
    }
    // Different counts draw different badges.
    EXPECT_NE(draw_tray_icon(3, false), draw_tray_icon(4, false));
    // 10 and 12 both read "9+", so the two images must match pixel for pixel.
    EXPECT_EQ(draw_tray_icon(12, false), draw_tray_icon(10, false));
}

TEST(TrayController, CountsOnlyRunningTunnelsAndTurnsRedOnAnyFailure)
{
    struct Case
    {
        const char* name;
        std::vector<TunnelRow> rows;
        QImage expected;
    };
    // The expected images come from draw_tray_icon itself, so this tests only the count and the
    // failure flag that the controller passes on. Starting and stopping rows add to neither.
    const std::vector<Case> cases = {
        {"none", {}, draw_tray_icon(0, false)},
        {"three running", running(3), draw_tray_icon(3, false)},
        {"three running, one starting", running(3, SessionState::STARTING), draw_tray_icon(3, false)},
        {"three running, one failed", running(3, SessionState::FAILED), draw_tray_icon(3, true)},
        {"twelve running", running(12), draw_tray_icon(12, false)},
        {"only stopping", {row("t-1", "db", SessionState::STOPPING)}, draw_tray_icon(0, false)},
    };
    for (const Case& c : cases)
    {
        TrayController tray;
        tray.set_rows(c.rows);
        EXPECT_EQ(tray.icon(), c.expected) << c.name;
        // QIcon has no equality operator, so the native icon is only checked for being set.
        EXPECT_FALSE(tray.tray_icon()->icon().isNull()) << c.name;
    }
}

TEST(TrayController, StartsWithTheEmptyMenuAndAPlainDiscAndIsNotShownYet)
{
    const TrayController tray;
    // The first entry is a disabled placeholder, which keeps the menu from opening with a bare
    // separator.
    EXPECT_EQ(entries(*tray.menu()),
              (std::vector<QString>{"No tunnels defined (off)", "---", "Show Window", "---", "Quit"}));
    EXPECT_EQ(tray.icon(), draw_tray_icon(0, false));
    EXPECT_FALSE(tray.tray_icon()->isVisible());
    EXPECT_EQ(tray.tray_icon()->contextMenu(), tray.menu());
}

TEST(TrayController, ListsEveryRowWithItsStateAndItsToggleItem)
{
    TrayController tray;
    tray.set_rows({
        row("t-1", "orders-db", SessionState::RUNNING), row("t-2", "cache", SessionState::STARTING),
        row("t-3", "grafana", SessionState::STOPPING), row("t-4", "reports-db", SessionState::FAILED),
        row("t-5", "billing"),
        row("t-6", "audit-db", SessionState::RUNNING, "prod-admin"), // another profile's, listed alike
    });
    EXPECT_EQ(
        entries(*tray.menu()),
        (std::vector<QString>{"orders-db — Running", "cache — Starting", "grafana — Stopping", "reports-db — Failed",
                              "billing — Stopped", "audit-db — Running", "---", "Show Window", "---", "Quit"}));
    // A starting tunnel can already be stopped, while one that is stopping offers the same word
    // disabled. A failed one says "Retry" where an idle one says "Start".
    const std::vector<QString> items = {"Stop", "Stop", "Stop (off)", "Retry", "Start", "Stop"};
    for (int i = 0; i < static_cast<int>(items.size()); ++i)
    {
        QAction* item = item_of(*tray.menu(), i);
        // Must hold before the item is used, since item_of returns null when the entry is not
        // shaped as expected.
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(item->text() + (item->isEnabled() ? "" : " (off)"), items[static_cast<std::size_t>(i)]) << i;
    }
}

TEST(TrayController, EachItemEmitsStopForAnActiveRowAndStartOtherwise)
{
    TrayController tray;
    tray.set_rows({row("t-run", "a", SessionState::RUNNING), row("t-start", "b", SessionState::STARTING),
                   row("t-failed", "c", SessionState::FAILED), row("t-idle", "d")});
    QSignalSpy starts(&tray, &TrayController::start_requested);
    QSignalSpy stops(&tray, &TrayController::stop_requested);
    // The rows are triggered in order, and each spy keeps that order: rows 0 and 1 end up in
    // stops, 2 and 3 in starts. "Retry" has no signal of its own but shares start_requested.
    for (int i = 0; i < 4; ++i)
    {
        item_of(*tray.menu(), i)->trigger();
    }
    // Asserted, not just expected, because the lines below index into the recorded signals.
    ASSERT_EQ(stops.count(), 2);
    EXPECT_EQ(stops.at(0).at(0).toString(), "t-run");
    EXPECT_EQ(stops.at(1).at(0).toString(), "t-start");
    ASSERT_EQ(starts.count(), 2);
    EXPECT_EQ(starts.at(0).at(0).toString(), "t-failed");
    EXPECT_EQ(starts.at(1).at(0).toString(), "t-idle");
}

TEST(TrayController, ShowWindowQuitAndAClickOnTheIconEmitTheirRequests)
{
    TrayController tray;
    QSignalSpy show(&tray, &TrayController::show_window_requested);
    QSignalSpy quit(&tray, &TrayController::quit_requested);
    // With no rows the menu holds the placeholder, a separator, Show Window, a separator and Quit,
    // hence the positions 2 and 4.
    const QList<QAction*> actions = tray.menu()->actions();
    actions.at(2)->trigger();
    EXPECT_EQ(show.count(), 1);
    actions.at(4)->trigger();
    EXPECT_EQ(quit.count(), 1);
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::DoubleClick);
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::Context);
    // One request from the menu item plus one each for Trigger and DoubleClick. Context adds none,
    // as that click is the one for opening the menu.
    EXPECT_EQ(show.count(), 3);
}

TEST(TrayController, ARebuildFromTheChosenItemLeavesItsSubmenuAliveUntilTheEventLoop)
{
    TrayController tray;
    tray.set_rows({row("t-1", "orders-db", SessionState::RUNNING)});
    // A QPointer turns null when its object is deleted, which lets the test see when the old
    // submenu goes away.
    QPointer<QMenu> old = tray.menu()->actions().at(0)->menu();
    // As the controller does: the stop request changes the state, and the new rows arrive at once.
    QObject::connect(&tray, &TrayController::stop_requested, &tray,
                     [&tray] { tray.set_rows({row("t-1", "orders-db", SessionState::STOPPING)}); });
    // The slot replaces the rows while the old item is still emitting its signal. Deleting the
    // submenu at that moment would destroy the action in the middle of its own call.
    item_of(*tray.menu(), 0)->trigger();
    EXPECT_FALSE(old.isNull());
    EXPECT_EQ(entries(*tray.menu()).front(), "orders-db — Stopping");
    // Delivers only the pending deletions, without running the whole event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull()) << "the replaced submenu is released";
}

TEST(TrayController, WithoutASystemTrayShowLogsOnceAtInfoAndTheAppCarriesOn)
{
    test::LogCapture log("tarnlink.ui.tray");
    // The replaced check always answers no, so the test does not depend on the desktop it runs on.
    TrayController tray(nullptr, {.tray_available = [] { return false; }});
    tray.show();
    // The second call must not repeat the message, or each attempt to show the icon would add a
    // line to the log.
    tray.show();
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(tray.tray_icon()->isVisible());
    EXPECT_EQ(log.messages(spdlog::level::info).size(), 1U);
    EXPECT_TRUE(log.warnings().empty());
    // Rows still reach the menu and the icon, ready should a tray appear.
    tray.set_rows(running(2));
    EXPECT_EQ(tray.icon(), draw_tray_icon(2, false));
}

TEST(TrayController, WithASystemTrayShowShowsTheIconWithoutLogging)
{
    test::LogCapture log("tarnlink.ui.tray");
    TrayController tray(nullptr, {.tray_available = [] { return true; }});
    tray.show();
    // Asks the controller and not the native icon, whose visibility could depend on the platform.
    EXPECT_TRUE(tray.shown());
    EXPECT_TRUE(log.records().empty());
}

TEST(TrayController, ByDefaultAsksThePlatformWhetherThereIsATray)
{
    // The default check is the platform's own; the bare platforms the tests run on have no tray.
    test::LogCapture log("tarnlink.ui.tray");
    TrayController tray;
    tray.show();
    // Compared with Qt's own answer instead of a fixed value, so the test also holds on a desktop
    // that has a tray.
    EXPECT_EQ(tray.shown(), QSystemTrayIcon::isSystemTrayAvailable());
}

} // namespace
} // namespace velmora::ui
