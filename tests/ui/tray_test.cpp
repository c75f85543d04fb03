/*
 * Checks the tray from a list of tunnel rows to what the user sees: icon, tooltip, menu and the
 * requests its items emit. row() and running() build the rows, and set_rows() hands them to a
 * TrayController, which refreshes all of these. The drawing functions are tested on their own
 * first, and their images then serve as the expected icons of the controller. Whether a tray
 * exists is answered by a function in the options, so either answer can be tested on one platform.
 * Clipboard and window icon are shared by the whole application, so the tests that use them set
 * them first.
 */
#include "ui/tray.h"

#include "support/log_capture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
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

// Builds a row with fixed ports, 15432 on the local side. Without a state it has no session, which
// the menu shows as Stopped. With one, the session takes over the row's id and profile.
TunnelRow row(std::string id, std::string name, std::optional<SessionState> state = std::nullopt,
              std::string profile = "dev", bool other_profile = false)
{
    TunnelRow made;
    made.other_profile = other_profile;
    made.definition.id = std::move(id);
    made.definition.name = std::move(name);
    made.definition.target_instance = "i-0abc";
    made.definition.local_port = 15432;
    made.definition.remote_port = 5432;
    made.profile = std::move(profile);
    if (state)
    {
        sessions::ActiveSession session;
        session.key = made.definition.id;
        session.profile = made.profile;
        session.state = *state;
        made.session = session;
    }
    return made;
}

// Makes `count` running tunnels named db-0, db-1 and so on, and adds one more in the state `extra`
// if that is given. The tooltip test relies on these names and their order.
std::vector<TunnelRow> running(int count, std::optional<SessionState> extra = std::nullopt)
{
    std::vector<TunnelRow> rows;
    for (int n = 0; n < count; ++n)
    {
        rows.push_back(row("t-" + std::to_string(n), "db-" + std::to_string(n), SessionState::RUNNING));
    }
    if (extra)
    {
        rows.push_back(row("t-extra", "extra", extra));
    }
    return rows;
}

// What a menu shows, one entry per action: "---" for a separator, "(off)" after a disabled item.
std::vector<QString> entries(const QMenu& menu)
{
    std::vector<QString> out;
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

// The first item of a row's submenu (its Start / Stop / Retry), or the one with `text`.
QAction* item_of(const QMenu& menu, int submenu, const QString& text = {})
{
    // `submenu` is the position of the action in the menu and has to exist. The result is null if
    // that action has no submenu, the submenu is empty or no text matches.
    QMenu* sub = menu.actions().at(submenu)->menu();
    if (sub == nullptr || sub->actions().isEmpty())
    {
        return nullptr;
    }
    if (text.isEmpty())
    {
        return sub->actions().front();
    }
    for (QAction* action : sub->actions())
    {
        if (action->text() == text)
        {
            return action;
        }
    }
    return nullptr;
}

// Counts exact matches including alpha, so pixels blended at the rim of a shape are left out.
int pixels_of(const QImage& image, QRgb colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            count += image.pixel(x, y) == colour ? 1 : 0;
        }
    }
    return count;
}

constexpr QRgb BASE_BLUE = 0xff1f6feb;

// A stand-in for the application icon: one opaque colour, so whatever else shows is the badge.
QIcon base_icon()
{
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(BASE_BLUE);
    return QIcon(QPixmap::fromImage(image));
}

// Draws each state at each size and samples places that belong either to the icon or to the badge.
TEST(TrayIcon, IsTheApplicationIconWithARedBadgeWhileFailingElseAGreenCountAtEverySize)
{
    struct Case
    {
        TrayState state;
        std::optional<QRgb> badge; // absent: none
    };
    // Red wins whenever something is failing, whatever the count; otherwise a count above zero
    // gives green, and zero without a failure gives no badge.
    const std::vector<Case> cases = {
        {{0, false}, std::nullopt},     {{3, false}, TRAY_BADGE_COLOR}, {{12, false}, TRAY_BADGE_COLOR},
        {{0, true}, TRAY_FAILED_COLOR}, {{2, true}, TRAY_FAILED_COLOR}, // a failure outranks the count
    };
    const QIcon base = base_icon();
    for (const int size : TRAY_ICON_SIZES)
    {
        for (const Case& c : cases)
        {
            const QImage image = draw_tray_icon(base, size, c.state);
            const std::string label =
                std::to_string(size) + " px, " + std::to_string(c.state.running) + (c.state.failing ? " failing" : "");
            ASSERT_EQ(image.size(), QSize(size, size)) << label;
            // A quarter of the way in is well outside the bottom-right badge: (4, 4) in an image
            // of 16 pixels.
            EXPECT_EQ(image.pixel(size / 4, size / 4), BASE_BLUE) << label << ": the icon shows above the badge";
            EXPECT_EQ(image.pixel(size - 1, 0), BASE_BLUE) << label << ": the top-right corner is the icon's";
            const int area = size * size;
            // Both colours are tried for each state. The two sides are booleans, so the expected
            // colour has to pass the threshold and the other has to stay at or under it. At 16
            // pixels the area is 256 and the threshold 16. With no badge the right side is false
            // for both colours.
            for (const QRgb colour : {TRAY_BADGE_COLOR, TRAY_FAILED_COLOR})
            {
                // The badge fills a good part of the bottom-right quarter, and nothing of the other colour.
                EXPECT_EQ(pixels_of(image, colour) > area / 16, c.badge == colour) << label;
            }
            EXPECT_EQ(pixels_of(image, qRgb(255, 255, 255)) > 0, c.badge.has_value())
                << label << ": its white rim and mark";
            if (c.badge)
            {
                // A point near the right edge and above the bottom corner: (14, 12) at 16 pixels,
                // as 16 * 3 / 10 is 4.
                EXPECT_NE(image.pixel(size - 2, size - size * 3 / 10), BASE_BLUE) << label << ": at the bottom right";
            }
            else
            {
                // Every single pixel must be the icon's, so even a faint trace of a badge would
                // fail.
                EXPECT_EQ(pixels_of(image, BASE_BLUE), area) << label << ": nothing but the icon";
            }
        }
    }
}

// A null QIcon has nothing to draw, so a grey disc takes its place and the badge goes on top. The
// empty state has no count and no failure, which shows the disc alone.
TEST(TrayIcon, WithoutAnApplicationIconDrawsAGreyDiscUnderTheBadge)
{
    const QImage plain = draw_tray_icon(QIcon(), TRAY_ICON_SIZE, {});
    EXPECT_EQ(qAlpha(plain.pixel(0, 0)), 0) << "transparent outside the disc";
    EXPECT_EQ(plain.pixel(TRAY_ICON_SIZE / 2, TRAY_ICON_SIZE / 2), TRAY_BASE_COLOR);
    const QImage failing = draw_tray_icon(QIcon(), TRAY_ICON_SIZE, {1, true});
    EXPECT_EQ(failing.pixel(6, 6), TRAY_BASE_COLOR);
    EXPECT_GT(pixels_of(failing, TRAY_FAILED_COLOR), 20);
}

// Checks the text first and then that it shows in the drawing.
TEST(TrayIcon, TheBadgeReadsTheCountUpToNineThenNinePlus)
{
    const std::vector<std::pair<int, QString>> cases = {{0, ""}, {1, "1"}, {3, "3"}, {9, "9"}, {10, "9+"}, {12, "9+"}};
    for (const auto& [count, text] : cases)
    {
        EXPECT_EQ(badge_text(count), text) << count;
    }
    // Different counts draw different badges, at the smallest size too.
    const QIcon base = base_icon();
    for (const int size : {16, TRAY_ICON_SIZE})
    {
        EXPECT_NE(draw_tray_icon(base, size, {3, false}), draw_tray_icon(base, size, {4, false})) << size;
        EXPECT_NE(draw_tray_icon(base, size, {9, false}), draw_tray_icon(base, size, {10, false})) << size;
        // 10 and 12 both read "9+", so their images must be identical; 9 and 10 above must differ.
        EXPECT_EQ(draw_tray_icon(base, size, {12, false}), draw_tray_icon(base, size, {10, false})) << size;
    }
}

// The icon handed to the tray has to hold an image for each size, so that a panel need not scale
// one.
TEST(TrayIcon, TheTrayGetsEveryPanelSize)
{
    const QIcon icon = tray_icon_for(base_icon(), {2, false});
    for (const int size : TRAY_ICON_SIZES)
    {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
    }
    // The ratio of 1.0 asks for exactly 16 pixels on any screen. The conversion is needed because
    // images in different formats do not compare equal.
    EXPECT_EQ(icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              draw_tray_icon(base_icon(), 16, {2, false}));
}

// Runs each set of rows through tray_state() and through a controller, whose icon must match the
// one drawn from the expected state.
TEST(TrayController, CountsOnlyRunningTunnelsAndBadgesAnyFailing)
{
    TunnelRow restarting = row("t-again", "again", SessionState::STARTING);
    restarting.restarting = true; // starting again after a failure: failing until it runs
    std::vector<TunnelRow> running_and_restarting = running(3);
    running_and_restarting.push_back(restarting);
    struct Case
    {
        const char* name;
        std::vector<TunnelRow> rows;
        TrayState expected;
    };
    // Starting and stopping tunnels add nothing to the count. A failed or restarting one sets the
    // failing flag and leaves the count of 3 as it was.
    const std::vector<Case> cases = {
        {"none", {}, {0, false}},
        {"three running", running(3), {3, false}},
        {"three running, one starting", running(3, SessionState::STARTING), {3, false}},
        {"three running, one failed", running(3, SessionState::FAILED), {3, true}},
        {"three running, one restarting", running_and_restarting, {3, true}},
        {"twelve running", running(12), {12, false}},
        {"only stopping", {row("t-1", "db", SessionState::STOPPING)}, {0, false}},
    };
    const QIcon base = base_icon();
    for (const Case& c : cases)
    {
        EXPECT_EQ(tray_state(c.rows).running, c.expected.running) << c.name;
        EXPECT_EQ(tray_state(c.rows).failing, c.expected.failing) << c.name;
        // The tray is reported as missing, so the test puts no icon on a real panel; the
        // controller draws its icon all the same.
        TrayController tray(nullptr, {.tray_available = [] { return false; }, .app_icon = base});
        tray.set_rows(c.rows);
        EXPECT_EQ(tray.icon(), draw_tray_icon(base, TRAY_ICON_SIZE, c.expected)) << c.name;
        EXPECT_FALSE(tray.tray_icon()->icon().isNull()) << c.name;
    }
}

// With no icon in the options the controller takes the application's window icon.
TEST(TrayController, DrawsTheApplicationsWindowIconUnlessGivenOne)
{
    const QIcon before = QGuiApplication::windowIcon();
    QGuiApplication::setWindowIcon(base_icon());
    const TrayController tray;
    // Put back before the checks, so they also show that the icon was taken while the controller
    // was being built.
    QGuiApplication::setWindowIcon(before);
    EXPECT_EQ(tray.icon(), draw_tray_icon(base_icon(), TRAY_ICON_SIZE, {}));
    EXPECT_EQ(tray.icon().pixel(2, 2), BASE_BLUE);
}

// Before any rows arrive the menu already has a disabled placeholder, and the tray icon has its
// menu but stays hidden until show().
TEST(TrayController, StartsWithTheEmptyMenuAndThePlainIconAndIsNotShownYet)
{
    const TrayController tray(nullptr, {.tray_available = [] { return false; }, .app_icon = base_icon()});
    EXPECT_EQ(entries(*tray.menu()),
              (std::vector<QString>{"No tunnels defined (off)", "---", "Show Window", "---", "Quit"}));
    EXPECT_EQ(tray.icon(), draw_tray_icon(base_icon(), TRAY_ICON_SIZE, {}));
    EXPECT_EQ(tray.tooltip(), "Velmora\nNo tunnels running");
    EXPECT_FALSE(tray.tray_icon()->isVisible());
    EXPECT_EQ(tray.tray_icon()->contextMenu(), tray.menu());
}

// Rows keep the order they were given in and come ahead of the fixed items. The profile appears in
// brackets just for a row marked as another profile's.
TEST(TrayController, ListsEveryRowWithItsStatePortToggleAndCopyAddress)
{
    TrayController tray;
    TunnelRow bound = row("t-7", "metrics", SessionState::RUNNING);
    // The definition still says 15432, so 19090 in the menu can only have come from the session.
    bound.session->local_port = 19090; // a running tunnel shows the port it really has
    tray.set_rows({
        row("t-1", "orders-db", SessionState::RUNNING),
        row("t-2", "cache", SessionState::STARTING),
        row("t-3", "grafana", SessionState::STOPPING),
        row("t-4", "reports-db", SessionState::FAILED),
        row("t-5", "billing"),
        row("t-6", "audit-db", SessionState::RUNNING, "prod-admin", true), // another profile's, listed alike
        bound,
    });
    EXPECT_EQ(entries(*tray.menu()),
              (std::vector<QString>{"orders-db — Running · port 15432", "cache — Starting · port 15432",
                                    "grafana — Stopping · port 15432", "reports-db — Failed · port 15432",
                                    "billing — Stopped · port 15432", "audit-db (prod-admin) — Running · port 15432",
                                    "metrics — Running · port 19090", "---", "Show Window", "---", "Quit"}));
    // Copy Address beside each toggle, usable while the tunnel runs.
    const std::vector<std::vector<QString>> submenus = {
        {"Stop", "Copy Address"},        {"Stop", "Copy Address (off)"},  {"Stop (off)", "Copy Address (off)"},
        {"Retry", "Copy Address (off)"}, {"Start", "Copy Address (off)"}, {"Stop", "Copy Address"},
        {"Stop", "Copy Address"},
    };
    // The tunnels are the first actions of the menu, so the index of a row is also that of its
    // action.
    for (int i = 0; i < static_cast<int>(submenus.size()); ++i)
    {
        QMenu* submenu = tray.menu()->actions().at(i)->menu();
        ASSERT_NE(submenu, nullptr) << i;
        EXPECT_EQ(entries(*submenu), submenus[static_cast<std::size_t>(i)]) << i;
    }
}

// Uses one tunnel with the port from its definition and one with a session port of its own, to
// show that the address follows the port really in use.
TEST(TrayController, CopyAddressPutsTheTunnelsLocalAddressOnTheClipboard)
{
    TrayController tray;
    TunnelRow bound = row("t-2", "metrics", SessionState::RUNNING);
    bound.session->local_port = 19090;
    tray.set_rows({row("t-1", "orders-db", SessionState::RUNNING), bound});
    QSignalSpy starts(&tray, &TrayController::start_requested);
    QSignalSpy stops(&tray, &TrayController::stop_requested);
    for (const auto& [index, address] :
         std::vector<std::pair<int, QString>>{{0, "127.0.0.1:15432"}, {1, "127.0.0.1:19090"}})
    {
        // Overwritten before each copy, so an action that did nothing would leave "stale" and
        // fail.
        QGuiApplication::clipboard()->setText("stale");
        QAction* copy = item_of(*tray.menu(), index, COPY_ADDRESS_TEXT);
        ASSERT_NE(copy, nullptr);
        copy->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    }
    EXPECT_EQ(starts.count() + stops.count(), 0) << "copying starts and stops nothing";
}

// Running and failed tunnels are named on lines of their own, and a line with no names is left
// out. A tunnel that is simply starting is on neither.
TEST(TrayController, TheTooltipNamesTheRunningAndTheFailingTunnels)
{
    TunnelRow restarting = row("t-again", "search", SessionState::STARTING);
    restarting.restarting = true;
    std::vector<TunnelRow> many = running(7);
    struct Case
    {
        const char* name;
        std::vector<TunnelRow> rows;
        QString tooltip;
    };
    const std::vector<Case> cases = {
        {"nothing defined", {}, "Velmora\nNo tunnels running"},
        {"defined, stopped and starting",
         {row("t-1", "billing"), row("t-2", "cache", SessionState::STARTING)},
         "Velmora\nNo tunnels running"},
        {"running ones, in order, another profile's with its profile",
         {row("t-1", "orders-db", SessionState::RUNNING), row("t-2", "billing"),
          row("t-3", "audit-db", SessionState::RUNNING, "prod-admin", true)},
         "Velmora\nRunning: orders-db, audit-db (prod-admin)"},
        {"failed and restarting ones count as failed",
         {row("t-1", "orders-db", SessionState::RUNNING), row("t-2", "reports-db", SessionState::FAILED), restarting},
         "Velmora\nRunning: orders-db\nFailed: reports-db, search"},
        {"only failed", {row("t-2", "reports-db", SessionState::FAILED)}, "Velmora\nFailed: reports-db"},
        {"beyond five names the rest are counted", many, "Velmora\nRunning: db-0, db-1, db-2, db-3, db-4 and 2 more"},
    };
    for (const Case& c : cases)
    {
        // The function and the controller's tooltip have to give the same text for the same rows.
        EXPECT_EQ(tray_tooltip(c.rows), c.tooltip) << c.name;
        TrayController tray;
        tray.set_rows(c.rows);
        EXPECT_EQ(tray.tooltip(), c.tooltip) << c.name;
    }
}

// Both controllers call show(), and the answer about the tray decides whether that has an effect.
// The returned value tells the caller whether the message was handed to a shown icon.
TEST(TrayController, ShowsAMessageOnlyFromAShownIcon)
{
    TrayController hidden(nullptr, {.tray_available = [] { return false; }});
    hidden.show();
    EXPECT_FALSE(hidden.show_message("Tunnel orders-db failed", "Connection refused", true));
    TrayController shown(nullptr, {.tray_available = [] { return true; }});
    shown.show();
    EXPECT_TRUE(shown.show_message("Tunnel orders-db failed", "Connection refused", true));
}

// The toggle goes by state: running and starting tunnels ask to stop, failed and idle ones ask to
// start. Each signal carries the tunnel's id.
TEST(TrayController, EachItemEmitsStopForAnActiveRowAndStartOtherwise)
{
    TrayController tray;
    tray.set_rows({row("t-run", "a", SessionState::RUNNING), row("t-start", "b", SessionState::STARTING),
                   row("t-failed", "c", SessionState::FAILED), row("t-idle", "d")});
    QSignalSpy starts(&tray, &TrayController::start_requested);
    QSignalSpy stops(&tray, &TrayController::stop_requested);
    for (int i = 0; i < 4; ++i)
    {
        // Nothing here answers the requests with new rows, so the menu is not rebuilt and the
        // indices stay valid through the loop.
        item_of(*tray.menu(), i)->trigger();
    }
    // Asserted first, because at() must not be called beyond the recorded signals.
    ASSERT_EQ(stops.count(), 2);
    EXPECT_EQ(stops.at(0).at(0).toString(), "t-run");
    EXPECT_EQ(stops.at(1).at(0).toString(), "t-start");
    ASSERT_EQ(starts.count(), 2);
    EXPECT_EQ(starts.at(0).at(0).toString(), "t-failed");
    EXPECT_EQ(starts.at(1).at(0).toString(), "t-idle");
}

// Without rows the menu is placeholder, separator, Show Window, separator, Quit, so the two items
// sit at 2 and 4.
TEST(TrayController, ShowWindowQuitAndAClickOnTheIconEmitTheirRequests)
{
    TrayController tray;
    QSignalSpy show(&tray, &TrayController::show_window_requested);
    QSignalSpy quit(&tray, &TrayController::quit_requested);
    const QList<QAction*> actions = tray.menu()->actions();
    actions.at(2)->trigger();
    EXPECT_EQ(show.count(), 1);
    actions.at(4)->trigger();
    EXPECT_EQ(quit.count(), 1);
    // Emitted by hand in place of real clicks. A single and a double click each ask for the
    // window, and a context click does not, since it opens the menu: 1 from the item plus 2 makes
    // 3.
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::Trigger);
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::DoubleClick);
    Q_EMIT tray.tray_icon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(show.count(), 3);
}

// Choosing Stop can bring in new rows while the chosen action is still being triggered. Deleting
// its submenu at that moment would destroy the action under its own call, so the old submenu has
// to outlive the rebuild.
TEST(TrayController, ARebuildFromTheChosenItemLeavesItsSubmenuAliveUntilTheEventLoop)
{
    TrayController tray;
    tray.set_rows({row("t-1", "orders-db", SessionState::RUNNING)});
    // A QPointer turns null when its object is destroyed, which lets the test ask whether the
    // submenu still exists without touching it.
    QPointer<QMenu> old = tray.menu()->actions().at(0)->menu();
    // As the controller does: the stop request changes the state, and the new rows arrive at once.
    QObject::connect(&tray, &TrayController::stop_requested, &tray,
                     [&tray] { tray.set_rows({row("t-1", "orders-db", SessionState::STOPPING)}); });
    // The connected lambda runs inside this call, so the menu has been rebuilt by the time it
    // returns.
    item_of(*tray.menu(), 0)->trigger();
    EXPECT_FALSE(old.isNull());
    EXPECT_EQ(entries(*tray.menu()).front(), "orders-db — Stopping · port 15432");
    // Handles the pending deferred deletions now, as the event loop would do later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull()) << "the replaced submenu is released";
}

// Calls show() twice without a tray: the second call must not log again, and the message is at
// info level, not a warning.
TEST(TrayController, WithoutASystemTrayShowLogsOnceAtInfoAndTheAppCarriesOn)
{
    // Created before the controller, so anything logged while that is built is captured as well.
    test::LogCapture log("tarnlink.ui.tray");
    TrayController tray(nullptr, {.tray_available = [] { return false; }});
    tray.show();
    tray.show();
    EXPECT_FALSE(tray.shown());
    EXPECT_FALSE(tray.tray_icon()->isVisible());
    EXPECT_EQ(log.messages(spdlog::level::info).size(), 1U);
    EXPECT_TRUE(log.warnings().empty());
    // Rows still reach the menu and the icon, ready should a tray appear.
    tray.set_rows(running(2));
    // No icon was passed, so the expected image is drawn from the application's window icon with a
    // count of 2.
    EXPECT_EQ(tray.icon(), draw_tray_icon(QGuiApplication::windowIcon(), TRAY_ICON_SIZE, {2, false}));
}

// shown() reports what the controller did on the answer that a tray exists, so this holds on a
// platform without one too.
TEST(TrayController, WithASystemTrayShowShowsTheIconWithoutLogging)
{
    test::LogCapture log("tarnlink.ui.tray");
    TrayController tray(nullptr, {.tray_available = [] { return true; }});
    tray.show();
    EXPECT_TRUE(tray.shown());
    EXPECT_TRUE(log.records().empty());
}

TEST(TrayController, ByDefaultAsksThePlatformWhetherThereIsATray)
{
    // The default check is the platform's own; the bare platforms the tests run on have no tray.
    test::LogCapture log("tarnlink.ui.tray");
    // Built without options, so the default check is the one in use. The result is compared with
    // the platform's own answer and holds whichever that is.
    TrayController tray;
    tray.show();
    EXPECT_EQ(tray.shown(), QSystemTrayIcon::isSystemTrayAvailable());
}

} // namespace
} // namespace velmora::ui
