// The Activity page with what a working day leaves in it: toasts, a banner error, state changes and the output
// of several tunnels; one tunnel's output and state changes alone; times in front; a search found and not
// found; long lines wrapped at the smallest window; and the page before anything happened.

#include "gallery.h"

#include "ui/widgets/activity_view.h"

#include <QCheckBox>
#include <QLineEdit>

#include <chrono>
#include <memory>

namespace velmora::gallery
{
namespace
{

using namespace std::chrono_literals;

// Entries arrive a few seconds apart from 09:41 on.
ui::ActivityViewSettings settings()
{
    // The clock below is a lambda without mutable, so it can't change a time captured by value.
    // Through the shared pointer it can, and if the view copies the clock, the copies go on
    // advancing one common time. The date and time are fixed and carry no zone, so neither the day
    // of the run nor the machine's time zone changes what the page shows.
    auto at = std::make_shared<core::LocalDateTime>(
        std::chrono::local_days{std::chrono::year{2024} / std::chrono::May / 1} + 9h + 41min);
    // The step is added before the value is returned, so 09:41:00 itself never appears: the first
    // reading is 09:41:03, the second 09:41:06 and the tenth 09:41:30. Every call of settings()
    // begins again at 09:41, so views built one after another read the same times.
    return {.flush_interval_ms = 0, .clock = [at] { return *at += 3s; }};
}

// Mixes general events with the events and output of three tunnels, t-orders, t-cache and
// t-reports, so that narrowing the page to one id has something to leave out. The shots' settle
// steps rely on these texts and ids: renaming t-orders or t-cache here means changing the
// show_tunnel() calls too.
ui::ActivityView* activity()
{
    auto* view = new ui::ActivityView(nullptr, settings());
    view->add_event("Refreshed dev-admin: 7 instances");
    view->add_tunnel_event("t-orders", "orders-db", "Tunnel orders-db: starting");
    view->add_tunnel_line("t-orders", "orders-db", "Starting session with SessionId: dev-admin-0a1b2c3d4e5f60718");
    view->add_tunnel_line("t-orders", "orders-db", "Port 15432 opened for sessionId dev-admin-0a1b2c3d4e5f60718.");
    view->add_tunnel_line("t-orders", "orders-db", "Waiting for connections...");
    view->add_tunnel_event("t-orders", "orders-db", "Tunnel orders-db: running");
    view->add_tunnel_line("t-cache", "sessions-cache", "Starting session with SessionId: dev-admin-0c3d4e5f607182930");
    view->add_tunnel_line("t-orders", "orders-db", "Connection accepted for session [dev-admin-0a1b2c3d4e5f60718]");
    view->add_event("Copied 127.0.0.1:15432");
    view->add_tunnel_line("t-reports", "reports-db",
                          "An error occurred (TargetNotConnected) when calling the "
                          "StartSession operation: i-0e5f60718293a4b52 is not connected.");
    // Together with the later orders-db failure this gives the "failed" search two entries to
    // find. The raw output line just before it says "error" and "not connected" but not "failed".
    view->add_tunnel_event("t-reports", "reports-db",
                           "Tunnel reports-db: failed — i-0e5f60718293a4b52 is not connected.");
    view->add_event("The SSO session for profile dev-admin has expired. Run “aws sso login --profile dev-admin”, "
                    "then retry.");
    view->add_tunnel_line("t-cache", "sessions-cache", "Port 16379 opened for sessionId dev-admin-0c3d4e5f607182930.");
    view->add_tunnel_line("t-orders", "orders-db", "Connection accepted for session [dev-admin-0a1b2c3d4e5f60718]");
    view->add_tunnel_event("t-orders", "orders-db",
                           "Tunnel orders-db: failed — No answer from orders.c1x2y3z4.eu-west-1.rds.amazonaws.com:5432 "
                           "through the tunnel for 30 s");
    view->add_tunnel_line("t-orders", "orders-db", "Auto-restart: retrying in 5s (attempt 1/6)");
    view->add_event("Opened a shell on web-1 in Terminal");
    return view;
}

// Searches all levels below the canvas, so it works however deeply the page is nested. It gives
// null if there is no ActivityView, and the callers use the result unchecked, so call it only for
// canvases whose shot built one.
ui::ActivityView* page_of(QWidget& canvas)
{
    return canvas.findChild<ui::ActivityView*>();
}

// Sets the whole text in one step, which emits the field's textChanged but not textEdited, unlike
// real typing. The text stays in the field afterwards, so a following find_next() has a query to
// work with.
void search(QWidget& canvas, const char* text)
{
    page_of(canvas)->focus_search();
    page_of(canvas)->search_field()->setText(text);
}

const QSize PAGE_SIZE(900, 420);
// The page as the smallest window leaves it, and as a large one does.
const QSize MINIMUM_PAGE_SIZE(468, 380);
const QSize LARGE_PAGE_SIZE(1150, 780);

// Constructed during static initialisation, which is how the page gets registered without a call
// from elsewhere. The lambdas in the list are only stored when the Page is made; no widget exists
// until a shot's build function is called. Shots are filled in by position, so one without a
// settle step still needs {} there to reach its size.
const PageRegistration activity_page([] {
    return Page{"activity",
                "Activity page",
                {
                    {"mixed", [] { return activity(); }, {}, PAGE_SIZE},
                    {"filtered_one_tunnel", [] { return activity(); },
                     [](QWidget& canvas) { page_of(canvas)->show_tunnel("t-orders"); }, PAGE_SIZE},
                    {"filter_open", [] { return activity(); },
                     [](QWidget& canvas) {
                         // The filter's items as the user sees them, without the popup the screenshot cannot hold.
                         page_of(canvas)->show_tunnel("t-cache");
                         page_of(canvas)->focus_filter();
                     },
                     PAGE_SIZE},
                    {"times_on", [] { return activity(); },
                     [](QWidget& canvas) { page_of(canvas)->set_show_times(true); }, PAGE_SIZE},
                    {"search_found", [] { return activity(); },
                     [](QWidget& canvas) {
                         // The query has to be in place before find_next(), which takes no text of
                         // its own.
                         search(canvas, "failed");
                         page_of(canvas)->find_next();
                     },
                     PAGE_SIZE},
                    {"search_no_match", [] { return activity(); }, [](QWidget& canvas) { search(canvas, "throttled"); },
                     PAGE_SIZE},
                    {"minimum", [] { return activity(); }, {}, MINIMUM_PAGE_SIZE},
                    {"minimum_times_search", [] { return activity(); },
                     [](QWidget& canvas) {
                         // Times lengthen the lines in the narrowest page, and "session" occurs in
                         // many of them, so this shot shows both at their most crowded.
                         page_of(canvas)->set_show_times(true);
                         search(canvas, "session");
                     },
                     MINIMUM_PAGE_SIZE},
                    {"large_times", [] { return activity(); },
                     [](QWidget& canvas) { page_of(canvas)->set_show_times(true); }, LARGE_PAGE_SIZE},
                    {"empty", [] { return new ui::ActivityView; }, {}, PAGE_SIZE},
                }};
});

} // namespace
} // namespace velmora::gallery
