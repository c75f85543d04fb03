// The Activity page's find row: a search field that finds text in what the page shows without hiding a line,
// the chosen match highlighted and kept in place as lines come and go.

#include "ui/widgets/activity_view.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>

namespace velmora::ui
{

void ActivityView::build_find(QHBoxLayout& row)
{
    search_ = new QLineEdit;
    search_->setObjectName("activitySearch");
    search_->setPlaceholderText("Find in activity…");
    search_->setAccessibleName("Find in activity");
    search_->setToolTip("Find text in the log (Return: next, Shift+Return: previous)");
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(140);
    search_->setMaximumWidth(320);
    search_->installEventFilter(this);
    row.addWidget(search_, 1);

    const auto arrow = [](Qt::ArrowType type, const char* name, const QString& tip) {
        auto* button = new QToolButton;
        button->setObjectName(name);
        button->setArrowType(type);
        button->setToolTip(tip);
        button->setAccessibleName(tip);
        button->setAutoRaise(true);
        return button;
    };
    const QString next_key = QKeySequence(QKeySequence::FindNext).toString(QKeySequence::NativeText);
    const QString previous_key = QKeySequence(QKeySequence::FindPrevious).toString(QKeySequence::NativeText);
    find_previous_ =
        arrow(Qt::UpArrow, "activityFindPrevious", QStringLiteral("Previous match (%1)").arg(previous_key));
    find_next_ = arrow(Qt::DownArrow, "activityFindNext", QStringLiteral("Next match (%1)").arg(next_key));
    row.addWidget(find_previous_);
    row.addWidget(find_next_);

    find_status_ = new QLabel;
    find_status_->setObjectName("activityFindStatus");
    find_status_->setTextFormat(Qt::PlainText);
    row.addWidget(find_status_);

    // A longer or shorter text is looked for from where the last one was found, so typing on stays put.
    connect(search_, &QLineEdit::textChanged, this, [this] {
        const std::optional<qsizetype> from = match_position();
        match_.reset();
        find(FindDirection::NEXT, true, from);
    });
    connect(find_previous_, &QToolButton::clicked, this, &ActivityView::find_previous);
    connect(find_next_, &QToolButton::clicked, this, &ActivityView::find_next);
    // Within the page only, and not the window's own keys: Ctrl+F stays the window's.
    auto* next = new QShortcut(QKeySequence::FindNext, this, this, &ActivityView::find_next);
    next->setContext(Qt::WidgetWithChildrenShortcut);
    auto* previous = new QShortcut(QKeySequence::FindPrevious, this, this, &ActivityView::find_previous);
    previous->setContext(Qt::WidgetWithChildrenShortcut);
}

bool ActivityView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == search_ && event->type() == QEvent::KeyPress)
    {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        {
            if (key->modifiers().testFlag(Qt::ShiftModifier))
            {
                find_previous();
            }
            else
            {
                find_next();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ActivityView::focus_search()
{
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
}

void ActivityView::find_next()
{
    // Without a chosen match the first one from the top of the view counts as the next.
    find(FindDirection::NEXT, !match_);
}

void ActivityView::find_previous()
{
    find(FindDirection::PREVIOUS, false);
}

void ActivityView::clear_search()
{
    search_->clear();
}

std::optional<qsizetype> ActivityView::match_position() const
{
    if (!match_)
    {
        return std::nullopt;
    }
    return match_->selectionStart();
}

void ActivityView::find(FindDirection direction, bool include_from, std::optional<qsizetype> from)
{
    flush();
    refresh_matches();
    if (search_->text().isEmpty())
    {
        update_find_status(std::nullopt, direction);
        return;
    }
    if (!from)
    {
        from = match_ ? match_->selectionStart() : view_->cursorForPosition(QPoint(0, 0)).position();
    }
    const std::optional<FindStep> step = find_step(matches_, *from, direction, include_from);
    if (step)
    {
        select_match(step->index);
    }
    update_find_status(step, direction);
}

void ActivityView::refresh_matches()
{
    const QString& needle = search_->text();
    matches_ = find_matches(view_->document()->toPlainText(), needle);
    // A match the ring dropped, or one of an earlier search text, is no longer the chosen one.
    if (match_ && (needle.isEmpty() || match_->selectedText().compare(needle, Qt::CaseInsensitive) != 0))
    {
        match_.reset();
    }
    highlight_match();
}

void ActivityView::select_match(std::size_t index)
{
    const qsizetype start = matches_[index];
    QTextCursor match(view_->document());
    match.setPosition(static_cast<int>(start));
    match.setPosition(static_cast<int>(start + search_->text().size()), QTextCursor::KeepAnchor);
    match_ = match;
    highlight_match();

    // A match already in view stays where it is; one out of view comes to the middle, with the lines around it.
    QTextCursor at(view_->document());
    at.setPosition(static_cast<int>(start));
    const bool in_view = view_->viewport()->rect().contains(view_->cursorRect(at));
    {
        const QScopedValueRollback<bool> moving(moving_, true);
        view_->setTextCursor(at);
        if (!in_view)
        {
            view_->centerCursor();
        }
    }
    // The reader went to it: new lines must not carry it away.
    follow_ = false;
}

void ActivityView::highlight_match()
{
    QList<QTextEdit::ExtraSelection> selections;
    if (match_)
    {
        QTextEdit::ExtraSelection selection;
        selection.cursor = *match_;
        selection.format.setBackground(token_color(current_tokens().accent));
        selection.format.setForeground(QColor(Qt::white));
        selections.push_back(selection);
    }
    view_->setExtraSelections(selections);
}

void ActivityView::update_find_status(std::optional<FindStep> step, FindDirection direction)
{
    find_status_->setText(search_->text().isEmpty() ? QString() : ui::find_status(matches_.size(), step, direction));
}

// The count follows lines coming and going, and the chosen match keeps its number.
void ActivityView::recount_matches()
{
    refresh_matches();
    std::optional<FindStep> step;
    if (match_)
    {
        const auto found = std::lower_bound(matches_.begin(), matches_.end(), match_->selectionStart());
        step = FindStep{static_cast<std::size_t>(found - matches_.begin()), false};
    }
    update_find_status(step, FindDirection::NEXT);
}

} // namespace velmora::ui
