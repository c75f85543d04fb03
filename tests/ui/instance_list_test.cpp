/*
 * Drives the instance list widget with mouse and key events and checks its signals, row order,
 * column widths, selection and focus. The table holds cells and buttons just for the rows near the
 * view, so the fixture's helpers scroll to a row before touching it. Instances, favourites,
 * history and running launches are pushed in through setters; clicks come back as signals, and the
 * tests then play the owner and push the new state in. The clock and the width-saving delay are
 * injected, which makes the `ago` texts and the waits predictable.
 */
#include "ui/instance_list.h"

#include "support/widgets.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/row_window.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using aws::FilterMode;
using aws::Instance;
using aws::Reachability;
using test::find_child;

// The fixture's clock stands still at this moment, so an access at 11:00 reads `1h ago` on every
// run.
const auto NOW = *core::parse_iso_timestamp("2024-05-01T12:00:00+00:00");

// Reachability is derived, so this fills in what it is derived from: an SSM status of `Online`, a
// stopped state without a status for offline, or a running state without a status for unknown.
// Running alone does not prove that an instance reports to SSM.
Instance make(std::string id, std::optional<std::string> name, Reachability reachability,
              std::optional<std::string> label = std::nullopt)
{
    Instance instance;
    instance.instance_id = std::move(id);
    instance.name = std::move(name);
    instance.label = std::move(label);
    switch (reachability)
    {
    case Reachability::ONLINE:
        instance.ssm_status = "Online";
        break;
    case Reachability::OFFLINE:
        instance.state = "stopped";
        break;
    case Reachability::UNKNOWN:
        instance.state = "running";
        break;
    }
    return instance;
}

core::RecentAccess access(std::string id, std::string at)
{
    return {std::move(id), core::AccessKind::SHELL, std::move(at), std::nullopt};
}

class InstanceListTest : public ::testing::Test
{
protected:
    // The list is shown and exposed before a test body starts, since scrolling, focus and the rows
    // that get widgets depend on a real viewport. The 30 ms save delay keeps the tests on column
    // widths short.
    InstanceListTest() : list(nullptr, {.width_save_delay_ms = 30, .clock = [] { return NOW; }})
    {
        list.resize(900, 600);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    HoverTable& table() { return *list.table(); }

    // Scrolls first because a cell outside the view has no place to click. The point is in
    // viewport coordinates, so a click built from it has to go to the viewport and not to the
    // table.
    QPoint cell_centre(int row, int column)
    {
        table().scrollTo(table().model()->index(row, column));
        return table().visualRect(table().model()->index(row, column)).center();
    }

    void click_cell(int row, int column)
    {
        QTest::mouseClick(table().viewport(), Qt::LeftButton, Qt::NoModifier, cell_centre(row, column));
    }

    // Scrolls to the row so that its buttons get built, and answers null if there is still no cell
    // widget. The pointer may not outlast a rebuild or a scroll, so callers fetch it again after
    // either.
    QPushButton* row_button(int row, const char* name)
    {
        table().scrollTo(table().model()->index(row, InstanceList::COLUMN_ACTIONS));
        QWidget* cell = table().cellWidget(row, InstanceList::COLUMN_ACTIONS);
        return cell != nullptr ? cell->findChild<QPushButton*>(QString::fromUtf8(name)) : nullptr;
    }

    // Row widgets that are still alive once deferred deletions have run.
    int live_buttons()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return static_cast<int>(table().findChildren<QPushButton*>().size());
    }

    // Moving the keyboard focus needs an active window, so this comes before the focus checks of
    // the keyboard tests. A failed ASSERT returns from this helper only; the calling test goes on.
    void activate()
    {
        list.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&list));
    }

    InstanceList list;
};

TEST_F(InstanceListTest, StarClickTogglesTheFavouriteWithoutOpeningTheSheet)
{
    list.set_instances({make("i-1", "web", Reachability::ONLINE), make("i-2", "db", Reachability::ONLINE)});
    QSignalSpy toggled(&list, &InstanceList::favorite_toggled);
    QSignalSpy sheet(&list, &InstanceList::sheet_requested);

    // With no favourites the input order stands, so row 1 is i-2. A click on the star must not
    // also count as a click on the row, which would open the sheet.
    click_cell(1, InstanceList::COLUMN_STAR);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.front().front().toString(), "i-2");
    EXPECT_EQ(sheet.count(), 0);

    click_cell(1, InstanceList::COLUMN_LAST_USED);
    ASSERT_EQ(sheet.count(), 1);
    EXPECT_EQ(sheet.front().front().toString(), "i-2");
    EXPECT_EQ(toggled.count(), 1);

    // i-2 moves to the top, so its star is now read from row 0. i-gone has no row, yet the set
    // must not lose it.
    list.set_favorites({"i-2", "i-gone"});
    EXPECT_EQ(list.visible_ids(), (std::vector<std::string>{"i-2", "i-1"})) << "favourites first";
    const QTableWidgetItem* star = table().item(0, InstanceList::COLUMN_STAR);
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->text(), "★");
    EXPECT_EQ(star->data(Qt::AccessibleTextRole).toString(), "Favorite");
    EXPECT_EQ(list.favorites(), (std::set<std::string>{"i-2", "i-gone"})) << "an ID without a row stays";
}

TEST_F(InstanceListTest, ShellClickEmitsOnceAndTheBusyLabelSurvivesARefresh)
{
    const std::vector<Instance> rows = {make("i-1", "web", Reachability::ONLINE)};
    list.set_instances(rows);
    QSignalSpy launched(&list, &InstanceList::launch_requested);
    QSignalSpy sheet(&list, &InstanceList::sheet_requested);

    ASSERT_TRUE(test::click(row_button(0, "shellButton")));
    ASSERT_EQ(launched.count(), 1);
    EXPECT_EQ(launched.front().front().toString(), "i-1");
    EXPECT_EQ(sheet.count(), 0) << "the button takes its own click";

    list.set_launching("i-1", true);
    // Looked up again, because a change of launch state may have replaced the row's widgets.
    QPushButton* shell = row_button(0, "shellButton");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->text(), "Opening…");
    EXPECT_FALSE(shell->isEnabled());
    test::click(shell);
    EXPECT_EQ(launched.count(), 1) << "a busy Shell button does not launch again";
    EXPECT_EQ(sheet.count(), 0) << "nor does its click open the row";

    // The launch state is kept by ID, apart from the instances, so pushing the same rows again
    // must not turn the button back to `Shell` while the launch is still running.
    list.set_instances(rows);
    shell = row_button(0, "shellButton");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->text(), "Opening…") << "a refresh during the launch";
    EXPECT_FALSE(shell->isEnabled());

    list.set_launching("i-1", false);
    shell = row_button(0, "shellButton");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->text(), "Shell");
    EXPECT_TRUE(shell->isEnabled());
    EXPECT_TRUE(list.launching_ids().empty());
}

TEST_F(InstanceListTest, RecentIsDisabledWithoutHistoryAndSaysWhy)
{
    list.set_instances({make("i-1", "web", Reachability::ONLINE), make("i-2", "db", Reachability::OFFLINE)});
    QPushButton* recent = list.mode_button(FilterMode::RECENT);
    EXPECT_FALSE(recent->isEnabled());
    EXPECT_EQ(recent->toolTip(), "Instances you launch or tunnel to will show up here");
    EXPECT_EQ(recent->accessibleName(), "Show recent instances");

    list.set_filter_mode(FilterMode::RECENT);
    EXPECT_EQ(list.filter_mode(), FilterMode::ALL) << "a disabled segment cannot be chosen";

    list.set_recent({access("i-2", "2024-05-01T11:00:00+00:00")});
    EXPECT_TRUE(recent->isEnabled());
    EXPECT_EQ(recent->toolTip(), "Only instances you launched or tunnelled to recently, newest first");
    list.set_filter_mode(FilterMode::RECENT);
    EXPECT_EQ(list.visible_ids(), (std::vector<std::string>{"i-2"}));
    EXPECT_EQ(table().item(0, InstanceList::COLUMN_LAST_USED)->text(), "1h ago");

    QSignalSpy rows_changed(&list, &InstanceList::rows_changed);
    // Clearing the history disables the segment that is chosen at this moment. The list has to
    // fall back to ALL, or it would stay in a mode whose button is disabled. Both rows show again,
    // yet rows_changed stays quiet because the instances themselves are the same.
    list.set_recent({});
    EXPECT_EQ(list.filter_mode(), FilterMode::ALL);
    EXPECT_TRUE(list.mode_button(FilterMode::ALL)->isChecked());
    EXPECT_FALSE(recent->isEnabled());
    EXPECT_EQ(recent->toolTip(), "Instances you launch or tunnel to will show up here");
    EXPECT_EQ(list.visible_ids().size(), 2U);
    EXPECT_EQ(rows_changed.count(), 0) << "history is not a change of rows";
}

TEST_F(InstanceListTest, HeaderClicksSortStablyWithFavouritesFirstThenReturnToTheInputOrder)
{
    // Input order is the model's standing order; "b" twice to see stability.
    list.set_instances({make("i-4", "b", Reachability::UNKNOWN), make("i-1", "C", Reachability::ONLINE),
                        make("i-3", "a", Reachability::OFFLINE), make("i-2", "b", Reachability::ONLINE)});
    list.set_favorites({"i-2"});
    QHeaderView* header = table().horizontalHeader();
    // Clicks the middle of a header section, using the position and width the section has at the
    // time of the click.
    const auto click_header = [&](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-4", "i-1", "i-3"}));

    // The first click sorts by name, giving a (i-3), b (i-4), C (i-1) with the favourite i-2 held
    // above them. The second click reverses the three and the third drops the sort, so a column
    // goes through three states.
    click_header(InstanceList::COLUMN_NAME);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-3", "i-4", "i-1"})) << "ascending, case-insensitive";
    EXPECT_TRUE(header->isSortIndicatorShown());
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    click_header(InstanceList::COLUMN_NAME);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-1", "i-4", "i-3"})) << "descending: equal names keep input order";
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);

    click_header(InstanceList::COLUMN_NAME);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-4", "i-1", "i-3"})) << "unsorted, favourites still first";
    EXPECT_FALSE(header->isSortIndicatorShown());

    // Two clicks leave the name column in descending order; the next column must start ascending
    // and not take over that direction. Ascending reachability runs online, offline, unknown,
    // hence i-1, i-3, i-4 below the favourite.
    click_header(InstanceList::COLUMN_NAME);
    click_header(InstanceList::COLUMN_NAME);
    click_header(InstanceList::COLUMN_PILL);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-1", "i-3", "i-4"})) << "another column starts ascending";
    EXPECT_EQ(header->sortIndicatorSection(), InstanceList::COLUMN_PILL);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    click_header(InstanceList::COLUMN_STAR);
    click_header(InstanceList::COLUMN_ACTIONS);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-2", "i-1", "i-3", "i-4"})) << "star and actions do not sort";
    EXPECT_EQ(header->sortIndicatorSection(), InstanceList::COLUMN_PILL);

    // By history i-3 would come before i-1, as 11:00 is newer than 10:00. The reachability sort is
    // still on and puts the online i-1 first.
    list.set_recent({access("i-3", "2024-05-01T11:00:00+00:00"), access("i-1", "2024-05-01T10:00:00+00:00")});
    list.set_filter_mode(FilterMode::RECENT);
    EXPECT_EQ(list.visible_ids(), (Ids{"i-1", "i-3"})) << "the header sort wins over newest first";
}

TEST_F(InstanceListTest, FilterMatchesIdNameAndLabelWithTheSharedCaseFolding)
{
    list.set_instances({make("i-0abc", "web-1", Reachability::ONLINE),
                        make("i-0def", std::nullopt, Reachability::UNKNOWN, "Bastion-İstanbul"),
                        make("i-0fed", "ΣΕΡΒΕΡ", Reachability::OFFLINE)});
    struct Case
    {
        QString filter;
        std::vector<std::string> shown;
    };
    // A text is looked for inside the ID, name and label, trimmed and without regard to case:
    // `0de` with spaces around it finds i-0def. The last case matches nothing and so sets up the
    // empty-state checks after the loop.
    for (const auto& [filter, shown] : std::vector<Case>{
             {"I-0AB", {"i-0abc"}},
             {"WEB", {"i-0abc"}},
             {"bastion-istanbul", {"i-0def"}}, // İ folds to i
             {"σερβερ", {"i-0fed"}},
             {"  0de  ", {"i-0def"}},
             {"i-0", {"i-0abc", "i-0def", "i-0fed"}},
             {"nothing", {}},
         })
    {
        list.set_filter(filter);
        EXPECT_EQ(list.visible_ids(), shown) << filter.toStdString();
    }
    EXPECT_TRUE(list.showing_empty_state());
    EXPECT_EQ(list.empty_message(), "No instances match this filter.");

    auto* field = find_child<QLineEdit>(list, "instanceFilter");
    // Empties the field first, since the loop left `nothing` in it and the typed keys would be
    // mixed with that.
    list.clear_filter();
    test::type_into(field, "I-0FE");
    EXPECT_EQ(list.visible_ids(), (std::vector<std::string>{"i-0fed"})) << "typed key by key";
}

TEST_F(InstanceListTest, EmptyStatesFollowTheSegment)
{
    const QString no_instances_start = "No instances found for this profile.";
    // RECENT is left out because it cannot be chosen without history. The loop ends in ONLINE,
    // which is why the offline instance set next is not shown and the message speaks of SSM.
    for (const FilterMode mode : {FilterMode::ALL, FilterMode::FAVORITES, FilterMode::ONLINE})
    {
        list.set_filter_mode(mode);
        EXPECT_TRUE(list.showing_empty_state());
        EXPECT_TRUE(list.empty_message().startsWith(no_instances_start)) << aws::to_text(mode);
    }
    list.set_instances({make("i-1", "web", Reachability::OFFLINE)});
    EXPECT_EQ(list.empty_message(), "No instance in this profile is reporting to SSM right now.");
    list.set_filter_mode(FilterMode::FAVORITES);
    EXPECT_EQ(list.empty_message(), "No favorites for this profile yet — click ☆ on a row.");
    list.set_favorites({"i-1"});
    EXPECT_FALSE(list.showing_empty_state());
    list.set_filter("zzz");
    EXPECT_EQ(list.empty_message(), "No instances match this filter.") << "a favourite hidden by the text";
    list.clear_filter();
    // i-9 has no row here. The history is enough to enable RECENT, but no listed instance belongs
    // to it, so the segment explains its own emptiness.
    list.set_recent({access("i-9", "2024-05-01T11:00:00+00:00")});
    list.set_filter_mode(FilterMode::RECENT);
    EXPECT_EQ(list.empty_message(), "Nothing launched recently in this profile.");
}

TEST_F(InstanceListTest, ASavedWidthIsRestoredAndNotRefitted)
{
    // Wide enough that no column has to give way to keep the buttons in view.
    list.resize(1400, 600);
    QSignalSpy saved(&list, &InstanceList::column_widths_changed);
    // Widths are keyed by column name. A restored one counts as chosen by the user, so 233 must
    // survive the first fit to the contents.
    list.restore_column_widths({{"last_used", 233}, {"reachability", 0}});
    EXPECT_EQ(saved.count(), 0) << "restoring is not a drag";
    list.set_instances({make("i-1", std::string(80, 'x'), Reachability::ONLINE)});
    EXPECT_TRUE(test::wait_until([&] { return table().columnWidth(InstanceList::COLUMN_LAST_USED) == 233; }))
        << "the saved width wins over the fit: " << table().columnWidth(InstanceList::COLUMN_LAST_USED);
    const int fitted = table().columnWidth(InstanceList::COLUMN_PILL);
    EXPECT_GT(fitted, MINIMUM_SECTION_SIZE) << "a width of 0 is not applied: that column is fitted";

    // Later rebuilds never fit again.
    table().setColumnWidth(InstanceList::COLUMN_PILL, fitted + 40);
    list.set_instances({make("i-2", std::string(120, 'y'), Reachability::UNKNOWN)});
    EXPECT_EQ(table().columnWidth(InstanceList::COLUMN_PILL), fitted + 40);
    // setColumnWidth acts like a drag and starts the save delay. Waiting for that save here keeps
    // it from being counted with the two drags that follow.
    ASSERT_TRUE(test::wait_for_signal(saved, 1));

    // Two drags within the delay are one save; a drag just before quitting is flushed at once.
    saved.clear();
    table().setColumnWidth(InstanceList::COLUMN_LAST_USED, 200);
    table().setColumnWidth(InstanceList::COLUMN_LAST_USED, 210);
    ASSERT_TRUE(test::wait_for_signal(saved, 1));
    // Twice the 30 ms delay, long enough for a second save to appear if the two changes had not
    // been merged into one.
    QTest::qWait(60);
    EXPECT_EQ(saved.count(), 1);
    table().setColumnWidth(InstanceList::COLUMN_PILL, 150);
    list.flush_column_widths();
    EXPECT_EQ(saved.count(), 2);
    // Just the two columns whose width was restored or dragged are reported, with their latest
    // values; columns that were merely fitted are not.
    EXPECT_EQ(list.column_widths(), (core::ColumnWidths{{"reachability", 150}, {"last_used", 210}}));
    list.flush_column_widths();
    EXPECT_EQ(saved.count(), 2) << "nothing pending";
}

TEST_F(InstanceListTest, KeyboardReachesTheRowsAndReturnOpensTheSelectedOne)
{
    list.set_instances({make("i-1", "web", Reachability::ONLINE), make("i-2", "db", Reachability::ONLINE)});
    activate();
    QSignalSpy sheet(&list, &InstanceList::sheet_requested);
    list.focus_filter();
    auto* field = find_child<QLineEdit>(list, "instanceFilter");
    // Down in the filter field moves the focus to the table and selects the first row, so the list
    // can be reached without a mouse. Return and the keypad's Enter are different keys to Qt,
    // hence the separate checks below.
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(table().hasFocus());
    EXPECT_EQ(list.selected_instance_id(), "i-1");
    QTest::keyClick(&table(), Qt::Key_Down);
    EXPECT_EQ(list.selected_instance_id(), "i-2");
    QTest::keyClick(&table(), Qt::Key_Return);
    ASSERT_EQ(sheet.count(), 1);
    EXPECT_EQ(sheet.front().front().toString(), "i-2");
    QTest::keyClick(&table(), Qt::Key_Enter);
    EXPECT_EQ(sheet.count(), 2);

    // Tab walks the row's buttons and Shift+Tab walks back to the row.
    QTest::keyClick(&table(), Qt::Key_Tab);
    QWidget* shell = QApplication::focusWidget();
    ASSERT_EQ(shell, row_button(1, "shellButton"));
    QTest::keyClick(shell, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), row_button(1, "tunnelButton"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), row_button(1, "shellButton"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_TRUE(table().hasFocus());

    // A launch started from the keyboard disables the focused Shell button: the focus stays in the table.
    QTest::keyClick(&table(), Qt::Key_Tab);
    // Space asks for a launch, and the test then marks it as running, as the owner would. Qt takes
    // the focus from a widget that gets disabled, so without special care the next key press could
    // go to something outside the table.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    list.set_launching("i-2", true);
    EXPECT_TRUE(table().hasFocus());
    EXPECT_EQ(list.selected_instance_id(), "i-2");

    // A refresh keeps the selection by ID, wherever the row moved.
    list.set_favorites({"i-2"});
    EXPECT_EQ(list.selected_instance_id(), "i-2");
    // i-2 went from row 1 to row 0 as a favourite, and the current row followed it.
    EXPECT_EQ(table().currentRow(), 0);
}

TEST_F(InstanceListTest, EveryRowsButtonsSayWhatTheyDoAndActByMouseAndByKeyboard)
{
    constexpr int FLEET = 120;
    const std::array<Reachability, 3> kinds = {Reachability::ONLINE, Reachability::OFFLINE, Reachability::UNKNOWN};
    std::vector<Instance> fleet;
    for (int n = 0; n < FLEET; ++n)
    {
        // The padded number lets the loop below get n back from the ID, `i-0042` giving 42. From
        // it, n % 3 tells the expected reachability and n % 7 whether a launch is running.
        fleet.push_back(make(fmt::format("i-{:04}", n), fmt::format("host-{:04}", n), kinds[n % 3]));
    }
    list.set_instances(fleet);
    for (int n = 0; n < FLEET; n += 7)
    {
        list.set_launching(fleet[static_cast<std::size_t>(n)].instance_id, true);
    }
    activate();
    QSignalSpy launched(&list, &InstanceList::launch_requested);
    QSignalSpy tunnelled(&list, &InstanceList::tunnel_requested);
    QSignalSpy sheet(&list, &InstanceList::sheet_requested);
    const std::map<Reachability, QString> shell_tips = {
        {Reachability::ONLINE, "Open an interactive shell in Terminal"},
        {Reachability::OFFLINE, "This instance is not reporting to SSM, so the session will probably fail — but "
                                "inventory can be stale, so it is worth a try."},
        {Reachability::UNKNOWN, "Discovery could not confirm this instance is reachable. The session may still "
                                "work."},
    };
    int most_buttons = 0;
    for (int row = 0; row < FLEET; ++row)
    {
        const std::string id = list.visible_ids()[static_cast<std::size_t>(row)];
        const int n = std::stoi(id.substr(2));
        const bool busy = n % 7 == 0;
        const QString name = QString::fromStdString(fmt::format("host-{:04}", n));
        SCOPED_TRACE(id);

        QPushButton* shell = row_button(row, "shellButton");
        QPushButton* tunnel = row_button(row, "tunnelButton");
        ASSERT_NE(shell, nullptr);
        ASSERT_NE(tunnel, nullptr);
        EXPECT_EQ(shell->text(), busy ? "Opening…" : "Shell");
        EXPECT_EQ(shell->isEnabled(), !busy);
        EXPECT_EQ(shell->toolTip(), shell_tips.at(kinds[static_cast<std::size_t>(n % 3)]));
        EXPECT_EQ(shell->accessibleName(), "Open a shell on " + name);
        EXPECT_EQ(tunnel->text(), "Tunnel");
        EXPECT_TRUE(tunnel->isEnabled());
        EXPECT_EQ(tunnel->toolTip(), "Open the tunnel dialog pre-filled with this instance");
        EXPECT_EQ(tunnel->accessibleName(), "New tunnel via " + name);

        // By mouse.
        const auto launches = launched.count();
        test::click(shell);
        // Compared with the count before this row: a busy row adds no launch, while the others add
        // one by mouse and a second one by keyboard.
        ASSERT_EQ(launched.count(), launches + (busy ? 0 : 1));
        if (!busy)
        {
            EXPECT_EQ(launched.back().front().toString(), QString::fromStdString(id));
        }
        test::click(row_button(row, "tunnelButton"));
        // Each finished row has added two tunnel requests, one by mouse and one by keyboard. In
        // row 3 the count goes from 6 to 7 here and to 8 after the Space below.
        ASSERT_EQ(tunnelled.count(), row * 2 + 1);
        EXPECT_EQ(tunnelled.back().front().toString(), QString::fromStdString(id));

        // By keyboard: Tab from the row to its buttons, Space presses, Tab again leaves the table.
        table().selectRow(row);
        table().setFocus(Qt::OtherFocusReason);
        QTest::keyClick(&table(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // A busy row's Shell button is disabled and cannot take the focus, so Tab goes straight to
        // Tunnel, which stays usable during a launch.
        EXPECT_EQ(focused, busy ? row_button(row, "tunnelButton") : row_button(row, "shellButton"));
        if (!busy)
        {
            QTest::keyClick(focused, Qt::Key_Space);
            ASSERT_EQ(launched.count(), launches + 2);
            EXPECT_EQ(launched.back().front().toString(), QString::fromStdString(id));
            QTest::keyClick(focused, Qt::Key_Tab);
            focused = QApplication::focusWidget();
            EXPECT_EQ(focused, row_button(row, "tunnelButton"));
        }
        QTest::keyClick(focused, Qt::Key_Space);
        ASSERT_EQ(tunnelled.count(), row * 2 + 2);
        EXPECT_EQ(tunnelled.back().front().toString(), QString::fromStdString(id));
        QTest::keyClick(focused, Qt::Key_Tab);
        EXPECT_FALSE(table().isAncestorOf(QApplication::focusWidget())) << "the last button hands Tab on";
        most_buttons = std::max(most_buttons, live_buttons());
    }
    EXPECT_EQ(sheet.count(), 0) << "no button click reached the row";
    // The bound allows two buttons for each row that may be built: the rows in view plus one that
    // is partly visible, a margin above and below, and two rows of slack. It is held against the
    // highest count seen on the whole walk, so rows left behind must have released their buttons.
    const int rows_in_view = table().viewport()->height() / ROW_HEIGHT + 1;
    EXPECT_LE(most_buttons, 2 * (rows_in_view + 2 * WINDOW_MARGIN_ROWS + 2))
        << "buttons exist for the rows in view only";
}

TEST_F(InstanceListTest, AFleetHoldsWidgetsForTheRowsInViewOnly)
{
    std::vector<Instance> fleet;
    for (int n = 0; n < 5000; ++n)
    {
        fleet.push_back(make(fmt::format("i-{:05}", n), fmt::format("node-{:05}", n), Reachability::ONLINE));
    }
    list.set_instances(fleet);
    EXPECT_EQ(table().rowCount(), 5000);
    const int first_screen = live_buttons();
    EXPECT_GT(first_screen, 0);
    // Buttons for every row would come to 10,000. The count has to follow the height of the view
    // and not the number of instances.
    EXPECT_LT(first_screen, 80);
    EXPECT_EQ(table().cellWidget(4999, InstanceList::COLUMN_ACTIONS), nullptr);

    table().verticalScrollBar()->setValue(table().verticalScrollBar()->maximum());
    EXPECT_NE(table().cellWidget(4999, InstanceList::COLUMN_ACTIONS), nullptr);
    EXPECT_EQ(table().cellWidget(0, InstanceList::COLUMN_ACTIONS), nullptr);
    // Jumping to the end must also release the rows left behind: row 0 loses its cell items as
    // well as its buttons. The total may grow by two, the buttons of one more row at the edge of
    // the view.
    EXPECT_EQ(table().item(0, InstanceList::COLUMN_NAME), nullptr);
    EXPECT_LE(live_buttons(), first_screen + 2);
    const QTableWidgetItem* last = table().item(4999, InstanceList::COLUMN_NAME);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text(), "node-04999");
    EXPECT_EQ(last->data(Qt::UserRole).toString(), "i-04999");
    EXPECT_EQ(last->data(SECONDARY_ROLE).value<Segments>(), (Segments{{"i-04999", true}}));
    EXPECT_EQ(list.instance_at(4999)->instance_id, "i-04999");
}

TEST_F(InstanceListTest, AShorterListUnderTheKeyboardCursorFillsOnlyTheRowsItHas)
{
    // The cursor's row is cut off: the table moves the cursor and scrolls to it while the cut rows are still
    // there, and whatever it scrolls into view must be filled from the new, shorter list.
    std::vector<Instance> fleet;
    for (int n = 0; n < 60; ++n)
    {
        fleet.push_back(make(fmt::format("i-{:05}", n), fmt::format("node-{:05}", n), Reachability::ONLINE));
    }
    list.set_instances(fleet);
    list.set_favorites({"i-00003"});
    // The cursor sits on row 50 and the filter below leaves a single row, so the rows that are cut
    // off include the cursor's.
    table().setCurrentIndex(table().model()->index(50, InstanceList::COLUMN_NAME));
    ASSERT_GT(table().verticalScrollBar()->value(), 0) << "scrolled down to the cursor";

    list.set_filter_mode(FilterMode::FAVORITES);
    EXPECT_EQ(list.visible_ids(), std::vector<std::string>{"i-00003"});
    ASSERT_NE(table().item(0, InstanceList::COLUMN_NAME), nullptr);
    EXPECT_EQ(table().item(0, InstanceList::COLUMN_NAME)->text(), "node-00003");
}

// An instance just added by its ID is the row the user looks for: once a list holds it, it is selected, in view
// and has the keys, whatever filter or segment hid it; a switch to another profile before that forgets it. One
// added to a profile just chosen, whose first list is still on the way, waits for that list.
TEST_F(InstanceListTest, ARevealedInstanceIsSelectedAndInViewOnceListed)
{
    std::vector<Instance> fleet;
    for (int n = 0; n < 400; ++n)
    {
        fleet.push_back(make(fmt::format("i-{:05}", n), fmt::format("node-{:05}", n), Reachability::ONLINE));
    }
    // The last one of the fleet, so a list without its final element lacks just this instance. Its
    // row is far below the first screen, so it comes into view only by scrolling.
    const std::string added = "i-00399";
    struct Case
    {
        const char* title;
        std::function<void()> before;
        bool listed_later; // the list that holds it arrives after the reveal
        bool switch_profile;
        const char* shown_before = "dev"; // the profile of the list shown when it was added (to dev)
    };
    // In the fourth case the instance is both filtered out by FAVORITES and not yet listed. The
    // fifth changes the profile after the reveal, which must cancel it. The last is the reverse:
    // the list still shows ops when the instance is added to dev, and the switch to dev must keep
    // the request alive.
    const std::vector<Case> cases{
        {"listed already", [] {}, false, false},
        {"arrives with the next list", [] {}, true, false},
        {"hidden by the filter", [&] { list.set_filter("node-00001"); }, false, false},
        {"hidden by Favourites", [&] { list.mode_button(aws::FilterMode::FAVORITES)->click(); }, true, false},
        {"profile switched first", [] {}, true, true},
        {"added while the profile's first list loads", [] {}, true, false, "ops"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The widget is shared by the cases, so each starts from the same filter, segment,
        // favourite, scroll position and empty selection. Otherwise the selection left by the
        // previous case, which is the same instance, could pass for a result.
        list.set_context(c.shown_before, "eu-west-1");
        list.set_filter({});
        list.mode_button(aws::FilterMode::ALL)->click();
        list.set_favorites({"i-00000"});
        list.set_instances(c.listed_later ? std::vector<Instance>(fleet.begin(), fleet.end() - 1) : fleet);
        table().scrollToTop();
        table().clearSelection();
        c.before();
        list.reveal(added, "dev");
        if (c.switch_profile)
        {
            list.set_context("ops", "eu-west-1");
        }
        else
        {
            // Where the list already shows dev, setting it again must not count as a switch and
            // drop the request. In the last case this is the real switch to the profile named in
            // reveal().
            list.set_context("dev", "eu-west-1");
        }
        if (c.listed_later)
        {
            EXPECT_NE(list.selected_instance_id(), added) << "nothing to show yet";
            list.set_instances(fleet);
        }
        if (c.switch_profile)
        {
            EXPECT_NE(list.selected_instance_id(), added);
            continue;
        }
        ASSERT_EQ(list.selected_instance_id(), added);
        const std::vector<std::string> ids = list.visible_ids();
        const auto row = static_cast<int>(std::find(ids.begin(), ids.end(), added) - ids.begin());
        const QModelIndex index = table().model()->index(row, InstanceList::COLUMN_NAME);
        EXPECT_TRUE(table().viewport()->rect().intersects(table().visualRect(index))) << "in view";
        EXPECT_TRUE(table().hasFocus());
        // Later lists leave the selection to the user.
        table().clearSelection();
        list.set_instances(fleet);
        EXPECT_NE(list.selected_instance_id(), added);
    }
}

// Rows of several profiles and regions bring their columns, but never at the cost of readable names: at the
// window's narrowest Region goes first, then Profile; with room again they come back.
TEST_F(InstanceListTest, ProfileAndRegionColumnsGiveWayBeforeTheNames)
{
    std::vector<Instance> rows;
    for (int n = 0; n < 20; ++n)
    {
        Instance row = make(fmt::format("i-{:05}", n), fmt::format("analytics-worker-{:02}", n), Reachability::ONLINE);
        row.profile = "demo-analytics";
        row.region = "eu-west-1";
        rows.push_back(row);
    }
    list.set_instances(rows);
    const auto shown = [&](int column) { return !table().isColumnHidden(column); };
    // 540 px is what the list gets in the window at its minimum.
    for (const int width : {1200, 540, 1200})
    {
        SCOPED_TRACE(width);
        list.resize(width, 600);
        // Delivers the pending resize and layout events, so that the columns have settled before
        // they are read.
        QCoreApplication::processEvents();
        const bool wide = width > 1000;
        // At 1200 both columns must show; at 540 it is enough that one of them is hidden, since
        // the check compares both being shown with `wide`. The second 1200 proves that the hiding
        // is undone.
        EXPECT_EQ(shown(InstanceList::COLUMN_PROFILE) && shown(InstanceList::COLUMN_REGION), wide);
        EXPECT_GE(table().columnWidth(InstanceList::COLUMN_NAME), InstanceList::NAME_MINIMUM_WIDTH);
    }
}

} // namespace
} // namespace velmora::ui
