// The whole window as a user meets it: the setup page while the check runs, and each of the three pages of
// the main view with a real profile's rows, at the default size and at the minimum.

#include "gallery.h"
#include "sample_data.h"

#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/hover_table.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gallery
{
namespace
{

using core::Environment;
using sessions::SessionState;
using sessions::TunnelRow;
using namespace std::chrono_literals;

// References, not copies: the constants live in another source file, and the order in which files
// initialise theirs is not fixed, so a copy could be taken before the value is set.
const auto& NOW = SAMPLE_NOW;
const auto& LOCAL_NOW = SAMPLE_LOCAL_NOW;

// One object serves all windows. It is created on the first call and lives until the program ends,
// so it outlasts a window that keeps using it.
ui::Dialogs& dialogs()
{
    // Never asked while a picture is taken.
    static ui::QtDialogs real;
    return real;
}

// Without a state the row has no session and shows a tunnel at rest. The target instance and the
// profile are the same for all rows, and the session repeats the id, profile and local port of its
// definition.
TunnelRow tunnel(std::string id, std::string name, std::optional<Environment> environment, std::int64_t local_port,
                 std::int64_t remote_port, std::optional<std::string> host,
                 std::optional<SessionState> state = std::nullopt)
{
    TunnelRow row;
    row.definition.id = std::move(id);
    row.definition.name = std::move(name);
    row.definition.target_instance = "i-0c3d4e5f607182930";
    row.definition.local_port = local_port;
    row.definition.remote_port = remote_port;
    row.definition.remote_host = std::move(host);
    row.definition.environment = environment;
    row.profile = "dev-admin";
    if (state)
    {
        sessions::ActiveSession session;
        session.key = row.definition.id;
        session.profile = row.profile;
        session.state = *state;
        session.local_port = local_port;
        if (*state == SessionState::RUNNING)
        {
            // Counts back from the moment the tunnels page uses as its clock: 14:00:00 less
            // 2:14:09 is 11:45:51, so the uptime is 2 h 14 min 9 s on every run.
            session.started_at = LOCAL_NOW - 2h - 14min - 9s;
        }
        if (*state == SessionState::FAILED)
        {
            // The port is written out and fits t-reports, the one failed row of tunnels(). A
            // second failed row would show the same 15433 whatever its own port.
            session.last_error = "Port 15433 is already in use on 127.0.0.1.";
        }
        row.session = session;
    }
    return row;
}

// Two tunnels running, one starting, one failed and three without a session, with and without a
// remote host. The ids are used again by fill_activity() and window(), so rename them together.
std::vector<TunnelRow> tunnels()
{
    return {
        tunnel("t-orders", "orders-db", Environment::PROD, 15432, 5432,
               "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com", SessionState::RUNNING),
        tunnel("t-cache", "sessions-cache", Environment::STAGING, 16379, 6379,
               "sessions.abc123.ng.0001.euw1.cache.amazonaws.com", SessionState::RUNNING),
        tunnel("t-grafana", "grafana", Environment::DEV, 13000, 3000, std::nullopt, SessionState::STARTING),
        tunnel("t-reports", "reports-db", Environment::PROD, 15433, 5432,
               "reports.c1x2y3z4.eu-west-1.rds.amazonaws.com", SessionState::FAILED),
        tunnel("t-billing", "billing-replica", Environment::PROD, 15434, 5432,
               "billing-replica.c1x2y3z4.eu-west-1.rds.amazonaws.com"),
        tunnel("t-search", "search-api", Environment::STAGING, 19200, 9200, std::nullopt),
        tunnel("t-mock", "mock-payments", Environment::LOCAL, 18443, 8443, std::nullopt),
    };
}

// The ids, names and ports repeat those of tunnels(), so the log and the table tell one story.
void fill_activity(ui::ActivityView& view)
{
    view.add_event("Refreshed dev-admin: 7 instances");
    view.add_event("Tunnel orders-db: starting");
    view.add_tunnel_line("t-orders", "orders-db", "Starting session with SessionId: dev-admin-0a1b2c3d4e5f60718");
    view.add_tunnel_line("t-orders", "orders-db", "Port 15432 opened for sessionId dev-admin-0a1b2c3d4e5f60718.");
    view.add_tunnel_line("t-orders", "orders-db", "Waiting for connections...");
    view.add_event("Tunnel orders-db: running");
    view.add_tunnel_line("t-reports", "reports-db",
                         "An error occurred (TargetNotConnected) when calling the StartSession operation: "
                         "i-0e5f60718293a4b52 is not connected.");
    view.add_event("Tunnel reports-db: failed — Port 15433 is already in use on 127.0.0.1.");
    view.add_event("Opened a shell on web-1 in Terminal");
}

enum class Setup
{
    CHECKING,
    FAILING, // every row failing: aws v1, no plugin, no profiles
    PASSED,
};

// Starts from a result in which everything was found, and the failing case then overwrites parts
// of it. The checking case returns before any result is built.
void fill_setup(ui::SetupView& view, Setup setup)
{
    if (setup == Setup::CHECKING)
    {
        view.set_checking();
        return;
    }
    core::PreflightResult result;
    result.aws = {.name = "aws", .path = "/usr/local/bin/aws", .origin = core::Origin::PATH, .version = "2.36.14"};
    result.plugin = {.name = "session-manager-plugin",
                     .path = "/usr/local/sessionmanagerplugin/bin/session-manager-plugin",
                     .origin = core::Origin::PROBE,
                     .version = "1.2.835.0"};
    std::vector<aws::Profile> profiles = {
        {"default", {}, false}, {"dev-admin", "eu-west-1", true}, {"prod-admin", "eu-central-1", true}};
    if (setup == Setup::FAILING)
    {
        // Only the version and the verdict change, so the aws tool keeps its path and origin:
        // found, but too old. The plugin is replaced as a whole, which sets its path and version
        // back to their defaults.
        result.aws.version = "1.29.0";
        result.aws.version_ok = false;
        result.aws.problem = "AWS CLI v1.29.0 found, but v2 is required.";
        result.plugin = {.name = "session-manager-plugin", .problem = "session-manager-plugin was not found."};
        profiles.clear();
    }
    view.update_results(result, profiles);
}

// Fills the page before switching to it. The status line is chosen here and not taken from the
// view, so a new Setup value needs a text here as well as a case in fill_setup().
ui::MainWindow* setup_window(Setup setup)
{
    auto* made = new ui::MainWindow(dialogs());
    fill_setup(*made->setup_view(), setup);
    made->show_setup();
    made->set_status(setup == Setup::CHECKING ? "Checking your environment…"
                     : setup == Setup::FAILING
                         ? "Velmora needs the AWS CLI v2, the Session Manager plugin and a profile"
                         : "Everything is ready");
    return made;
}

ui::MainWindow* window(ui::Page page)
{
    ui::MainViewSettings settings;
    // Fixed clocks keep relative times the same from run to run. Against 12:00, the entry for
    // web-1 below at 11:58 is two minutes old and the bastion's at 09:00 three hours. The settings
    // are moved into the window, so they must be complete before it is made.
    settings.instances.clock = [] { return NOW; };
    settings.tunnels.clock = [] { return LOCAL_NOW; };
    settings.tunnels.uptime_tick_ms = 0;
    settings.activity.flush_interval_ms = 0;
    auto* made = new ui::MainWindow(dialogs(), nullptr, std::move(settings));
    ui::MainView& view = *made->main_view();
    view.set_profiles({{"dev-admin", "eu-west-1", true}, {"prod-admin", "eu-central-1", true}, {"sandbox", {}, false}},
                      std::string("dev-admin"));
    view.set_identity(std::string("arn:aws:sts::123456789012:assumed-role/AWSReservedSSO_Admin_1a2b3c/jane.doe"));
    view.instances()->set_context("dev-admin", "eu-west-1");
    view.instances()->set_recent({
        {"i-0a1b2c3d4e5f60718", core::AccessKind::SHELL, "2024-05-01T11:58:00+00:00", "web-1"},
        {"i-0c3d4e5f607182930", core::AccessKind::TUNNEL, "2024-05-01T09:00:00+00:00", "bastion-eu-west-1"},
    });
    // The ids here and in the recent list have to occur in sample_inventory(); these two are web-1
    // and the bastion.
    view.instances()->set_favorites({"i-0a1b2c3d4e5f60718", "i-0c3d4e5f607182930"});
    view.set_instances(sample_inventory());
    // Passes the same moment the clock returns, so the uptimes do not depend on which of the two
    // is used.
    view.tunnels()->set_rows(tunnels(), LOCAL_NOW);
    fill_activity(*view.activity());
    made->show_main();
    made->set_status("Loaded 7 instances from dev-admin");
    view.show_page(page);
    // Selections and messages come last, once the rows are loaded and the page is showing, because
    // a row must exist to be selected.
    if (page == ui::Page::INSTANCES)
    {
        view.banner()->show_message("Access to ec2:DescribeInstances was denied: names and states are missing.",
                                    ui::BannerLevel::WARNING);
        view.instances()->table()->selectRow(0);
    }
    if (page == ui::Page::TUNNELS)
    {
        // Asks for the row by id, since the position on screen need not follow the order of
        // tunnels(). The result is dereferenced directly, so t-orders has to stay among the rows.
        // The toast below names that tunnel's local port.
        view.tunnels()->table()->selectRow(*view.tunnels()->visual_row_for("t-orders"));
        view.show_toast("Copied 127.0.0.1:15432");
    }
    return made;
}

// Has to stand above the two sums, because objects in one file are initialised from top to bottom;
// all three stand above the registration, whose shots read them.
const QSize MARGIN(32, 32);
const QSize DEFAULT_CANVAS = ui::DEFAULT_SIZE + MARGIN;
const QSize MINIMUM_CANVAS = ui::MINIMUM_SIZE + MARGIN;

// Turns six states into twelve shots, one at each canvas size; "instances" also yields
// "instances_minimum". Both shots carry the same builder, but each call makes a new window, so no
// state passes from one picture to the other.
std::vector<Shot> shots()
{
    std::vector<Shot> out;
    const std::vector<std::pair<QString, std::function<QWidget*()>>> states = {
        {"setup_checking", [] { return setup_window(Setup::CHECKING); }},
        {"setup_failing", [] { return setup_window(Setup::FAILING); }},
        {"setup_passed", [] { return setup_window(Setup::PASSED); }},
        {"instances", [] { return window(ui::Page::INSTANCES); }},
        {"tunnels", [] { return window(ui::Page::TUNNELS); }},
        {"activity", [] { return window(ui::Page::ACTIVITY); }},
    };
    for (const auto& [name, build] : states)
    {
        out.push_back({name, build, {}, DEFAULT_CANVAS});
        out.push_back({name + "_minimum", build, {}, MINIMUM_CANVAS});
    }
    return out;
}

const PageRegistration window_page([] { return Page{"window", "Main window", shots()}; });

} // namespace
} // namespace velmora::gallery
