#pragma once

#include "aws/model/instance.h"
#include "ui/theme_tokens.h"

#include <QColor>
#include <QString>

#include <array>
#include <string_view>

class QFont;
class QPainter;
class QRect;

namespace velmora::ui
{

// How a reachability reads: the pill widget and the row painter both draw from this one table, so a cell
// painted without a widget looks like one that holds a ReachabilityPill.
struct ReachabilityLook
{
    aws::Reachability state;
    std::string_view colour; // fixed, whatever the appearance
    std::string_view glyph;  // hollow for a verdict nobody reported
};

inline constexpr std::array<ReachabilityLook, 3> REACHABILITY_LOOKS = {{
    {aws::Reachability::ONLINE, LIGHT.ok, "●"},
    {aws::Reachability::OFFLINE, LIGHT.warn, "●"},
    {aws::Reachability::UNKNOWN, LIGHT.faint, "○"},
}};

const ReachabilityLook& reachability_look(aws::Reachability state);
// The member name in sentence case: "Online", "Offline", "Unknown".
QString reachability_label(aws::Reachability state);
// "{label}. {what the state means}".
QString reachability_tooltip(aws::Reachability state);
// The coloured glyph, a non-breaking space and the label, as rich text.
QString pill_rich_text(aws::Reachability state);

// Draws the pill into the rectangle: aligned left, centred vertically, the label in the given colour and
// elided at the right when the rectangle is too narrow.
void paint_pill(QPainter& painter, const QRect& rect, aws::Reachability state, const QFont& font,
                const QColor& label_colour);

} // namespace velmora::ui
