// The rows of the tunnel panel: ordering, filtering and grouping them, laying out the group headers, and
// filling the tunnel rows in view.

#include "ui/tunnel_panel.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"
#include "ui/tunnel_cells.h"
#include "ui/widgets/environment_tag.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/narrow_fit.h"
#include "ui/widgets/row_buttons.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/row_window.h"
#include "ui/widgets/status_dot.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

namespace velmora::ui
{

// Rewrites one line of text in the filled rows and leaves order, widgets and selection alone. The
// new now_ is also what rows filled later are measured against.
void TunnelPanel::refresh_uptimes(std::optional<core::LocalDateTime> now)
{
    now_ = now.value_or(settings_.clock());
    for (int row = window_->first_filled(); row < window_->end_filled(); ++row)
    {
        const sessions::TunnelRow* tunnel = shown_at(row);
        QTableWidgetItem* name = table_->item(row, COLUMN_NAME);
        // Skips headers, rows without an item, and tunnels whose second line does not depend on
        // the time. A tunnel waiting to restart is kept in, as its countdown moves on.
        if (tunnel == nullptr || name == nullptr ||
            (tunnel->state() != sessions::SessionState::RUNNING && !tunnel->restart_wait))
        {
            continue;
        }
        name->setData(SECONDARY_ROLE, QVariant::fromValue(tunnel_cells(*tunnel, now_).name_second_line));
    }
}

void TunnelPanel::changeEvent(QEvent* event)
{
    // A new appearance: the rows in view were painted with the old colours baked in.
    if (event->type() == QEvent::StyleChange && window_ != nullptr)
    {
        for (int row = window_->first_filled(); row < window_->end_filled(); ++row)
        {
            // Group headers in the range are passed over, as render_row returns when a row shows
            // no tunnel.
            render_row(row);
        }
    }
    QWidget::changeEvent(event);
}

// Lays everything out anew, then puts back the selection and focus in kept. The layout has to come
// first, because both are found again by ID in the new visual_rows_. The caller must take kept
// while entries_ and rows_ still belong together.
void TunnelPanel::rebuild(Scroll scroll, const Kept& kept)
{
    const auto& [selected, focused] = kept;

    lay_out_groups(grouped_rows());

    // -1 stands for both cases: nothing was selected, or the selected tunnel is no longer listed.
    const int reselected = selected ? visual_row_for(*selected).value_or(-1) : -1;
    // A selected tunnel that is still listed is scrolled to further down, so the top is only the
    // goal when there is none.
    if (scroll == Scroll::TO_TOP && reselected < 0)
    {
        table_->scrollToTop();
    }
    window_->sync();
    if (reselected >= 0)
    {
        // The tunnel is still listed: selecting it again is no new selection.
        reselecting_ = true;
        table_->selectRow(reselected);
        reselecting_ = false;
        if (scroll == Scroll::TO_TOP)
        {
            table_->scrollTo(table_->model()->index(reselected, COLUMN_NAME));
        }
    }
    if (focused)
    {
        const auto row = visual_row_for(focused->first);
        if (row)
        {
            // Only rows in view hold buttons, so the row has to be scrolled in before its button
            // can take the focus.
            table_->scrollTo(table_->model()->index(*row, COLUMN_ACTIONS));
        }
        // Called with -1 as well, when the tunnel that had the focus is no longer listed.
        buttons_->restore_focus(row.value_or(-1), focused->second);
    }
    update_uptime_timer();

    if (shown_count_ == 0)
    {
        // Nothing is listed either because there are no tunnels or because the filter hides them
        // all, and the text tells which.
        empty_label_->setText(QString::fromUtf8(rows_.empty() ? NO_TUNNELS_TEXT : NO_MATCH_TEXT));
        stack_->setCurrentWidget(empty_label_);
        // Leaves before fit_once, so the one-time fit waits for a rebuild that has rows to
        // measure.
        return;
    }
    fit_once();
    stack_->setCurrentWidget(table_);
}

// Sorts, filters and groups indexes instead of rows, so rows_ stays in place and the indexes held
// elsewhere remain valid. If three rows sort to 2, 0, 1 and row 0 does not match the filter, the
// grouping receives 2, 1.
std::vector<sessions::TunnelGroupOrder> TunnelPanel::grouped_rows() const
{
    std::vector<std::size_t> order;
    if (sort_.column)
    {
        // The dereference relies on sort_ holding only columns for which sort_field_of has a
        // field.
        order = sessions::tunnel_row_order(rows_, *sort_field_of(*sort_.column), sort_.descending);
    }
    else
    {
        // Without a sort the rows keep the order they were handed in.
        order.resize(rows_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    const std::string needle = tunnel_needle(filter_->text().toStdString());
    // An empty needle means no filter. Erasing keeps the order of what remains, so the sort
    // survives.
    if (!needle.empty())
    {
        std::erase_if(order, [&](std::size_t index) { return !tunnel_matches(rows_[index], needle); });
    }
    return sessions::group_tunnel_order(rows_, order);
}

// Undoes the old layout, then builds the new one. The old header_rows_ are needed for the first
// part, so index_groups must not run before it.
void TunnelPanel::lay_out_groups(const std::vector<sessions::TunnelGroupOrder>& groups)
{
    // The previous header rows are pinned, so the row window leaves them for us to clear.
    for (const int row : header_rows_)
    {
        for (int column = 0; column < COLUMN_COUNT; ++column)
        {
            // Taking an item passes its ownership to the caller. An empty cell gives null, which
            // delete accepts.
            delete table_->takeItem(row, column);
        }
        table_->setRowHeight(row, ROW_HEIGHT);
    }
    window_->reset();
    // A span left behind would stretch the first cell over a row that may now show a tunnel.
    table_->clearSpans();
    {
        // Rows change meaning under the selection; whether anything stays selected is decided afterwards.
        const QSignalBlocker quiet(table_);
        table_->clearSelection();
    }

    index_groups(groups);
    table_->setRowCount(static_cast<int>(entries_.size()));
    for (std::size_t i = 0; i < header_rows_.size(); ++i)
    {
        set_header_row(header_rows_[i], group_headers_[static_cast<qsizetype>(i)]);
    }
    // Runs the layout at once, so the scrolling and the window sync that follow work with the new
    // row positions.
    table_->doItemsLayout();
}

// For groups with rows 2 and 0, 1, entries_ becomes -1, 2, -1, 0, 1, header_rows_ becomes 0, 2,
// and visual_rows_ becomes 3, 4, 1, with shown_count_ at 3. Depends on rows_ being current, as its
// size sets that of visual_rows_.
void TunnelPanel::index_groups(const std::vector<sessions::TunnelGroupOrder>& groups)
{
    entries_.clear();
    header_rows_.clear();
    group_headers_.clear();
    header_labels_.clear();
    // Starts with every tunnel hidden; those that appear in no group stay at -1.
    visual_rows_.assign(rows_.size(), -1);
    shown_count_ = 0;
    for (const auto& group : groups)
    {
        shown_count_ += group.rows.size();
    }
    entries_.reserve(shown_count_ + groups.size());
    for (const auto& group : groups)
    {
        // Read before the header's entry is added, when the size is still the row number the
        // header will get.
        header_rows_.push_back(static_cast<int>(entries_.size()));
        entries_.push_back(HEADER_ENTRY);
        group_headers_.append(group_header_text(group.label, group.rows.size()));
        // Kept apart from the header text, which also depends on the group's size, so a header
        // counts as the same one when only its size changes.
        header_labels_.push_back(group.label);
        for (const std::size_t index : group.rows)
        {
            visual_rows_[index] = static_cast<int>(entries_.size());
            entries_.push_back(static_cast<int>(index));
        }
    }
}

// Can be called on a row that already is a header: setItem deletes the item it replaces.
void TunnelPanel::set_header_row(int row, const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    // Enabled but not selectable, so a click cannot select a header.
    item->setFlags(Qt::ItemIsEnabled);
    QFont bold = item->font();
    bold.setBold(true);
    item->setFont(bold);
    item->setData(Qt::AccessibleTextRole, QStringLiteral("Group: %1").arg(text));
    // The span starts in this column, so the item here is the one that is drawn across the row.
    table_->setItem(row, COLUMN_DOT, item);
    // The covered cells too: without an item a cell would count as selectable.
    for (int column = 1; column < COLUMN_COUNT; ++column)
    {
        auto* covered = new QTableWidgetItem;
        covered->setFlags(Qt::ItemIsEnabled);
        table_->setItem(row, column, covered);
    }
    table_->setSpan(row, 0, 1, COLUMN_COUNT);
    table_->setRowHeight(row, GROUP_ROW_HEIGHT);
}

namespace
{

// What a table row shows: a tunnel by its index in the rows, or a group header by its label.
std::pair<int, std::string_view> row_key(const std::vector<int>& entries, const std::vector<int>& header_rows,
                                         const std::vector<std::string>& labels, int row)
{
    // The row must lie within entries, and a header row must be listed in header_rows.
    const int entry = entries[static_cast<std::size_t>(row)];
    if (entry >= 0)
    {
        return {entry, {}};
    }
    // header_rows is ascending, so the position found is the header's number: with headers at 0
    // and 3, row 3 gives 1, the second label. The key only views that label, so labels must
    // outlive it.
    const auto header = std::lower_bound(header_rows.begin(), header_rows.end(), row);
    return {entry, labels[static_cast<std::size_t>(header - header_rows.begin())]};
}

} // namespace

// Compares the old and new layout row by row and touches only rows that differ. With entries_ at
// -1, 0, -1, 1, 2, tunnel 1 joining the first group gives -1, 0, 1, -1, 2: row 2 turns from header
// to tunnel, row 3 from tunnel to header, and the others stay as they are.
bool TunnelPanel::lay_out_in_place(std::size_t changed, const std::vector<sessions::TunnelGroupOrder>& groups)
{
    if (entries_.empty() || groups.empty())
    {
        return false; // the empty state comes or goes
    }
    // The selection and the focus are read through the old entries_, so this has to happen before
    // it is moved away.
    const auto selected = selected_tunnel_id();
    const auto focused = focused_button();
    const int focused_row = focused ? visual_row_for(focused->first).value_or(-1) : -1;

    const std::vector<int> old_entries = std::move(entries_);
    const std::vector<std::string> old_labels = std::move(header_labels_);
    // index_groups clears the members, so the old layout is set aside first; the old keys view
    // these copies.
    const std::vector<int> old_header_rows = header_rows_;
    index_groups(groups);
    const auto old_key = [&](int row) { return row_key(old_entries, old_header_rows, old_labels, row); };
    const auto new_key = [&](int row) { return row_key(entries_, header_rows_, header_labels_, row); };

    const int old_count = static_cast<int>(old_entries.size());
    const int new_count = static_cast<int>(entries_.size());
    const int focused_new_row = focused ? visual_row_for(focused->first).value_or(-1) : -1;
    const bool focus_moves = focused && focused_new_row != focused_row;
    if (focus_moves)
    {
        // Its button is about to show another tunnel: keep the keyboard in the table rather than wherever Qt
        // sends it.
        table_->setFocus(Qt::OtherFocusReason);
    }
    {
        // Whether anything stays selected is decided below, as in a rebuild.
        const QSignalBlocker quiet(table_);
        // The window stays on hold until the rows, their count and the selection agree with
        // entries_ again.
        window_->hold(true);
        // Growing comes before the loop and shrinking after it, so the table has every row the
        // loop touches.
        if (new_count > old_count)
        {
            table_->setRowCount(new_count);
        }
        for (int row = 0; row < new_count; ++row)
        {
            const auto now_shows = new_key(row);
            const bool header = now_shows.first == HEADER_ENTRY;
            const bool was_header = row < old_count && old_entries[static_cast<std::size_t>(row)] == HEADER_ENTRY;
            // The changed tunnel is rendered even where its row did not move, since its key is the
            // same but its content is not.
            if (row < old_count && old_key(row) == now_shows && now_shows.first != static_cast<int>(changed))
            {
                continue;
            }
            if (header)
            {
                // A row that showed a tunnel may still hold its dot and button, which would lie
                // over the header.
                if (!was_header)
                {
                    discard_cell_widget(*table_, row, COLUMN_DOT);
                    discard_cell_widget(*table_, row, COLUMN_ACTIONS);
                }
                // The text comes from the loop further down, which also reaches headers that were
                // skipped here because only their size changed.
                set_header_row(row, QString());
                continue;
            }
            if (was_header)
            {
                // Undoes set_header_row. put_items fills only the three middle columns, so without
                // this the outer two would keep items that cannot be selected. A span of one by
                // one removes the old span.
                for (int column = 0; column < COLUMN_COUNT; ++column)
                {
                    delete table_->takeItem(row, column);
                }
                table_->setSpan(row, 0, 1, 1);
                table_->setRowHeight(row, ROW_HEIGHT);
            }
            // Rows outside the filled range need nothing now: they are filled from entries_ when
            // they come into view.
            if (window_->is_filled(row))
            {
                render_row(row);
            }
        }
        if (new_count < old_count)
        {
            table_->setRowCount(new_count);
            window_->truncated(new_count);
        }
        const int reselected = selected ? visual_row_for(*selected).value_or(-1) : -1;
        // Qt keeps the selection by row while tunnels move between rows, so it is dropped unless
        // it still lies on the selected tunnel's row.
        if (selected && (reselected < 0 || !table_->selectionModel()->isRowSelected(reselected)))
        {
            table_->clearSelection();
        }
        window_->hold(false);
    }
    for (std::size_t i = 0; i < header_rows_.size(); ++i)
    {
        const QString& text = group_headers_[static_cast<qsizetype>(i)];
        QTableWidgetItem* item = table_->item(header_rows_[i], COLUMN_DOT);
        // Compared first, so headers whose text is the same are not touched.
        if (item != nullptr && item->text() != text)
        {
            item->setText(text);
            item->setData(Qt::AccessibleTextRole, QStringLiteral("Group: %1").arg(text));
        }
    }
    // Fills rows that came into view, such as those added at the end, before one of them is
    // selected or focused.
    window_->sync();

    const int reselected = selected ? visual_row_for(*selected).value_or(-1) : -1;
    // Only a tunnel that moved has to be selected again, and the flag keeps that from being
    // reported.
    if (reselected >= 0 && !table_->selectionModel()->isRowSelected(reselected))
    {
        reselecting_ = true;
        table_->selectRow(reselected);
        reselecting_ = false;
    }
    if (focus_moves)
    {
        if (focused_new_row >= 0)
        {
            table_->scrollTo(table_->model()->index(focused_new_row, COLUMN_ACTIONS));
        }
        // Reached with -1 as well, when the tunnel is no longer listed.
        buttons_->restore_focus(focused_new_row, focused->second);
    }
    update_uptime_timer();
    return true;
}

// Settles the Destination width at the first layout that has rows, and does nothing after that, so
// later rows do not undo a width the user has dragged.
void TunnelPanel::fit_once()
{
    if (fitted_)
    {
        return;
    }
    fitted_ = true;
    if (widths_->restored().contains(COLUMN_DESTINATION))
    {
        // Remembered when it was restored, before any giving way.
        narrow_->apply();
        return;
    }
    // Rows out of view hold no items to measure, so the first FIT_SAMPLE_ROWS are asked for
    // theirs. A host name that needs 600 px still gets only DESTINATION_FIT_CAP.
    window_->with_items_of_first(FIT_SAMPLE_ROWS, [&] {
        widths_->guarded([&] { fit_columns_once(*table_, {COLUMN_DESTINATION}, DESTINATION_FIT_CAP); });
    });
    // Remembered after the fit, so this is the width Destination gives way from.
    narrow_->remember_width();
}

void TunnelPanel::fill_items(int row)
{
    const sessions::TunnelRow* tunnel = shown_at(row);
    if (tunnel == nullptr)
    {
        return;
    }
    put_items(row, tunnel_cells(*tunnel, now_));
}

// Serves new and already filled rows alike, as setItem deletes the item it replaces. Since the
// items are new, no icon or tooltip of the tunnel shown before can linger.
void TunnelPanel::put_items(int row, const TunnelCells& cells)
{
    auto* name = new QTableWidgetItem(cells.name);
    name->setData(Qt::UserRole, cells.tunnel_id);
    name->setData(SECONDARY_ROLE, QVariant::fromValue(cells.name_second_line));
    if (cells.environment)
    {
        name->setIcon(tag_icon(*cells.environment, current_tokens()));
        name->setData(Qt::AccessibleTextRole, cells.name_accessible);
        name->setToolTip(cells.name_tooltip);
    }
    table_->setItem(row, COLUMN_NAME, name);
    table_->setItem(row, COLUMN_SOURCE, new QTableWidgetItem(cells.source));
    auto* destination = new QTableWidgetItem(cells.destination);
    // The column may be too narrow for a long host name, so the tooltip carries it whole.
    destination->setToolTip(cells.destination);
    table_->setItem(row, COLUMN_DESTINATION, destination);
}

// Builds a fresh dot and button and hands them to the table, which owns them from then on. Used
// when a row comes into view, and by render_row when a widget is missing.
void TunnelPanel::fill_widgets(int row)
{
    const sessions::TunnelRow* tunnel = shown_at(row);
    if (tunnel == nullptr)
    {
        return;
    }
    auto* dot = new StatusDot;
    QWidget* cell = buttons_->make_cell(row, 0, 0, 4);
    auto* toggle = new QPushButton;
    toggle->setObjectName(QStringLiteral("toggleButton"));
    // The row's widgets are kept as other tunnels move through the row, so the button asks whom it shows.
    connect(toggle, &QPushButton::clicked, this,
            [this, toggle] { Q_EMIT toggle_requested(toggle->property(TUNNEL_ID_PROPERTY).toString()); });
    buttons_->add_button(*cell, toggle);
    RowButtons::finish_cell(*cell);
    // Shown before they join the table, so each is polished once, with its final name and text.
    show_on_widgets(tunnel_cells(*tunnel, now_), *dot, *toggle);
    table_->setCellWidget(row, COLUMN_DOT, dot);
    table_->setCellWidget(row, COLUMN_ACTIONS, cell);
}

// The tunnel ID is replaced along with the label, so a click acts on the tunnel the button names,
// whichever one the row showed before.
void TunnelPanel::show_on_widgets(const TunnelCells& cells, StatusDot& dot, QPushButton& toggle)
{
    dot.set_prod_edge(cells.prod_edge);
    dot.set_state(cells.state, cells.error);

    if (toggle.hasFocus() && !cells.toggle_enabled)
    {
        // A disabled button would hand the keyboard to whatever follows the table.
        table_->setFocus(Qt::OtherFocusReason);
    }
    if (toggle.text() != cells.toggle_label)
    {
        toggle.setText(cells.toggle_label);
    }
    toggle.setEnabled(cells.toggle_enabled);
    toggle.setAccessibleName(QStringLiteral("%1 %2").arg(cells.toggle_label, cells.name));
    toggle.setProperty(TUNNEL_ID_PROPERTY, cells.tunnel_id);
}

// Replaces the items but keeps the dot and button, so the focus can stay on the button. If either
// is missing, both are discarded and built again as a pair.
void TunnelPanel::render_row(int row)
{
    const sessions::TunnelRow* tunnel = shown_at(row);
    if (tunnel == nullptr)
    {
        return;
    }
    const TunnelCells cells = tunnel_cells(*tunnel, now_);
    put_items(row, cells);
    auto* dot = qobject_cast<StatusDot*>(table_->cellWidget(row, COLUMN_DOT));
    const auto buttons = buttons_->buttons_of(row);
    if (dot == nullptr || buttons.isEmpty())
    {
        discard_cell_widget(*table_, row, COLUMN_DOT);
        discard_cell_widget(*table_, row, COLUMN_ACTIONS);
        fill_widgets(row);
        return;
    }
    show_on_widgets(cells, *dot, *buttons.front());
}

// Looks at every listed tunnel, not just those in view, so scrolling never has to start the timer.
// Tunnels the filter hides do not count.
void TunnelPanel::update_uptime_timer()
{
    const bool running = std::any_of(entries_.begin(), entries_.end(), [&](int entry) {
        if (entry == HEADER_ENTRY)
        {
            return false;
        }
        // The session is read only after the state has proved to be RUNNING.
        const sessions::TunnelRow& row = rows_[static_cast<std::size_t>(entry)];
        // The uptime moves on, and so does a waiting restart's countdown.
        return (row.state() == sessions::SessionState::RUNNING && row.session->started_at) || row.restart_wait;
    });
    // A tick of 0 turns the timer off; a QTimer started with that interval would fire
    // continuously.
    if (running && settings_.uptime_tick_ms > 0)
    {
        // Starting an active timer begins its interval again, so frequent updates could keep it
        // from ever firing.
        if (!uptime_timer_->isActive())
        {
            uptime_timer_->start();
        }
    }
    else
    {
        uptime_timer_->stop();
    }
}

QIcon TunnelPanel::tag_icon(core::Environment environment, const TokenTable& tokens)
{
    // The table's address is part of the key, so each appearance with its own table gets its own
    // icons. A table must therefore live as long as the cache.
    const auto key = std::make_pair(environment, &tokens);
    auto found = tags_.find(key);
    if (found == tags_.end())
    {
        // The same tag in a selected row: the style's generated selected icon would wash the colour out.
        const QPixmap tag = environment_tag(environment, tokens);
        QIcon icon(tag);
        icon.addPixmap(tag, QIcon::Selected);
        found = tags_.emplace(key, icon).first;
    }
    return found->second;
}

} // namespace velmora::ui
