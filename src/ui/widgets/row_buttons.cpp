/*
 * One event filter on the table and its row buttons steers Tab by hand, because the buttons sit
 * outside the tab chain. Cells are built in order: make_cell, add_button for each button, then
 * finish_cell. make_cell stamps the row number on the container, and the focus code finds a
 * button's row through its parent. Around a rebuild, the focused index is read first and handed to
 * restore_focus afterwards.
 */
#include "ui/widgets/row_buttons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidget>

#include <optional>

namespace velmora::ui
{
namespace
{

constexpr const char* ROW_PROPERTY = "velmora_row";

bool takes_focus(const QPushButton* button)
{
    return button->isEnabled() && button->isVisibleTo(button->window());
}

// Tab and Shift+Tab as QWidget reads them; a chord with Ctrl or Alt is somebody's shortcut.
std::optional<bool> tab_direction(const QKeyEvent& event)
{
    if ((event.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0)
    {
        // Empty means the key is not ours; otherwise true is forward and false is back.
        return std::nullopt;
    }
    // Qt normally reports Shift+Tab as Key_Backtab; Key_Tab with Shift held is accepted too.
    if (event.key() == Qt::Key_Backtab || (event.key() == Qt::Key_Tab && (event.modifiers() & Qt::ShiftModifier)))
    {
        return false;
    }
    if (event.key() == Qt::Key_Tab)
    {
        return true;
    }
    return std::nullopt;
}

} // namespace

void WholeCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const
{
    Q_UNUSED(index);
    editor->setGeometry(option.rect);
}

RowButtons::RowButtons(QTableWidget& table, int actions_column)
    : QObject(&table), table_(table), actions_column_(actions_column)
{
    // Tab leaves the cells alone; this class decides where it goes.
    table.setTabKeyNavigation(false);
    table.installEventFilter(this);
}

QWidget* RowButtons::make_cell(int row, int left_margin, int right_margin, int spacing)
{
    auto* cell = new QWidget;
    // Nothing here updates this number later, so a cell that ends up at another row needs to be
    // made again.
    cell->setProperty(ROW_PROPERTY, row);
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(left_margin, 0, right_margin, 0);
    layout->setSpacing(spacing);
    return cell;
}

void RowButtons::add_button(QWidget& cell, QPushButton* button)
{
    // Click focus keeps the button out of the tab chain, while setFocus() can still reach it.
    button->setFocusPolicy(Qt::ClickFocus);
    button->installEventFilter(this);
    // The layout makes the button a direct child of the cell, which buttons_of() and row_of() both
    // rely on.
    cell.layout()->addWidget(button);
}

void RowButtons::finish_cell(QWidget& cell)
{
    static_cast<QHBoxLayout*>(cell.layout())->addStretch(1);
}

QList<QPushButton*> RowButtons::buttons_of(int row) const
{
    const QWidget* cell = table_.cellWidget(row, actions_column_);
    // The empty list lets callers loop without a null check.
    return cell != nullptr ? cell->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly) : QList<QPushButton*>();
}

int RowButtons::focused_button_index(int row) const
{
    const QWidget* focused = QApplication::focusWidget();
    const auto buttons = buttons_of(row);
    for (qsizetype i = 0; i < buttons.size(); ++i)
    {
        if (buttons[i] == focused)
        {
            return static_cast<int>(i);
        }
    }
    // restore_focus() accepts this -1 and gives the focus to the table.
    return -1;
}

std::optional<std::pair<int, int>> RowButtons::focused_row_button() const
{
    const auto* button = qobject_cast<const QPushButton*>(QApplication::focusWidget());
    if (button == nullptr || !table_.isAncestorOf(button))
    {
        return std::nullopt;
    }
    const int row = row_of(*button);
    const int index = focused_button_index(row);
    return index >= 0 ? std::optional<std::pair<int, int>>({row, index}) : std::nullopt;
}

void RowButtons::restore_focus(int row, int index)
{
    const auto buttons = buttons_of(row);
    if (index >= 0 && index < buttons.size() && buttons[index]->isEnabled())
    {
        buttons[index]->setFocus(Qt::OtherFocusReason);
        return;
    }
    table_.setFocus(Qt::OtherFocusReason);
}

bool RowButtons::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
    {
        const auto forward = tab_direction(*static_cast<QKeyEvent*>(event));
        // The first test asks whether it is a Tab key at all, *forward which way it goes.
        // Shift+Tab on the table falls through to Qt's own handling.
        if (forward && watched == &table_ && *forward)
        {
            return on_table_key();
        }
        if (auto* button = qobject_cast<QPushButton*>(watched); forward && button != nullptr)
        {
            return on_button_key(*button, *forward ? Qt::Key_Tab : Qt::Key_Backtab);
        }
    }
    else if (event->type() == QEvent::FocusIn)
    {
        if (auto* button = qobject_cast<QPushButton*>(watched))
        {
            on_button_focused(*button);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool RowButtons::on_table_key()
{
    const int row = table_.currentRow();
    if (row >= 0)
    {
        // The current row may have scrolled away, and with it its buttons.
        table_.scrollTo(table_.model()->index(row, actions_column_));
        for (QPushButton* button : buttons_of(row))
        {
            if (takes_focus(button))
            {
                button->setFocus(Qt::TabFocusReason);
                return true;
            }
        }
    }
    // Reached with no current row, or when none of its buttons can take the focus.
    leave_table();
    return true;
}

bool RowButtons::on_button_key(QPushButton& button, int key)
{
    const bool forward = key == Qt::Key_Tab;
    const auto buttons = buttons_of(row_of(button));
    const qsizetype at = buttons.indexOf(&button);
    // Of three buttons with the middle one disabled, Tab on index 0 skips 1 and focuses 2; Tab
    // there starts at 3 and ends the loop. A button not found has index -1, and the loop does not
    // run.
    for (qsizetype i = forward ? at + 1 : at - 1; at >= 0 && i >= 0 && i < buttons.size(); i += forward ? 1 : -1)
    {
        if (takes_focus(buttons[i]))
        {
            buttons[i]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    if (forward)
    {
        leave_table();
    }
    else
    {
        // Shift+Tab before the first usable button goes back to the table, the stop that Tab came
        // in from.
        table_.setFocus(Qt::BacktabFocusReason);
    }
    return true;
}

void RowButtons::on_button_focused(QPushButton& button)
{
    const int row = row_of(button);
    // Moving between buttons of the current row leaves the selection as it is.
    if (row >= 0 && row < table_.rowCount() && table_.currentRow() != row)
    {
        table_.selectRow(row);
    }
}

int RowButtons::row_of(const QWidget& button) const
{
    const QWidget* cell = button.parentWidget();
    return cell != nullptr ? cell->property(ROW_PROPERTY).toInt() : -1;
}

void RowButtons::leave_table()
{
    QWidget* candidate = &table_;
    while (true)
    {
        candidate = candidate->nextInFocusChain();
        // The focus chain is a ring, so coming back to the table means there is no other stop and
        // the focus stays put.
        if (candidate == nullptr || candidate == &table_)
        {
            return;
        }
        // Skips what Qt's own Tab would not stop at, and the table's own descendants, which would
        // lead straight back in.
        if (table_.isAncestorOf(candidate) || !candidate->isEnabled() || !candidate->isVisibleTo(candidate->window()) ||
            (candidate->focusPolicy() & Qt::TabFocus) == 0 || candidate->isWindow())
        {
            continue;
        }
        candidate->setFocus(Qt::TabFocusReason);
        return;
    }
}

} // namespace velmora::ui
