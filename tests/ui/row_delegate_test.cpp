/*
 * Renders a small HoverTable and checks its row delegate by the pixels it paints, the size it asks
 * for and the places it gives to cell widgets. The fixture forces the light appearance and builds
 * a table of three by three cells. A test fills cells, then hovers or selects a row, and lastly
 * calls shot(), since a change made after the grab is not in the picture. Positions come from
 * visualRect() in viewport coordinates, which are also the coordinates of the grabbed image. The
 * style sheet belongs to the whole application, so tests that set one clear it at their end. The
 * SecondLineRuns tests need no table and check how a second line is split into runs and elided.
 */
#include "ui/widgets/row_delegate.h"

#include "aws/model/instance.h"
#include "support/scoped_env.h"
#include "ui/theme.h"
#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora::ui
{
namespace
{

const QString LONG_ID = "i-0123456789abcdef0";

// Compares red, green and blue one by one and leaves alpha out. With tolerance 3, a red of 100
// matches 97 to 103, and one channel outside its range is enough for a mismatch.
bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Counts matching pixels inside `rect`, which has to lie within the image. Tolerance 0, the
// default, counts exact matches, so the blended edge pixels of anti-aliased text drop out.
int count_near(const QImage& image, const QRect& rect, const QColor& colour, int tolerance = 0)
{
    int count = 0;
    // QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
    {
        for (int x = rect.left(); x <= rect.right(); ++x)
        {
            count += near(image.pixelColor(x, y), colour, tolerance) ? 1 : 0;
        }
    }
    return count;
}

class RowDelegateTest : public ::testing::Test
{
protected:
    RowDelegateTest() : env_(APPEARANCE_ENV, "light"), table_(3, 3)
    {
        // hover() and the contrast test work out the middle of a row from ROW_HEIGHT, so the rows
        // must really have that height.
        table_.verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
        table_.setSelectionBehavior(QAbstractItemView::SelectRows);
        table_.setFocusPolicy(Qt::NoFocus);
        for (int column = 0; column < 3; ++column)
        {
            // Three columns of 120 take 360 of the table's 420 pixels, which leaves the rest for
            // the vertical header and the frame.
            table_.setColumnWidth(column, 120);
        }
        table_.resize(420, 200);
    }

    // Shows the table and handles the pending events first, so layout and hover changes are done
    // before the grab. Grabbing the viewport leaves the headers out and takes in the cell widgets,
    // which are its children.
    QImage shot()
    {
        table_.show();
        QCoreApplication::processEvents();
        return table_.viewport()->grab().toImage();
    }

    // Sends a mouse move at the middle of the row, 10 pixels from the left and so over column 0.
    // sendEvent() delivers at once, which means the table knows the hovered row on return and the
    // event can live on the stack.
    void hover(int row)
    {
        const QPointF at(10, table_.rowViewportPosition(row) + ROW_HEIGHT / 2);
        QMouseEvent move(QEvent::MouseMove, at, table_.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(table_.viewport(), &move);
    }

    // Reads the cell's background three pixels in from its top-left corner, clear of the grid line
    // and of the text further down.
    QColor corner_of(const QImage& image, int row, int column)
    {
        const QRect cell = table_.visualRect(table_.model()->index(row, column));
        return image.pixelColor(cell.topLeft() + QPoint(3, 3));
    }

    // Declared before table_ because members are built in this order: the appearance is set by the
    // time the table is made, and stays set until the table is gone.
    test::ScopedEnv env_;
    HoverTable table_;
};

// The mouse rests over column 0, whose cell cannot be selected, yet the tint has to appear in the
// other two columns of that row.
TEST_F(RowDelegateTest, TintsEverySelectableCellOfTheHoveredRowOnly)
{
    auto* header = new QTableWidgetItem("eu-west-1");
    // Setting the flags to ItemIsEnabled alone takes ItemIsSelectable away, which is what excludes
    // this cell from the tint.
    header->setFlags(Qt::ItemIsEnabled);
    table_.setItem(1, 0, header);
    table_.setItem(1, 1, new QTableWidgetItem("web-1"));
    // Column 2 of row 1 has no item, only a transparent widget.
    table_.setCellWidget(1, 2, new QWidget);
    table_.setItem(2, 1, new QTableWidgetItem("web-2"));
    table_.show();
    hover(1);
    const QImage image = shot();

    const QColor tint = token_color(LIGHT.row_hover);
    EXPECT_EQ(corner_of(image, 1, 1), tint);
    EXPECT_EQ(corner_of(image, 1, 2), tint) << "behind a cell widget";
    EXPECT_NE(corner_of(image, 1, 0), tint) << "a cell that cannot be selected";
    EXPECT_NE(corner_of(image, 2, 1), tint) << "another row";
}

// Selected text is normally drawn in the palette's highlighted text colour, which would hide the
// gold. Both passes are needed because an application style sheet puts another style in charge of
// the drawing.
TEST_F(RowDelegateTest, ASelectedStarKeepsItsOwnForeground)
{
    const QColor gold = token_color(LIGHT.gold);
    for (const bool styled : {false, true})
    {
        qobject_cast<QApplication*>(QCoreApplication::instance())
            ->setStyleSheet(styled ? stylesheet(LIGHT) : QString());
        auto* star = new QTableWidgetItem("★");
        star->setForeground(gold);
        QFont big = star->font();
        // At 26 pixels the star has a solid inside, so more than ten pixels carry the pure gold
        // that the exact count below looks for.
        big.setPixelSize(26);
        star->setFont(big);
        star->setTextAlignment(Qt::AlignCenter);
        table_.setItem(0, 0, star);
        table_.selectRow(0);
        // Without the selection the gold would show anyway and the test would prove nothing.
        ASSERT_TRUE(table_.item(0, 0)->isSelected());
        const QImage image = shot();
        const QRect cell = table_.visualRect(table_.model()->index(0, 0));
        EXPECT_GT(count_near(image, cell, gold), 10) << (styled ? "with" : "without") << " the style sheet";
    }
    qobject_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(QString());
}

// Cuts the cell in half and looks for the muted colour in each part: present below, absent above.
TEST_F(RowDelegateTest, DrawsTheSecondLineInTheMutedColour)
{
    auto* name = new QTableWidgetItem("orders-db");
    // Each segment pairs a text with a flag for the monospace font, so the ID is drawn in
    // monospace and "via " is not.
    name->setData(SECONDARY_ROLE, QVariant::fromValue(Segments{{"via ", false}, {LONG_ID, true}}));
    table_.setItem(0, 1, name);
    table_.setColumnWidth(1, 260);
    const QImage image = shot();
    QRect lower = table_.visualRect(table_.model()->index(0, 1));
    // The centre row is left out of both halves. For a cell from y 0 to 39 the centre is 19, so
    // the lower half starts at 20 and the upper one ends at 18.
    lower.setTop(lower.center().y() + 1);
    QRect upper = table_.visualRect(table_.model()->index(0, 1));
    upper.setBottom(upper.center().y() - 1);
    const QColor muted = token_color(LIGHT.muted);
    // Anti-aliased text of another colour never lands on all three channels of this one at once.
    EXPECT_GT(count_near(image, lower, muted, 3), 5);
    EXPECT_EQ(count_near(image, upper, muted, 3), 0) << "the first line keeps the text colour";
}

// The item has no text, just a state under PILL_ROLE stored as an int. OFFLINE has to give the
// warn colour and no trace of the ok colour; the tolerance of 8 admits slightly blended pixels.
TEST_F(RowDelegateTest, APillCellPaintsTheGlyphInTheStateColour)
{
    auto* pill = new QTableWidgetItem;
    pill->setData(PILL_ROLE, static_cast<int>(aws::Reachability::OFFLINE));
    table_.setItem(0, 2, pill);
    const QImage image = shot();
    const QRect cell = table_.visualRect(table_.model()->index(0, 2));
    EXPECT_GT(count_near(image, cell, token_color(LIGHT.warn), 8), 5);
    EXPECT_EQ(count_near(image, cell, token_color(LIGHT.ok), 8), 0);
}

// Relative luminance of an sRGB colour, from 0 for black to 1 for white. The three weights add up
// to 1, with green counting most.
double luminance(const QColor& colour)
{
    // Undoes the sRGB curve for one channel from 0 to 1, in a straight line near black and by a
    // power above that. A mid grey of 128 is 0.502 here and comes out near 0.216.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// Contrast ratio, the same whichever colour comes first. Equal colours give 1 and black on white
// gives 1.05 / 0.05 = 21; the added 0.05 also keeps the divisor above zero.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Under the app's style sheet, in each appearance, with and without the focus: the selected row stands out
// from the table at least 3:1 on its edge, across every column and at both ends.
TEST_F(RowDelegateTest, TheSelectedRowStandsOutFromTheTableInBothAppearances)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The fixture turns focus off, so it has to be allowed again for the focused half of this
    // test.
    table_.setFocusPolicy(Qt::StrongFocus);
    for (int column = 0; column < 3; ++column)
    {
        table_.setItem(1, column, new QTableWidgetItem(QStringLiteral("cell")));
    }
    for (const char* appearance : {"light", "dark"})
    {
        // Set before current_tokens() is asked, so that the style sheet and the expected
        // background both come from the appearance under test. It lasts for one turn of the loop.
        test::ScopedEnv forced(APPEARANCE_ENV, appearance);
        const TokenTable& tokens = current_tokens();
        app->setStyleSheet(stylesheet(tokens));
        for (const bool focused : {false, true})
        {
            SCOPED_TRACE(std::string(appearance) + (focused ? ", focused" : ", not focused"));
            table_.selectRow(1);
            table_.show();
            if (focused)
            {
                table_.activateWindow();
                // A widget has the keyboard focus only while its window is active, so the test
                // waits for that before it sets the focus.
                ASSERT_TRUE(QTest::qWaitForWindowActive(&table_));
                table_.setFocus(Qt::OtherFocusReason);
            }
            else
            {
                // On the dark pass the table may still hold the focus given to it at the end of
                // the light one.
                table_.clearFocus();
            }
            const QImage image = shot();
            const QColor background = token_color(tokens.win);
            const QRect first = table_.visualRect(table_.model()->index(1, 0));
            const int top = first.top();
            const int bottom = first.bottom();
            // The right end of the row is that of its last column; right() is the last pixel
            // inside it, so it can be read directly.
            const int right = table_.visualRect(table_.model()->index(1, 2)).right();
            for (int column = 0; column < 3; ++column)
            {
                // Sampled mid-column on the outermost pixel rows of the cell, so the edge is
                // measured and not the text.
                const int x = table_.visualRect(table_.model()->index(1, column)).center().x();
                EXPECT_GE(contrast(image.pixelColor(x, top), background), 3.0) << "top edge, column " << column;
                EXPECT_GE(contrast(image.pixelColor(x, bottom), background), 3.0) << "bottom edge, column " << column;
            }
            EXPECT_GE(contrast(image.pixelColor(first.left(), first.center().y()), background), 3.0) << "left end";
            EXPECT_GE(contrast(image.pixelColor(right, first.center().y()), background), 3.0) << "right end";
            // A ratio of 1 would be the very same colour; up to 1.5 leaves room for a faint
            // difference.
            EXPECT_LT(contrast(image.pixelColor(0, table_.rowViewportPosition(2) + ROW_HEIGHT / 2), background), 1.5)
                << "a row not selected keeps the table's colour";
        }
    }
    app->setStyleSheet(QString());
}

TEST_F(RowDelegateTest, SizeHintMakesRoomForALongerSecondLine)
{
    auto* name = new QTableWidgetItem("db");
    table_.setItem(0, 1, name);
    QStyleOptionViewItem option;
    // Takes the table's font into the option, and the expected widths below are measured with that
    // same font.
    option.initFrom(&table_);
    const QModelIndex index = table_.model()->index(0, 1);
    const int plain = table_.itemDelegate()->sizeHint(option, index).width();
    const Segments segments{{"via ", false}, {LONG_ID, true}};
    name->setData(SECONDARY_ROLE, QVariant::fromValue(segments));
    const int two_lines = table_.itemDelegate()->sizeHint(option, index).width();
    EXPECT_EQ(two_lines - plain,
              second_line_width(segments, option.font) - QFontMetrics(option.font).horizontalAdvance("db"));
}

// Row widgets over empty cells of two widths (several of each, so remembered placements are used), over
// cells with text or an icon, and one wider than its cell must wish for: each ends where the styled delegate
// would put it, in both directions and with the app's style sheet.
TEST_F(RowDelegateTest, PlacesEachRowWidgetWhereTheStyledDelegateWould)
{
    table_.setRowCount(5);
    // The other columns stay at 120, which gives the two widths. At 64 this one is also too narrow
    // for the widget in row 3, whose minimum is 100.
    table_.setColumnWidth(1, 64);
    table_.setItem(1, 0, new QTableWidgetItem("web-1"));
    QPixmap icon(12, 12);
    icon.fill(Qt::red);
    table_.setItem(2, 0, new QTableWidgetItem(QIcon(icon), QString()));
    std::vector<QWidget*> widgets;
    for (int row = 0; row < 5; ++row)
    {
        for (int column = 0; column < 3; ++column)
        {
            auto* widget = new QWidget;
            if (row == 3 && column == 1)
            {
                widget->setMinimumWidth(100);
            }
            // The table takes ownership of the widget; the vector just keeps the order, row by
            // row, in which geometries are compared.
            table_.setCellWidget(row, column, widget);
            widgets.push_back(widget);
        }
    }
    const auto geometries = [&] {
        // Makes the view place its cell widgets again through the delegate it has now, so the
        // geometries read next are not left over from the previous one.
        table_.doItemsLayout();
        std::vector<QRect> placed;
        for (QWidget* widget : widgets)
        {
            placed.push_back(widget->geometry());
        }
        return placed;
    };
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    for (const bool styled : {false, true})
    {
        app->setStyleSheet(styled ? stylesheet(LIGHT) : QString());
        for (const auto direction : {Qt::LeftToRight, Qt::RightToLeft})
        {
            table_.setLayoutDirection(direction);
            QStyledItemDelegate plain;
            // A view does not own its delegate, so ours survives the swap. It is put back before
            // `plain` goes out of scope at the end of the turn.
            QAbstractItemDelegate* ours = table_.itemDelegate();
            table_.setItemDelegate(&plain);
            // The expected places come from Qt's own delegate in this same table, so style,
            // direction and column widths are equal on both sides.
            const std::vector<QRect> expected = geometries();
            table_.setItemDelegate(ours);
            EXPECT_EQ(geometries(), expected) << (styled ? "styled, " : "") << "direction " << direction;
            EXPECT_EQ(geometries(), expected) << "once more, from what was remembered";
        }
    }
    app->setStyleSheet(QString());
}

// Starts at x 10 with 1000 pixels to fill, so nothing is elided. Each run begins where the one
// before it ends: if "via " is 22 wide, the ID starts at 32.
TEST(SecondLineRuns, PlacesEverySegmentWhenThereIsRoom)
{
    const QFont font = QApplication::font();
    const Segments segments{{"via ", false}, {LONG_ID, true}, {" · up 01:02:03", false}};
    const auto runs = second_line_runs(segments, font, 10, 1000);
    ASSERT_EQ(runs.size(), 3);
    EXPECT_EQ(runs[0], (SegmentRun{"via ", false, 10}));
    EXPECT_EQ(runs[1].text, LONG_ID);
    EXPECT_EQ(runs[1].x, 10 + QFontMetrics(font).horizontalAdvance("via "));
    // The ID is in a monospace font that is not measured here, so this just asks that the third
    // run starts beyond the ID's first six characters at the normal font's width.
    EXPECT_GT(runs[2].x, runs[1].x + QFontMetrics(font).horizontalAdvance("i-0123"));
    // The total width is the start of the last run, less the 10 it was shifted by, plus that run's
    // own width.
    EXPECT_EQ(second_line_width(segments, font), runs[2].x - 10 + QFontMetrics(font).horizontalAdvance(runs[2].text));
}

TEST(SecondLineRuns, DrawsNothingAfterASegmentThatHadToBeElided)
{
    const QFont font = QApplication::font();
    const Segments segments{{"via ", false}, {LONG_ID, true}, {" · up 01:02:03", false}};
    const int via = QFontMetrics(font).horizontalAdvance("via ");

    // "via " fits whole and leaves 40 pixels, too few for the ID. The ID is cut and the uptime
    // after it is dropped, giving two runs.
    const auto narrow = second_line_runs(segments, font, 0, via + 40);
    ASSERT_EQ(narrow.size(), 2);
    EXPECT_EQ(narrow[0].text, "via ");
    // 0x2026 is the single ellipsis character that marks elided text.
    EXPECT_TRUE(narrow[1].text.endsWith(QChar(0x2026))) << narrow[1].text.toStdString();
    EXPECT_TRUE(narrow[1].monospace);

    // Half the width of "via " is too little for the first segment, so that one is cut and the
    // other two never appear.
    const auto tiny = second_line_runs(segments, font, 0, via / 2);
    ASSERT_EQ(tiny.size(), 1);
    EXPECT_NE(tiny[0].text, "via ");

    EXPECT_TRUE(second_line_runs({}, font, 0, 100).isEmpty());
}

} // namespace
} // namespace velmora::ui
