/*
 * Supplies a table that tracks the row under the pointer and selects a row when focus arrives by
 * keyboard, plus stateless column width helpers. Pointer moves and leaves update the hover row,
 * and a change repaints the viewport. Widths are read into a map by key and applied back from one.
 */
#include "ui/widgets/hover_table.h"

#include "ui/widgets/row_delegate.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QMouseEvent>

namespace velmora::ui
{

HoverTable::HoverTable(int rows, int columns, QWidget* parent) : QTableWidget(rows, columns, parent)
{
    setMouseTracking(true);
    setItemDelegate(new RowDelegate(this));
    // A header squeezed by a narrow window ends in an ellipsis instead of being cut at both ends.
    horizontalHeader()->setTextElideMode(Qt::ElideRight);
}

bool HoverTable::viewportEvent(QEvent* event)
{
    switch (event->type())
    {
    case QEvent::MouseMove:
        // rowAt answers -1 below the last row.
        set_hover_row(rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y()));
        break;
    case QEvent::Leave:
        set_hover_row(-1);
        break;
    default:
        break;
    }
    return QTableWidget::viewportEvent(event);
}

void HoverTable::focusInEvent(QFocusEvent* event)
{
    QTableWidget::focusInEvent(event);
    // A click picks its own row, and an existing selection is kept. With no current cell,
    // moveCursor answers the first reachable one, or an invalid index in an empty table, and then
    // nothing is selected.
    if (event->reason() != Qt::MouseFocusReason && !selectionModel()->hasSelection())
    {
        const QModelIndex current = currentIndex().isValid() ? currentIndex() : moveCursor(MoveNext, Qt::NoModifier);
        if (current.isValid() && current.flags().testFlag(Qt::ItemIsSelectable))
        {
            selectRow(current.row());
        }
    }
    // The selected row's ring shows whether the keys go here.
    viewport()->update();
}

void HoverTable::focusOutEvent(QFocusEvent* event)
{
    QTableWidget::focusOutEvent(event);
    viewport()->update();
}

void HoverTable::set_hover_row(int row)
{
    // Moves within one row stop here, otherwise each would repaint the viewport.
    if (row == hover_row_)
    {
        return;
    }
    hover_row_ = row;
    viewport()->update();
}

void fit_columns_once(QTableWidget& table, const std::vector<int>& columns, int cap)
{
    for (const int column : columns)
    {
        table.resizeColumnToContents(column);
        // With a cap of 280, contents needing 350 px get 280, while contents needing 120 keep 120.
        if (table.columnWidth(column) > cap)
        {
            table.setColumnWidth(column, cap);
        }
    }
}

core::ColumnWidths column_widths(const QTableWidget& table, const ColumnNames& names)
{
    core::ColumnWidths widths;
    for (const auto& [column, name] : names)
    {
        widths[name] = table.columnWidth(column);
    }
    return widths;
}

std::set<int> restore_column_widths(QTableWidget& table, const ColumnNames& names, const core::ColumnWidths& saved)
{
    std::set<int> restored;
    for (const auto& [column, name] : names)
    {
        const auto it = saved.find(name);
        // A width out of range is skipped, not clamped, and its column stays out of the result.
        if (it == saved.end() || it->second <= 0 || it->second > core::MAX_COLUMN_WIDTH)
        {
            continue;
        }
        table.setColumnWidth(column, it->second);
        restored.insert(column);
    }
    return restored;
}

} // namespace velmora::ui
