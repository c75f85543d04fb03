// The Activity page with what a working day leaves in it: toasts, a banner error, state changes and the output
// of several tunnels, then one tunnel's output alone, and the page before anything happened.

#include "gallery.h"

#include "ui/widgets/activity_view.h"

namespace velmora::gallery
{
namespace
{

ui::ActivityView* activity()
{
    auto* view = new ui::ActivityView(nullptr, {.flush_interval_ms = 0});
    view->add_event("Refreshed dev-admin: 7 instances");
    view->add_event("Tunnel orders-db: starting");
    view->add_tunnel_line("t-orders", "orders-db", "Starting session with SessionId: dev-admin-0a1b2c3d4e5f60718");
    view->add_tunnel_line("t-orders", "orders-db", "Port 15432 opened for sessionId dev-admin-0a1b2c3d4e5f60718.");
    view->add_tunnel_line("t-orders", "orders-db", "Waiting for connections...");
    view->add_event("Tunnel orders-db: running");
    view->add_tunnel_line("t-cache", "sessions-cache", "Starting session with SessionId: dev-admin-0c3d4e5f607182930");
    view->add_tunnel_line("t-orders", "orders-db", "Connection accepted for session [dev-admin-0a1b2c3d4e5f60718]");
    view->add_event("Copied 127.0.0.1:15432");
    view->add_tunnel_line("t-reports", "reports-db",
                          "An error occurred (TargetNotConnected) when calling the "
                          "StartSession operation: i-0e5f60718293a4b52 is not connected.");
    view->add_event("Tunnel reports-db: failed — i-0e5f60718293a4b52 is not connected.");
    view->add_event("The SSO session for profile dev-admin has expired. Run “aws sso login --profile dev-admin”, "
                    "then retry.");
    view->add_tunnel_line("t-cache", "sessions-cache", "Port 16379 opened for sessionId dev-admin-0c3d4e5f607182930.");
    view->add_tunnel_line("t-orders", "orders-db", "Connection accepted for session [dev-admin-0a1b2c3d4e5f60718]");
    view->add_event("Opened a shell on web-1 in Terminal");
    return view;
}

const QSize PAGE_SIZE(900, 420);

const PageRegistration activity_page([] {
    return Page{
        "activity",
        "Activity page",
        {
            {"mixed", [] { return activity(); }, {}, PAGE_SIZE},
            {"filtered_one_tunnel", [] { return activity(); },
             [](QWidget& canvas) { canvas.findChild<ui::ActivityView*>()->show_tunnel("t-orders"); }, PAGE_SIZE},
            {"filter_open", [] { return activity(); },
             [](QWidget& canvas) {
                 // The filter's items as the user sees them, without the popup the screenshot cannot hold.
                 auto* view = canvas.findChild<ui::ActivityView*>();
                 view->show_tunnel("t-cache");
                 view->focus_filter();
             },
             PAGE_SIZE},
            {"empty", [] { return new ui::ActivityView; }, {}, PAGE_SIZE},
        }};
});

} // namespace
} // namespace velmora::gallery
