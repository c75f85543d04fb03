/*
 * Turns a reachability state into its look, its wording and its drawing. The rich text and the
 * painted form take glyph, colour and label from the same lookups, so a change to the table
 * reaches both.
 */
#include "ui/widgets/pill_painter.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>

namespace velmora::ui
{
namespace
{

} // namespace

const ReachabilityLook& reachability_look(aws::Reachability state)
{
    for (const auto& look : REACHABILITY_LOOKS)
    {
        if (look.state == state)
        {
            return look;
        }
    }
    // A state with no entry gets the last one, so UNKNOWN has to stay at the end of the table.
    return REACHABILITY_LOOKS.back();
}

QString reachability_label(aws::Reachability state)
{
    const QString name = qt_text(aws::to_text(state));
    return name.left(1).toUpper() + name.mid(1).toLower();
}

QString reachability_tooltip(aws::Reachability state)
{
    return QStringLiteral("%1. %2").arg(reachability_label(state), qt_text(aws::tooltip(state)));
}

QString pill_rich_text(aws::Reachability state)
{
    const auto& look = reachability_look(state);
    return QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;%3")
        .arg(qt_text(look.colour), qt_text(look.glyph), reachability_label(state));
}

void paint_pill(QPainter& painter, const QRect& rect, aws::Reachability state, const QFont& font,
                const QColor& label_colour)
{
    const auto& look = reachability_look(state);
    const QFontMetrics metrics(font);
    const QString glyph = qt_text(look.glyph) + QChar(0x00A0);
    // Centres the line by font height, then moves down by the ascent, because drawText takes a
    // baseline.
    const int baseline = rect.top() + (rect.height() - metrics.height()) / 2 + metrics.ascent();

    painter.save();
    painter.setFont(font);
    painter.setPen(token_color(look.colour));
    painter.drawText(rect.left(), baseline, glyph);
    const int x = rect.left() + metrics.horizontalAdvance(glyph);
    painter.setPen(label_colour);
    // QRect::right() is the last pixel inside, hence the + 1: with left 10, width 80 and x at 24,
    // right is 89 and the label gets 66 px.
    painter.drawText(x, baseline, metrics.elidedText(reachability_label(state), Qt::ElideRight, rect.right() + 1 - x));
    painter.restore();
}

} // namespace velmora::ui
