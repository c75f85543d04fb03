#include "ui/widgets/activity_view.h"

#include "sessions/qt_text.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

namespace velmora::ui
{

namespace
{

constexpr int LAYOUT_SPACING = 8; // px

const char* const EMPTY_ALL_TEXT = "Nothing yet. Tunnel output and app events appear here.";
const char* const EMPTY_TUNNEL_TEXT = "No output from this tunnel yet.";

QString joined(const std::deque<QString>& lines)
{
    qsizetype size = 0;
    for (const QString& line : lines)
    {
        size += line.size() + 1;
    }
    QString text;
    text.reserve(size);
    // A flag, not a test for empty text, decides on the separator, so leading blank lines survive:
    // "" and "a" give a newline followed by "a".
    bool first = true;
    for (const QString& line : lines)
    {
        if (!first)
        {
            text += u'\n';
        }
        first = false;
        text += line;
    }
    return text;
}

// Keeps the view at MAX_ENTRIES lines and answers how many it removed from the top. The document's own maximum
// block count walks a cursor over every block it removes, laying each one out first; selecting them by position
// lays out nothing.
int drop_oldest_lines(QPlainTextEdit& view)
{
    QTextDocument& document = *view.document();
    const int excess = document.blockCount() - static_cast<int>(MAX_ENTRIES);
    if (excess <= 0)
    {
        return 0;
    }
    QTextCursor cursor(&document);
    cursor.setPosition(0);
    cursor.setPosition(document.findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    return excess;
}

void scroll_to_end(QPlainTextEdit& view)
{
    QScrollBar* bar = view.verticalScrollBar();
    bar->setValue(bar->maximum());
}

// The newest line is wholly in view. The scroll bar alone cannot tell: moving the text cursor to the end shows the
// last line at the bottom edge with the scroll bar one short of its maximum.
bool at_end(const QPlainTextEdit& view)
{
    const QScrollBar* bar = view.verticalScrollBar();
    if (bar->value() >= bar->maximum())
    {
        return true;
    }
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    return view.cursorRect(end).bottom() <= view.viewport()->rect().bottom();
}

// Keyboard reading starts from the newest line: Page Up from wherever the text cursor was would first jump back
// to it. A selection the reader is making stays.
void cursor_to_end(QPlainTextEdit& view)
{
    if (view.textCursor().hasSelection())
    {
        return;
    }
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    view.setTextCursor(end);
}

// The line at the top of the view, as its block and the wrapped line inside it: the scroll bar counts wrapped
// lines, which move when lines above are removed or wrap differently.
struct TopLine
{
    int block = 0;
    int line = 0;
};

TopLine top_line(const QPlainTextEdit& view)
{
    const int value = view.verticalScrollBar()->value();
    const QTextBlock block = view.document()->findBlockByLineNumber(value);
    if (!block.isValid())
    {
        return {};
    }
    return {block.blockNumber(), value - block.firstLineNumber()};
}

// Puts the same text back at the top after `removed` blocks went from above it.
void restore_top_line(QPlainTextEdit& view, TopLine top, int removed)
{
    const QTextBlock block = view.document()->findBlockByNumber(top.block - removed);
    const int value = top.block - removed < 0 || !block.isValid() ? 0 : block.firstLineNumber() + top.line;
    view.verticalScrollBar()->setValue(value);
}

std::int64_t second_of(core::LocalDateTime at)
{
    return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

} // namespace

QString time_of_day(core::LocalDateTime at)
{
    constexpr std::int64_t DAY_S = std::int64_t{24} * 60 * 60;
    const std::int64_t second = ((second_of(at) % DAY_S) + DAY_S) % DAY_S;
    const auto two = [](std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return two(second / 3600) + u':' + two(second / 60 % 60) + u':' + two(second % 60);
}

ActivityView::ActivityView(QWidget* parent, ActivityViewSettings settings)
    : QWidget(parent), settings_(std::move(settings))
{
    build_ui();
}

void ActivityView::build_ui()
{
    setObjectName("activityView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(LAYOUT_SPACING);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel("Activity");
    title->setObjectName("pageTitle");
    header->addWidget(title);
    header->addStretch(1);

    filter_ = new QComboBox;
    filter_->setObjectName("activityFilter");
    filter_->setToolTip("Show everything, or one tunnel's output");
    filter_->setAccessibleName("Activity filter");
    filter_->addItem(ALL_LABEL);
    // Long tunnel names widen the list, not the page.
    filter_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    filter_->setMinimumContentsLength(16);
    header->addWidget(filter_);

    copy_button_ = new QPushButton("Copy all");
    copy_button_->setObjectName("activityCopy");
    copy_button_->setToolTip("Copy what is shown to the clipboard");
    copy_button_->setAutoDefault(false);
    header->addWidget(copy_button_);
    layout->addLayout(header);

    auto* tools = new QHBoxLayout;
    tools->setContentsMargins(0, 0, 0, 0);
    build_find(*tools);
    tools->addStretch(1);
    times_switch_ = new QCheckBox("Show times");
    times_switch_->setObjectName("activityTimes");
    times_switch_->setToolTip("Put the local time each line arrived in front of it");
    tools->addWidget(times_switch_);
    layout->addLayout(tools);

    view_ = new QPlainTextEdit;
    view_->setObjectName("activityText");
    view_->setReadOnly(true);
    // Keyboard selection too, so the log can be read and copied without a mouse.
    view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A log is never edited: an undo history would only grow with every line.
    view_->setUndoRedoEnabled(false);
    // Long lines wrap, session ids and URLs anywhere, so nothing hides past the right edge.
    view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view_->setAccessibleName("Activity log");
    layout->addWidget(view_, 1);
    update_placeholder();

    // Only the reader moves the view off the end; the page's own moves (new lines, re-renders) say nothing.
    // Every scroll reports here, the silent ones of keyboard moves included, which the scroll bar does not.
    connect(view_, &QPlainTextEdit::updateRequest, this, [this](const QRect&, int dy) {
        if (dy != 0 && !moving_)
        {
            follow_ = at_end(*view_);
        }
    });
    // Re-wrapping after a resize moves the end: a reader there stays there.
    connect(view_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        if (follow_)
        {
            const QScopedValueRollback<bool> moving(moving_, true);
            scroll_to_end(*view_);
        }
    });

    flush_timer_ = new QTimer(this);
    flush_timer_->setSingleShot(true);
    flush_timer_->setInterval(settings_.flush_interval_ms);
    connect(flush_timer_, &QTimer::timeout, this, &ActivityView::flush);

    connect(filter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        selected_ = index <= 0 ? NO_TUNNEL : filter_->itemData(index).toInt();
        update_placeholder();
        // Another tunnel's log is read from its newest line.
        follow_ = true;
        rerender();
    });
    connect(copy_button_, &QPushButton::clicked, this, &ActivityView::copy_all);
    connect(times_switch_, &QCheckBox::toggled, this, &ActivityView::set_show_times);

    setTabOrder(filter_, copy_button_);
    setTabOrder(copy_button_, search_);
    setTabOrder(search_, find_previous_);
    setTabOrder(find_previous_, find_next_);
    setTabOrder(find_next_, times_switch_);
    setTabOrder(times_switch_, view_);
}

void ActivityView::add_event(const QString& message)
{
    add_event_entry(NO_TUNNEL, message);
}

void ActivityView::add_tunnel_event(std::string_view tunnel_id, std::string_view name, const QString& message)
{
    add_event_entry(tunnel_index(tunnel_id, name), message);
}

void ActivityView::add_event_entry(int tunnel, const QString& message)
{
    // Only an event still in the ring counts: one that rolled out may be said again.
    const std::uint64_t first = added_ - ring_.size();
    if (last_event_number_ && *last_event_number_ >= first && last_event_text_ == message)
    {
        return;
    }
    last_event_number_ = added_;
    last_event_text_ = message;
    // One entry per line, like the view holds them: each gets its time, and the ring counts what the view shows.
    for (const QString& line : message.split(u'\n'))
    {
        add_entry(tunnel, true, line);
    }
}

void ActivityView::add_tunnel_line(std::string_view tunnel_id, std::string_view name, std::string_view line)
{
    const int tunnel = tunnel_index(tunnel_id, name);
    add_entry(tunnel, false, qt_text(line));
}

void ActivityView::set_tunnel_name(std::string_view tunnel_id, std::string_view name)
{
    tunnel_index(tunnel_id, name);
}

// Returns the tunnel's index, registering an unknown id at the end of tunnels_ with a filter item
// of its own. Ring entries hold the index and not the name, so after a rename a rerender is enough
// to give earlier lines the new prefix.
int ActivityView::tunnel_index(std::string_view tunnel_id, std::string_view name)
{
    if (const auto found = tunnel_indexes_.find(tunnel_id); found != tunnel_indexes_.end())
    {
        Tunnel& tunnel = tunnels_[static_cast<std::size_t>(found->second)];
        if (tunnel.utf8_name != name)
        {
            tunnel.utf8_name = std::string(name);
            tunnel.name = qt_text(name);
            filter_->setItemText(filter_->findData(found->second), tunnel.name);
            rerender();
        }
        return found->second;
    }
    const int index = static_cast<int>(tunnels_.size());
    tunnels_.push_back({std::string(tunnel_id), std::string(name), qt_text(name)});
    tunnel_indexes_.emplace(std::string(tunnel_id), index);
    filter_->addItem(tunnels_.back().name, index);
    return index;
}

// Works by moving the filter, whose index signal then updates selected_ and the view. Choosing the
// item that is already current emits nothing and costs no rerender.
void ActivityView::show_tunnel(const std::optional<std::string>& tunnel_id)
{
    if (!tunnel_id)
    {
        filter_->setCurrentIndex(0);
        return;
    }
    if (const auto found = tunnel_indexes_.find(*tunnel_id); found != tunnel_indexes_.end())
    {
        filter_->setCurrentIndex(filter_->findData(found->second));
    }
}

void ActivityView::focus_filter()
{
    filter_->setFocus(Qt::ShortcutFocusReason);
}

void ActivityView::focus_log()
{
    view_->setFocus(Qt::ShortcutFocusReason);
}

void ActivityView::set_show_times(bool on)
{
    if (on == times_)
    {
        return;
    }
    times_ = on;
    {
        const QSignalBlocker blocker(times_switch_);
        times_switch_->setChecked(on);
    }
    // The same lines, so a reader who scrolled up keeps their place.
    rerender();
}

void ActivityView::add_entry(int tunnel, bool event, QString text)
{
    if (ring_.size() == MAX_ENTRIES)
    {
        ring_.pop_front();
    }
    ring_.push_back({tunnel, event, settings_.clock(), std::move(text)});
    ++added_;
    if (!isVisible())
    {
        unseen_ = std::min(unseen_ + 1, MAX_ENTRIES);
    }
    const Entry& entry = ring_.back();
    if (shown(entry))
    {
        pending_.push_back(formatted(entry));
        if (pending_.size() > MAX_ENTRIES)
        {
            pending_.pop_front();
        }
        // The view keeps MAX_ENTRIES lines: this many new ones push out all it had.
        if (pending_.size() == MAX_ENTRIES)
        {
            pending_replaces_ = true;
        }
        schedule_flush();
    }
    Q_EMIT entries_changed();
}

bool ActivityView::shown(const Entry& entry) const
{
    return selected_ == NO_TUNNEL || entry.tunnel == selected_;
}

QString ActivityView::formatted(const Entry& entry) const
{
    const bool prefixed = !entry.event && selected_ == NO_TUNNEL;
    if (!prefixed && !times_)
    {
        return entry.text;
    }
    QString line;
    line.reserve(entry.text.size() + 48);
    if (times_)
    {
        if (const std::int64_t second = second_of(entry.at); second != time_second_)
        {
            time_second_ = second;
            time_text_ = time_of_day(entry.at);
        }
        line += time_text_;
        line += u' ';
    }
    if (prefixed)
    {
        line += u'[';
        line += tunnels_[static_cast<std::size_t>(entry.tunnel)].name;
        line += QStringLiteral("] ");
    }
    line += entry.text;
    return line;
}

void ActivityView::rerender()
{
    pending_.clear();
    for (const Entry& entry : ring_)
    {
        if (shown(entry))
        {
            pending_.push_back(formatted(entry));
        }
    }
    // Set even when no entry matches: flush then empties the view, which lets the placeholder
    // appear, instead of returning with the previous filter's lines still there.
    pending_replaces_ = true;
    flush();
}

void ActivityView::schedule_flush()
{
    // A running timer is left alone. Restarting it for each line would put the flush off for as
    // long as lines arrive faster than the interval.
    if (!flush_timer_->isActive())
    {
        flush_timer_->start();
    }
}

void ActivityView::flush()
{
    flush_timer_->stop();
    if (!pending_replaces_ && pending_.empty())
    {
        return;
    }
    const QScopedValueRollback<bool> moving(moving_, true);
    const TopLine top = top_line(*view_);
    int removed = 0;
    if (pending_replaces_)
    {
        // Every line is new: no match of the old text survives.
        match_.reset();
        view_->setExtraSelections({});
        view_->setPlainText(joined(pending_));
    }
    else
    {
        view_->appendPlainText(joined(pending_));
        removed = drop_oldest_lines(*view_);
    }
    pending_.clear();
    pending_replaces_ = false;
    // The newest line stays in view unless the reader scrolled up, who keeps reading where they were.
    if (follow_)
    {
        cursor_to_end(*view_);
        scroll_to_end(*view_);
    }
    else
    {
        restore_top_line(*view_, top, removed);
    }
    if (!search_->text().isEmpty())
    {
        recount_matches();
    }
}

void ActivityView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (unseen_ != 0)
    {
        unseen_ = 0;
        Q_EMIT unseen_changed();
    }
}

QString ActivityView::text()
{
    flush();
    return view_->toPlainText();
}

std::optional<std::string> ActivityView::current_tunnel_id() const
{
    if (selected_ == NO_TUNNEL)
    {
        return std::nullopt;
    }
    return tunnels_[static_cast<std::size_t>(selected_)].id;
}

QStringList ActivityView::filter_labels() const
{
    QStringList labels;
    for (int i = 0; i < filter_->count(); ++i)
    {
        labels << filter_->itemText(i);
    }
    return labels;
}

void ActivityView::copy_all()
{
    // Without a clipboard (no platform integration) a copy is skipped rather than failed.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
    {
        clipboard->setText(text());
    }
}

void ActivityView::update_placeholder()
{
    view_->setPlaceholderText(selected_ == NO_TUNNEL ? EMPTY_ALL_TEXT : EMPTY_TUNNEL_TEXT);
}

} // namespace velmora::ui
