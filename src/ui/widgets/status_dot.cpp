/*
 * Paints a state-coloured glyph by hand, with an optional bar on the left. The look table supplies
 * both the colour, read at paint time, and the word, which set_state() writes into the tooltip and
 * accessible name along with a failure's text.
 */
#include "ui/widgets/status_dot.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"

#include <QPainter>

#include <utility>

namespace velmora::ui
{
const StatusDotLook& status_dot_look(sessions::SessionState state)
{
    for (const auto& look : STATUS_DOT_LOOKS)
    {
        if (look.state == state)
        {
            return look;
        }
    }
    // A state the table lacks gets its last entry, so the order of the table matters.
    return STATUS_DOT_LOOKS.back();
}

StatusDot::StatusDot(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setText(QStringLiteral("●"));
    QFont glyph = font();
    glyph.setPixelSize(GLYPH_PIXELS);
    setFont(glyph);
    set_state(sessions::SessionState::IDLE);
}

void StatusDot::set_state(sessions::SessionState state, const std::optional<std::string>& error)
{
    std::optional<QString> kept;
    if (state == sessions::SessionState::FAILED && error && !error->empty())
    {
        kept = QString::fromStdString(*error);
    }
    // Only a new state changes the picture; a new error changes just the texts. update() merely
    // schedules the paint, which then reads the state_ set below.
    if (state != state_)
    {
        update();
    }
    state_ = state;
    error_ = std::move(kept);
    setAccessibleName(error_ ? QStringLiteral("Tunnel status: %1 — %2").arg(label(), *error_)
                             : QStringLiteral("Tunnel status: %1").arg(label()));
    setToolTip(error_.value_or(label()));
}

void StatusDot::set_prod_edge(bool on)
{
    if (on == prod_edge_)
    {
        return;
    }
    prod_edge_ = on;
    // The margin keeps the dot centred in what the edge leaves, and counts in the size hint.
    setContentsMargins(on ? EDGE_WIDTH : 0, 0, 0, 0);
    update();
}

void StatusDot::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    if (prod_edge_)
    {
        painter.fillRect(QRect(0, 0, EDGE_WIDTH, height()), token_color(current_tokens().prod));
    }
    painter.setFont(font());
    painter.setPen(token_color(status_dot_look(state_).colour));
    // With the edge on, a 21 px wide dot centres its glyph in the 18 px right of the edge.
    painter.drawText(contentsRect(), Qt::AlignCenter, text());
}

QString StatusDot::label() const
{
    return qt_text(status_dot_look(state_).label);
}

} // namespace velmora::ui
