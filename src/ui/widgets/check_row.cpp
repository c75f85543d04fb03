/*
 * Shows the result of one check as a glyph and a headline, with an optional command that fixes the
 * problem and a note above it. set_state stores the new values and refreshes the labels, tooltips
 * and accessible name from them. The command label may hold a shortened text: fit_command cuts the
 * stored command to the label's width, both from set_state and, through the event filter, when the
 * label is resized or shown. fix_command_ keeps the full command, and copying uses that.
 */
#include "ui/widgets/check_row.h"

#include "sessions/qt_text.h"

#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui
{

CheckRow::CheckRow(const QString& title, QWidget* parent) : QFrame(parent), title_(title), headline_(title)
{
    build_ui();
}

void CheckRow::build_ui()
{
    setObjectName("checkRow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    glyph_label_ = new QLabel(qt_text(glyph(state_)), this);
    glyph_label_->setObjectName("checkGlyph");
    glyph_label_->setFixedWidth(20);
    glyph_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    header->addWidget(glyph_label_);

    headline_label_ = new QLabel(headline_, this);
    headline_label_->setObjectName("checkHeadline");
    headline_label_->setWordWrap(true);
    // Problem texts hold paths and user text: shown as written, never read as markup.
    headline_label_->setTextFormat(Qt::PlainText);
    headline_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(headline_label_, 1);
    layout->addLayout(header);

    fix_line_ = new QWidget(this);
    fix_line_->setObjectName("checkFixLine");
    auto* fix_column = new QVBoxLayout(fix_line_);
    fix_column->setContentsMargins(24, 0, 0, 0);
    fix_column->setSpacing(4);
    note_label_ = new QLabel(fix_line_);
    note_label_->setObjectName("checkFixNote");
    note_label_->setWordWrap(true);
    note_label_->setTextFormat(Qt::PlainText);
    note_label_->hide();
    fix_column->addWidget(note_label_);
    auto* fix = new QHBoxLayout();
    fix->setContentsMargins(0, 0, 0, 0);
    fix_column->addLayout(fix);
    command_label_ = new QLabel(fix_line_);
    command_label_->setObjectName("checkCommand");
    command_label_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    command_label_->setFrameShape(QFrame::StyledPanel);
    command_label_->setMargin(6);
    command_label_->setTextFormat(Qt::PlainText);
    command_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Its width comes from the row, not from the text, so a long address never pushes the row past the window.
    command_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The width the command must fit is known only once the label is laid out, so the row watches
    // the label's own events to learn of it.
    command_label_->installEventFilter(this);
    fix->addWidget(command_label_, 1);

    copy_button_ = new QPushButton("Copy", fix_line_);
    copy_button_->setObjectName("checkCopy");
    copy_button_->setToolTip("Copy this command to the clipboard");
    fix->addWidget(copy_button_);
    layout->addWidget(fix_line_);
    // The note, the command and the copy button are children of this widget, so hiding it hides
    // them together.
    fix_line_->hide();

    connect(copy_button_, &QPushButton::clicked, this, &CheckRow::copy_command);
    setAccessibleName(QStringLiteral("%1: %2. %3").arg(title_, qt_text(label(state_)), headline_));
}

void CheckRow::set_state(CheckState state, const QString& headline, const std::optional<QString>& fix_command,
                         const std::optional<QString>& fix_note)
{
    state_ = state;
    headline_ = headline;
    // An empty command counts as none, and a note needs a command to go with. With no command and
    // the note "Run as admin", both end up unset and the whole fix part stays hidden.
    fix_command_ = fix_command && !fix_command->isEmpty() ? fix_command : std::nullopt;
    fix_note_ = fix_command_ && fix_note && !fix_note->isEmpty() ? fix_note : std::nullopt;

    glyph_label_->setText(qt_text(glyph(state)));
    glyph_label_->setAccessibleName(qt_text(label(state)));
    headline_label_->setText(headline);
    // Reads fix_command_, so it must come after that is set. The label may still be hidden at this
    // point; the Show event it gets when it becomes visible fits the text again.
    fit_command();
    note_label_->setText(fix_note_.value_or(QString()));
    note_label_->setVisible(fix_note_.has_value());
    const bool link = fix_command_ && fix_command_->startsWith(QStringLiteral("https://"));
    copy_button_->setToolTip(link ? QStringLiteral("Copy this address to the clipboard")
                                  : QStringLiteral("Copy this command to the clipboard"));
    fix_line_->setVisible(fix_command_.has_value());
    setAccessibleName(QStringLiteral("%1: %2. %3").arg(title_, qt_text(label(state)), headline));
    setToolTip(headline);
}

// A Resize reaches the filter with the label's new width already in place. The event is then
// passed on and not consumed, so the label still handles it itself.
bool CheckRow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == command_label_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
    {
        fit_command();
    }
    return QFrame::eventFilter(watched, event);
}

void CheckRow::fit_command()
{
    const QString full = fix_command_.value_or(QString());
    const int margin = command_label_->margin();
    // contentsRect leaves out the frame but not the label's margin, which is taken off on both
    // sides: 300 px with a margin of 6 leaves 288 px for the text.
    const int width = command_label_->contentsRect().width() - 2 * margin;
    QString shown = full;
    // Before the row is laid out its width means nothing: the whole text stands until the first resize.
    if (command_label_->isVisible() && width > 0)
    {
        shown = command_label_->fontMetrics().elidedText(full, Qt::ElideMiddle, width);
    }
    // Setting a text asks for a new layout, which can bring another Resize back here; skipping an
    // unchanged text ends that round.
    if (command_label_->text() != shown)
    {
        command_label_->setText(shown);
    }
    command_label_->setToolTip(shown == full ? QString() : full);
}

// Copies the stored command and not the label's text, which may have its middle cut out.
void CheckRow::copy_command() const
{
    // Without a clipboard (no platform integration) a copy is skipped rather than failed.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard != nullptr && fix_command_)
    {
        clipboard->setText(*fix_command_);
    }
}

} // namespace velmora::ui
