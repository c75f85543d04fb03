#pragma once

#include "ui/widgets/row_delegate.h"

#include <QObject>

#include <functional>
#include <optional>
#include <utility>

class QPushButton;
class QTableWidget;
class QWidget;

namespace velmora::ui
{

// Paints like RowDelegate, and gives a cell's widget the whole cell rather than the text area inside the
// table's item padding.
class WholeCellDelegate : public RowDelegate
{
    Q_OBJECT

public:
    using RowDelegate::RowDelegate;

    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};

// The keyboard path through a table's row buttons. The buttons stay out of the window's tab chain (a long
// table would otherwise hold the Tab key for hundreds of stops); instead Tab on the table goes to the
// current row's first button, Tab on a button to the row's next one and then on past the table, Shift+Tab
// back the same way. Space presses the focused button. A button that takes the focus, by key or by click,
// makes its row the current one, so Return then opens that row.
class RowButtons : public QObject
{
    Q_OBJECT

public:
    RowButtons(QTableWidget& table, int actions_column);

    // A new actions cell for `row`: a container whose layout holds the buttons, in order.
    QWidget* make_cell(int row, int left_margin, int right_margin, int spacing);
    // Adds a button to a cell made by make_cell.
    void add_button(QWidget& cell, QPushButton* button);
    // Puts the stretch after the last button.
    static void finish_cell(QWidget& cell);

    // The buttons of the row's actions cell, in order; empty when the row is not built.
    QList<QPushButton*> buttons_of(int row) const;

    // A cell is about to be rebuilt: where its focus was, so the new cell can take it back.
    int focused_button_index(int row) const;
    // The row and button index of the row button that has the keyboard focus, if one has.
    std::optional<std::pair<int, int>> focused_row_button() const;
    // Gives the focus to the row's button at that index, or to the table when it cannot take it.
    void restore_focus(int row, int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool on_table_key();
    bool on_button_key(QPushButton& button, int key);
    void on_button_focused(QPushButton& button);
    int row_of(const QWidget& button) const;
    // Focus to the next widget of the window's tab chain outside the table.
    void leave_table();

    QTableWidget& table_;
    int actions_column_;
};

} // namespace velmora::ui
