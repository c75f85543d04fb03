#include "ui/widgets/row_window.h"

#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <map>

namespace velmora::ui
{
namespace
{

constexpr int ROWS = 200;
constexpr int ROWS_IN_VIEW = 5;

// A tall table showing five rows, with a row window that counts how often each row was filled.
class RowWindowTest : public ::testing::Test
{
protected:
    RowWindowTest() : table_(ROWS, 1)
    {
        table_.horizontalHeader()->hide();
        table_.verticalHeader()->hide();
        table_.verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
        table_.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        table_.setFrameShape(QFrame::NoFrame);
        table_.resize(300, ROWS_IN_VIEW * ROW_HEIGHT);
        window_ = new RowWindow(table_, {.fill_items =
                                             [this](int row) {
                                                 ++fills_[row];
                                                 table_.setItem(row, 0, new QTableWidgetItem(QString::number(row)));
                                             },
                                         .fill_widgets = [](int) {}});
        table_.show();
        QCoreApplication::processEvents();
        window_->sync();
    }

    void scroll_to_row(int row)
    {
        table_.verticalScrollBar()->setValue(row * ROW_HEIGHT);
        QCoreApplication::processEvents();
    }

    int holding_items() const
    {
        int count = 0;
        for (int row = 0; row < ROWS; ++row)
        {
            count += table_.item(row, 0) != nullptr ? 1 : 0;
        }
        return count;
    }

    QTableWidget table_;
    RowWindow* window_ = nullptr;
    std::map<int, int> fills_;
};

TEST_F(RowWindowTest, ARowJustOutOfViewStaysFilledAndOnesFurtherOutAreEmptied)
{
    scroll_to_row(50);
    const int top = window_->first_filled();
    ASSERT_EQ(top, 50 - WINDOW_MARGIN_ROWS);

    // One row down and back: the row that left by one is neither emptied nor filled again.
    scroll_to_row(51);
    EXPECT_TRUE(window_->is_filled(top));
    EXPECT_NE(table_.item(top, 0), nullptr);
    scroll_to_row(50);
    EXPECT_EQ(fills_[top], 1);
    const int bottom = window_->end_filled() - 1;
    EXPECT_EQ(fills_[bottom], 1);

    // Far away, and the rows scrolled past are emptied: what is filled stays close to the view.
    scroll_to_row(120);
    EXPECT_EQ(table_.item(top, 0), nullptr);
    EXPECT_EQ(table_.item(bottom, 0), nullptr);
    for (int step = 0; step < 30; ++step)
    {
        scroll_to_row(120 + step);
        EXPECT_LE(holding_items(), ROWS_IN_VIEW + 2 * (WINDOW_MARGIN_ROWS + WINDOW_KEEP_ROWS));
        EXPECT_GE(window_->first_filled(), 120 + step - WINDOW_MARGIN_ROWS - WINDOW_KEEP_ROWS);
    }
    scroll_to_row(0);
    EXPECT_EQ(window_->first_filled(), 0);
    EXPECT_EQ(table_.item(0, 0)->text(), "0");
}

} // namespace
} // namespace velmora::ui
