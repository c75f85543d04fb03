/*
 * Drives an activity log widget through its public calls and compares what it then reports: text,
 * filter items, signal counts, scroll position and search status. Entries come in as app events,
 * tunnel events or tunnel lines, go into a ring of bounded size, and reach the text view in
 * batches on a timer or a flush. Most tests use a fixture whose batches arrive on the next event
 * loop turn; tests of batching use a one-minute interval, and tests of scrolling, wrapping and
 * focus need a window really shown. The time and search helpers are free functions and are checked
 * without a widget. The widget tests need a running QApplication.
 */
#include "ui/widgets/activity_view.h"

#include "support/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora::ui
{
namespace
{

// Decodes as UTF-8 because some expected lines hold characters such as a long dash. The join adds
// no newline at the end, so the result can be compared with text() directly; an empty last entry
// still shows up as a final newline.
QString lines(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts)
    {
        list << QString::fromUtf8(text);
    }
    return list.join(u'\n');
}

// GoogleTest builds a new fixture for each test, so the ring, the filter items and the selection
// start empty every time.
class ActivityViewTest : public ::testing::Test
{
protected:
    // A flush interval of 0: lines reach the view on the next turn of the event loop.
    ActivityView view{nullptr, {.flush_interval_ms = 0}};
};

TEST_F(ActivityViewTest, ShowsEventsUnchangedAndTunnelLinesUnderTheirName)
{
    // An app event belongs to no tunnel and adds no filter item. The two items after "All
    // activity" come from the tunnel lines below, in the order their ids first appear.
    view.add_event("Tunnel orders-db: starting");
    view.add_tunnel_line("t-1", "orders-db", "Starting session with SessionId: dev-0a1b");
    view.add_tunnel_line("t-2", "cache", "Waiting for connections...");
    EXPECT_EQ(view.text(), lines({"Tunnel orders-db: starting", "[orders-db] Starting session with SessionId: dev-0a1b",
                                  "[cache] Waiting for connections..."}));
    EXPECT_EQ(view.entry_count(), 3U);
    EXPECT_EQ(view.filter_labels(), QStringList({"All activity", "orders-db", "cache"}));
    EXPECT_EQ(view.current_tunnel_id(), std::nullopt);
}

TEST_F(ActivityViewTest, TheRingDropsTheOldestEntryAtTheFiveThousandAndFirst)
{
    QSignalSpy changed(&view, &ActivityView::entries_changed);
    for (std::size_t n = 0; n <= MAX_ENTRIES; ++n)
    {
        view.add_tunnel_line("t-1", "orders-db", "line " + std::to_string(n));
    }
    EXPECT_EQ(view.entry_count(), MAX_ENTRIES);
    // Every stored entry signals, including the one that pushes another out. The count therefore
    // reaches 5001 while entry_count() stays at 5000.
    EXPECT_EQ(changed.count(), static_cast<int>(MAX_ENTRIES) + 1);
    const QStringList shown = view.text().split(u'\n');
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(MAX_ENTRIES));
    EXPECT_EQ(shown.front(), "[orders-db] line 1");
    EXPECT_EQ(shown.back(), "[orders-db] line 5000");

    // A re-render draws from the ring alone, so the dropped line stays gone.
    view.show_tunnel("t-1");
    // Goes back to all entries because the tunnel filter shows lines without the "[orders-db]"
    // prefix that the next check expects.
    view.show_tunnel(std::nullopt);
    EXPECT_EQ(view.text().split(u'\n').front(), "[orders-db] line 1");
}

TEST_F(ActivityViewTest, LinesAddedBetweenFlushesReachTheViewTogetherInOrder)
{
    // A minute is far longer than the test runs, so the timer cannot deliver anything and the
    // lines stay pending.
    ActivityView slow(nullptr, {.flush_interval_ms = 60000});
    slow.add_event("first");
    slow.add_tunnel_line("t-1", "db", "second");
    // Reads the widget itself, before any call to text(). text() includes lines that are still
    // waiting, so it could not show that they are held back.
    EXPECT_TRUE(slow.view()->toPlainText().isEmpty()) << "nothing reaches the view per line";
    EXPECT_EQ(slow.text(), lines({"first", "[db] second"}));
    slow.add_event("third");
    EXPECT_EQ(slow.text(), lines({"first", "[db] second", "third"}));
}

TEST_F(ActivityViewTest, AFloodLongerThanTheRingKeepsTheNewestLinesOnly)
{
    ActivityView slow(nullptr, {.flush_interval_ms = 60000});
    slow.add_event("before the flood");
    // Reading the text here gets the event out of the pending batch, so the flood has to replace a
    // line already delivered as well as trim itself.
    ASSERT_EQ(slow.text(), "before the flood");
    for (std::size_t n = 0; n < MAX_ENTRIES + 10; ++n)
    {
        slow.add_tunnel_line("t-1", "db", std::to_string(n));
    }
    const QStringList shown = slow.text().split(u'\n');
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(MAX_ENTRIES));
    EXPECT_EQ(shown.front(), "[db] 10");
    EXPECT_EQ(shown.back(), "[db] 5009");
}

// A repeat is judged against the last event, not the last entry. Tunnel lines neither reset that
// comparison nor get dropped as repeats themselves.
TEST_F(ActivityViewTest, RepeatedEventsAreDroppedUntilAnotherEventComesBetween)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> adds; // (tunnel id or null, text)
        std::size_t entries;
        int signals;
    };
    // In the second case the event and both equal tunnel lines are stored, which makes 3, and the
    // closing event is dropped because the last event had the same text. The signal count equals
    // the entry count in every case, so a dropped repeat must emit nothing.
    const std::vector<Case> cases = {
        {"the same event twice in a row", {{nullptr, "Access denied"}, {nullptr, "Access denied"}}, 1, 1},
        {"the same event after tunnel lines",
         {{nullptr, "Access denied"}, {"t-1", "line"}, {"t-1", "line"}, {nullptr, "Access denied"}},
         3,
         3},
        {"a different event in between",
         {{nullptr, "Access denied"}, {nullptr, "Refreshed"}, {nullptr, "Access denied"}},
         3,
         3},
        {"an event that differs only in case", {{nullptr, "Refreshed"}, {nullptr, "refreshed"}}, 2, 2},
    };
    for (const Case& c : cases)
    {
        // Each case needs its own view: the first three all begin with "Access denied", and a
        // shared view could drop that as a repeat from the case before.
        ActivityView fresh(nullptr, {.flush_interval_ms = 0});
        QSignalSpy changed(&fresh, &ActivityView::entries_changed);
        for (const auto& [tunnel, text] : c.adds)
        {
            if (tunnel == nullptr)
            {
                fresh.add_event(text);
            }
            else
            {
                fresh.add_tunnel_line(tunnel, "db", text);
            }
        }
        EXPECT_EQ(fresh.entry_count(), c.entries) << c.name;
        EXPECT_EQ(changed.count(), c.signals) << c.name;
    }
}

TEST_F(ActivityViewTest, AnEventThatRolledOutOfTheRingMayBeAddedAgain)
{
    view.add_event("Access denied");
    // Fills the whole ring with tunnel lines, which pushes the event out. With fewer lines the
    // event would still be held, and the second "Access denied" would be dropped, since tunnel
    // lines do not count as another event.
    for (std::size_t n = 0; n < MAX_ENTRIES; ++n)
    {
        view.add_tunnel_line("t-1", "db", "x");
    }
    view.add_event("Access denied");
    EXPECT_EQ(view.text().split(u'\n').back(), "Access denied");
}

TEST_F(ActivityViewTest, AFilteredTunnelShowsItsOwnLinesUnprefixedAndCopiesExactlyThat)
{
    view.add_event("Tunnel orders-db: running");
    view.add_tunnel_line("t-1", "orders-db", "Port 15432 opened for sessionId dev-0a1b.");
    view.add_tunnel_line("t-2", "cache", "Waiting for connections...");
    view.add_tunnel_line("t-1", "orders-db", "Connection accepted for session [dev-0a1b]");

    view.show_tunnel("t-1");
    EXPECT_EQ(view.current_tunnel_id(), "t-1");
    EXPECT_EQ(view.filter()->currentText(), "orders-db");
    const QString expected =
        lines({"Port 15432 opened for sessionId dev-0a1b.", "Connection accepted for session [dev-0a1b]"});
    EXPECT_EQ(view.text(), expected);

    // Puts known text on the clipboard first, so a button that copies nothing fails the comparison
    // instead of passing on leftovers.
    QGuiApplication::clipboard()->setText("stale");
    ASSERT_TRUE(test::click(view.copy_button()));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
}

TEST_F(ActivityViewTest, WhileFilteredOtherEntriesAreStoredAndCountedButNotShown)
{
    view.add_tunnel_line("t-1", "orders-db", "one");
    view.add_tunnel_line("t-2", "cache", "two");
    view.show_tunnel("t-1");
    // Created after the first two lines, so it counts only the three entries that arrive while the
    // filter is on. Two of those are hidden and still have to signal.
    QSignalSpy changed(&view, &ActivityView::entries_changed);

    view.add_event("Refreshed 12 instances");
    view.add_tunnel_line("t-2", "cache", "three");
    view.add_tunnel_line("t-1", "orders-db", "four");
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(view.entry_count(), 5U);
    EXPECT_EQ(view.text(), lines({"one", "four"}));

    // Back to everything: every entry, tunnel lines with their bracketed name.
    view.filter()->setCurrentIndex(0);
    // Item 0 is "All activity" and stands for no tunnel, so choosing it in the box has the same
    // effect as show_tunnel(std::nullopt).
    EXPECT_EQ(view.current_tunnel_id(), std::nullopt);
    EXPECT_EQ(view.text(),
              lines({"[orders-db] one", "[cache] two", "Refreshed 12 instances", "[cache] three", "[orders-db] four"}));
}

TEST_F(ActivityViewTest, ATunnelsStateChangesShowUnderAllAsEventsAndUnderThatTunnelsFilterOnly)
{
    view.add_tunnel_event("t-1", "orders-db", "Tunnel orders-db: starting");
    view.add_tunnel_line("t-1", "orders-db", "Port 15432 opened for sessionId dev-0a1b.");
    view.add_tunnel_event("t-2", "cache", "Tunnel cache: failed — i-0e5f is not connected.");
    view.add_event("Refreshed dev: 7 instances");
    view.add_tunnel_event("t-1", "orders-db", "Tunnel orders-db: failed — No answer from db.internal:5432");
    // Same text as the event just before it, so six calls leave five entries. The repeat rule
    // covers tunnel events as well as app events.
    view.add_tunnel_event("t-1", "orders-db", "Tunnel orders-db: failed — No answer from db.internal:5432");
    EXPECT_EQ(view.entry_count(), 5U) << "a repeated state change is dropped like any repeated event";
    EXPECT_EQ(view.filter_labels(), QStringList({"All activity", "orders-db", "cache"}));

    // Under everything, exactly as an app event: no name in front.
    EXPECT_EQ(view.text(), lines({"Tunnel orders-db: starting", "[orders-db] Port 15432 opened for sessionId dev-0a1b.",
                                  "Tunnel cache: failed — i-0e5f is not connected.", "Refreshed dev: 7 instances",
                                  "Tunnel orders-db: failed — No answer from db.internal:5432"}));
    view.show_tunnel("t-1");
    EXPECT_EQ(view.text(), lines({"Tunnel orders-db: starting", "Port 15432 opened for sessionId dev-0a1b.",
                                  "Tunnel orders-db: failed — No answer from db.internal:5432"}));
    view.show_tunnel("t-2");
    EXPECT_EQ(view.text(), "Tunnel cache: failed — i-0e5f is not connected.");

    // Arriving while filtered: shown at once under its own tunnel, stored but hidden under another.
    view.add_tunnel_event("t-2", "cache", "Tunnel cache: starting");
    view.add_tunnel_event("t-1", "orders-db", "Tunnel orders-db: starting");
    EXPECT_EQ(view.text(), lines({"Tunnel cache: failed — i-0e5f is not connected.", "Tunnel cache: starting"}));
}

// The prefix is not fixed when a line arrives. It follows the tunnel's current name, looked up by
// id, so a rename also changes lines already on show.
TEST_F(ActivityViewTest, ARenameChangesTheFilterItemAndEveryEarlierPrefix)
{
    view.add_tunnel_line("t-1", "orders-db", "one");
    view.add_tunnel_line("t-2", "cache", "two");
    view.set_tunnel_name("t-1", "orders-primary");
    EXPECT_EQ(view.filter_labels(), QStringList({"All activity", "orders-primary", "cache"}));
    EXPECT_EQ(view.text(), lines({"[orders-primary] one", "[cache] two"}));

    // A line carrying yet another name renames too.
    view.add_tunnel_line("t-1", "orders", "three");
    EXPECT_EQ(view.text(), lines({"[orders] one", "[cache] two", "[orders] three"}));
    EXPECT_EQ(view.filter_labels().size(), 3);
}

TEST_F(ActivityViewTest, NamingANewTunnelAppendsAFilterItemAndSelectsNothing)
{
    // Naming an unknown id creates its filter item but stores no entry. That is why the item comes
    // before audit-db while the entry count is only 1.
    view.set_tunnel_name("t-9", "reports-db");
    view.add_tunnel_line("t-3", "audit-db", "line");
    EXPECT_EQ(view.filter_labels(), QStringList({"All activity", "reports-db", "audit-db"}));
    EXPECT_EQ(view.entry_count(), 1U);
    EXPECT_EQ(view.current_tunnel_id(), std::nullopt);
}

TEST_F(ActivityViewTest, ShowTunnelWithoutAnItemLeavesTheSelection)
{
    view.add_tunnel_line("t-1", "orders-db", "one");
    view.show_tunnel("t-1");
    // An id without a filter item is ignored: the view neither falls back to everything nor adds
    // an item for it.
    view.show_tunnel("t-unknown");
    EXPECT_EQ(view.current_tunnel_id(), "t-1");
    view.show_tunnel(std::nullopt);
    EXPECT_EQ(view.current_tunnel_id(), std::nullopt);
    EXPECT_EQ(view.filter()->currentText(), "All activity");
}

TEST_F(ActivityViewTest, NewLinesReachTheViewThroughTheEventLoopAndScrollToTheEnd)
{
    view.resize(600, 200);
    view.show();
    for (int n = 0; n < 200; ++n)
    {
        view.add_tunnel_line("t-1", "db", "line " + std::to_string(n));
    }
    // Waits for the timer to deliver the batch. Calling text() or flush() here would bypass the
    // event loop path that this test is about.
    ASSERT_TRUE(test::wait_until([&] { return view.view()->blockCount() == 200; }));
    QScrollBar* bar = view.view()->verticalScrollBar();
    // Shows that there is something to scroll. Without overflow both value and maximum would be 0,
    // and the next check would pass without proving anything.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

using namespace std::chrono_literals;

// Builds the time from a local day, so no time zone conversion is involved. Hours past 23 carry
// into the next day: 24h and 5s becomes 00:00:05 on the following date.
core::LocalDateTime local(std::chrono::hours h, std::chrono::minutes m, std::chrono::seconds sec,
                          std::chrono::milliseconds ms = 0ms)
{
    const std::chrono::local_days day{std::chrono::year{2024} / std::chrono::May / 1};
    return core::LocalDateTime(day + h + m + sec + ms);
}

// Fractions of a second are cut off, not rounded, so 09:41:07.999 stays "09:41:07". The 24h case
// shows that only the time within the day counts, not the hours added.
TEST(ActivityTimeOfDay, IsTheLocalClockTimeInTwoDigitFields)
{
    const std::vector<std::pair<core::LocalDateTime, const char*>> cases = {
        {local(0h, 0min, 0s), "00:00:00"},
        {local(9h, 41min, 7s, 999ms), "09:41:07"},
        {local(23h, 59min, 59s), "23:59:59"},
        {local(24h, 0min, 5s), "00:00:05"},
    };
    for (const auto& [at, expected] : cases)
    {
        EXPECT_EQ(time_of_day(at), expected);
    }
}

TEST(ActivityTimes, ShowTimesPutsEachLinesArrivalTimeInFrontAndIsOffAtFirst)
{
    core::LocalDateTime now = local(9h, 41min, 7s);
    // The clock captures now by reference, so assigning to now moves the page's time. Declaring
    // now first keeps it alive for as long as the page can call the clock.
    ActivityView page(nullptr, {.flush_interval_ms = 0, .clock = [&] { return now; }});
    page.resize(600, 300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.add_tunnel_event("t-1", "orders-db", "Tunnel orders-db: starting");
    // 09:41:07 plus 900 ms is still within the same second, so the next line also reads 09:41:07.
    now += 900ms;
    page.add_tunnel_line("t-1", "orders-db", "Waiting for connections...");
    now = local(13h, 5min, 59s);
    page.add_event("Copied 127.0.0.1:15432");
    // Moves the clock on before the switch is used. If times were taken when the switch is turned
    // on, all three lines would read 18:00:00.
    now = local(18h, 0min, 0s);

    EXPECT_FALSE(page.times_switch()->isChecked());
    const QString plain =
        lines({"Tunnel orders-db: starting", "[orders-db] Waiting for connections...", "Copied 127.0.0.1:15432"});
    EXPECT_EQ(page.text(), plain);

    // The time a line arrived, not the time the switch was turned on.
    ASSERT_TRUE(test::click(page.times_switch()));
    EXPECT_TRUE(page.shows_times());
    EXPECT_EQ(page.text(),
              lines({"09:41:07 Tunnel orders-db: starting", "09:41:07 [orders-db] Waiting for connections...",
                     "13:05:59 Copied 127.0.0.1:15432"}));
    page.add_tunnel_line("t-1", "orders-db", "Connection accepted");
    EXPECT_EQ(page.text().split(u'\n').back(), "18:00:00 [orders-db] Connection accepted");
    page.show_tunnel("t-1");
    EXPECT_EQ(page.text(), lines({"09:41:07 Tunnel orders-db: starting", "09:41:07 Waiting for connections...",
                                  "18:00:00 Connection accepted"}));

    page.set_show_times(false);
    EXPECT_FALSE(page.times_switch()->isChecked());
    EXPECT_EQ(page.text(), lines({"Tunnel orders-db: starting", "Waiting for connections...", "Connection accepted"}));

    // A message of several lines (a copied SSH config entry) is timed on every line, and still said once.
    page.show_tunnel(std::nullopt);
    page.set_show_times(true);
    const std::size_t entries = page.entry_count();
    page.add_event("Copied Host web-1\n    HostName i-0e01\n    User ec2-user");
    page.add_event("Copied Host web-1\n    HostName i-0e01\n    User ec2-user");
    // A message of three lines takes three entries, but the repeat check looks at the message as a
    // whole. Compared line by line, the second copy would get through, because its first line
    // differs from the last line stored.
    EXPECT_EQ(page.entry_count(), entries + 3);
    const QStringList shown = page.text().split(u'\n');
    EXPECT_EQ(shown.mid(shown.size() - 3), QStringList({"18:00:00 Copied Host web-1", "18:00:00     HostName i-0e01",
                                                        "18:00:00     User ec2-user"}));
}

TEST(ActivityFind, MatchesAreCaseInsensitiveAndDoNotOverlap)
{
    EXPECT_EQ(find_matches("Error, error, ERROR", "error"), (std::vector<qsizetype>{0, 7, 14}));
    // The search resumes after the end of a match: "aa" is found at 0 and then at 2, never at 1.
    // An empty needle gives no matches, not one at every position.
    EXPECT_EQ(find_matches("aaaa", "aa"), (std::vector<qsizetype>{0, 2}));
    EXPECT_TRUE(find_matches("anything", "").empty());
    EXPECT_TRUE(find_matches("anything", "nothing").empty());
}

TEST(ActivityFind, StepsGoOnOrBackFromAPositionAndRoundTheEnds)
{
    const std::vector<qsizetype> matches = {10, 20, 30};
    struct Case
    {
        qsizetype from;
        FindDirection direction;
        // Decides whether a match that starts exactly at from may be chosen. Going on from 10
        // gives index 0 when it may and index 1 when it may not.
        bool include_from;
        std::optional<std::size_t> index;
        bool wrapped;
    };
    // wrapped is set only when nothing is left in the chosen direction. Forward from 25 finds 30,
    // index 2; forward past 30 starts again at index 0. Back from 11 finds 10, index 0, but back
    // from 10 itself goes round to index 2.
    const std::vector<Case> cases = {
        {0, FindDirection::NEXT, true, 0, false},       {10, FindDirection::NEXT, true, 0, false},
        {10, FindDirection::NEXT, false, 1, false},     {25, FindDirection::NEXT, false, 2, false},
        {30, FindDirection::NEXT, false, 0, true},      {31, FindDirection::NEXT, true, 0, true},
        {30, FindDirection::PREVIOUS, false, 1, false}, {11, FindDirection::PREVIOUS, false, 0, false},
        {10, FindDirection::PREVIOUS, false, 2, true},  {0, FindDirection::PREVIOUS, true, 2, true},
    };
    for (const Case& c : cases)
    {
        const auto step = find_step(matches, c.from, c.direction, c.include_from);
        ASSERT_TRUE(step.has_value()) << c.from;
        EXPECT_EQ(step->index, *c.index) << c.from;
        EXPECT_EQ(step->wrapped, c.wrapped) << c.from;
    }
    // Without matches there is nothing to go round to, so the result is empty and not index 0.
    // Callers have to check for that before using the step.
    EXPECT_EQ(find_step({}, 0, FindDirection::NEXT, true), std::nullopt);
}

// A step's index counts from 0 and the text counts from 1, so index 2 reads "3 of 12". The
// direction only matters after a wrap, where it picks "from the top" or "from the end".
TEST(ActivityFind, StatusSaysHowManyWhichOneAndWhereItWentRound)
{
    EXPECT_EQ(find_status(0, std::nullopt, FindDirection::NEXT), "No matches");
    EXPECT_EQ(find_status(1, std::nullopt, FindDirection::NEXT), "1 match");
    EXPECT_EQ(find_status(12, std::nullopt, FindDirection::NEXT), "12 matches");
    EXPECT_EQ(find_status(12, FindStep{2, false}, FindDirection::NEXT), "3 of 12");
    EXPECT_EQ(find_status(12, FindStep{0, true}, FindDirection::NEXT), "1 of 12, from the top");
    EXPECT_EQ(find_status(12, FindStep{11, true}, FindDirection::PREVIOUS), "12 of 12, from the end");
}

// The text of the line at the top of the text view.
QString top_text(const ActivityView& page)
{
    // The point is in viewport coordinates, a few pixels inside the corner. Taking the block
    // returns the whole entry even when only one of its wrapped rows is at the top.
    return page.view()->cursorForPosition(QPoint(4, 4)).block().text();
}

// Reads the scroll bar and not follows_newest(), so tests can check the real position apart from
// the view's own state. It is also true when there is nothing to scroll.
bool at_end(const ActivityView& page)
{
    const QScrollBar* bar = page.view()->verticalScrollBar();
    return bar->value() == bar->maximum();
}

class ShownActivityViewTest : public ActivityViewTest
{
protected:
    ShownActivityViewTest()
    {
        view.resize(600, 300);
        view.show();
        // Uses EXPECT because fatal assertions return from the function and cannot be used in a
        // constructor. The window has to be exposed before scroll ranges and visible rows mean
        // anything.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        view.view()->setFocus();
    }

    void add_lines(int count, const std::string& stem = "line")
    {
        for (int n = 0; n < count; ++n)
        {
            view.add_tunnel_line("t-1", "db", stem + " " + std::to_string(next_++));
        }
        // Delivers the pending lines at once, then lets queued layout and scroll work finish, so
        // callers can read positions straight away.
        view.flush();
        QApplication::processEvents();
    }

    int next_ = 0;
};

TEST_F(ShownActivityViewTest, FollowsTheNewestLineUntilTheReaderScrollsUpAndAgainOnceBackAtTheEnd)
{
    add_lines(200);
    ASSERT_GT(view.view()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(at_end(view));
    EXPECT_TRUE(view.follows_newest());

    QTest::keyClick(view.view(), Qt::Key_PageUp);
    QTest::keyClick(view.view(), Qt::Key_PageUp);
    EXPECT_FALSE(view.follows_newest());
    // Remembers the text at the top, not the scroll value, because it is the reader's line that
    // must stay put as the range below it grows.
    const QString reading = top_text(view);
    add_lines(50);
    EXPECT_FALSE(at_end(view));
    EXPECT_EQ(top_text(view), reading) << "new lines leave a reader who scrolled up where they were";

    QTest::keyClick(view.view(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(view.follows_newest());
    add_lines(50);
    EXPECT_TRUE(at_end(view));
    EXPECT_EQ(view.view()->document()->lastBlock().text(), "[db] line 299");

    // Smaller, the lines wrap into more rows; the reader at the end stays at the end.
    add_lines(20, std::string(120, 'w'));
    // At half the width the long lines take more rows and the scroll maximum changes. Keeping the
    // old scroll value would leave the reader short of the end.
    view.resize(300, 200);
    QApplication::processEvents();
    EXPECT_TRUE(at_end(view));
}

TEST_F(ShownActivityViewTest, AReaderScrolledUpKeepsTheirLineWhileTheRingDropsTheOldest)
{
    // Fills the ring exactly, so each of the 100 lines added later removes one from the top. The
    // scroll position must shift with them to keep the same text in place. Five pages up is still
    // far from the oldest 100 lines, so the line being read is not dropped.
    add_lines(static_cast<int>(MAX_ENTRIES));
    for (int n = 0; n < 5; ++n)
    {
        QTest::keyClick(view.view(), Qt::Key_PageUp);
    }
    const QString reading = top_text(view);
    add_lines(100);
    EXPECT_EQ(view.view()->blockCount(), static_cast<int>(MAX_ENTRIES));
    EXPECT_EQ(top_text(view), reading);
    EXPECT_FALSE(view.follows_newest());

    // Choosing another filter reads that log from its newest line.
    view.show_tunnel("t-1");
    EXPECT_TRUE(view.follows_newest());
    EXPECT_TRUE(at_end(view));
}

TEST_F(ShownActivityViewTest, LongLinesWrapInsteadOfRunningPastTheRightEdge)
{
    // The run of 200 letters offers no place to break between words. Only wrapping inside a word
    // keeps it within the width, which a horizontal scroll maximum of 0 confirms.
    view.add_tunnel_line(
        "t-1", "db", "Starting session with SessionId: dev-admin-" + std::string(200, 'a') + " and then some words");
    view.flush();
    QApplication::processEvents();
    EXPECT_EQ(view.view()->horizontalScrollBar()->maximum(), 0);
    const QTextBlock block = view.view()->document()->firstBlock();
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_GT(block.layout()->lineCount(), 2);
}

// The text the view highlights as the chosen match, empty when none.
QString highlighted(const ActivityView& page)
{
    // The selected text comes from the document, not from the search field, so it keeps the log's
    // own case: typing "fail" can highlight "FAIL".
    const QList<QTextEdit::ExtraSelection> selections = page.view()->extraSelections();
    return selections.isEmpty() ? QString() : selections.front().cursor.selectedText();
}

TEST_F(ShownActivityViewTest, TheSearchFieldFindsHighlightsAndGoesRoundWithoutHidingALine)
{
    view.add_event("Tunnel orders-db: failed — No answer from db.internal:5432");
    view.add_tunnel_line("t-1", "orders-db", "Waiting for connections...");
    view.add_tunnel_line("t-2", "cache", "An error occurred (TargetNotConnected)");
    view.add_event("Tunnel cache: FAILED — i-0e5f is not connected.");
    const QString all = view.text();

    view.focus_search();
    ASSERT_TRUE(view.search_field()->hasFocus());
    // Keys arrive one by one, so the search runs again after each letter. The match has to settle
    // on the first "fail" even though shorter needles also match words such as "from".
    QTest::keyClicks(view.search_field(), "fail");
    EXPECT_EQ(view.text(), all) << "finding hides nothing";
    EXPECT_EQ(view.find_status()->text(), "1 of 2");
    EXPECT_EQ(highlighted(view), "fail");
    // The position is an offset into the text as shown, with line breaks counted as one character,
    // so it can be compared with an index into text().
    EXPECT_EQ(view.match_position(), all.indexOf("failed"));

    // Return goes on, case aside; past the last it starts again from the top.
    QTest::keyClick(view.search_field(), Qt::Key_Return);
    EXPECT_EQ(view.find_status()->text(), "2 of 2");
    EXPECT_EQ(highlighted(view), "FAIL");
    QTest::keyClick(view.search_field(), Qt::Key_Return);
    EXPECT_EQ(view.find_status()->text(), "1 of 2, from the top");
    EXPECT_EQ(view.match_position(), all.indexOf("failed"));
    // Shift+Return and the previous button go back, round the start to the end.
    QTest::keyClick(view.search_field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(view.find_status()->text(), "2 of 2, from the end");
    ASSERT_TRUE(test::click(view.find_previous_button()));
    EXPECT_EQ(view.find_status()->text(), "1 of 2");
    ASSERT_TRUE(test::click(view.find_next_button()));
    EXPECT_EQ(view.find_status()->text(), "2 of 2");

    // Typing on keeps the match it stands on while it still matches.
    QTest::keyClicks(view.search_field(), "ed");
    EXPECT_EQ(view.find_status()->text(), "2 of 2");
    EXPECT_EQ(highlighted(view), "FAILED");

    QTest::keyClicks(view.search_field(), "x");
    EXPECT_EQ(view.find_status()->text(), "No matches");
    EXPECT_EQ(highlighted(view), "");
    EXPECT_EQ(view.match_position(), std::nullopt);
    // Stepping with no matches must leave the status as it is. Clearing the search differs from
    // finding nothing: it empties the status instead of showing "No matches".
    QTest::keyClick(view.search_field(), Qt::Key_Return);
    EXPECT_EQ(view.find_status()->text(), "No matches");

    view.clear_search();
    EXPECT_EQ(view.find_status()->text(), "");
    EXPECT_EQ(highlighted(view), "");
    EXPECT_EQ(view.text(), all);
}

TEST_F(ShownActivityViewTest, TheChosenMatchStaysInViewAndKeepsItsNumberAsLinesArrive)
{
    add_lines(100);
    view.add_tunnel_line("t-1", "db", "Connection to 10.0.4.17 refused");
    add_lines(100);
    // Nothing below the top of the view: the first letter goes round to the line above, the others stay on it.
    QTest::keyClick(view.search_field(), Qt::Key_R);
    EXPECT_EQ(view.find_status()->text(), "1 of 1, from the top");
    QTest::keyClicks(view.search_field(), "efused");
    EXPECT_EQ(view.find_status()->text(), "1 of 1");
    EXPECT_FALSE(view.follows_newest());
    ASSERT_TRUE(view.view()->viewport()->rect().contains(view.view()->cursorRect(view.view()->textCursor())));

    // This match comes after the chosen one, so the total becomes 2 and the number stays 1. It
    // reaches the view with the flush inside add_lines().
    view.add_tunnel_line("t-1", "db", "Connection to 10.0.4.18 refused");
    add_lines(50);
    EXPECT_EQ(view.find_status()->text(), "1 of 2");
    EXPECT_EQ(highlighted(view), "refused");
    EXPECT_TRUE(view.view()->viewport()->rect().contains(view.view()->cursorRect(view.view()->textCursor())))
        << "new lines leave the match where the reader found it";

    // F3 goes on from anywhere on the page.
    view.view()->setFocus();
    QTest::keyClick(view.view(), Qt::Key_F3);
    EXPECT_EQ(view.find_status()->text(), "2 of 2");
    QTest::keyClick(view.view(), Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(view.find_status()->text(), "1 of 2");
}

TEST_F(ActivityViewTest, IsAReadOnlyFixedWidthLogWithTheFilterAndCopyInTabOrder)
{
    EXPECT_EQ(view.objectName(), "activityView");
    EXPECT_TRUE(view.view()->isReadOnly());
    EXPECT_EQ(view.view()->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    EXPECT_EQ(view.filter()->toolTip(), "Show everything, or one tunnel's output");
    EXPECT_EQ(view.copy_button()->text(), "Copy all");
    EXPECT_EQ(view.copy_button()->toolTip(), "Copy what is shown to the clipboard");
    EXPECT_EQ(view.filter()->nextInFocusChain(), view.copy_button());

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // A widget only gets keyboard focus in the active window, so this has to come before
    // focus_filter() and the Tab presses.
    view.activateWindow();
    view.focus_filter();
    EXPECT_TRUE(view.filter()->hasFocus());

    // Then the find row and the log, by Tab alone.
    for (QWidget* next : std::vector<QWidget*>{view.copy_button(), view.search_field(), view.find_previous_button(),
                                               view.find_next_button(), view.times_switch(), view.view()})
    {
        // Sends Tab to whichever widget has focus now, so each step depends on the one before. The
        // first widget named in a failure is where the order breaks.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

TEST_F(ActivityViewTest, CountsWhatArrivesOutOfSightUntilThePageIsShown)
{
    QSignalSpy seen(&view, &ActivityView::unseen_changed);
    view.add_event("Refreshed dev: 7 instances");
    view.add_tunnel_line("t-1", "db", "Waiting for connections...");
    view.add_tunnel_event("t-1", "db", "Tunnel db: running");
    EXPECT_EQ(view.unseen_count(), 3U);

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.unseen_count(), 0U);
    // Three hidden entries and the reset to 0 add up to one signal. Listeners should read
    // unseen_count() and not count signals.
    EXPECT_EQ(seen.count(), 1);
    view.add_tunnel_line("t-1", "db", "read while it arrives");
    EXPECT_EQ(view.unseen_count(), 0U);

    view.hide();
    // 5003 entries arrive while hidden, but the count stops at 5000, because the three oldest are
    // no longer there to be read.
    for (std::size_t n = 0; n < MAX_ENTRIES + 3; ++n)
    {
        view.add_tunnel_line("t-1", "db", "x");
    }
    EXPECT_EQ(view.unseen_count(), MAX_ENTRIES) << "no more than the ring still holds";
    view.show();
    // Checked straight after show(), with no wait for exposure, so the count has to be reset
    // within that call.
    EXPECT_EQ(view.unseen_count(), 0U);
    EXPECT_EQ(seen.count(), 2);
}

TEST_F(ActivityViewTest, UnicodeAndEmptyLinesPassThroughUnchanged)
{
    view.add_tunnel_line("t-ü", "datenbank-ü", "Verbindung hergestellt ✓");
    // An empty line is still an entry. Among all entries it shows as the name and a trailing
    // space; under its tunnel's filter it is an empty last line.
    view.add_tunnel_line("t-ü", "datenbank-ü", "");
    EXPECT_EQ(view.text(), lines({"[datenbank-ü] Verbindung hergestellt ✓", "[datenbank-ü] "}));
    view.show_tunnel("t-ü");
    EXPECT_EQ(view.text(), lines({"Verbindung hergestellt ✓", ""}));
}

} // namespace
} // namespace velmora::ui
