// The status dot in every session state and the reachability pill in every verdict, with the tooltip and
// accessible name a screenshot cannot show.

#include "gallery.h"

#include "ui/widgets/reachability_pill.h"
#include "ui/widgets/status_dot.h"

#include <QHBoxLayout>
#include <QLabel>

namespace velmora::gallery
{
namespace
{

using aws::Reachability;
using sessions::SessionState;

// Builds one status widget per shot, sets its state and puts the resulting tooltip and accessible
// name into the caption. dot() sets the widget beside a sample name, pill() shows it alone, and
// sized() gives both pages' shots a common size. Two objects at the end register the pages.
QWidget* dot(SessionState state, const std::optional<std::string>& error = std::nullopt)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* widget = new ui::StatusDot;
    // Must come before the caption is made, which reads the tooltip and accessible name from the
    // widget.
    widget->set_state(state, error);
    layout->addWidget(widget);
    auto* name = new QLabel("orders-db");
    layout->addWidget(name);
    layout->addStretch(1);
    // Both texts go into a single arg() call, which fills %1 and %2 in one pass, so a percent sign
    // and digit inside the tooltip would not be taken for a place marker.
    return with_caption(
        row, QStringLiteral("Tooltip: %1\nAccessible name: %2").arg(widget->toolTip(), widget->accessibleName()));
}

QWidget* pill(Reachability state)
{
    auto* widget = new ui::ReachabilityPill;
    widget->set_state(state);
    return with_caption(
        widget, QStringLiteral("Tooltip: %1\nAccessible name: %2").arg(widget->toolTip(), widget->accessibleName()));
}

// The empty third field means that these shots have no step to run on the canvas.
Shot sized(QString state, std::function<QWidget*()> build)
{
    return {std::move(state), std::move(build), {}, QSize(520, 96)};
}

// FAILED appears twice, because a failure can come with or without an error text and the captions
// show both cases.
const PageRegistration status_dot_page([] {
    return Page{
        "status_dot",
        "Status dot",
        {
            sized("idle", [] { return dot(SessionState::IDLE); }),
            sized("starting", [] { return dot(SessionState::STARTING); }),
            sized("running", [] { return dot(SessionState::RUNNING); }),
            sized("stopping", [] { return dot(SessionState::STOPPING); }),
            sized("failed", [] { return dot(SessionState::FAILED, "Port 15432 is already in use on 127.0.0.1."); }),
            sized("failed_without_error", [] { return dot(SessionState::FAILED); }),
        }};
});

const PageRegistration reachability_pill_page([] {
    return Page{"reachability_pill",
                "Reachability pill",
                {
                    sized("online", [] { return pill(Reachability::ONLINE); }),
                    sized("offline", [] { return pill(Reachability::OFFLINE); }),
                    sized("unknown", [] { return pill(Reachability::UNKNOWN); }),
                }};
});

} // namespace
} // namespace velmora::gallery
