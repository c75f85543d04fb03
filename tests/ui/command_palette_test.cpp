/*
 * Tests the command palette from its text matching up to its painted rows. The matching, row
 * layout and display text are checked first as plain functions. The fixture tests then drive a
 * real window with simulated keys and clicks: the field takes the keys, the list shows the
 * matches, and the sample commands' actions append to a vector the fixture owns. Choosing a
 * command hides the palette and leaves the action for the event loop, so a test must process
 * events before it looks for the effect. The last tests measure the list under the light style
 * sheet, then put the application's own back.
 */
#include "ui/command_palette.h"

#include "support/widgets.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

// The vector is held by address, so it must outlive the returned commands; with null the actions
// do nothing. Order and count matter to the fixture tests, which expect seven rows with "Shell:
// web-1" at row 2 and "Refresh" at row 4.
std::vector<Command> sample(std::vector<std::string>* ran = nullptr)
{
    // The returned closure holds its own copy of the pointer and the text, so it stays valid after
    // this function's locals are gone.
    const auto record = [ran](std::string what) {
        return [ran, what] {
            if (ran != nullptr)
            {
                ran->push_back(what);
            }
        };
    };
    // The initializers are positional: title, action, shortcut, detail, keywords. The empty braces
    // hold the shortcut's place so that the next string lands in the detail.
    return {
        {"Stop orders-db", record("stop orders-db"), {}, "prod · 127.0.0.1:15432", "orders.internal:5432"},
        {"Start sessions-cache", record("start sessions-cache"), {}, "staging · 127.0.0.1:16379"},
        {"Shell: web-1", record("shell web-1"), {}, "i-0a1b2c3d4e5f60718"},
        {"Shell: Straße-Ölpumpe", record("shell pump"), {}, "i-0b2c3d4e5f6071829"},
        {"Refresh", record("refresh"), "⌘R"},
        {"New tunnel…", record("new tunnel"), "⌘N"},
        {"Go to Instances", record("instances"), "⌘1"},
    };
}

// Keeps the given order, so comparing the result checks the order of the matches as well as which
// ones were found.
std::vector<QString> titles(const std::vector<Command>& commands)
{
    std::vector<QString> out;
    for (const Command& command : commands)
    {
        out.push_back(command.title);
    }
    return out;
}

TEST(MatchCommands, KeepsEveryCommandWhoseSearchTextHoldsEveryWord)
{
    struct Case
    {
        const char* query;
        std::vector<QString> expected;
    };
    const std::vector<Case> cases = {
        {"",
         {"Stop orders-db", "Start sessions-cache", "Shell: web-1", "Shell: Straße-Ölpumpe", "Refresh", "New tunnel…",
          "Go to Instances"}},
        {"   ",
         {"Stop orders-db", "Start sessions-cache", "Shell: web-1", "Shell: Straße-Ölpumpe", "Refresh", "New tunnel…",
          "Go to Instances"}},
        {"SHELL web", {"Shell: web-1"}},                              // any case, every word
        {"web SHELL", {"Shell: web-1"}},                              // word order does not matter
        {"  web \t  shell ", {"Shell: web-1"}},                       // runs of blanks split words
        {"sh", {"Shell: web-1", "Shell: Straße-Ölpumpe", "Refresh"}}, // parts of words, given order
        {"i-0a1b", {"Shell: web-1"}},                                 // the detail is searched
        {"prod", {"Stop orders-db"}},                                 // an environment in the detail
        {"16379", {"Start sessions-cache"}},                          // a port in the detail
        {"ORDERS.internal", {"Stop orders-db"}},                      // the keywords are searched
        {"internal:5432 prod", {"Stop orders-db"}},                   // words from the detail and keywords
        {"⌘R", {}},                                                   // the shortcut is not searched
        {"ölpumpe", {"Shell: Straße-Ölpumpe"}},                       // case folding beyond ASCII
        {"STRASSE", {}},                                              // simple folding: ß stays ß
        {"shell mainframe", {}},                                      // one word missing is no match
        {"xyz", {}},
    };
    const std::vector<Command> commands = sample();
    for (const Case& c : cases)
    {
        // The queries are UTF-8 bytes in a plain char pointer and are converted explicitly. The
        // raw query is streamed so that a failure names its table row.
        EXPECT_EQ(titles(match_commands(QString::fromUtf8(c.query), commands)), c.expected) << c.query;
    }
}

// The query is split at blanks before the search, so "db prod" asks for two words, and both occur
// in "Stop orders-db prod". "dbprod" stays one word and would match only if the two texts were
// joined with nothing between them.
TEST(MatchCommands, ATitleAndDetailAreSearchedAsOneTextJoinedByABlank)
{
    const std::vector<Command> commands = {{"Stop orders-db", {}, {}, "prod"}};
    // The blank between the title and the detail belongs to the search text; no word spans it otherwise.
    EXPECT_EQ(match_commands("db prod", commands).size(), 1U);
    EXPECT_EQ(match_commands("dbprod", commands).size(), 0U);
}

// The same rule at the next joint: "proddb" would match if "prod" and "db.internal:5432" touched.
// The last case leaves the detail empty, where "orders-dbdb" would match if the keywords were put
// straight after the title.
TEST(MatchCommands, NoWordSpansTheDetailAndTheKeywords)
{
    const std::vector<Command> commands = {{"Stop orders-db", {}, {}, "prod", "db.internal:5432"}};
    EXPECT_EQ(match_commands("prod db.internal", commands).size(), 1U);
    EXPECT_EQ(match_commands("proddb", commands).size(), 0U);
    // Without a detail the keywords still follow a blank.
    EXPECT_EQ(match_commands("orders-dbdb", {{{"Stop orders-db", {}, {}, {}, "db.internal"}}}).size(), 0U);
}

TEST(PaletteRowLayout, PutsTheHintAgainstTheRightEdgeAndElidesTheTitleBeforeIt)
{
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const QRect text(20, 4, 400, 24);
    const QString hint = "Shift+Ctrl+N";
    const int hint_width = metrics.horizontalAdvance(hint);
    // 24 characters eight times over make 192, far more than fits in 400 pixels, so the title must
    // be shortened with or without a hint.
    const QString long_title = QString("Shell: analytics-worker-").repeated(8);
    struct Case
    {
        const char* what;
        QString title;
        QString shortcut;
        bool elided;
    };
    const std::vector<Case> cases = {
        {"short title and hint", "Add Instance by ID…", hint, false},
        {"long title and hint", long_title, hint, true},
        {"short title alone", "Shell: web-1", {}, false},
        {"long title alone", long_title, {}, true},
    };
    for (const Case& c : cases)
    {
        const PaletteRowLayout layout = palette_row_layout(text, metrics, c.title, c.shortcut);
        EXPECT_EQ(layout.title_rect.left(), text.left()) << c.what;
        if (c.shortcut.isEmpty())
        {
            EXPECT_TRUE(layout.hint_rect.isEmpty()) << c.what;
            EXPECT_EQ(layout.title_rect, text) << c.what;
        }
        else
        {
            EXPECT_EQ(layout.hint_rect.right(), text.right()) << c.what;
            EXPECT_EQ(layout.hint_rect.width(), hint_width) << c.what;
            // QRect::right() is the last column inside the rectangle, hence the extra 1. If the
            // hint starts at column 340, the title's last column is 339 minus the gap, which
            // leaves exactly the gap's width blank between them.
            EXPECT_EQ(layout.title_rect.right(), layout.hint_rect.left() - PALETTE_HINT_GAP - 1) << c.what;
        }
        EXPECT_LE(metrics.horizontalAdvance(layout.title), layout.title_rect.width()) << c.what;
        // Compares two booleans: the title must come back unchanged exactly when the case expects
        // no eliding. Looking for an ellipsis would not do, since the short title "Add Instance by
        // ID…" ends in one of its own.
        EXPECT_EQ(layout.title == c.title, !c.elided) << c.what;
        if (c.elided)
        {
            EXPECT_TRUE(layout.title.endsWith(QChar(0x2026))) << c.what;
        }
    }
}

// With no shortcut the title stands alone, without trailing blanks, and the detail does not appear
// in the text.
TEST(DisplayText, AddsTheShortcutAfterFiveBlanks)
{
    EXPECT_EQ(display_text({"Refresh", {}, "⌘R"}), "Refresh     ⌘R");
    EXPECT_EQ(display_text({"Shell: web-1", {}, {}, "i-0a1b"}), "Shell: web-1");
}

// Gives each test a shown palette over the sample commands, with the field focused. The actions
// write into the fixture's vector through a pointer, so the palette must not outlive the fixture.
class CommandPaletteTest : public ::testing::Test
{
protected:
    CommandPaletteTest() : palette(new CommandPalette(sample(&ran)))
    {
        palette->show();
        // A non-fatal check, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(palette.data()));
        // A widget reports focus only while its window is active, so the window is activated
        // before the field is given the focus.
        palette->activateWindow();
        palette->input()->setFocus();
    }

    // The pointer turns null once the palette has destroyed itself, and deleting null does
    // nothing, so this works whether or not the test closed it.
    ~CommandPaletteTest() override { delete palette.data(); }

    QString row_text(int row) const { return palette->list()->model()->index(row, 0).data().toString(); }

    // Keys go to the field even when they are meant to move the highlight, as the list does not
    // take the focus.
    void key(Qt::Key k) { QTest::keyClick(palette->input(), k); }

    std::vector<std::string> ran;
    QPointer<CommandPalette> palette;
};

TEST_F(CommandPaletteTest, IsAFramelessModalDialogWithTheFieldOverTheListAndFooter)
{
    EXPECT_EQ(palette->objectName(), "palette");
    EXPECT_TRUE(palette->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(palette->isModal());
    EXPECT_TRUE(palette->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(palette->size(), QSize(PALETTE_WIDTH, PALETTE_HEIGHT));
    EXPECT_EQ(palette->input()->objectName(), "paletteInput");
    EXPECT_EQ(palette->input()->placeholderText(), "Start a tunnel, open a shell…");
    EXPECT_EQ(palette->list()->objectName(), "paletteList");
    // A click on a row must not take the focus from the field, or typing would stop reaching the
    // query.
    EXPECT_EQ(palette->list()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(test::find_child<QLabel>(*palette, "paletteFooter")->text(), "↑↓ move · ↵ run · esc close");
}

TEST_F(CommandPaletteTest, StartsWithEveryCommandShownAndTheFirstHighlighted)
{
    EXPECT_EQ(palette->shown_count(), 7U);
    EXPECT_EQ(palette->current_row(), 0);
    EXPECT_EQ(row_text(0), "Stop orders-db");
    EXPECT_EQ(row_text(4), "Refresh     ⌘R");
    EXPECT_EQ(palette->list()->model()->index(2, 0).data(Qt::ToolTipRole).toString(), "i-0a1b2c3d4e5f60718");
    // The keywords are searched, never shown.
    EXPECT_EQ(palette->list()->model()->index(0, 0).data(Qt::ToolTipRole).toString(), "prod · 127.0.0.1:15432");
    EXPECT_FALSE(palette->no_matches()->isVisible());
}

TEST_F(CommandPaletteTest, TypingNarrowsTheListAndHighlightsTheFirstMatch)
{
    // Moves the highlight off row 0 first; otherwise finding it there after typing would not show
    // that typing puts it back.
    key(Qt::Key_Down);
    ASSERT_TRUE(test::type_into(palette->input(), "shell"));
    EXPECT_EQ(titles(palette->shown()), (std::vector<QString>{"Shell: web-1", "Shell: Straße-Ölpumpe"}));
    EXPECT_EQ(palette->list()->model()->rowCount(), 2);
    EXPECT_EQ(palette->current_row(), 0);
}

TEST_F(CommandPaletteTest, ArrowsMoveTheHighlightClampedWhileTheFieldKeepsTheFocus)
{
    key(Qt::Key_Up);
    EXPECT_EQ(palette->current_row(), 0) << "up on the first row stays there";
    // Six presses take the highlight from row 0 to row 6, the last of seven; the other four must
    // leave it there, so one step up gives 5.
    for (int i = 0; i < 10; ++i)
    {
        key(Qt::Key_Down);
    }
    EXPECT_EQ(palette->current_row(), 6) << "down on the last row stays there";
    key(Qt::Key_Up);
    EXPECT_EQ(palette->current_row(), 5);
    EXPECT_TRUE(palette->input()->hasFocus());
}

TEST_F(CommandPaletteTest, ReturnRunsTheHighlightedCommandAfterThePaletteClosed)
{
    // Starts as true so that the check at the end also fails if the action never runs.
    bool visible_when_run = true;
    std::vector<Command> commands = {
        {"First", [] {}},
        {"Second", [&] { visible_when_run = !palette.isNull() && palette->isVisible(); }},
    };
    delete palette.data();
    QPointer<CommandPalette> second = new CommandPalette(std::move(commands));
    second->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second.data()));
    // The action reads this member when it runs, not when it is created. Left null after the
    // delete above, it would make the action record "not visible" without looking at the new
    // palette.
    palette = second; // the fixture deletes it if it is still there
    QTest::keyClick(second->input(), Qt::Key_Down);
    QTest::keyClick(second->input(), Qt::Key_Return);
    // Read before the test processes events, while the dialog is closed but not yet destroyed.
    EXPECT_EQ(second->result(), QDialog::Accepted);
    QCoreApplication::processEvents();
    EXPECT_FALSE(visible_when_run);
    // Destroyed on close, once the event loop runs.
    ASSERT_TRUE(test::wait_until([&] { return second.isNull(); }));
}

// A command that opens a dialog runs an event loop, which may delete the closed palette. Run from inside the key
// or click that chose it, the palette's field or list would go on handling that event after being freed.
TEST_F(CommandPaletteTest, ACommandWhoseEventLoopDeletesThePaletteRunsAfterTheKeyOrClickHasBeenHandled)
{
    for (const bool by_click : {false, true})
    {
        SCOPED_TRACE(by_click ? "click" : "Return");
        int ran_count = 0;
        std::vector<Command> commands = {{"Open a dialog", [&] {
                                              // Carries out pending deleteLater() calls at once,
                                              // as the nested event loop of a dialog could, so the
                                              // palette is freed while its own command is running.
                                              QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                                              ++ran_count;
                                          }}};
        // The first pass deletes the fixture's palette. By the second, the wait below has seen the
        // pointer become null, so nothing is left to delete.
        delete palette.data();
        palette = new CommandPalette(std::move(commands));
        palette->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(palette.data()));
        if (by_click)
        {
            // visualRect() gives viewport coordinates, so the click is sent to the viewport and
            // not to the list around it.
            const QRect rect = palette->list()->visualRect(palette->list()->model()->index(0, 0));
            QTest::mouseClick(palette->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        }
        else
        {
            QTest::keyClick(palette->input(), Qt::Key_Return);
        }
        ASSERT_TRUE(test::wait_until([&] { return ran_count == 1 && palette.isNull(); }));
    }
}

TEST_F(CommandPaletteTest, AClickRunsThatRow)
{
    const QRect rect = palette->list()->visualRect(palette->list()->model()->index(2, 0));
    QTest::mouseClick(palette->list()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    EXPECT_TRUE(ran.empty()) << "not inside the click that chose it";
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<std::string>{"shell web-1"});
    // Both outcomes are accepted because destruction is deferred: after one round of events the
    // palette may be gone or merely hidden.
    EXPECT_TRUE(palette.isNull() || !palette->isVisible());
}

TEST_F(CommandPaletteTest, NothingMatchingShowsNoMatchesWhereTheRowsWereAndReturnDoesNothing)
{
    ASSERT_TRUE(test::type_into(palette->input(), "mainframe"));
    EXPECT_EQ(palette->shown_count(), 0U);
    // With no rows left there is nothing to highlight, and -1 stands for that.
    EXPECT_EQ(palette->current_row(), -1);
    EXPECT_EQ(palette->list()->model()->rowCount(), 0) << "not a row to highlight or run";
    ASSERT_TRUE(palette->no_matches()->isVisible());
    EXPECT_EQ(palette->no_matches()->text(), "No matches");
    // As a child of the viewport the label shares its coordinates, which is what lets the next
    // check compare its geometry with the viewport's rect().
    EXPECT_EQ(palette->no_matches()->parentWidget(), palette->list()->viewport());
    EXPECT_TRUE(palette->list()->viewport()->rect().contains(palette->no_matches()->geometry()));
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(palette->isVisible());
    // Calls the run step directly with a row that was valid before the query but is out of range
    // now that zero rows are shown.
    palette->run_row(0);
    EXPECT_TRUE(ran.empty());

    palette->input()->clear();
    EXPECT_FALSE(palette->no_matches()->isVisible());
    EXPECT_EQ(palette->current_row(), 0);
}

// The palette can still be asked for its result after Esc has hidden it, because it is destroyed
// only when the event loop gets to it.
TEST_F(CommandPaletteTest, EscClosesWithoutRunningAnything)
{
    key(Qt::Key_Escape);
    EXPECT_FALSE(palette->isVisible());
    EXPECT_EQ(palette->result(), QDialog::Rejected);
    EXPECT_TRUE(ran.empty());
}

TEST_F(CommandPaletteTest, ClearingTheQueryShowsEverythingAgainAndReturnRunsTheFirst)
{
    ASSERT_TRUE(test::type_into(palette->input(), "refresh"));
    EXPECT_EQ(palette->shown_count(), 1U);
    palette->input()->clear();
    EXPECT_EQ(palette->shown_count(), 7U);
    EXPECT_EQ(palette->current_row(), 0);
    ASSERT_TRUE(test::type_into(palette->input(), "refresh"));
    // Row 0 must be looked up among the matches, not in the full list: here it is "Refresh", while
    // the full list's row 0 is "Stop orders-db".
    key(Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, std::vector<std::string>{"refresh"});
}

// The columns of a row that carry ink, against the colour of the row's blank top edge.
std::vector<bool> inked_columns(const QImage& image, const QRect& row)
{
    // Taken from the middle of the top edge, so the rows measured must have no text reaching their
    // first line of pixels. The row must also lie inside the image.
    const QColor blank = image.pixelColor(row.center().x(), row.top());
    std::vector<bool> inked(static_cast<std::size_t>(row.width()), false);
    for (int x = row.left(); x <= row.right(); ++x)
    {
        for (int y = row.top(); y <= row.bottom(); ++y)
        {
            const QColor c = image.pixelColor(x, y);
            // Sums the differences of the three channels, so faint shading does not count as ink.
            // Against white, a grey of 235 differs by exactly 60 and is still blank; 234 gives 63
            // and is ink.
            if (std::abs(c.red() - blank.red()) + std::abs(c.green() - blank.green()) +
                    std::abs(c.blue() - blank.blue()) >
                60)
            {
                inked[static_cast<std::size_t>(x - row.left())] = true;
                break;
            }
        }
    }
    return inked;
}

TEST(CommandPaletteStyle, HintsArePaintedAgainstTheRightEdgeAndALongTitleEndsAGapBeforeIts)
{
    const QString before = qApp->styleSheet();
    // The style sheet applies to the whole application, so the old one is put back at the end for
    // the tests that follow. The inner block destroys the palette before that happens.
    qApp->setStyleSheet(stylesheet(LIGHT));
    {
        // Lives on the stack although the palette deletes itself on close, so nothing in this
        // block may close it. The actions are empty because no command is run.
        CommandPalette palette({{"First", {}},
                                {"Refresh", {}, "Ctrl+R"},
                                {"Shell: web-1", {}},
                                {QString("Switch to profile analytics-").repeated(6), {}, "Shift+Ctrl+N"}});
        palette.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&palette));
        // Grabbing the viewport alone makes the image share its origin with the rectangles from
        // visualRect().
        const QImage image = palette.list()->viewport()->grab().toImage();
        const auto row_rect = [&](int row) {
            return palette.list()->visualRect(palette.list()->model()->index(row, 0));
        };
        // Without any ink this returns the row's width, which fails the "starts on the left"
        // checks instead of passing them.
        const auto first_ink = [](const std::vector<bool>& inked) {
            return static_cast<int>(std::find(inked.begin(), inked.end(), true) - inked.begin());
        };
        // Counts from the right: with ten columns and the last ink at index 7, the reverse search
        // advances 2, and 10 - 2 - 1 = 7. Without ink the result is -1.
        const auto last_ink = [](const std::vector<bool>& inked) {
            return static_cast<int>(inked.rend() - std::find(inked.rbegin(), inked.rend(), true)) - 1;
        };
        // The longest run of blank columns between the first and the last ink.
        const auto widest_gap = [&](const std::vector<bool>& inked) {
            // Ink at columns 2, 3 and 9 leaves 4 to 8 blank, so the result is 5. The margins
            // outside the first and last ink are not counted, and a row without ink gives 0.
            int widest = 0;
            int run = 0;
            for (int x = first_ink(inked); x <= last_ink(inked); ++x)
            {
                run = inked[static_cast<std::size_t>(x)] ? 0 : run + 1;
                widest = std::max(widest, run);
            }
            return widest;
        };

        const QRect plain = row_rect(2);
        const std::vector<bool> plain_ink = inked_columns(image, plain);
        ASSERT_LT(first_ink(plain_ink), plain.width() / 4);
        EXPECT_LT(last_ink(plain_ink), plain.width() / 2) << "no hint, nothing on the right";

        // Row 1 has a short title and so a wide gap. Row 3 has a title too long for the row, so
        // its gap is the one that tests the limit, with two columns of tolerance.
        for (const int row : {1, 3})
        {
            const QRect rect = row_rect(row);
            const std::vector<bool> inked = inked_columns(image, rect);
            EXPECT_LT(first_ink(inked), plain.width() / 4) << row;
            // The row's padding (10 px) and the style's text margin, and no more.
            EXPECT_GE(last_ink(inked), rect.width() - 20) << row;
            EXPECT_GE(widest_gap(inked), PALETTE_HINT_GAP - 2) << row << ": the title runs into the hint";
        }
    }
    qApp->setStyleSheet(before);
}

TEST(CommandPaletteStyle, RowsAreAsTallAsTheStyleSheetPaddingMakesThemThoughAllShareOneHeight)
{
    // The application's style sheet pads palette rows; the one height the list caches must include it.
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(stylesheet(LIGHT));
    {
        CommandPalette palette(sample());
        palette.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&palette));
        const int row_height = palette.list()->visualRect(palette.list()->model()->index(0, 0)).height();
        // The height actually laid out must equal the list's own hint, so the check on the padding
        // below holds for both.
        EXPECT_EQ(row_height, palette.list()->sizeHintForRow(0));
        EXPECT_GE(row_height, palette.list()->fontMetrics().height() + 12) << "6 px of padding above and below";
    }
    qApp->setStyleSheet(before);
}

} // namespace
} // namespace velmora::ui
