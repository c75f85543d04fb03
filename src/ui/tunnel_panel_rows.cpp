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
#include <string_view>
#include <unordered_set>
#include <utility>

namespace velmora::ui
{

void TunnelPanel::refresh_uptimes(std::optional<core::LocalDateTime> now)
{
    now_ = now.value_or(settings_.clock());
    for (int row = window_->first_filled(); row < window_->end_filled(); ++row)
    {
        const sessions::TunnelRow* tunnel = shown_at(row);
        QTableWidgetItem* name = table_->item(row, COLUMN_NAME);
        if (tunnel == nullptr || name == nullptr || tunnel->state() != sessions::SessionState::RUNNING)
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
            refill_in_place(row);
        }
    }
    QWidget::changeEvent(event);
}

void TunnelPanel::rebuild(Scroll scroll)
{
    const auto selected = selected_tunnel_id();
    const auto focused = focused_button();

    lay_out_groups(grouped_rows());

    const int reselected = selected ? visual_row_for(*selected).value_or(-1) : -1;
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
            table_->scrollTo(table_->model()->index(*row, COLUMN_ACTIONS));
        }
        buttons_->restore_focus(row.value_or(-1), focused->second);
    }
    update_uptime_timer();

    if (shown_.empty())
    {
        empty_label_->setText(QString::fromUtf8(rows_.empty() ? NO_TUNNELS_TEXT : NO_MATCH_TEXT));
        stack_->setCurrentWidget(empty_label_);
        return;
    }
    fit_once();
    stack_->setCurrentWidget(table_);
}

std::vector<sessions::TunnelGroup> TunnelPanel::grouped_rows() const
{
    std::vector<sessions::TunnelRow> ordered =
        sort_.column ? sessions::sort_tunnel_rows(rows_, *sort_field_of(*sort_.column), sort_.descending) : rows_;
    const std::string needle = tunnel_needle(filter_->text().toStdString());
    std::erase_if(ordered, [&](const sessions::TunnelRow& row) { return !tunnel_matches(row, needle); });
    return sessions::group_tunnel_rows(std::move(ordered));
}

void TunnelPanel::lay_out_groups(std::vector<sessions::TunnelGroup> groups)
{
    // The previous header rows are pinned, so the row window leaves them for us to clear.
    for (const int row : header_rows_)
    {
        for (int column = 0; column < COLUMN_COUNT; ++column)
        {
            delete table_->takeItem(row, column);
        }
        table_->setRowHeight(row, ROW_HEIGHT);
    }
    window_->reset();
    table_->clearSpans();
    {
        // Rows change meaning under the selection; whether anything stays selected is decided afterwards.
        const QSignalBlocker quiet(table_);
        table_->clearSelection();
    }

    index_groups(std::move(groups));
    table_->setRowCount(static_cast<int>(entries_.size()));
    for (std::size_t i = 0; i < header_rows_.size(); ++i)
    {
        set_header_row(header_rows_[i], group_headers_[static_cast<qsizetype>(i)]);
    }
    table_->doItemsLayout();
}

void TunnelPanel::index_groups(std::vector<sessions::TunnelGroup> groups)
{
    shown_.clear();
    entries_.clear();
    header_rows_.clear();
    visual_rows_.clear();
    group_headers_.clear();
    header_labels_.clear();
    std::size_t tunnels = 0;
    for (const auto& group : groups)
    {
        tunnels += group.rows.size();
    }
    shown_.reserve(tunnels);
    visual_rows_.reserve(tunnels);
    for (auto& group : groups)
    {
        header_rows_.push_back(static_cast<int>(entries_.size()));
        entries_.push_back(HEADER_ENTRY);
        group_headers_.append(group_header_text(group));
        header_labels_.push_back(std::move(group.label));
        for (auto& row : group.rows)
        {
            visual_rows_.emplace(row.definition.id, static_cast<int>(entries_.size()));
            entries_.push_back(static_cast<int>(shown_.size()));
            shown_.push_back(std::move(row));
        }
    }
}

void TunnelPanel::set_header_row(int row, const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    QFont bold = item->font();
    bold.setBold(true);
    item->setFont(bold);
    item->setData(Qt::AccessibleTextRole, QStringLiteral("Group: %1").arg(text));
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

bool TunnelPanel::move_in_place(const std::string& tunnel_id, std::vector<sessions::TunnelGroup> groups)
{
    // What a table row shows: a group header by its label, or a tunnel by its ID.
    struct Key
    {
        bool header;
        std::string_view name;
        bool operator==(const Key&) const = default;
    };
    struct Keys
    {
        std::vector<Key> rows;
        std::unordered_set<std::string_view> tunnels;
        std::vector<std::string_view> headers;

        void add(bool header, std::string_view name)
        {
            rows.push_back({header, name});
            if (header)
            {
                headers.push_back(name);
            }
            else
            {
                tunnels.insert(name);
            }
        }
        bool contains(const Key& key) const
        {
            return key.header ? std::find(headers.begin(), headers.end(), key.name) != headers.end()
                              : tunnels.contains(key.name);
        }
    };
    Keys before;
    before.rows.reserve(entries_.size());
    std::size_t header = 0;
    for (const int entry : entries_)
    {
        before.add(entry == HEADER_ENTRY,
                   entry == HEADER_ENTRY ? std::string_view(header_labels_[header++])
                                         : std::string_view(shown_[static_cast<std::size_t>(entry)].definition.id));
    }
    Keys after;
    after.rows.reserve(entries_.size() + 1);
    for (const auto& group : groups)
    {
        after.add(true, group.label);
        for (const auto& row : group.rows)
        {
            after.add(false, row.definition.id);
        }
    }
    if (before.rows.empty() || after.rows.empty())
    {
        return false; // the empty state comes or goes
    }

    // The moved tunnel's row always goes and comes back; otherwise only group headers may.
    const Key moved{false, tunnel_id};
    std::vector<int> removed;
    std::vector<Key> kept;
    kept.reserve(before.rows.size());
    for (std::size_t i = 0; i < before.rows.size(); ++i)
    {
        if (before.rows[i] == moved || !after.contains(before.rows[i]))
        {
            removed.push_back(static_cast<int>(i));
        }
        else
        {
            kept.push_back(before.rows[i]);
        }
    }
    std::vector<int> inserted;
    std::size_t next_kept = 0;
    for (std::size_t i = 0; i < after.rows.size(); ++i)
    {
        if (after.rows[i] == moved || !before.contains(after.rows[i]))
        {
            inserted.push_back(static_cast<int>(i));
        }
        else if (next_kept >= kept.size() || kept[next_kept++] != after.rows[i])
        {
            return false; // other rows changed order
        }
    }
    constexpr std::size_t MOST_ROWS_MOVED = 6;
    if (next_kept != kept.size() || removed.size() + inserted.size() > MOST_ROWS_MOVED)
    {
        return false;
    }

    const auto selected = selected_tunnel_id();
    const auto focused = focused_button();
    if (focused && focused->first == tunnel_id)
    {
        // Its button is about to go: keep the keyboard in the table rather than wherever Qt sends it.
        table_->setFocus(Qt::OtherFocusReason);
    }
    {
        // Whether anything stays selected is decided below, as in a rebuild.
        const QSignalBlocker quiet(table_);
        window_->hold(true);
        for (auto row = removed.rbegin(); row != removed.rend(); ++row)
        {
            table_->removeRow(*row);
            window_->row_removed(*row);
        }
        index_groups(std::move(groups));
        for (const int row : inserted)
        {
            table_->insertRow(row);
            if (is_header_row(row))
            {
                set_header_row(row, QString());
            }
            window_->row_inserted(row);
        }
        window_->hold(false);
    }
    for (std::size_t i = 0; i < header_rows_.size(); ++i)
    {
        const QString& text = group_headers_[static_cast<qsizetype>(i)];
        QTableWidgetItem* item = table_->item(header_rows_[i], COLUMN_DOT);
        if (item != nullptr && item->text() != text)
        {
            item->setText(text);
            item->setData(Qt::AccessibleTextRole, QStringLiteral("Group: %1").arg(text));
        }
    }
    buttons_->renumber(window_->first_filled(), window_->end_filled());
    window_->sync();

    const int reselected = selected ? visual_row_for(*selected).value_or(-1) : -1;
    if (reselected >= 0 && !table_->selectionModel()->isRowSelected(reselected))
    {
        reselecting_ = true;
        table_->selectRow(reselected);
        reselecting_ = false;
    }
    if (focused && focused->first == tunnel_id)
    {
        const auto row = visual_row_for(tunnel_id);
        if (row)
        {
            table_->scrollTo(table_->model()->index(*row, COLUMN_ACTIONS));
        }
        buttons_->restore_focus(row.value_or(-1), focused->second);
    }
    update_uptime_timer();
    return true;
}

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
    window_->with_items_of_first(FIT_SAMPLE_ROWS,
                                 [&] { widths_->guarded([&] { fit_columns_once(*table_, {COLUMN_DESTINATION}); }); });
    narrow_->remember_width();
}

void TunnelPanel::fill_items(int row)
{
    const sessions::TunnelRow* tunnel = shown_at(row);
    if (tunnel == nullptr)
    {
        return;
    }
    const TunnelCells cells = tunnel_cells(*tunnel, now_);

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
    destination->setToolTip(cells.destination);
    table_->setItem(row, COLUMN_DESTINATION, destination);
}

void TunnelPanel::fill_widgets(int row)
{
    const sessions::TunnelRow* tunnel = shown_at(row);
    if (tunnel == nullptr)
    {
        return;
    }
    const TunnelCells cells = tunnel_cells(*tunnel, now_);

    auto* dot = new StatusDot;
    if (cells.prod_edge)
    {
        dot->setObjectName(QStringLiteral("prodEdge"));
    }
    dot->set_state(cells.state, cells.error);
    table_->setCellWidget(row, COLUMN_DOT, dot);

    QWidget* cell = buttons_->make_cell(row, 0, 0, 4);
    auto* toggle = new QPushButton(cells.toggle_label);
    toggle->setObjectName(QStringLiteral("toggleButton"));
    toggle->setEnabled(cells.toggle_enabled);
    toggle->setAccessibleName(QStringLiteral("%1 %2").arg(cells.toggle_label, cells.name));
    const QString id = cells.tunnel_id;
    connect(toggle, &QPushButton::clicked, this, [this, id] { Q_EMIT toggle_requested(id); });
    buttons_->add_button(*cell, toggle);
    RowButtons::finish_cell(*cell);
    table_->setCellWidget(row, COLUMN_ACTIONS, cell);
}

void TunnelPanel::refill_in_place(int row)
{
    if (is_header_row(row))
    {
        return;
    }
    const int focused = buttons_->focused_button_index(row);
    if (focused >= 0)
    {
        table_->setFocus(Qt::OtherFocusReason);
    }
    window_->refill(row);
    if (focused >= 0)
    {
        buttons_->restore_focus(row, focused);
    }
}

void TunnelPanel::update_uptime_timer()
{
    const bool running = std::any_of(shown_.begin(), shown_.end(), [](const sessions::TunnelRow& row) {
        return row.state() == sessions::SessionState::RUNNING && row.session->started_at;
    });
    if (running && settings_.uptime_tick_ms > 0)
    {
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
