#pragma once

#include "core/ui_state.h"

#include <QTableWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora::ui
{

inline constexpr int MAX_INITIAL_COLUMN_WIDTH = 280; // px, cap of the one-time fit
inline constexpr int ROW_HEIGHT = 40;                // px, room for two lines
inline constexpr int MINIMUM_SECTION_SIZE = 56;      // px

// Column index to the key its saved width is stored under, so a width stays with its column even when
// column positions change.
using ColumnNames = std::map<int, std::string>;

// A table that knows which row the pointer is over, so RowDelegate can tint the whole row rather than the
// one cell a style-sheet hover rule would reach.
class HoverTable : public QTableWidget
{
    Q_OBJECT

public:
    HoverTable(int rows, int columns, QWidget* parent = nullptr);

    // The hovered row; -1 for none.
    int hover_row() const { return hover_row_; }

protected:
    bool viewportEvent(QEvent* event) override;
    // Reached from the keyboard, the current row is also the selected one, so the actions that work on the
    // selection work on the row under the focus.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void set_hover_row(int row);

    int hover_row_ = -1;
};

// Resizes each column to its contents, then caps it. Meant for the first rebuild that shows rows: fitting
// again later would throw away the user's drag.
void fit_columns_once(QTableWidget& table, const std::vector<int>& columns, int cap = MAX_INITIAL_COLUMN_WIDTH);

// The current width of each named column, by key.
core::ColumnWidths column_widths(const QTableWidget& table, const ColumnNames& names);

// Applies each saved width that is present and within 1..MAX_COLUMN_WIDTH px; answers the columns it set.
std::set<int> restore_column_widths(QTableWidget& table, const ColumnNames& names, const core::ColumnWidths& saved);

} // namespace velmora::ui
