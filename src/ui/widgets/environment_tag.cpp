/*
 * Paints an environment's name in bold capitals, centred in a rounded outline over a faint fill of
 * the same colour.
 */
#include "ui/widgets/environment_tag.h"

#include "sessions/qt_text.h"
#include "ui/theme.h"

#include <QFont>
#include <QPainter>

namespace velmora::ui
{

QPixmap environment_tag(core::Environment environment, const TokenTable& tokens)
{
    constexpr qreal RATIO = 2.0;
    QPixmap pixmap(TAG_SIZE * RATIO);
    // Set before painting, so the coordinates below stay logical while the pixmap holds 116 by 36
    // device pixels.
    pixmap.setDevicePixelRatio(RATIO);
    pixmap.fill(Qt::transparent);

    const QColor colour = token_color(environment == core::Environment::PROD ? tokens.prod : tokens.muted);
    QColor fill = colour;
    fill.setAlpha(36);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(colour);
    painter.setBrush(fill);
    // The half-pixel inset keeps the 1 px pen inside: the right edge runs at 57.5, its stroke
    // ending at 58.
    const QRectF outline(0.5, 0.5, TAG_SIZE.width() - 1, TAG_SIZE.height() - 1);
    painter.drawRoundedRect(outline, 4, 4);

    QFont font = painter.font();
    font.setPixelSize(10);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRectF(QPointF(0, 0), QSizeF(TAG_SIZE)), Qt::AlignCenter,
                     qt_text(core::to_text(environment)).toUpper());
    return pixmap;
}

} // namespace velmora::ui
