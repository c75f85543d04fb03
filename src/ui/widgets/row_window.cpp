/*
 * Keeps one contiguous range of filled table rows and moves it with the view. Scroll bar signals
 * and viewport resizes lead to sync(), which works out the wanted range, empties the rows that
 * fell out of it and fills the new ones through the owner's callbacks. Rows in both ranges are
 * left untouched, so a changed record needs refill(), or reset() and then sync().
 */
#include "ui/widgets/row_window.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QTableWidget>

#include <algorithm>
#include <vector>

namespace velmora::ui
{

RowWindow::RowWindow(QTableWidget& table, Callbacks callbacks, int margin_rows)
    : QObject(&table), table_(table), callbacks_(std::move(callbacks)), margin_rows_(margin_rows)
{
    connect(table.verticalScrollBar(), &QScrollBar::valueChanged, this, &RowWindow::sync);
    connect(table.verticalScrollBar(), &QScrollBar::rangeChanged, this, &RowWindow::sync);
    table.viewport()->installEventFilter(this);
}

void RowWindow::reset()
{
    for (int row = first_; row < end_; ++row)
    {
        empty(row);
    }
    first_ = 0;
    end_ = 0;
}

void RowWindow::sync()
{
    if (held_)
    {
        return;
    }
    const int rows = table_.rowCount();
    int first = 0;
    int end = 0;
    if (rows > 0)
    {
        // rowAt() gives -1 where no row lies. At the bottom that means the rows end above the
        // viewport's edge, so the last row is taken instead.
        const int top = std::max(0, table_.rowAt(0));
        const int bottom = table_.rowAt(table_.viewport()->height() - 1);
        // With 100 rows, rows 10 to 29 in view and a margin of 1, the range is [9, 31). If [7, 30)
        // was filled, the slack then makes it [8, 31): row 7 is emptied and row 30 filled.
        first = std::max(0, top - margin_rows_);
        end = std::min(rows, (bottom < 0 ? rows - 1 : bottom) + 1 + margin_rows_);
        if (first < end_ && first_ < end)
        {
            // Filled rows just past the new edges stay filled.
            first = std::min(first, std::max(first_, first - WINDOW_KEEP_ROWS));
            end = std::max(end, std::min({end_, end + WINDOW_KEEP_ROWS, rows}));
        }
    }
    if (first == first_ && end == end_)
    {
        return;
    }
    for (int row = first_; row < end_; ++row)
    {
        if (row < first || row >= end)
        {
            empty(row);
        }
    }
    const int old_first = first_;
    const int old_end = end_;
    // Recorded before the callbacks run, so is_filled() already answers for the new range inside
    // them.
    first_ = first;
    end_ = end;
    for (int row = first; row < end; ++row)
    {
        if (row < old_first || row >= old_end)
        {
            fill(row);
        }
    }
}

void RowWindow::refill(int row)
{
    if (is_filled(row))
    {
        empty(row);
        fill(row);
    }
}

void RowWindow::truncated(int count)
{
    // Only the range shrinks here. [5, 20) cut to 12 rows becomes [5, 12); cut to 3 it becomes the
    // empty [3, 3).
    end_ = std::min(end_, count);
    first_ = std::min(first_, end_);
}

void RowWindow::with_items_of_first(int count, const std::function<void()>& measure)
{
    std::vector<int> borrowed;
    for (int row = 0; row < std::min(count, table_.rowCount()); ++row)
    {
        // Only rows without items are borrowed, so the emptying after measure() leaves filled rows
        // as they were.
        if (!is_filled(row) && !callbacks_.pinned(row))
        {
            callbacks_.fill_items(row);
            borrowed.push_back(row);
        }
    }
    measure();
    for (const int row : borrowed)
    {
        empty(row);
    }
}

void discard_cell_widget(QTableWidget& table, int row, int column)
{
    if (QWidget* cell = table.cellWidget(row, column))
    {
        cell->hide();
        table.removeCellWidget(row, column);
    }
}

bool RowWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize)
    {
        sync();
    }
    return QObject::eventFilter(watched, event);
}

// Runs for pinned rows too; only empty() skips them.
void RowWindow::fill(int row)
{
    callbacks_.fill_items(row);
    callbacks_.fill_widgets(row);
}

void RowWindow::empty(int row)
{
    if (callbacks_.pinned(row))
    {
        return;
    }
    for (int column = 0; column < table_.columnCount(); ++column)
    {
        if (QWidget* cell = table_.cellWidget(row, column))
        {
            // A focused button scrolled away would leave the keyboard nowhere.
            if (cell->isAncestorOf(QApplication::focusWidget()))
            {
                table_.setFocus(Qt::OtherFocusReason);
            }
            discard_cell_widget(table_, row, column);
        }
        delete table_.takeItem(row, column);
    }
}

} // namespace velmora::ui
