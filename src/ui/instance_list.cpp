/*
 * Builds the page's widgets, takes instances, history, favorites and launch state through setters,
 * and turns clicks and shortcuts into signals. Setters that change what is listed store their data
 * and call rebuild, which derives visible_ from instances_ by the filter text, mode_ and sort_;
 * set_launching only refreshes one row's buttons. A row number is an index into visible_ and goes
 * stale with the next rebuild, so selection, focus and signals carry instance IDs instead. A
 * pending reveal waits in reveal_ until set_instances brings its instance under the matching
 * profile.
 */
#include "ui/instance_list.h"

#include "sessions/qt_text.h"
#include "ui/instance_cells.h"
#include "ui/theme.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/narrow_fit.h"
#include "ui/widgets/row_buttons.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/row_window.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::ui
{
namespace
{

// The mode's integer value becomes the button's id in the group, which is how a toggle is turned
// back into a mode. The text serves twice: as the label and, in lower case, inside the accessible
// name.
struct SegmentSpec
{
    aws::FilterMode mode;
    const char* text;
    const char* tooltip;
};

constexpr const char* RECENT_TOOLTIP = "Only instances you launched or tunnelled to recently, newest first";
constexpr const char* RECENT_EMPTY_TOOLTIP = "Instances you launch or tunnel to will show up here";

// Recent starts without history, so with the tooltip that says what will fill it.
constexpr std::array<SegmentSpec, 4> SEGMENTS = {{
    {aws::FilterMode::ALL, "All", ""},
    {aws::FilterMode::FAVORITES, "Favorites", "Only starred instances"},
    {aws::FilterMode::RECENT, "Recent", RECENT_EMPTY_TOOLTIP},
    {aws::FilterMode::ONLINE, "Online", "Only instances reporting to SSM"},
}};

} // namespace

InstanceList::InstanceList(QWidget* parent, InstanceListSettings settings)
    : QWidget(parent), settings_(std::move(settings))
{
    // settings_ must be in place by now: build_table hands its save delay to the width keeper.
    build_ui();
}

InstanceList::~InstanceList() = default;

// Signals are connected after the widgets exist and hold their first state, because the filter and
// segment handlers call rebuild, which uses the table, the row window and the empty label.
void InstanceList::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    filter_ = new QLineEdit;
    filter_->setObjectName(QStringLiteral("instanceFilter"));
    filter_->setPlaceholderText(QStringLiteral("Filter by instance ID, name, or label…"));
    filter_->setClearButtonEnabled(true);
    header->addWidget(filter_, 1);

    auto* segmented = new QFrame;
    segmented->setObjectName(QStringLiteral("segmented"));
    auto* segment_layout = new QHBoxLayout(segmented);
    segment_layout->setContentsMargins(0, 0, 0, 0);
    segment_layout->setSpacing(2);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    for (const auto& spec : SEGMENTS)
    {
        auto* button = new QPushButton(QString::fromUtf8(spec.text));
        button->setCheckable(true);
        button->setToolTip(QString::fromUtf8(spec.tooltip));
        button->setAccessibleName(QStringLiteral("Show %1 instances").arg(QString::fromUtf8(spec.text).toLower()));
        segments_->addButton(button, static_cast<int>(spec.mode));
        segment_layout->addWidget(button);
    }
    // Checked before idToggled is connected, so no rebuild runs while table_ and window_ are still
    // null. mode_ already starts as ALL, so the two agree.
    mode_button(aws::FilterMode::ALL)->setChecked(true);
    // Nothing can be recent yet; set_recent enables the segment once the history has an entry.
    mode_button(aws::FilterMode::RECENT)->setEnabled(false);
    header->addWidget(segmented);

    add_button_ = new QPushButton(QStringLiteral("+ Add by ID"));
    add_button_->setObjectName(QStringLiteral("addInstanceButton"));
    add_button_->setToolTip(QStringLiteral("Reach an instance discovery cannot see"));
    header->addWidget(add_button_);
    layout->addLayout(header);

    stack_ = new QStackedWidget;
    build_table();
    empty_label_ = new QLabel(instance_empty_message({}, mode_, {}, {}));
    empty_label_->setObjectName(QStringLiteral("emptyState"));
    empty_label_->setAlignment(Qt::AlignCenter);
    empty_label_->setWordWrap(true);
    empty_label_->setEnabled(false);
    stack_->addWidget(table_);
    stack_->addWidget(empty_label_);
    // There are no rows before the first set_instances, so the page opens on the message; rebuild
    // switches between the two from then on.
    stack_->setCurrentWidget(empty_label_);
    layout->addWidget(stack_, 1);

    connect(filter_, &QLineEdit::textChanged, this, [this] { rebuild(Scroll::TO_TOP); });
    // Switching segments toggles two buttons: the old one off, the new one on. Acting on the
    // checked one alone gives one rebuild per switch, with the new mode.
    connect(segments_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
        {
            on_segment_checked(static_cast<aws::FilterMode>(id));
        }
    });
    connect(add_button_, &QPushButton::clicked, this, &InstanceList::add_requested);

    // Limited to the filter field itself, so Down keeps its normal meaning once the table has the
    // focus.
    auto* down = new QShortcut(QKeySequence(Qt::Key_Down), filter_);
    down->setContext(Qt::WidgetShortcut);
    connect(down, &QShortcut::activated, this, &InstanceList::focus_first_row);
    // Qt treats Return and the keypad's Enter as different keys, so each needs its own shortcut.
    // The context includes the table's children, so they also work while a row button has the
    // focus.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter})
    {
        auto* open = new QShortcut(QKeySequence(key), table_);
        open->setContext(Qt::WidgetWithChildrenShortcut);
        connect(open, &QShortcut::activated, this, &InstanceList::request_sheet_for_selection);
    }
}

// The order matters: the narrow fit needs the width keeper, and the row window's callbacks need
// buttons_, so each helper is made after the ones it relies on. The helpers work on the table's
// own columns, which are therefore set up first.
void InstanceList::build_table()
{
    table_ = new HoverTable(0, COLUMN_COUNT);
    table_->setObjectName(QStringLiteral("instanceTable"));
    table_->setHorizontalHeaderLabels({QString::fromUtf8(STAR_ON), QStringLiteral("Name"),
                                       QStringLiteral("Reachability"), QStringLiteral("Profile"),
                                       QStringLiteral("Region"), QStringLiteral("Last used"), QString()});
    // Both stay hidden until set_instances finds an instance that carries a profile or a region.
    table_->setColumnHidden(COLUMN_PROFILE, true);
    table_->setColumnHidden(COLUMN_REGION, true);
    table_->horizontalHeaderItem(COLUMN_STAR)
        ->setToolTip(QStringLiteral("Favorites — starred instances are always listed first"));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);

    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(MINIMUM_SECTION_SIZE);
    // Name is the column that takes the spare width; stretching the last one would widen the fixed
    // button column instead.
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    // Columns sized to their contents measure this many rows, not a whole fleet.
    header->setResizeContentsPrecision(FIT_SAMPLE_ROWS);
    header->setSectionResizeMode(COLUMN_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(COLUMN_PILL, QHeaderView::Interactive);
    header->setSectionResizeMode(COLUMN_PROFILE, QHeaderView::Interactive);
    header->setSectionResizeMode(COLUMN_REGION, QHeaderView::Interactive);
    header->setSectionResizeMode(COLUMN_LAST_USED, QHeaderView::Interactive);
    header->setSectionResizeMode(COLUMN_ACTIONS, QHeaderView::Fixed);
    table_->setColumnWidth(COLUMN_ACTIONS, actions_width());
    // The star's contents never change, so its column is fitted once to them. Left to fit itself, it would
    // measure rows again on every item the table gains or loses while scrolling.
    table_->setRowCount(1);
    table_->setItem(0, COLUMN_STAR, new QTableWidgetItem(QString::fromUtf8(STAR_ON)));
    table_->resizeColumnToContents(COLUMN_STAR);
    // The row was there only to be measured; the table starts empty, in step with visible_.
    table_->setRowCount(0);
    header->setSectionResizeMode(COLUMN_STAR, QHeaderView::Fixed);

    widths_ = new ColumnWidthKeeper(*table_, {{COLUMN_PILL, "reachability"}, {COLUMN_LAST_USED, "last_used"}},
                                    settings_.width_save_delay_ms);
    connect(widths_, &ColumnWidthKeeper::widths_changed, this, &InstanceList::column_widths_changed);
    // At the window's narrowest the flexible column gives way, so the row buttons stay in view.
    narrow_ = new NarrowFit(*table_, COLUMN_LAST_USED, LAST_USED_KEEPS_WIDTH, *widths_, NAME_MINIMUM_WIDTH);
    // Last use is also the Recent segment's order: the column to go first.
    narrow_->set_droppable();
    // Installed after the narrow fit, so it runs first: Region and Profile give way before the names do.
    table_->viewport()->installEventFilter(this);
    buttons_ = new RowButtons(*table_, COLUMN_ACTIONS);
    // The cell's own margins space the buttons; the table's item padding would crop "Opening…".
    table_->setItemDelegateForColumn(COLUMN_ACTIONS, new WholeCellDelegate(table_));
    // Both callbacks index visible_ with the table's row number, so the row count and visible_
    // have to agree whenever rows are filled. rebuild holds the window while they differ.
    window_ = new RowWindow(*table_, {.fill_items = [this](int row) { fill_items(row); },
                                      .fill_widgets = [this](int row) { fill_actions(row); },
                                      .pinned = [](int) { return false; }});

    connect(table_, &QTableWidget::cellClicked, this, &InstanceList::on_cell_clicked);
    // This can also fire while rebuild clears and restores the selection, so a listener may
    // briefly find nothing selected.
    connect(table_, &QTableWidget::itemSelectionChanged, this, &InstanceList::selection_changed);
    connect(header, &QHeaderView::sectionClicked, this, &InstanceList::on_header_clicked);
}

// Measures throwaway buttons parented to the table, so they take its style and font. With Shell
// labels 60 and 84 wide and a Tunnel button of 70, the result is 84 + 4 + 70 + 12 = 170. The 4 and
// the 6 must match the values fill_actions passes to make_cell, or the buttons no longer fit the
// column.
int InstanceList::actions_width() const
{
    // Whichever label the Shell button shows, the column never crops it.
    QPushButton shell(table_);
    // The name is set before polishing, so style rules that select the button by it count in the
    // measured size.
    shell.setObjectName(QStringLiteral("shellButton"));
    shell.ensurePolished();
    shell.setText(QString::fromUtf8(SHELL_LABEL));
    const int idle = shell.sizeHint().width();
    shell.setText(QString::fromUtf8(SHELL_BUSY_LABEL));
    const int busy = shell.sizeHint().width();
    QPushButton tunnel(QString::fromUtf8(TUNNEL_LABEL), table_);
    tunnel.ensurePolished();
    return std::max(idle, busy) + 4 + tunnel.sizeHint().width() + 2 * 6;
}

// Runs in a fixed order: rows first, then the widths measured from them, then which columns fit,
// then the narrow fit, and last a pending reveal, which needs the finished rows. rows_changed
// comes at the end, when listeners can read a settled list.
void InstanceList::set_instances(std::vector<aws::Instance> instances)
{
    instances_ = std::move(instances);
    const bool profiles = std::any_of(instances_.begin(), instances_.end(),
                                      [](const aws::Instance& instance) { return instance.profile.has_value(); });
    const bool regions = std::any_of(instances_.begin(), instances_.end(),
                                     [](const aws::Instance& instance) { return instance.region.has_value(); });
    // Kept so that a resize can fit the columns again without scanning the instances.
    context_columns_ = {profiles, regions};
    rebuild(Scroll::KEEP);
    // Each is fitted to its texts the first time rows bring it, as the other columns were at the first list.
    std::vector<int> unfitted;
    for (const auto& [column, wanted] : {std::pair{COLUMN_PROFILE, profiles}, std::pair{COLUMN_REGION, regions}})
    {
        // The insert stands last on purpose: a column is marked as fitted only when it is wanted
        // and there are rows to measure. If the filter hides every row of the first list with
        // profiles, the column stays unmarked and a later call measures it.
        if (wanted && !visible_.empty() && context_fitted_.insert(column).second)
        {
            unfitted.push_back(column);
        }
    }
    if (!unfitted.empty())
    {
        window_->with_items_of_first(FIT_SAMPLE_ROWS,
                                     [&] { widths_->guarded([&] { fit_columns_once(*table_, unfitted); }); });
    }
    fit_context_columns();
    narrow_->apply();
    reveal_when_listed();
    Q_EMIT rows_changed();
}

// Runs after each new list and on each resize of the viewport. Last used is left out of the sum
// because it can shrink or go. With the star at 30, reachability at 120 and the buttons at 170,
// fixed is 150 + 320 = 470, so a viewport of 900 leaves a room of 430.
void InstanceList::fit_context_columns()
{
    const auto [profiles, regions] = context_columns_;
    QHeaderView& header = *table_->horizontalHeader();
    // What the row keeps whatever the width: the star, the names at their minimum, reachability and buttons.
    int fixed = NAME_MINIMUM_WIDTH;
    for (const int column : {COLUMN_STAR, COLUMN_PILL, COLUMN_ACTIONS})
    {
        fixed += table_->columnWidth(column);
    }
    int room = table_->viewport()->width() - fixed;
    const auto keep = [&](int column, bool wanted) {
        const bool shown = wanted && room >= table_->columnWidth(column);
        if (shown)
        {
            room -= table_->columnWidth(column);
        }
        // Hidden equal to shown means the column is in the wrong state. Testing it first avoids a
        // needless layout change on every step of a window resize.
        if (header.isSectionHidden(column) == shown)
        {
            table_->setColumnHidden(column, !shown);
        }
    };
    // The profile says more than the region; Last used then takes what is left.
    keep(COLUMN_PROFILE, profiles);
    keep(COLUMN_REGION, regions);
}

// Watches the resize without consuming it: the base class returns false, so the narrow fit's
// filter and the viewport itself still receive the event.
bool InstanceList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_->viewport() && event->type() == QEvent::Resize)
    {
        fit_context_columns();
    }
    return QWidget::eventFilter(watched, event);
}

// The cause is reset first, so the rebuild inside set_instances words the empty state without the
// old reason. History, favorites, launching IDs and a pending reveal are kept.
void InstanceList::clear()
{
    empty_cause_ = EmptyCause::UNKNOWN;
    set_instances({});
}

void InstanceList::set_empty_cause(EmptyCause cause)
{
    // The message is written only by a rebuild, so a new cause needs one; an unchanged cause costs
    // nothing.
    if (cause != empty_cause_)
    {
        empty_cause_ = cause;
        rebuild(Scroll::KEEP);
    }
}

// Stores the context without rebuilding; the rows follow with set_instances. A reveal waiting for
// "dev" survives a switch to "dev" but is dropped by a switch to "prod". A change of region alone
// leaves it waiting.
void InstanceList::set_context(std::optional<std::string> profile, std::optional<std::string> region)
{
    // Compared before the move below, which leaves profile without a usable value.
    if (reveal_ && profile != reveal_->profile)
    {
        reveal_.reset();
    }
    context_ = {std::move(profile), std::move(region)};
}

void InstanceList::reveal(const std::string& instance_id, std::optional<std::string> profile)
{
    // A newer request replaces one still waiting. Without a profile it is tied to the current one,
    // so a later switch of profile drops it.
    reveal_ = Reveal{instance_id, profile ? std::move(profile) : context_.profile};
    reveal_when_listed();
}

// Called by reveal and after every new list. It returns with the request still pending until both
// the profile and the instance match, so it can be tried repeatedly.
void InstanceList::reveal_when_listed()
{
    // A list of another profile, still shown while the profile's own loads, does not hold it for that profile.
    if (!reveal_ || reveal_->profile != context_.profile ||
        std::none_of(instances_.begin(), instances_.end(),
                     [&](const aws::Instance& instance) { return instance.instance_id == reveal_->instance_id; }))
    {
        return;
    }
    // The request is taken out before anything else happens, so it is carried out once and cannot
    // take the selection again at the next refresh.
    const std::string id = std::exchange(reveal_, std::nullopt)->instance_id;
    if (!visible_row_of(id))
    {
        // Clearing the text and checking All each rebuild at once through their signals, if they
        // change anything. That is why the row is looked up again below and not reused.
        filter_->clear();
        mode_button(aws::FilterMode::ALL)->setChecked(true);
    }
    const std::optional<int> row = visible_row_of(id);
    if (!row)
    {
        return;
    }
    table_->selectRow(*row);
    table_->scrollTo(table_->model()->index(*row, COLUMN_NAME));
    table_->setFocus(Qt::OtherFocusReason);
}

// Keeps the entries for the "Last used" texts and their IDs, in the same order, for the model's
// filter and sort. Both have to be replaced before the rebuild at the end.
void InstanceList::set_recent(std::vector<core::RecentAccess> entries)
{
    recent_ = std::move(entries);
    recent_ids_.clear();
    recent_ids_.reserve(recent_.size());
    for (const auto& entry : recent_)
    {
        recent_ids_.push_back(entry.instance_id);
    }
    QPushButton* recent = mode_button(aws::FilterMode::RECENT);
    if (recent_.empty() && recent->isChecked())
    {
        // Recent cannot stay checked with no history, as it is about to be disabled. The group is
        // silenced so the switch does not start a rebuild of its own that scrolls to the top;
        // mode_ must then be set by hand.
        const QSignalBlocker quiet(segments_);
        mode_button(aws::FilterMode::ALL)->setChecked(true);
        mode_ = aws::FilterMode::ALL;
    }
    recent->setEnabled(!recent_.empty());
    recent->setToolTip(QString::fromUtf8(recent_.empty() ? RECENT_EMPTY_TOOLTIP : RECENT_TOOLTIP));
    rebuild(Scroll::KEEP);
}

// The set answers lookups while filling rows and drops duplicates: "i-a", "i-a", "i-b" becomes two
// IDs. The vector is copied from it, so its order is unspecified and must not be relied on.
void InstanceList::set_favorites(const std::vector<std::string>& ids)
{
    favorite_set_ = {ids.begin(), ids.end()};
    favorite_ids_ = {favorite_set_.begin(), favorite_set_.end()};
    rebuild(Scroll::KEEP);
    Q_EMIT rows_changed();
}

std::set<std::string> InstanceList::favorites() const
{
    return {favorite_set_.begin(), favorite_set_.end()};
}

// Changes one row's buttons without a rebuild, so order, scroll position and selection stay as
// they are.
void InstanceList::set_launching(const std::string& instance_id, bool launching)
{
    if (launching)
    {
        launching_.insert(instance_id);
    }
    else
    {
        launching_.erase(instance_id);
    }
    const auto row = visible_row_of(instance_id);
    // A hidden or unfilled row needs no work now: fill_actions reads launching_ when the row is
    // next built.
    if (!row || !window_->is_filled(*row))
    {
        return;
    }
    // The old cell goes with its buttons; the keyboard focus moves over to the new one.
    const int focused = buttons_->focused_button_index(*row);
    if (focused >= 0)
    {
        // Focus is parked on the table first; deleting a focused button would let Qt pass the
        // focus to some other widget.
        table_->setFocus(Qt::OtherFocusReason);
    }
    fill_actions(*row);
    if (focused >= 0)
    {
        buttons_->restore_focus(*row, focused);
    }
}

// Works through textChanged, so setting the text already there causes no rebuild.
void InstanceList::set_filter(const QString& text)
{
    filter_->setText(text);
}

QString InstanceList::filter_text() const
{
    return filter_->text();
}

void InstanceList::set_filter_mode(aws::FilterMode mode)
{
    QPushButton* button = mode_button(mode);
    if (button->isEnabled())
    {
        // The toggle signal does the rest, including mode_ and the rebuild; a segment already
        // checked emits nothing.
        button->setChecked(true);
    }
}

// The cast holds because build_ui puts only QPushButtons in the group. SEGMENTS must list each
// mode passed here: the group returns null for an unknown id, and callers in this class use the
// result unchecked.
QPushButton* InstanceList::mode_button(aws::FilterMode mode) const
{
    return static_cast<QPushButton*>(segments_->button(static_cast<int>(mode)));
}

void InstanceList::focus_filter()
{
    filter_->setFocus(Qt::ShortcutFocusReason);
    // With the old text selected, typing replaces it.
    filter_->selectAll();
}

void InstanceList::clear_filter()
{
    filter_->clear();
}

bool InstanceList::focus_first_row()
{
    if (visible_.empty())
    {
        return false;
    }
    table_->setFocus(Qt::ShortcutFocusReason);
    // An existing selection is kept, so returning from the filter does not lose the user's place;
    // otherwise the first row is taken.
    if (!table_->selectionModel()->hasSelection())
    {
        table_->selectRow(0);
    }
    return true;
}

std::vector<std::string> InstanceList::visible_ids() const
{
    std::vector<std::string> ids;
    ids.reserve(visible_.size());
    for (const auto& instance : visible_)
    {
        ids.push_back(instance.instance_id);
    }
    return ids;
}

// Searches all instances, so it also finds one the filter or segment hides. The result is a copy
// that outlives the next set_instances; among equal IDs the first wins.
std::optional<aws::Instance> InstanceList::instance_by_id(const std::string& instance_id) const
{
    const auto found = std::find_if(instances_.begin(), instances_.end(),
                                    [&](const aws::Instance& instance) { return instance.instance_id == instance_id; });
    return found == instances_.end() ? std::nullopt : std::optional<aws::Instance>(*found);
}

// With three rows, 0 to 2 are valid; -1 and 3 give nothing. Callers rely on this check for row
// numbers that come from the table, whose count lags behind visible_ for a moment in rebuild.
std::optional<aws::Instance> InstanceList::instance_at(int row) const
{
    if (row < 0 || row >= static_cast<int>(visible_.size()))
    {
        return std::nullopt;
    }
    return visible_[static_cast<std::size_t>(row)];
}

std::optional<std::string> InstanceList::selected_instance_id() const
{
    const auto rows = table_->selectionModel()->selectedRows(COLUMN_NAME);
    if (rows.isEmpty())
    {
        return std::nullopt;
    }
    const auto instance = instance_at(rows.front().row());
    return instance ? std::optional<std::string>(instance->instance_id) : std::nullopt;
}

bool InstanceList::showing_empty_state() const
{
    return stack_->currentWidget() == empty_label_;
}

QString InstanceList::empty_message() const
{
    return empty_label_->text();
}

core::ColumnWidths InstanceList::column_widths() const
{
    return widths_->widths();
}

void InstanceList::restore_column_widths(const core::ColumnWidths& saved)
{
    widths_->restore(saved);
    if (widths_->restored().contains(COLUMN_NAME))
    {
        narrow_->remember_width();
    }
}

void InstanceList::flush_column_widths()
{
    widths_->flush();
}

// The instance's own profile and region win, as rows from several can be listed together; the
// page's context fills in what is absent. An instance in "eu-west-1" keeps that region under a
// "us-east-1" context. The ui:: prefix is needed because the member's name hides the free
// function's.
QString InstanceList::start_session_command(const aws::Instance& instance) const
{
    return qt_text(ui::start_session_command(instance, instance.profile ? instance.profile : context_.profile,
                                             instance.region ? instance.region : context_.region));
}

QString InstanceList::ssh_command(const aws::Instance& instance) const
{
    return qt_text(ui::ssh_command(instance, instance.profile ? instance.profile : context_.profile,
                                   instance.region ? instance.region : context_.region));
}

QString InstanceList::ssh_config_entry(const aws::Instance& instance) const
{
    return qt_text(ui::ssh_config_entry(instance, context_.profile, context_.region));
}

// Also decides which headers are sortable: on_header_clicked treats no field as a column that
// cannot sort, which covers the star, Profile, Region and the buttons.
std::optional<aws::SortField> InstanceList::sort_field_of(int column)
{
    switch (column)
    {
    case COLUMN_NAME:
        return aws::SortField::NAME;
    case COLUMN_PILL:
        return aws::SortField::REACHABILITY;
    case COLUMN_LAST_USED:
        return aws::SortField::LAST_USED;
    default:
        return std::nullopt;
    }
}

void InstanceList::on_cell_clicked(int row, int column)
{
    const auto instance = instance_at(row);
    if (!instance)
    {
        return;
    }
    const QString id = qt_text(instance->instance_id);
    if (column == COLUMN_STAR)
    {
        // Only a request: the star changes once set_favorites brings the new set.
        Q_EMIT favorite_toggled(id);
    }
    else
    {
        Q_EMIT sheet_requested(id);
    }
}

void InstanceList::on_header_clicked(int column)
{
    const HeaderSort next = next_header_sort(sort_, column, sort_field_of(column).has_value());
    // Done even if the sort stays the same, because Qt's header moves its own indicator on every
    // click and this puts it back.
    show_header_sort(*table_->horizontalHeader(), next);
    if (next == sort_)
    {
        return;
    }
    sort_ = next;
    rebuild(Scroll::TO_TOP);
}

void InstanceList::on_segment_checked(aws::FilterMode mode)
{
    // Set first, since rebuild reads it for the filter, the default order and the empty message.
    mode_ = mode;
    rebuild(Scroll::TO_TOP);
}

void InstanceList::request_sheet_for_selection()
{
    // With no row selected the key does nothing.
    if (const auto id = selected_instance_id())
    {
        Q_EMIT sheet_requested(qt_text(*id));
    }
}

} // namespace velmora::ui
