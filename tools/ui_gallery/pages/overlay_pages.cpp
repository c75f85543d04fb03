// The action sheets and the command palette: an instance's sheet (discovered, and a hand-added favourite),
// a tunnel's sheet running (with each kind of connection command, and without one), failed, stopping and of
// another profile, keyboard focus on an action, and the palette with and without a query, its menu items with
// their key hints, its connection commands, and a query matching nothing.

#include "gallery.h"

#include "ui/action_sheet.h"
#include "ui/command_palette.h"
#include "ui/shortcut_text.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

namespace velmora::gallery
{
namespace
{

using sessions::SessionState;
using sessions::TunnelRow;

// These three texts are made up for web-1 and carry the same id as the discovered instance below.
// The sheets receive them as finished strings, so changing that id means changing it here too.
const char* const START_SESSION =
    "aws ssm start-session --target i-0a1b2c3d4e5f60718 --profile dev-admin --region eu-west-1";
// The single quotes keep the whole ProxyCommand together as one shell argument. OpenSSH replaces
// %h with the host, here the instance id at the end, and %p with the port.
const char* const SSH =
    "ssh -o 'ProxyCommand=aws ssm start-session --target %h --profile dev-admin --region eu-west-1 --document-name "
    "AWS-StartSSHSession --parameters portNumber=%p' i-0a1b2c3d4e5f60718";
const char* const SSH_CONFIG = "Host web-1\n    HostName i-0a1b2c3d4e5f60718\n    ProxyCommand aws ssm start-session "
                               "--target %h --document-name AWS-StartSSHSession --parameters portNumber=%p "
                               "--profile dev-admin --region eu-west-1\n";

// The two kinds differ in which fields are filled. The hand-added one has only an id, a label and
// its source, so the sheet has to do without a name, a state or an SSM status; the discovered one
// has those three and no label.
aws::Instance instance(bool manual)
{
    aws::Instance made;
    if (manual)
    {
        made.instance_id = "i-0f1e2d3c4b5a69788";
        made.label = "legacy-batch (hand-added)";
        made.source = aws::InstanceSource::MANUAL;
        return made;
    }
    made.instance_id = "i-0a1b2c3d4e5f60718";
    made.name = "web-1";
    made.state = "running";
    made.ssm_status = "Online";
    return made;
}

// The flag does two jobs: it picks the instance, and it is the sheet's second argument, so the
// hand-added instance is also the favourite. Both sheets get the same three command texts.
QWidget* instance_sheet(bool manual)
{
    auto* sheet = new ui::InstanceSheet(instance(manual), manual, START_SESSION, SSH, SSH_CONFIG);
    return sheet;
}

// The starting point for every tunnel sheet here. Without a state the row has no session, which
// makes it idle. With one, the session repeats the row's id, profile and local port as they are
// now, so a caller that changes one of these later must change the session as well.
TunnelRow tunnel(std::optional<SessionState> state, std::string profile = "dev-admin")
{
    TunnelRow row;
    row.definition.id = "t-orders";
    row.definition.name = "orders-db";
    row.definition.target_instance = "i-0c3d4e5f607182930";
    row.definition.local_port = 15432;
    row.definition.remote_port = 5432;
    row.definition.remote_host = "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com";
    row.definition.environment = core::Environment::PROD;
    row.profile = std::move(profile);
    if (state)
    {
        sessions::ActiveSession session;
        session.key = row.definition.id;
        session.profile = row.profile;
        session.state = *state;
        session.local_port = 15432;
        // Only a failed session carries an error text; in the other states the field stays at its
        // default.
        if (*state == SessionState::FAILED)
        {
            session.last_error = "Port 15432 is already in use on 127.0.0.1.";
        }
        row.session = session;
    }
    return row;
}

// The row's profile can vary, but the second argument is always dev-admin. A row with another
// profile therefore appears as a tunnel that belongs to somebody else's profile.
QWidget* tunnel_sheet(std::optional<SessionState> state, std::string profile = "dev-admin")
{
    return new ui::TunnelSheet(tunnel(state, std::move(profile)), std::string("dev-admin"));
}

QWidget* foreign_sheet()
{
    TunnelRow row = tunnel(SessionState::RUNNING, "prod-admin");
    row.definition.name = "audit-db";
    row.definition.remote_host = "audit.cluster-c9x8y7z6.eu-central-1.rds.amazonaws.com";
    row.definition.local_port = 25432;
    // tunnel() gave 15432 to both the definition and the session. Changing only one of them would
    // show a running tunnel whose port differs from its saved one.
    row.session->local_port = 25432;
    auto* sheet = new ui::TunnelSheet(row, std::string("dev-admin"));
    // The tooltip is read from the finished sheet, so the caption shows the real text for a
    // foreign tunnel. button("edit") is used unchecked, so the sheet must have an action with that
    // key.
    return with_caption(sheet, "Edit, Duplicate and Remove tooltip: " + sheet->button("edit")->toolTip());
}

// Another profile's tunnel that failed and waits for its automatic restart; its saved port changed since.
QWidget* restart_pending_sheet()
{
    TunnelRow row = tunnel(SessionState::FAILED, "prod-admin");
    row.definition.name = "audit-db";
    row.other_profile = true;
    row.restart_pending = true;
    // Measured from the real clock, unlike the sample times of the list pages, because the sheet
    // is given no clock here. The wait starts at 18 seconds and gets shorter while the picture is
    // being prepared.
    row.restart_wait = sessions::RestartWait{sessions::local_now() + std::chrono::seconds(18), 3, 6};
    // Replaces the port error that tunnel() sets for every failed session, since a silent agent is
    // the failure this shot is about.
    row.session->last_error = "The SSM agent on this instance isn't reporting. Is the instance running?";
    return new ui::TunnelSheet(row, std::string("dev-admin"));
}

// Running tunnels whose destinations differ: a page on the instance itself, a cache picked from ElastiCache on a
// port of its own, and a memcached, which has no command to offer.
QWidget* running_sheet_to(const std::string& name, std::optional<std::string> host, std::int64_t remote_port,
                          std::optional<std::string> engine)
{
    // The session is made before the destination is replaced. That causes no mismatch, because
    // tunnel() copies only the id, profile and local port into it, and those stay as they were:
    // t-orders, dev-admin and 15432.
    TunnelRow row = tunnel(SessionState::RUNNING);
    row.definition.name = name;
    // Without a host the tunnel ends on the instance itself, as in the grafana shot with port
    // 3000.
    row.definition.remote_host = std::move(host);
    row.definition.remote_port = remote_port;
    row.definition.engine = std::move(engine);
    row.definition.environment = core::Environment::DEV;
    return new ui::TunnelSheet(row, std::string("dev-admin"));
}

QWidget* edited_while_running_sheet()
{
    TunnelRow row = tunnel(SessionState::RUNNING);
    // Only this flag differs from the tunnel_running shot, so comparing the two pictures shows
    // exactly what it adds.
    row.edited_while_running = true;
    return new ui::TunnelSheet(row, std::string("dev-admin"));
}

// As a keyboard user gets there: arrows from the first action.
void press(QWidget& canvas, std::initializer_list<Qt::Key> keys)
{
    // Keyboard focus needs an active window, and the loop below depends on it: it sends each key
    // to the widget that has the focus at that moment.
    canvas.activateWindow();
    auto* sheet = canvas.findChild<ui::ActionSheet*>();
    // Takes the first of the sheet's buttons, so the sheet must have at least one. The reason
    // given is Tab, so that styles which mark keyboard focus differently from a mouse click show
    // it.
    sheet->buttons().front().second->setFocus(Qt::TabFocusReason);
    for (const Qt::Key key : keys)
    {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        // The focus widget is looked up again for each key, because the key before may have moved
        // the focus. With Down, Down the second key goes to the button the first one reached.
        // Sending both to the first button would not follow a real user's path.
        QApplication::sendEvent(QApplication::focusWidget(), &event);
    }
}

// Twenty-eight commands with actions that do nothing, so choosing one in the gallery has no
// effect. The fields are filled in by position: title, action, key hint, detail, and a last one
// that only the first command sets. An empty {} stands in for a missing hint when a detail
// follows.
std::vector<ui::Command> commands()
{
    std::vector<ui::Command> out = {
        {"Stop orders-db",
         [] {},
         {},
         "prod · 127.0.0.1:15432",
         "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com:5432"},
        {"Retry reports-db", [] {}, {}, "prod · 127.0.0.1:15433"},
        {"Start sessions-cache", [] {}, {}, "staging · 127.0.0.1:16379"},
        {"Stop grafana", [] {}, {}, "dev · 127.0.0.1:13000"},
        {"Copy psql command for orders-db", [] {}, {}, R"(psql "host=127.0.0.1 port=15432 dbname=postgres")"},
        {"Open grafana in browser", [] {}, {}, "http://127.0.0.1:13000/"},
    };
    // Six shell entries that share one detail text, since only their titles matter. The very long
    // name is there for the long_title shot, which finds it with "analytics".
    for (const char* name : {"web-1", "web-2", "bastion-eu-west-1",
                             "analytics-worker-spot-fleet-eu-west-1c-7f3a9b-batch-nightly-reprocessing-queue-eu-west-1",
                             "reports-db-proxy", "legacy-batch (hand-added)"})
    {
        out.push_back({QStringLiteral("Shell: %1").arg(name), [] {}, {}, "i-0a1b2c3d4e5f60718"});
    }
    // The hints are written once with the ⌘ sign, and shortcut_text() turns them into the text to
    // display. The conversion from UTF-8 is explicit because ⌘ isn't an ASCII character.
    const auto hint = [](const char* mac) { return ui::shortcut_text(QString::fromUtf8(mac)); };
    out.push_back({"Refresh", [] {}, hint("⌘R")});
    out.push_back({"New tunnel…", [] {}, hint("⌘N")});
    out.push_back({"Go to Instances", [] {}, hint("⌘1")});
    out.push_back({"Go to Tunnels", [] {}, hint("⌘2")});
    out.push_back({"Go to Activity", [] {}, hint("⌘3")});
    out.push_back({"Switch to profile prod-admin", [] {}, {}, "eu-central-1"});
    out.push_back({"Preferences…", [] {}, hint("⌘,")});
    out.push_back({"Export Config…", [] {}});
    out.push_back({"Import Config…", [] {}});
    out.push_back({"Add Profile (Static Keys)…", [] {}});
    out.push_back({"Add Profile (SSO)…", [] {}});
    out.push_back({"Add Instance by ID…", [] {}, hint("Shift+⌘N")});
    out.push_back({"Filter", [] {}, hint("⌘F")});
    out.push_back({"Toggle Favorite", [] {}, hint("⌘D"), "i-0a1b2c3d4e5f60718"});
    out.push_back({"About Velmora", [] {}});
    out.push_back({"Quit", [] {}, hint("⌘Q")});
    return out;
}

// The query is set before the steps, so that they move through the rows that match it and not
// through the full list. With down at 0 the selection stays where the palette itself puts it, as
// in most of the shots.
QWidget* palette(const QString& query, int down)
{
    auto* widget = new ui::CommandPalette(commands());
    widget->input()->setText(query);
    for (int i = 0; i < down; ++i)
    {
        widget->step(+1);
    }
    return widget;
}

// Each sheet grows the canvas to its own height where it needs more.
const QSize SHEET_SIZE(500, 330);
const QSize TUNNEL_SHEET_SIZE(500, 380);
// Derived from the palette's own size, so the canvas grows with it; the extra 32 in each direction
// leaves space around it.
const QSize PALETTE_SIZE(ui::PALETTE_WIDTH + 32, ui::PALETTE_HEIGHT + 32);

// The running shots differ in destination and engine, the others in state or profile. The two
// "narrowest" shots make the canvas only SHEET_WIDTH wide and keep the usual heights, so only the
// width differs from their wider counterparts.
const PageRegistration action_sheet_page([] {
    return Page{"action_sheet",
                "Action sheets",
                {
                    {"instance", [] { return instance_sheet(false); }, {}, SHEET_SIZE},
                    {"instance_manual_favorite", [] { return instance_sheet(true); }, {}, SHEET_SIZE},
                    {"instance_keyboard_on_copy", [] { return instance_sheet(false); },
                     [](QWidget& canvas) {
                         // Focus starts on the first button and each key moves on from wherever
                         // the last one left it, so this needs a sheet with several actions.
                         press(canvas, {Qt::Key_Down, Qt::Key_Down});
                     },
                     SHEET_SIZE},
                    {"tunnel_idle", [] { return tunnel_sheet(std::nullopt); }, {}, TUNNEL_SHEET_SIZE},
                    {"tunnel_running", [] { return tunnel_sheet(SessionState::RUNNING); }, {}, TUNNEL_SHEET_SIZE},
                    {"tunnel_running_browser",
                     [] { return running_sheet_to("grafana", std::nullopt, 3000, std::nullopt); },
                     {},
                     TUNNEL_SHEET_SIZE},
                    {"tunnel_running_cache_engine",
                     [] {
                         // Port 7000 isn't the usual port of a cache, so the number alone doesn't
                         // tell what is at the other end; the engine name does.
                         return running_sheet_to("sessions-cache", "master.sessions.abc123.euw1.cache.amazonaws.com",
                                                 7000, "valkey");
                     },
                     {},
                     TUNNEL_SHEET_SIZE},
                    {"tunnel_running_no_command",
                     [] {
                         return running_sheet_to("fragments", "fragments.abc123.cfg.euw1.cache.amazonaws.com", 11211,
                                                 "memcached");
                     },
                     {},
                     TUNNEL_SHEET_SIZE},
                    {"tunnel_keyboard_on_command", [] { return tunnel_sheet(SessionState::RUNNING); },
                     [](QWidget& canvas) {
                         // Down and then Right, so this shot covers movement in both directions on
                         // a running tunnel's sheet.
                         press(canvas, {Qt::Key_Down, Qt::Key_Right});
                     },
                     TUNNEL_SHEET_SIZE},
                    {"tunnel_narrowest",
                     [] { return tunnel_sheet(SessionState::RUNNING); },
                     {},
                     QSize(ui::SHEET_WIDTH, TUNNEL_SHEET_SIZE.height())},
                    {"instance_narrowest",
                     [] { return instance_sheet(true); },
                     {},
                     QSize(ui::SHEET_WIDTH, SHEET_SIZE.height())},
                    {"tunnel_failed", [] { return tunnel_sheet(SessionState::FAILED); }, {}, TUNNEL_SHEET_SIZE},
                    {"tunnel_stopping", [] { return tunnel_sheet(SessionState::STOPPING); }, {}, TUNNEL_SHEET_SIZE},
                    {"tunnel_foreign_profile", [] { return foreign_sheet(); }, {}, QSize(500, 410)},
                    {"tunnel_restart_pending", restart_pending_sheet, {}, QSize(500, 410)},
                    {"tunnel_edited_while_running", edited_while_running_sheet, {}, TUNNEL_SHEET_SIZE},
                }};
});

// The queries are chosen to fit commands(). "rds.amazonaws" occurs only in the last field of the
// first command, "prod" in several details and in one title, and "mainframe" nowhere. "shell web"
// and "copy command" are words that don't stand side by side in the titles they are meant for,
// such as "Shell: web-1" and "Copy psql command for orders-db". Changing a title or detail there
// can empty one of these pictures.
const PageRegistration palette_page([] {
    return Page{"command_palette",
                "Command palette",
                {
                    {"all", [] { return palette({}, 0); }, {}, PALETTE_SIZE},
                    {"query", [] { return palette("shell web", 1); }, {}, PALETTE_SIZE},
                    {"query_in_detail", [] { return palette("prod", 0); }, {}, PALETTE_SIZE},
                    {"no_match", [] { return palette("mainframe", 0); }, {}, PALETTE_SIZE},
                    {"remote_host", [] { return palette("rds.amazonaws", 0); }, {}, PALETTE_SIZE},
                    {"long_title", [] { return palette("analytics", 0); }, {}, PALETTE_SIZE},
                    {"menu_items", [] { return palette({}, 30); }, {}, PALETTE_SIZE},
                    {"menu_query", [] { return palette("o", 0); }, {}, PALETTE_SIZE},
                    {"connection_commands", [] { return palette("copy command", 0); }, {}, PALETTE_SIZE},
                }};
});

} // namespace
} // namespace velmora::gallery
