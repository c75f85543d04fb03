// The Instances and Tunnels pages with the rows a real profile shows: long names, a hand-added instance,
// every reachability, a launch in flight, tunnels in every state and environment, another profile's running
// tunnel, a fleet of thousands, and every empty state.

#include "gallery.h"
#include "sample_data.h"

#include "ui/instance_list.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gallery
{
namespace
{

using aws::Instance;
using aws::Reachability;
using core::Environment;
using sessions::SessionState;
using sessions::TunnelRow;
using namespace std::chrono_literals;

// Binding a reference doesn't read the value, so these two names don't depend on when the sample
// times are initialised. The instance list's clock returns NOW and the tunnel panel's returns
// LOCAL_NOW.
const auto& NOW = SAMPLE_NOW;
const auto& LOCAL_NOW = SAMPLE_LOCAL_NOW;

// Short names for the shared samples, used throughout this page.
constexpr auto instance = sample_instance;
constexpr auto inventory = sample_inventory;

// Newest first: two minutes before noon, nine in the morning, and three days earlier, all in UTC.
// The last entry has no stored name, which covers an access known by its id alone.
std::vector<core::RecentAccess> history()
{
    return {
        {"i-0a1b2c3d4e5f60718", core::AccessKind::SHELL, "2024-05-01T11:58:00+00:00", "web-1"},
        {"i-0c3d4e5f607182930", core::AccessKind::TUNNEL, "2024-05-01T09:00:00+00:00", "bastion-eu-west-1"},
        {"i-0f1e2d3c4b5a69788", core::AccessKind::SHELL, "2024-04-28T16:00:00+00:00", std::nullopt},
    };
}

// Builds a complete list around the given rows. The clock always returns the same moment, so ages
// worked out from the history don't grow with the date of the run. Favourites, history and the
// launch are given by instance id, so with other rows, such as the fleet or an empty list, they
// simply refer to instances that aren't among them.
ui::InstanceList* instance_list(const std::vector<Instance>& rows)
{
    auto* list =
        new ui::InstanceList(nullptr, {.width_save_delay_ms = ui::WIDTH_SAVE_DELAY_MS, .clock = [] { return NOW; }});
    list->set_context("dev-admin", "eu-west-1");
    list->set_recent(history());
    list->set_favorites({"i-0a1b2c3d4e5f60718", "i-0c3d4e5f607182930"});
    list->set_instances(rows);
    list->set_launching("i-0b2c3d4e5f6071829", true);
    return list;
}

// Makes the same 5000 rows on every call, using the row number instead of random values, so
// pictures from two runs can be compared.
std::vector<Instance> fleet()
{
    constexpr int COUNT = 5000;
    std::vector<Instance> rows;
    rows.reserve(COUNT);
    constexpr std::array roles{"web", "api", "worker", "search", "bastion"};
    for (int n = 0; n < COUNT; ++n)
    {
        // The id is a number padded to 17 hex digits: row 0 gets i-00000abcdef000000 and row 4999
        // gets i-00000abcdef001387, so no two are alike. Row 3 becomes search-prod-0003, running
        // and without a status; row 1 becomes api-dev-0001, running and Online. The cycles of 5,
        // 3, 11 and 4 share no factor, so a combination of role, environment, state and status
        // comes back only after 660 rows.
        rows.push_back(instance(fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(n)),
                                fmt::format("{}-{}-{:04}", roles[n % 5], n % 3 == 0 ? "prod" : "dev", n),
                                n % 11 == 0 ? "stopped" : "running",
                                n % 4 == 3 ? std::nullopt : std::optional<std::string>("Online")));
    }
    return rows;
}

// Here Page is the widget class that owns the table, and it hides the gallery's own Page struct
// inside this template. The canvas must contain such a widget, since the result of findChild() is
// used unchecked.
template <typename Page> ui::HoverTable& table_of(QWidget& canvas)
{
    return *canvas.findChild<Page*>()->table();
}

// As the pointer would: a move over the middle of the row's name.
void hover(ui::HoverTable& table, int row)
{
    // The row counts in the order of the table's model, and column 1 holds the name. The rectangle
    // is in viewport coordinates, which is why the event goes to the viewport and not to the
    // table. The row has to be laid out and in view, so call this from a settle step.
    const QPointF at = table.visualRect(table.model()->index(row, 1)).center();
    QMouseEvent move(QEvent::MouseMove, at, table.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // sendEvent() delivers the event before it returns, so the event may live on the stack and the
    // row is already hovered when the picture is taken. The real pointer doesn't move.
    QApplication::sendEvent(table.viewport(), &move);
}

// A tunnel without a session, which is how an idle one looks; in_state() adds the session. The
// profile is dev-admin for every row, and a caller that wants another one has to replace it
// afterwards.
TunnelRow tunnel(std::string id, std::string name, std::optional<Environment> environment, std::int64_t local_port,
                 std::int64_t remote_port, std::optional<std::string> host, std::string target = "i-0c3d4e5f607182930")
{
    TunnelRow row;
    row.definition.id = std::move(id);
    row.definition.name = std::move(name);
    row.definition.target_instance = std::move(target);
    row.definition.local_port = local_port;
    row.definition.remote_port = remote_port;
    row.definition.remote_host = std::move(host);
    row.definition.environment = environment;
    row.profile = "dev-admin";
    return row;
}

// Takes the row by value and returns the changed copy, so calls can be nested around tunnel(). The
// session's key and profile are copied from the row at this moment: later changes to the row don't
// reach the session.
TunnelRow in_state(TunnelRow row, SessionState state, std::optional<std::string> error = std::nullopt)
{
    sessions::ActiveSession session;
    session.key = row.definition.id;
    session.profile = row.profile;
    session.state = state;
    if (state == SessionState::RUNNING)
    {
        // Only a running session gets a start time. Measured against the panel's fixed clock the
        // uptime is exactly 2 h 14 min 9 s, with hours, minutes and seconds all different from
        // zero.
        session.started_at = LOCAL_NOW - 2h - 14min - 9s;
    }
    session.last_error = std::move(error);
    row.session = session;
    return row;
}

// Eleven rows: six with a session and five without. The two that need more than in_state() can set
// are built first and then placed in the list. The ids are looked up by the shots below, so
// t-billing and t-reports must stay.
std::vector<TunnelRow> tunnels()
{
    TunnelRow foreign = in_state(tunnel("t-audit", "audit-db (prod-admin)", Environment::PROD, 25432, 5432,
                                        "audit.cluster-c9x8y7z6.eu-central-1.rds.amazonaws.com"),
                                 SessionState::RUNNING);
    foreign.profile = "prod-admin";
    // in_state() has already copied dev-admin into the session, so the profile must be changed
    // here as well as in the row, or the two would disagree. The session is present because
    // in_state() always sets it.
    foreign.session->profile = "prod-admin";
    foreign.other_profile = true;
    TunnelRow retrying = in_state(
        tunnel("t-payments", "payments-api", Environment::DEV, 18081, 8080, std::nullopt, "i-0c3d4e5f607182930"),
        SessionState::FAILED,
        "The SSM agent on this instance isn't reporting. Is the instance running, and "
        "does it have the right instance profile?");
    retrying.restart_pending = true;
    // The time lies 18 seconds after the panel's fixed clock, so the wait is the same in every
    // picture.
    retrying.restart_wait = sessions::RestartWait{LOCAL_NOW + 18s, 3, 6};
    return {
        in_state(tunnel("t-orders", "orders-db", Environment::PROD, 15432, 5432,
                        "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com"),
                 SessionState::RUNNING),
        in_state(tunnel("t-cache", "sessions-cache", Environment::STAGING, 16379, 6379,
                        "sessions.abc123.ng.0001.euw1.cache.amazonaws.com", "i-0a1b2c3d4e5f60718"),
                 SessionState::STARTING),
        in_state(tunnel("t-grafana", "grafana", Environment::DEV, 13000, 3000, std::nullopt, "i-0b2c3d4e5f6071829"),
                 SessionState::STOPPING),
        in_state(tunnel("t-reports", "reports-db", Environment::PROD, 15433, 5432,
                        "reports.c1x2y3z4.eu-west-1.rds.amazonaws.com"),
                 SessionState::FAILED, "Port 15433 is already in use on 127.0.0.1."),
        retrying,
        tunnel("t-billing", "billing-replica", Environment::PROD, 15434, 5432,
               "billing-replica.c1x2y3z4.eu-west-1.rds.amazonaws.com"),
        tunnel("t-search", "search-api", Environment::STAGING, 19200, 9200, std::nullopt, "i-0d4e5f60718293a41"),
        tunnel("t-admin", "admin-ui", Environment::DEV, 18080, 80, std::nullopt, "i-0e5f60718293a4b52"),
        tunnel("t-mock", "mock-payments", Environment::LOCAL, 18443, 8443, std::nullopt, "i-0f60718293a4b5c63"),
        tunnel("t-scratch", "scratch-ssh", std::nullopt, 10022, 22, std::nullopt, "i-0f60718293a4b5c63"),
        foreign,
    };
}

// The clock and the time passed to set_rows() are both LOCAL_NOW. If they differed, uptimes and
// restart waits could be worked out from two different moments.
ui::TunnelPanel* tunnel_panel(std::vector<TunnelRow> rows)
{
    auto* panel = new ui::TunnelPanel(
        nullptr,
        {.width_save_delay_ms = ui::WIDTH_SAVE_DELAY_MS, .uptime_tick_ms = 0, .clock = [] { return LOCAL_NOW; }});
    panel->set_rows(std::move(rows), LOCAL_NOW);
    return panel;
}

const QSize PAGE_SIZE(1000, 470);
// Tall enough for every group of the sample, down to "No environment".
const QSize TUNNEL_PAGE_SIZE(1000, 690);

// The shots that need a selection, focus, scrolling or a filter do it in the settle step, because
// row positions, scroll ranges and keyboard focus exist only once the widget is shown and laid
// out.
const PageRegistration instance_list_page([] {
    return Page{
        "instance_list",
        "Instance list",
        {
            {"rows", [] { return instance_list(inventory()); }, {}, PAGE_SIZE},
            {"hovered_and_selected", [] { return instance_list(inventory()); },
             [](QWidget& canvas) {
                 auto& table = table_of<ui::InstanceList>(canvas);
                 // Selection and hover go to different rows, so both looks are visible in one
                 // picture.
                 table.selectRow(1);
                 hover(table, 3);
             },
             PAGE_SIZE},
            {"keyboard_on_shell", [] { return instance_list(inventory()); },
             [](QWidget& canvas) {
                 auto& table = table_of<ui::InstanceList>(canvas);
                 // A widget receives keyboard focus only in the active window, so the window is
                 // activated before the table asks for focus.
                 canvas.activateWindow();
                 // A row whose Shell is not busy, so Tab lands on it.
                 table.selectRow(3);
                 table.setFocus();
                 // The key is sent straight to the table, so its own Tab handling runs for the row
                 // selected above. Selecting and focusing must therefore come first.
                 QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
                 QApplication::sendEvent(&table, &tab);
             },
             PAGE_SIZE},
            {"recent", [] { return instance_list(inventory()); },
             [](QWidget& canvas) { canvas.findChild<ui::InstanceList*>()->set_filter_mode(aws::FilterMode::RECENT); },
             PAGE_SIZE},
            {"sorted_by_reachability_descending", [] { return instance_list(inventory()); },
             [](QWidget& canvas) {
                 auto& table = table_of<ui::InstanceList>(canvas);
                 for (int click = 0; click < 2; ++click)
                 {
                     // Emitting the signal runs whatever is connected to it without needing a
                     // click position. The first round sorts by the column and the second, on the
                     // same column, turns the order round to descending.
                     Q_EMIT table.horizontalHeader()->sectionClicked(ui::InstanceList::COLUMN_PILL);
                 }
             },
             PAGE_SIZE},
            {"fleet_scrolled", [] { return instance_list(fleet()); },
             [](QWidget& canvas) {
                 auto& table = table_of<ui::InstanceList>(canvas);
                 // Half of the maximum lands in the middle of the 5000 rows. Before layout the
                 // maximum may still be 0, and the list would stay at the top.
                 table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum() / 2);
             },
             PAGE_SIZE},
            {"no_match", [] { return instance_list(inventory()); },
             [](QWidget& canvas) { canvas.findChild<ui::InstanceList*>()->set_filter("mainframe"); }, PAGE_SIZE},
            {"no_favorites", [] { return instance_list(inventory()); },
             [](QWidget& canvas) {
                 auto* list = canvas.findChild<ui::InstanceList*>();
                 // Clears the two favourites that instance_list() set; otherwise the favourites
                 // filter would have rows to show.
                 list->set_favorites({});
                 list->set_filter_mode(aws::FilterMode::FAVORITES);
             },
             PAGE_SIZE},
            {"no_instances", [] { return instance_list({}); }, {}, PAGE_SIZE},
        }};
});

// The panel sorts its rows into groups, so a tunnel's position in tunnels() isn't its row in the
// table. Shots that need one tunnel therefore look it up by id.
const PageRegistration tunnel_panel_page([] {
    return Page{
        "tunnel_panel",
        "Tunnel panel",
        {
            {"groups", [] { return tunnel_panel(tunnels()); }, {}, TUNNEL_PAGE_SIZE},
            {"hovered_and_selected", [] { return tunnel_panel(tunnels()); },
             [](QWidget& canvas) {
                 auto* panel = canvas.findChild<ui::TunnelPanel*>();
                 // visual_row_for() is dereferenced unchecked, so the id must belong to a tunnel
                 // that is on display. The selected tunnel is an idle one and the hovered one has
                 // failed, which shows both looks on different kinds of row.
                 panel->table()->selectRow(*panel->visual_row_for("t-billing"));
                 hover(*panel->table(), *panel->visual_row_for("t-reports"));
             },
             TUNNEL_PAGE_SIZE},
            {"sorted_by_port", [] { return tunnel_panel(tunnels()); },
             [](QWidget& canvas) {
                 // One emission, unlike the descending shot of the instance list, so this shows
                 // the order after a first click on the header.
                 Q_EMIT table_of<ui::TunnelPanel>(canvas).horizontalHeader()->sectionClicked(
                     ui::TunnelPanel::COLUMN_SOURCE);
             },
             TUNNEL_PAGE_SIZE},
            {"filtered_prod", [] { return tunnel_panel(tunnels()); },
             [](QWidget& canvas) { canvas.findChild<ui::TunnelPanel*>()->set_filter("prod"); }, TUNNEL_PAGE_SIZE},
            {"no_match", [] { return tunnel_panel(tunnels()); },
             [](QWidget& canvas) { canvas.findChild<ui::TunnelPanel*>()->set_filter("6380"); }, PAGE_SIZE},
            {"no_tunnels", [] { return tunnel_panel({}); }, {}, PAGE_SIZE},
        }};
});

} // namespace
} // namespace velmora::gallery
