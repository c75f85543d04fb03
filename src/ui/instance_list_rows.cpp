// The rows of the instance list: rebuilding them from the model's filter and sort, and filling the ones in
// view.

#include "ui/instance_list.h"

#include "sessions/qt_text.h"
#include "ui/instance_cells.h"
#include "ui/theme.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/narrow_fit.h"
#include "ui/widgets/row_buttons.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/row_window.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>

namespace velmora::ui
{

void InstanceList::changeEvent(QEvent* event)
{
    // A new appearance: the rows in view were painted with the old colours baked in.
    if (event->type() == QEvent::StyleChange && window_ != nullptr)
    {
        for (int row = window_->first_filled(); row < window_->end_filled(); ++row)
        {
            fill_items(row);
        }
    }
    QWidget::changeEvent(event);
}

// Selection and focus are noted by instance ID, visible_ is replaced, the table is cut to the new
// count, the rows in view are filled, and both are put back. Calling steps out of this order would
// pair old row numbers with new instances.
void InstanceList::rebuild(Scroll scroll)
{
    // Read while visible_ still matches the table's rows; after the sort below, the same row
    // number may mean another instance.
    const auto selected = selected_instance_id();
    // A rebuild replaces the row buttons; the keyboard focus follows its instance to the new ones.
    std::optional<std::pair<std::string, int>> focused;
    if (const auto button = buttons_->focused_row_button())
    {
        if (const auto instance = instance_at(button->first))
        {
            focused = std::make_pair(instance->instance_id, button->second);
        }
    }

    auto shown = aws::filter_instances(instances_, filter_->text().toStdString(),
                                       {.mode = mode_, .favorites = favorite_ids_, .recent = recent_ids_});
    std::optional<aws::SortField> field;
    bool descending = false;
    // A sorted header wins over the Recent segment's own order. With neither, field stays empty
    // and the model applies its default.
    if (sort_.column)
    {
        field = sort_field_of(*sort_.column);
        descending = sort_.descending;
    }
    else if (mode_ == aws::FilterMode::RECENT)
    {
        field = aws::SortField::LAST_USED;
    }
    const std::size_t shown_before = visible_.size();
    visible_ = aws::sort_instances_by(std::move(shown), field,
                                      {.descending = descending, .favorites = favorite_ids_, .recent = recent_ids_});
    // Compares counts, not contents: going from three instances to three others emits nothing. A
    // handler sees the new shown_count() while the table still has its old rows.
    if (visible_.size() != shown_before)
    {
        Q_EMIT shown_count_changed();
    }
    // All texts are worded against one clock reading, so rows agree with each other. This must
    // come before the window is synced, since fill_items looks its text up here.
    last_used_ = last_used_texts(recent_, settings_.clock());

    // Rows keep their places in the table; only what is in view is built again.
    window_->reset();
    {
        // Cutting rows can move the keyboard cursor and scroll to it while the cut rows are still there: nothing
        // is filled from the new rows until the table has their count.
        window_->hold(true);
        // Qt keeps a selection by row, so an old one would end up on whichever instance now has
        // that row.
        table_->clearSelection();
        table_->setRowCount(static_cast<int>(visible_.size()));
        // Lays the rows out at once, so the scrolling and the sync below work with the new
        // geometry.
        table_->doItemsLayout();
        window_->hold(false);
    }
    // -1 stands for no earlier selection as well as for one the new view no longer lists.
    const int reselected = selected ? visible_row_of(*selected).value_or(-1) : -1;
    if (scroll == Scroll::TO_TOP && reselected < 0)
    {
        table_->scrollToTop();
    }
    // Comes after the scroll to the top, so the rows built are those that end up in view.
    window_->sync();
    if (reselected >= 0)
    {
        table_->selectRow(reselected);
        if (scroll == Scroll::TO_TOP)
        {
            table_->scrollTo(table_->model()->index(reselected, COLUMN_NAME));
        }
    }
    if (focused)
    {
        const auto row = visible_row_of(focused->first);
        if (row)
        {
            // A row out of view has no buttons to focus, so it is scrolled to first, even when the
            // scroll position was to be kept. If the instance is gone, -1 is passed on below.
            table_->scrollTo(table_->model()->index(*row, COLUMN_ACTIONS));
        }
        buttons_->restore_focus(row.value_or(-1), focused->second);
    }

    if (visible_.empty())
    {
        empty_label_->setText(instance_empty_message(instances_, mode_, favorite_ids_, recent_ids_, empty_cause_));
        stack_->setCurrentWidget(empty_label_);
        // Returns before fit_once, so the single fit is not spent on a table without rows.
        return;
    }
    fit_once();
    stack_->setCurrentWidget(table_);
}

// Runs at the first rebuild that has rows and never again, so later lists do not undo widths the
// user has dragged.
void InstanceList::fit_once()
{
    if (fitted_)
    {
        return;
    }
    fitted_ = true;
    std::vector<int> columns;
    for (const int column : {COLUMN_PILL, COLUMN_PROFILE, COLUMN_REGION, COLUMN_LAST_USED})
    {
        // A width restored from the saved state is the user's choice and is not measured over.
        // With only reachability restored, Profile, Region and Last used are fitted.
        if (!widths_->restored().contains(column))
        {
            columns.push_back(column);
        }
    }
    // Rows out of view hold no items, so a plain fit would miss their texts. The first rows are
    // given items for the measuring: 200 at most, even in a list of 5000.
    window_->with_items_of_first(FIT_SAMPLE_ROWS,
                                 [&] { widths_->guarded([&] { fit_columns_once(*table_, columns); }); });
    // A restored Last used width was remembered when it was restored, before any giving way.
    if (widths_->restored().contains(COLUMN_LAST_USED))
    {
        narrow_->apply();
    }
    else
    {
        narrow_->remember_width();
    }
}

// The row must be a valid index into visible_; it is not checked here. Filling a row again is
// fine, because setItem takes ownership of the new item and deletes the one it replaces.
void InstanceList::fill_items(int row)
{
    const aws::Instance& instance = visible_[static_cast<std::size_t>(row)];
    const auto used = last_used_.find(instance.instance_id);
    const InstanceCells cells =
        instance_cells(instance, {.favorite = favorite_set_.contains(instance.instance_id),
                                  .launching = launching_.contains(instance.instance_id),
                                  .last_used = used == last_used_.end() ? QString() : used->second});
    const TokenTable& tokens = current_tokens();

    auto* star = new QTableWidgetItem(cells.star);
    star->setTextAlignment(Qt::AlignCenter);
    // The colour is fixed in the item at this point, which is why changeEvent fills the rows again
    // on a new style.
    star->setForeground(token_color(cells.favorite ? tokens.gold : tokens.faint));
    star->setToolTip(cells.star_tooltip);
    star->setData(Qt::AccessibleTextRole, cells.star_accessible);
    table_->setItem(row, COLUMN_STAR, star);

    auto* name = new QTableWidgetItem(cells.name);
    name->setData(Qt::UserRole, cells.instance_id);
    name->setData(SECONDARY_ROLE, QVariant::fromValue(cells.name_second_line));
    if (!cells.name_tooltip.isEmpty())
    {
        name->setToolTip(cells.name_tooltip);
    }
    table_->setItem(row, COLUMN_NAME, name);

    // Painted by the row delegate: a pill widget per row would cost a widget per row.
    auto* pill = new QTableWidgetItem(cells.pill_text);
    pill->setData(PILL_ROLE, static_cast<int>(cells.reachability));
    pill->setToolTip(cells.pill_tooltip);
    pill->setData(Qt::AccessibleTextRole, cells.pill_accessible);
    table_->setItem(row, COLUMN_PILL, pill);

    // Filled even while these columns are hidden, so a resize can show them without refilling
    // rows. An absent value becomes an empty cell.
    table_->setItem(row, COLUMN_PROFILE, new QTableWidgetItem(qt_text(instance.profile.value_or(std::string()))));
    table_->setItem(row, COLUMN_REGION, new QTableWidgetItem(qt_text(instance.region.value_or(std::string()))));
    table_->setItem(row, COLUMN_LAST_USED, new QTableWidgetItem(cells.last_used));
}

// Builds the complete new cell before the old one is discarded. Only the launching state is passed
// in, as the favorite and last-used values are not used for the buttons.
void InstanceList::fill_actions(int row)
{
    const aws::Instance& instance = visible_[static_cast<std::size_t>(row)];
    InstanceRowState state;
    state.launching = launching_.contains(instance.instance_id);
    const InstanceCells cells = instance_cells(instance, state);
    const QString id = cells.instance_id;

    // These margins and this spacing are part of the sum in actions_width; change both together.
    QWidget* cell = buttons_->make_cell(row, 6, 6, 4);
    auto* shell = new QPushButton(cells.shell_label);
    shell->setObjectName(QStringLiteral("shellButton"));
    shell->setEnabled(cells.shell_enabled);
    shell->setToolTip(cells.shell_tooltip);
    shell->setAccessibleName(cells.shell_accessible);
    // The click carries a copy of the ID and not the row number, so it still names the right
    // instance after rows have moved.
    connect(shell, &QPushButton::clicked, this, [this, id] { Q_EMIT launch_requested(id); });
    buttons_->add_button(*cell, shell);

    auto* tunnel = new QPushButton(cells.tunnel_label);
    tunnel->setObjectName(QStringLiteral("tunnelButton"));
    tunnel->setToolTip(cells.tunnel_tooltip);
    tunnel->setAccessibleName(cells.tunnel_accessible);
    connect(tunnel, &QPushButton::clicked, this, [this, id] { Q_EMIT tunnel_requested(id); });
    buttons_->add_button(*cell, tunnel);
    RowButtons::finish_cell(*cell);

    // The old cell goes with its buttons and their connections.
    discard_cell_widget(*table_, row, COLUMN_ACTIONS);
    table_->setCellWidget(row, COLUMN_ACTIONS, cell);
}

// A linear search for the first match. An instance hidden by the filter or segment has no row, so
// callers must handle an absent result; a match in third place gives row 2.
std::optional<int> InstanceList::visible_row_of(const std::string& instance_id) const
{
    const auto found = std::find_if(visible_.begin(), visible_.end(),
                                    [&](const aws::Instance& instance) { return instance.instance_id == instance_id; });
    if (found == visible_.end())
    {
        return std::nullopt;
    }
    return static_cast<int>(found - visible_.begin());
}

} // namespace velmora::ui
