/*
 * Shows one message at a time in a frame sized to its text and placed over the parent.
 * show_message() sets the text, fits and places the frame, then starts a single-shot timer. The
 * timer and a click both end in expire(), which hides the frame and emits expired().
 */
#include "ui/widgets/toast.h"

#include "sessions/qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

namespace velmora::ui
{

Toast::Toast(QWidget* parent, ToastDurations durations) : QFrame(parent), durations_(durations)
{
    setObjectName("toast");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 9, 14, 9);
    label_ = new QLabel(this);
    label_->setObjectName("toastMessage");
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    label_->setStyleSheet("color: white; font-size: 12px;");
    layout->addWidget(label_);
    setCursor(Qt::PointingHandCursor);

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &Toast::expire);
    hide();
}

void Toast::show_message(const QString& text, ToastLevel level, std::optional<int> duration_ms)
{
    message_ = text;
    level_ = level;
    showing_ = true;
    label_->setText(text);
    // A type selector keeps the tint on the frame; the label stays transparent over it.
    setStyleSheet(
        QStringLiteral("velmora--ui--Toast { background: %1; border-radius: 8px; }").arg(qt_text(tint(level))));
    setAccessibleName(QStringLiteral("%1: %2").arg(qt_text(to_text(level)), text));

    const int duration = duration_ms.value_or(level == ToastLevel::ERROR ? durations_.error_ms : durations_.info_ms);
    show();
    fit_to_contents();
    reposition();
    raise();
    // Starting a running timer restarts it, so the replaced message's remaining time does not
    // carry over.
    timer_->start(duration);
}

void Toast::expire()
{
    timer_->stop();
    if (!showing_)
    {
        return;
    }
    // Cleared before the signal, so a slot on expired() can show a new message without it being
    // undone here.
    showing_ = false;
    message_.clear();
    hide();
    Q_EMIT expired();
}

void Toast::reposition()
{
    QWidget* parent = parentWidget();
    if (parent == nullptr)
    {
        return;
    }
    setMaximumWidth(std::max(240, parent->width() - 80));
    // The new maximum can change the wrapping, and the position below needs the final size: a 300
    // by 40 toast in a 1000 by 700 parent lands at (350, 636).
    fit_to_contents();
    const int x = std::max(0, (parent->width() - width()) / 2);
    const int y = std::max(0, parent->height() - height() - BOTTOM_MARGIN);
    move(x, y);
}

void Toast::fit_to_contents()
{
    // One line when the text fits in the maximum width, wrapped otherwise; adjustSize() would wrap a short
    // message early and clip a long one.
    label_->ensurePolished();
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    // With only the layout's 14 px on each side, 200 px of text asks for 229.
    const int natural = label_->fontMetrics().size(0, label_->text()).width() + 2 * label_->margin() + margins.left() +
                        margins.right() + 1;
    const int width = std::min(natural, maximumWidth());
    resize(width, hasHeightForWidth() ? heightForWidth(width) : sizeHint().height());
}

int Toast::duration_ms() const
{
    // The timer keeps its interval after it stops, so showing_ decides.
    return showing_ ? timer_->interval() : -1;
}

void Toast::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    expire();
}

} // namespace velmora::ui
