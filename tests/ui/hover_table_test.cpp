/*
 * Checks the helpers that size, report and restore table columns, and the table's tracking of the
 * row under the mouse. The column tests build a table, call one helper and read the widths back.
 * The hover tests share a fixture that shows a table, lets its first paints finish and only then
 * starts counting full repaints. Each simulated move is followed by event processing, so the
 * hovered row and the repaint count are both settled when they are compared.
 */
#include "ui/widgets/hover_table.h"

#include "ui/widgets/row_delegate.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

// A cell whose content asks for exactly this width.
QWidget* fixed_width_cell(int width)
{
    // Created without a parent because setCellWidget hands ownership to the table.
    auto* widget = new QWidget;
    widget->setFixedSize(width, 20);
    return widget;
}

// Content of 400 is cut to the standard cap of 280, 120 fits and is kept as it is, and 300 under a
// cap of 200 becomes 200.
TEST(FitColumnsOnce, FitsEachColumnToItsContentsUpToTheCap)
{
    struct Case
    {
        int content;
        int cap;
        int expected;
    };
    for (const auto& [content, cap, expected] :
         {Case{400, MAX_INITIAL_COLUMN_WIDTH, 280}, Case{120, MAX_INITIAL_COLUMN_WIDTH, 120}, Case{300, 200, 200}})
    {
        QTableWidget table(1, 2);
        // A visible header and grid lines can both add to a fitted width, so they are turned off
        // to let the exact content width be compared.
        table.horizontalHeader()->hide();
        table.setShowGrid(false);
        table.setCellWidget(0, 0, fixed_width_cell(content));
        // An odd width on a column outside the requested set, to show that fitting leaves it
        // alone.
        table.setColumnWidth(1, 77);
        fit_columns_once(table, {0}, cap);
        EXPECT_EQ(table.columnWidth(0), expected) << content << " capped at " << cap;
        EXPECT_EQ(table.columnWidth(1), 77) << "a column not asked for";
    }
}

// Column 0 has a width too but no name, so it must be absent from the result.
TEST(ColumnWidths, ReportsEachNamedColumnUnderItsKey)
{
    QTableWidget table(0, 3);
    table.setColumnWidth(1, 150);
    table.setColumnWidth(2, 90);
    const auto widths = column_widths(table, {{1, "name"}, {2, "reachability"}});
    EXPECT_EQ(widths, (core::ColumnWidths{{"name", 150}, {"reachability", 90}}));
}

// Widths of 0, -5 and 10001 are refused while 10000 is still accepted, so the upper limit is
// inclusive. Names without a saved width and saved keys without a column are skipped, which leaves
// columns 4 and 5 as the answer.
TEST(RestoreColumnWidths, AppliesOnlyUsableSavedWidthsAndAnswersTheColumnsItSet)
{
    QTableWidget table(0, 7);
    for (int column = 0; column < 7; ++column)
    {
        table.setColumnWidth(column, 100);
    }
    const ColumnNames names = {{0, "missing"}, {1, "zero"},   {2, "negative"},    {3, "huge"},
                               {4, "largest"}, {5, "normal"}, {6, "also_missing"}};
    const core::ColumnWidths saved = {{"zero", 0},        {"negative", -5}, {"huge", 10001},
                                      {"largest", 10000}, {"normal", 240},  {"unknown", 300}};
    const auto restored = restore_column_widths(table, names, saved);
    EXPECT_EQ(restored, (std::set<int>{4, 5}));
    EXPECT_EQ(table.columnWidth(4), 10000);
    EXPECT_EQ(table.columnWidth(5), 240);
    for (const int untouched : {0, 1, 2, 3, 6})
    {
        EXPECT_EQ(table.columnWidth(untouched), 100) << untouched;
    }
}

// Counts repaints of the whole viewport; partial updates (the view's own hover handling) are not counted.
class FullRepaintCounter : public QObject
{
public:
    explicit FullRepaintCounter(QWidget* viewport) : viewport_(viewport) { viewport->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Takes the painted region away from the viewport's rectangle; only when nothing is left
        // was the whole viewport repainted. A repaint of a single cell leaves a remainder and is
        // not counted.
        if (watched == viewport_ && event->type() == QEvent::Paint &&
            QRegion(viewport_->rect()).subtracted(static_cast<QPaintEvent*>(event)->region()).isEmpty())
        {
            ++count;
        }
        // Lets the event go on to the viewport, so counting does not stop the painting.
        return false;
    }

private:
    QWidget* viewport_;
};

class HoverTableTest : public ::testing::Test
{
protected:
    HoverTableTest() : table_(6, 3)
    {
        // Every row gets the height that row_middle assumes.
        table_.verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
        table_.resize(400, 400);
        table_.show();
        // Delivers the paints caused by showing the table before the counter is installed, so that
        // counting starts from 0.
        QCoreApplication::processEvents();
        counter_ = std::make_unique<FullRepaintCounter>(table_.viewport());
    }

    // Sends a move with no button held, in viewport coordinates. Updates are only queued by Qt, so
    // events are processed afterwards to make the repaint happen before the count is read.
    void move_to(int x, int y)
    {
        const QPointF at(x, y);
        QMouseEvent move(QEvent::MouseMove, at, table_.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(table_.viewport(), &move);
        QCoreApplication::processEvents();
    }

    int row_middle(int row) const { return table_.rowViewportPosition(row) + ROW_HEIGHT / 2; }

    HoverTable table_;
    // Declared after the table so that it is destroyed first, while the viewport it filters still
    // exists.
    std::unique_ptr<FullRepaintCounter> counter_;
};

// Without mouse tracking Qt reports moves only while a button is held, and hovering would go
// unnoticed.
TEST_F(HoverTableTest, StartsWithNoHoveredRowAndTracksTheMouse)
{
    EXPECT_EQ(table_.hover_row(), -1);
    EXPECT_TRUE(table_.hasMouseTracking());
    EXPECT_NE(qobject_cast<RowDelegate*>(table_.itemDelegate()), nullptr);
}

TEST_F(HoverTableTest, RepaintsTheViewportOncePerChangeOfHoveredRow)
{
    move_to(20, row_middle(3));
    EXPECT_EQ(table_.hover_row(), 3);
    EXPECT_EQ(counter_->count, 1);

    // The x positions cross into other columns and y stays within 5 pixels of the middle, so the
    // row is unchanged and no further full repaint may follow.
    move_to(120, row_middle(3) + 5); // same row, another cell
    move_to(220, row_middle(3) - 5);
    EXPECT_EQ(counter_->count, 1);

    move_to(20, row_middle(4));
    EXPECT_EQ(table_.hover_row(), 4);
    EXPECT_EQ(counter_->count, 2);

    // Leaving changes the hovered row from 4 to -1, which is a change like any other and costs the
    // third repaint.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(table_.viewport(), &leave);
    QCoreApplication::processEvents();
    EXPECT_EQ(table_.hover_row(), -1);
    EXPECT_EQ(counter_->count, 3);
}

TEST_F(HoverTableTest, BelowTheLastRowNothingIsHovered)
{
    move_to(20, row_middle(5));
    // Confirms a hovered row first; otherwise the -1 below could simply be the starting value.
    ASSERT_EQ(table_.hover_row(), 5);
    // One row height below the top of the last row, plus 10, is a point 10 pixels past its bottom
    // edge.
    move_to(20, table_.rowViewportPosition(5) + ROW_HEIGHT + 10);
    EXPECT_EQ(table_.hover_row(), -1);
}

} // namespace
} // namespace velmora::ui
