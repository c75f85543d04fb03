/*
 * Builds the tunnel page and holds its state: the filter, the table, the empty page, the sort, the
 * selection and the keyboard focus. Rows come in through set_rows or update_row, are stored in
 * rows_, and reach the table through a rebuild, a layout in place or the rendering of a single
 * row. entries_ leads from a table row to an index in rows_ and visual_rows_ leads back, so both
 * must be laid out again when rows_ is replaced. User input goes the other way: a table row is
 * resolved to a tunnel ID through shown_at and leaves as a signal. The constructor builds the
 * widgets first, as many methods use their pointers unchecked.
 */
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

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui
{
namespace
{

// Arrow and page keys pass over the group header rows: they can never be selected, and landing on one
// would leave nothing for Return to open.
class GroupedTable final : public HoverTable
{
public:
    // The predicate is asked on each cursor move that has a target, so it follows the panel's
    // current layout rather than a snapshot of it.
    GroupedTable(int columns, std::function<bool(int)> is_header)
        : HoverTable(0, columns), is_header_(std::move(is_header))
    {}

protected:
    // Lets the base class pick the target, and when that is a header looks for a tunnel row, first
    // onward, then back. With headers at rows 0 and 3, Down from row 2 lands on 3 and goes on to
    // 4. Up from row 1 lands on 0, finds nothing above and comes back to 1.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        const QModelIndex next = HoverTable::moveCursor(action, modifiers);
        if (!next.isValid() || !is_header_(next.row()))
        {
            return next;
        }
        // Actions other than these three search downward first, so a jump to a header in the top
        // row settles on the row below it.
        const bool upward = action == MoveUp || action == MovePageUp || action == MovePrevious;
        for (const int step : {upward ? -1 : 1, upward ? 1 : -1})
        {
            for (int row = next.row(); row >= 0 && row < rowCount(); row += step)
            {
                if (!is_header_(row))
                {
                    return model()->index(row, next.column());
                }
            }
        }
        // The two passes together cover the whole table, so this is reached only when it holds no
        // tunnel row.
        return currentIndex();
    }

private:
    std::function<bool(int)> is_header_;
};

} // namespace

TunnelPanel::TunnelPanel(QWidget* parent, TunnelPanelSettings settings)
    : QWidget(parent), settings_(std::move(settings))
{
    // Gives now_ a real time before the first rows arrive.
    now_ = settings_.clock();
    build_ui();
}

TunnelPanel::~TunnelPanel() = default;

void TunnelPanel::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    filter_ = new QLineEdit;
    filter_->setObjectName(QStringLiteral("tunnelFilter"));
    filter_->setPlaceholderText(QStringLiteral("Filter by name, host, port, or environment…"));
    filter_->setClearButtonEnabled(true);
    header->addWidget(filter_, 1);
    new_button_ = new QPushButton(QStringLiteral("+ New Tunnel"));
    new_button_->setObjectName(QStringLiteral("newTunnelButton"));
    header->addWidget(new_button_);
    layout->addLayout(header);

    stack_ = new QStackedWidget;
    // Creates table_, which the stack takes as a page and the Return shortcuts take as their
    // parent, so it has to run before both.
    build_table();
    empty_label_ = new QLabel(QString::fromUtf8(NO_TUNNELS_TEXT));
    empty_label_->setObjectName(QStringLiteral("emptyState"));
    empty_label_->setAlignment(Qt::AlignCenter);
    empty_label_->setWordWrap(true);
    empty_label_->setEnabled(false);
    stack_->addWidget(table_);
    stack_->addWidget(empty_label_);
    // There are no rows yet; rebuild switches to the table once it has something to show.
    stack_->setCurrentWidget(empty_label_);
    layout->addWidget(stack_, 1);

    // Left stopped here: update_uptime_timer starts it when a listed tunnel has a time that moves
    // on.
    uptime_timer_ = new QTimer(this);
    uptime_timer_->setInterval(settings_.uptime_tick_ms);
    connect(uptime_timer_, &QTimer::timeout, this, [this] { refresh_uptimes(); });

    // Fires for set_filter and clear_filter too, so they need no rebuild of their own.
    connect(filter_, &QLineEdit::textChanged, this, [this] { rebuild(Scroll::TO_TOP); });
    connect(new_button_, &QPushButton::clicked, this, &TunnelPanel::new_tunnel_requested);
    auto* down = new QShortcut(QKeySequence(Qt::Key_Down), filter_);
    // Only while the filter itself has the focus; within the table, Down has to keep moving the
    // cursor.
    down->setContext(Qt::WidgetShortcut);
    connect(down, &QShortcut::activated, this, &TunnelPanel::focus_first_row);
    // The keypad's Enter is a key of its own to Qt. Children of the table count as well, since the
    // focus may sit on a button inside a row.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter})
    {
        auto* open = new QShortcut(QKeySequence(key), table_);
        open->setContext(Qt::WidgetWithChildrenShortcut);
        connect(open, &QShortcut::activated, this, &TunnelPanel::request_sheet_for_selection);
    }
}

void TunnelPanel::build_table()
{
    table_ = new GroupedTable(COLUMN_COUNT, [this](int row) { return is_header_row(row); });
    table_->setObjectName(QStringLiteral("tunnelTable"));
    table_->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("Tunnel"), QStringLiteral("Source"), QStringLiteral("Destination"), QString()});
    // The column has no title, so the tooltip is where its sort order is explained.
    table_->horizontalHeaderItem(COLUMN_DOT)
        ->setToolTip(QStringLiteral("Status — click to sort: running, starting, stopping, failed, stopped"));
    table_->verticalHeader()->hide();
    // Tunnel rows rely on this default. A header row sets its own height, which has to be set back
    // by hand when the row shows a tunnel again.
    table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setIconSize(TAG_SIZE);

    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(MINIMUM_SECTION_SIZE);
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setResizeContentsPrecision(FIT_SAMPLE_ROWS);
    // Name takes whatever the other columns leave, and Destination is the one column the user can
    // drag.
    header->setSectionResizeMode(COLUMN_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(COLUMN_SOURCE, QHeaderView::Fixed);
    header->setSectionResizeMode(COLUMN_DESTINATION, QHeaderView::Interactive);
    header->setSectionResizeMode(COLUMN_ACTIONS, QHeaderView::Fixed);
    table_->setColumnWidth(COLUMN_SOURCE, source_width());
    // The widest label fixes the column, so a button that changes from Start to Retry doesn't
    // shift the layout. A widest hint of 70 px would give 70 + 2 * 8 = 86 px.
    int widest = 0;
    for (const char* label : {"Start", "Stop", "Retry"})
    {
        QPushButton probe(QString::fromUtf8(label), table_);
        // A style sheet's font and padding take effect on polishing; a size hint read earlier
        // could come out too small.
        probe.ensurePolished();
        widest = std::max(widest, probe.sizeHint().width());
    }
    table_->setColumnWidth(COLUMN_ACTIONS, widest + 2 * ACTIONS_MARGIN);
    // A dot is a dot whatever its state: the column is fitted once to one with the production edge. Left to
    // fit itself, it would measure rows again on every cell the table gains or loses while scrolling.
    table_->setRowCount(1);
    auto* probe = new StatusDot;
    probe->set_prod_edge(true);
    table_->setCellWidget(0, COLUMN_DOT, probe);
    table_->resizeColumnToContents(COLUMN_DOT);
    // Removes the probe along with its row, as the table owns its cell widgets, and leaves the
    // table as empty as entries_.
    table_->setRowCount(0);
    header->setSectionResizeMode(COLUMN_DOT, QHeaderView::Fixed);

    // Destination is the only width worth keeping, as the others are fixed or stretched. narrow_
    // takes this keeper by reference, so it has to exist first.
    widths_ = new ColumnWidthKeeper(*table_, {{COLUMN_DESTINATION, "destination"}}, settings_.width_save_delay_ms);
    connect(widths_, &ColumnWidthKeeper::widths_changed, this, &TunnelPanel::column_widths_changed);
    // At the window's narrowest the flexible column gives way, so the row buttons stay in view.
    narrow_ = new NarrowFit(*table_, COLUMN_DESTINATION, NARROW_MINIMUM_WIDTH, *widths_, NAME_KEEPS_WIDTH);
    buttons_ = new RowButtons(*table_, COLUMN_ACTIONS);
    // The fill callbacks look their row up in entries_, so entries_ must describe the new layout
    // before the window is synced.
    window_ = new RowWindow(*table_, {.fill_items = [this](int row) { fill_items(row); },
                                      .fill_widgets = [this](int row) { fill_widgets(row); },
                                      .pinned = [this](int row) { return is_header_row(row); }});

    connect(table_, &QTableWidget::cellClicked, this, &TunnelPanel::on_cell_clicked);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &TunnelPanel::on_selection_changed);
    connect(header, &QHeaderView::sectionClicked, this, &TunnelPanel::on_header_clicked);
}

// Room for SOURCE_CHARS digits in the table's font, plus padding: with zeros 7 px wide, 6 * 7 + 24
// = 66 px.
int TunnelPanel::source_width() const
{
    return QFontMetrics(table_->font()).horizontalAdvance(QString(SOURCE_CHARS, u'0')) + SOURCE_PADDING;
}

void TunnelPanel::set_rows(std::vector<sessions::TunnelRow> rows, std::optional<core::LocalDateTime> now)
{
    // The table rows still point into the old rows: read what they show before those go.
    const Kept before = kept();
    // Emptied before rows_ is replaced, so that no table row can lead to an index the new, perhaps
    // shorter, vector lacks.
    entries_.clear();
    rows_ = std::move(rows);
    index_of_.clear();
    index_of_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
    {
        // IDs are expected to be unique: emplace keeps the first index when one repeats.
        index_of_.emplace(rows_[i].definition.id, i);
    }
    // value_or evaluates its argument either way, so the clock is called even when a time is
    // passed in and must be set.
    now_ = now.value_or(settings_.clock());
    rebuild(Scroll::KEEP, before);
    Q_EMIT rows_changed();
}

// Takes the cheapest path that keeps the list right, and ignores an unknown ID without a signal.
// The new record must carry the same ID, as index_of_ is not updated. Filter and sort are looked
// at again only when the group changes or the sort is by status, so a changed name, port or
// environment belongs in set_rows.
void TunnelPanel::update_row(const std::string& tunnel_id, sessions::TunnelRow row,
                             std::optional<core::LocalDateTime> now)
{
    const auto found = index_of_.find(tunnel_id);
    if (found == index_of_.end())
    {
        return;
    }
    const std::size_t index = found->second;
    sessions::TunnelRow& held = rows_[index];
    // Compared before the held record is overwritten. An idle tunnel that starts changes group;
    // one that goes from starting to running stays under Active.
    const bool moves_group = in_active_group(held) != in_active_group(row);
    held = std::move(row);
    now_ = now.value_or(settings_.clock());
    if (moves_group || sort_.column == COLUMN_DOT)
    {
        // grouped_rows already reads the new record here, so the order it returns is the one to
        // show.
        if (!lay_out_in_place(index, grouped_rows()))
        {
            rebuild(Scroll::KEEP);
        }
    }
    else if (const auto visual = visual_row_for(tunnel_id))
    {
        // A row out of view has nothing to refresh: it is filled from the record once it scrolls
        // in.
        if (window_->is_filled(*visual))
        {
            render_row(*visual);
        }
        // Needed even for a row out of view, since the timer depends on every listed tunnel.
        update_uptime_timer();
    }
    Q_EMIT rows_changed();
}

// Searches rows_ itself, so it also finds a tunnel the filter hides. The result is a copy and
// outlives the next set_rows.
std::optional<sessions::TunnelRow> TunnelPanel::row_at(const std::string& tunnel_id) const
{
    const auto found = std::find_if(rows_.begin(), rows_.end(),
                                    [&](const sessions::TunnelRow& row) { return row.definition.id == tunnel_id; });
    return found == rows_.end() ? std::nullopt : std::optional<sessions::TunnelRow>(*found);
}

// Follows the table's order, without the headers and without tunnels the filter hides.
std::vector<std::string> TunnelPanel::tunnel_ids() const
{
    std::vector<std::string> ids;
    ids.reserve(shown_count_);
    for (const int entry : entries_)
    {
        if (entry != HEADER_ENTRY)
        {
            ids.push_back(rows_[static_cast<std::size_t>(entry)].definition.id);
        }
    }
    return ids;
}

// Gives nothing for an unknown ID, for an index the last layout did not cover, and for a tunnel
// that is filtered out, which is marked -1.
std::optional<int> TunnelPanel::visual_row_for(const std::string& tunnel_id) const
{
    const auto found = index_of_.find(tunnel_id);
    if (found == index_of_.end() || found->second >= visual_rows_.size() || visual_rows_[found->second] < 0)
    {
        return std::nullopt;
    }
    return visual_rows_[found->second];
}

std::optional<std::string> TunnelPanel::selected_tunnel_id() const
{
    const auto selected = table_->selectionModel()->selectedRows(COLUMN_NAME);
    if (selected.isEmpty())
    {
        return std::nullopt;
    }
    const sessions::TunnelRow* row = shown_at(selected.front().row());
    return row != nullptr ? std::optional<std::string>(row->definition.id) : std::nullopt;
}

void TunnelPanel::set_filter(const QString& text)
{
    filter_->setText(text);
}

QString TunnelPanel::filter_text() const
{
    return filter_->text();
}

void TunnelPanel::focus_filter()
{
    filter_->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, typing replaces it at once.
    filter_->selectAll();
}

void TunnelPanel::clear_filter()
{
    filter_->clear();
}

bool TunnelPanel::filter_has_focus() const
{
    return filter_->hasFocus();
}

// With nothing listed the focus stays where it is, and a selection already made is left alone.
bool TunnelPanel::focus_first_row()
{
    if (shown_count_ == 0)
    {
        return false;
    }
    table_->setFocus(Qt::ShortcutFocusReason);
    if (!table_->selectionModel()->hasSelection())
    {
        // The first row is always a group header.
        const auto first = std::find(entries_.begin(), entries_.end(), 0);
        table_->selectRow(static_cast<int>(first - entries_.begin()));
    }
    return true;
}

bool TunnelPanel::showing_empty_state() const
{
    return stack_->currentWidget() == empty_label_;
}

QString TunnelPanel::empty_message() const
{
    return empty_label_->text();
}

core::ColumnWidths TunnelPanel::column_widths() const
{
    return widths_->widths();
}

// A restored Destination width is remembered as the one to give way from, and it also keeps
// fit_once from measuring rows. Without one, fit_once measures and remembers instead.
void TunnelPanel::restore_column_widths(const core::ColumnWidths& saved)
{
    widths_->restore(saved);
    if (widths_->restored().contains(COLUMN_DESTINATION))
    {
        narrow_->remember_width();
    }
}

void TunnelPanel::flush_column_widths()
{
    widths_->flush();
}

// grouped_rows dereferences this result for the sorted column, so a column that can end up in
// sort_ needs a case here.
std::optional<sessions::TunnelSortField> TunnelPanel::sort_field_of(int column)
{
    switch (column)
    {
    case COLUMN_DOT:
        return sessions::TunnelSortField::STATUS;
    case COLUMN_NAME:
        return sessions::TunnelSortField::NAME;
    case COLUMN_SOURCE:
        return sessions::TunnelSortField::PORT;
    default:
        return std::nullopt;
    }
}

// Listed under "Active": a session that is not idle, a failed one included.
bool TunnelPanel::in_active_group(const sessions::TunnelRow& row)
{
    // A tunnel without a session counts as idle.
    return row.session && row.session->state != sessions::SessionState::IDLE;
}

void TunnelPanel::on_cell_clicked(int row, int column)
{
    Q_UNUSED(column);
    if (const sessions::TunnelRow* tunnel = shown_at(row))
    {
        Q_EMIT sheet_requested(qt_text(tunnel->definition.id));
    }
}

void TunnelPanel::on_header_clicked(int column)
{
    const HeaderSort next = next_header_sort(sort_, column, sort_field_of(column).has_value());
    // Done even when the sort stays the same, because Qt moves the header's own indicator on a
    // click.
    show_header_sort(*table_->horizontalHeader(), next);
    if (next == sort_)
    {
        return;
    }
    sort_ = next;
    rebuild(Scroll::TO_TOP);
}

void TunnelPanel::on_selection_changed()
{
    // Set while the panel restores a selection itself, which must not be reported as a new choice.
    if (reselecting_)
    {
        return;
    }
    if (const auto id = selected_tunnel_id())
    {
        Q_EMIT selection_changed(qt_text(*id));
    }
}

void TunnelPanel::request_sheet_for_selection()
{
    if (const auto id = selected_tunnel_id())
    {
        Q_EMIT sheet_requested(qt_text(*id));
    }
}

// A row out of range is simply no header, so the table may ask while its row count and entries_
// differ.
bool TunnelPanel::is_header_row(int row) const
{
    return row >= 0 && row < static_cast<int>(entries_.size()) &&
           entries_[static_cast<std::size_t>(row)] == HEADER_ENTRY;
}

// With entries_ holding -1, 2, -1, 0, row 1 gives rows_[2], while rows 0, 2 and 4 give null. The
// pointer leads into rows_ and must not be kept across set_rows.
const sessions::TunnelRow* TunnelPanel::shown_at(int row) const
{
    if (row < 0 || row >= static_cast<int>(entries_.size()) || is_header_row(row))
    {
        return nullptr;
    }
    return &rows_[static_cast<std::size_t>(entries_[static_cast<std::size_t>(row)])];
}

// Named by tunnel ID because row numbers change with each layout; the second value goes back to
// restore_focus as it came.
std::optional<std::pair<std::string, int>> TunnelPanel::focused_button() const
{
    const auto focused = buttons_->focused_row_button();
    const sessions::TunnelRow* row = focused ? shown_at(focused->first) : nullptr;
    if (row == nullptr)
    {
        return std::nullopt;
    }
    return std::make_pair(row->definition.id, focused->second);
}

} // namespace velmora::ui
