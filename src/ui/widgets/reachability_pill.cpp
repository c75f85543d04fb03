/*
 * A label whose text, accessible name and tooltip are all rebuilt from the state on each
 * set_state() call.
 */
#include "ui/widgets/reachability_pill.h"

#include "ui/widgets/pill_painter.h"

namespace velmora::ui
{

ReachabilityPill::ReachabilityPill(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_state(aws::Reachability::UNKNOWN);
}

void ReachabilityPill::set_state(aws::Reachability state)
{
    // Stored before the rest, because label() reads it for the accessible name below.
    state_ = state;
    setText(pill_rich_text(state));
    setAccessibleName(QStringLiteral("Reachability: %1").arg(label()));
    setToolTip(reachability_tooltip(state));
}

QString ReachabilityPill::label() const
{
    return reachability_label(state_);
}

} // namespace velmora::ui
