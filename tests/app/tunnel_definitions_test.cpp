/*
 * Drives the saving, editing, copying, tagging and removing of tunnels through the real controller
 * and window, with services that touch no network. start() writes the config, builds the
 * controller and waits until the instance list is loaded; after that, tests emit the signals the
 * widgets would send. A dialog runs inside such an emit, so its answer has to be scripted
 * beforehand, and what it showed is left in seen_. Results are read from the controller's config,
 * from the file on disk, and from records that the fake services fill on worker threads.
 */
#include "app/app_controller.h"
#include "support/controller_parts.h"

#include "aws/model/endpoints.h"
#include "core/config.h"
#include "sessions/tunnel.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/regions_dialog.h"
#include "ui/tunnel_dialog.h"
#include "ui/tunnel_panel.h"
#include "ui/workers.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;
using core::RemoteKind;
using core::TunnelDef;

// Serves both as the remote host of saved tunnels and as the one RDS endpoint the fake lookup
// returns.
constexpr const char* ORDERS_HOST = "orders.cluster-abc123.eu-central-1.rds.amazonaws.com";

// A port nothing listens on right now, for forms that must pass the local-port check.
std::int64_t free_port()
{
    // Starting at an offset taken from the process id keeps test processes that run side by side
    // apart: id 41234 gives 1234, so the search begins at 21234. It stops below 65000, inside the
    // valid port range.
    for (std::int64_t port = 20000 + (::getpid() % 20000); port < 65000; ++port)
    {
        if (sessions::local_port_available(port))
        {
            return port;
        }
    }
    // Records the failure and still returns, so the caller gets 0, which is not a port a tunnel
    // could listen on.
    ADD_FAILURE() << "no free port";
    return 0;
}

// Tests also build their expected values with this, so whole definitions can be compared. Fields
// not set here, such as region and environment, keep their defaults.
TunnelDef tunnel(std::string id, std::string name, std::int64_t local_port,
                 std::optional<std::string> host = std::nullopt)
{
    TunnelDef made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.target_instance = "i-0aaa";
    made.remote_port = 3306;
    made.local_port = local_port;
    made.remote_host = std::move(host);
    return made;
}

// A running instance that is online for session access. Its region is left unset; the inventory
// below fills it in when a profile has several.
aws::Instance instance(std::string id, std::string name)
{
    aws::Instance made;
    made.instance_id = std::move(id);
    made.name = std::move(name);
    made.state = "running";
    made.ssm_status = "Online";
    return made;
}

// The lookups the dialog caused, from the pool threads.
struct Lookups
{
    // Pool threads call this while the test thread reads, so both sides take the lock.
    void add(const std::string& profile, const std::optional<std::string>& region, RemoteKind kind)
    {
        const std::lock_guard lock(mutex);
        seen.emplace_back(profile, region, kind);
    }
    // Returns a copy made under the lock, so the caller compares a list that a late lookup can't
    // change.
    std::vector<std::tuple<std::string, std::optional<std::string>, RemoteKind>> all()
    {
        const std::lock_guard lock(mutex);
        return seen;
    }

    std::mutex mutex;
    std::vector<std::tuple<std::string, std::optional<std::string>, RemoteKind>> seen;
};

// Holds every endpoint lookup until opened, once `hold` is set.
struct Gate
{
    // Atomic because the test thread sets it while lookups on pool threads read it.
    std::atomic<bool> hold{false};
    // Must stay declared before opened, whose initializer takes the future from this promise. The
    // promise can be fulfilled once, so a gate opens for good.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

// The real controller and window over offline services: profile "dev" (saved region override eu-central-1)
// with two tunnels, profile "ops" (no region anywhere) with one.
class TunnelDefinitions : public ::testing::Test
{
protected:
    // Returns once the window has left its setup page and the two instances are listed, so tests
    // can emit signals straight away. Changes to dev_regions_ have to come before the call.
    void start(const std::string& selected = "dev")
    {
        core::AppConfig config;
        config.last_profile = selected;
        core::ProfileConfig& dev = config.profile("dev");
        dev.region = "eu-central-1";
        // Empty unless the test filled it, which leaves the profile with its single saved region.
        dev.regions = dev_regions_;
        dev.tunnels = {tunnel("t-orders", "orders", 13306, ORDERS_HOST), tunnel("t-ssh", "ssh", 12222)};
        config.profile("ops").tunnels = {tunnel("t-ops", "ops-db", 15432, ORDERS_HOST)};
        // The controller is given the paths, not this config, so the file has to exist before it
        // is built.
        core::config::Store(paths_.config_file()).save(config);

        Services services = test::offline_services(calls_);
        // Reports both tools as present, so the check passes without looking at the machine. The
        // region it gives for dev, eu-west-1, differs from the saved eu-central-1 on purpose: a
        // result in eu-central-1 shows that the saved override won.
        services.check_environment = [](const core::Preferences&) {
            EnvironmentReport report;
            report.preflight.aws = {.name = "aws", .path = "/bin/true", .version = "2.15.0"};
            report.preflight.plugin = {.name = "session-manager-plugin", .path = "/bin/true", .version = "1.2.0"};
            report.profiles = {{"dev", "eu-west-1", false}, {"ops", std::nullopt, false}};
            return report;
        };
        services.load_inventory = [](ui::SubmissionToken token, const aws::Profile& profile,
                                     const core::ProfileConfig& saved, const core::CancelToken&) {
            InventoryReport report;
            // The token is handed back unchanged, so the report carries the mark of the request it
            // answers.
            report.token = token;
            report.profile = profile.name;
            report.region = profile.region;
            report.identity = aws::Identity{};
            report.discovery = aws::DiscoveryResult{{instance("i-0aaa", "web-1"), instance("i-0bbb", "api-1")}};
            // Several regions: each row was found in one of them.
            for (std::size_t i = 0; i < report.discovery->instances.size() && saved.regions.size() > 1; ++i)
            {
                report.discovery->instances[i].region = saved.regions[i % saved.regions.size()];
            }
            return report;
        };
        // Holds the records and the gate by shared pointer, since a lookup waits on a pool thread
        // and must not depend on the fixture's lifetime.
        services.list_endpoints = [lookups = lookups_, gate = gate_](const std::string& name,
                                                                     const std::optional<std::string>& region,
                                                                     RemoteKind kind) -> EndpointList {
            // Recorded before the wait, so a test can tell that a lookup has begun while the gate
            // still holds it.
            lookups->add(name, region, kind);
            if (gate->hold)
            {
                gate->opened.wait();
            }
            // Stands in for a lookup that fails; the ops profile takes this path.
            if (!region)
            {
                throw std::runtime_error("no region for " + name);
            }
            if (kind == RemoteKind::RDS)
            {
                return std::vector<aws::RdsEndpoint>{{ORDERS_HOST, 3306, "orders (writer)"}};
            }
            return std::vector<aws::ElastiCacheEndpoint>{};
        };
        // The recorded name is how tests tell that a start was attempted. The throw then reports
        // the profile as signed out, so the attempt doesn't get as far as a real tunnel.
        services.check_tunnel_credentials = [calls = calls_](const aws::Profile& checked,
                                                             const core::ProfileConfig&) -> aws::Identity {
            calls->add("check_tunnel_credentials " + checked.name);
            throw core::TarnlinkError("Signed out in this test.", "Nothing to do.");
        };
        controller_ =
            std::make_unique<AppController>(std::vector<std::string>{"velmora"}, paths_, std::move(services), dialogs_);
        // Without the delay the dialog's port check answers on the next turns of the event loop,
        // which keeps the waits in answer_dialog short.
        test::part_of<app::TunnelDefinitions>(*controller_).set_port_check_delay(0ms);
        controller_->window()->show();
        // Sets off the whole chain: the environment report yields the profiles, then the selected
        // one has its inventory loaded. Both parts run in the background, hence the wait on what
        // the window shows.
        test::part_of<app::EnvironmentCheck>(*controller_).refresh();
        ASSERT_TRUE(test::wait_until([&] {
            return !controller_->window()->showing_setup() && !view().is_busy() &&
                   view().instances()->instances().size() == 2;
        }));
    }

    void TearDown() override
    {
        // There is no controller when start() was not reached or did not get that far.
        if (controller_)
        {
            controller_->shutdown();
        }
    }

    ui::MainView& view() { return *controller_->window()->main_view(); }
    ui::TunnelPanel& panel() { return *view().tunnels(); }

    // Points into the controller's live config, so use the result before the next change to that
    // profile's tunnels. Null means that the profile or the id is unknown, which the removal tests
    // rely on.
    const TunnelDef* saved(const std::string& profile, const std::string& id) const
    {
        const core::ProfileConfig* config = controller_->config().profiles.find(profile);
        if (config == nullptr)
        {
            return nullptr;
        }
        for (const TunnelDef& def : config->tunnels)
        {
            if (def.id == id)
            {
                return &def;
            }
        }
        return nullptr;
    }

    // What config.json holds now.
    core::AppConfig on_disk() const { return core::config::Store(paths_.config_file()).load().config; }

    // The next modal run: the dialog as the user leaves it, then the button that closes it.
    void answer_dialog(std::function<void(ui::TunnelDialog&)> fill,
                       std::function<QPushButton*(ui::TunnelDialog&)> button)
    {
        // The two functions are captured by value because the answer runs later, when the
        // controller opens the dialog, and by then this call has returned.
        dialogs_.answer_modal([this, fill, button](QDialog& shown) {
            auto& dialog = dynamic_cast<ui::TunnelDialog&>(shown);
            // As the modal run would: clicks reach only a shown widget.
            dialog.show();
            // Taken before fill() changes anything, so initial holds what the controller
            // pre-filled. The id is kept to find the saved tunnel afterwards.
            seen_ = Seen{dialog.windowTitle(), dialog.result_definition(), dialog.tunnel_id()};
            fill(dialog);
            // The port check answers asynchronously. Clicking while the label still says
            // "checking…" would press a button before the form knows whether it is valid.
            EXPECT_TRUE(test::wait_until([&] { return dialog.port_status_label()->text() != "checking…"; }));
            test::click(button(dialog));
            // The result was set by the button's own handler during the click, so the controller
            // sees what a real modal run would have returned.
            return dialog.result();
        });
    }

    // Copies, because the dialog no longer exists when the test looks at them. An empty seen_
    // means that no dialog was opened.
    struct Seen
    {
        QString title;
        TunnelDef initial;
        std::string id;
    };

    test::TempDir dir_;
    core::Paths paths_{dir_ / "support"};
    // Shared with the service lambdas, which the controller owns and runs on other threads.
    std::shared_ptr<test::ServiceCalls> calls_ = std::make_shared<test::ServiceCalls>();
    std::shared_ptr<Lookups> lookups_ = std::make_shared<Lookups>();
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    test::FakeDialogs dialogs_;
    std::unique_ptr<AppController> controller_;
    std::optional<Seen> seen_;
    std::vector<std::string> dev_regions_;
};

// This and the two functions below pick the closing button for answer_dialog. They are functions
// because the dialog doesn't exist yet when its answer is scripted.
QPushButton* save_and_start(ui::TunnelDialog& dialog)
{
    return dialog.save_and_start_button();
}

QPushButton* save(ui::TunnelDialog& dialog)
{
    return dialog.save_button();
}

QPushButton* cancel(ui::TunnelDialog& dialog)
{
    return dialog.cancel_button();
}

bool has_call(const test::ServiceCalls& calls, const std::string& name)
{
    // Kept in a local so that begin and end belong to the same list.
    const auto names = calls.names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(TunnelDefinitions, SaveAndStartFromAnInstanceSavesRecordsRecentAndStarts)
{
    start();
    const std::int64_t port = free_port();
    answer_dialog(
        [port](ui::TunnelDialog& d) {
            // The surrounding spaces are there to be trimmed: the saved name is expected to be
            // "api cache".
            d.name_field()->setText("  api cache ");
            d.host_field()->setEditText("cache.internal");
            // The form checks that the port is available, so a fixed number could fail on a
            // machine where it is taken.
            d.local_port_field()->setValue(static_cast<int>(port));
        },
        save_and_start);
    // The whole exchange happens inside this emit: the dialog opens, the scripted answer fills and
    // closes it, and the tunnel is saved before the next line.
    Q_EMIT view().instances()->tunnel_requested("i-0bbb");

    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->title, "New tunnel");
    EXPECT_EQ(seen_->initial.target_instance, "i-0bbb") << "the instance's Tunnel action pre-fills its target";
    const TunnelDef* added = saved("dev", seen_->id);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->name, "api cache");
    EXPECT_EQ(added->local_port, port);
    EXPECT_EQ(controller_->config().profiles.find("dev")->tunnels.back(), *added) << "a new tunnel is appended";
    EXPECT_EQ(on_disk().profiles.find("dev")->tunnels.back(), *added);
    // Two saved tunnels and the new one; the panel has to follow the config without a reload.
    EXPECT_EQ(panel().tunnel_ids().size(), 3U);
    const auto& recent = test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev");
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().instance_id, "i-0bbb");
    EXPECT_EQ(recent.front().kind, core::AccessKind::TUNNEL);
    // The start runs in the background after the save, so its credentials check is waited for.
    EXPECT_TRUE(test::wait_until([&] { return has_call(*calls_, "check_tunnel_credentials dev"); }));
}

// With several regions each row says where it was found, and what is started from it goes there: its shell,
// and a tunnel to it (saved with that region). A tunnel saved without one keeps the profile's region.
TEST_F(TunnelDefinitions, ARowOfAnotherRegionShowsItAndItsShellAndTunnelGoThere)
{
    // Set before start(), which writes it into the saved profile.
    dev_regions_ = {"eu-central-1", "us-east-1"};
    start();
    // The first region by name, then the number of further ones.
    EXPECT_EQ(view().region_text(), "eu-central-1 + 1");
    EXPECT_FALSE(view().instances()->table()->isColumnHidden(ui::InstanceList::COLUMN_REGION));
    EXPECT_TRUE(view().instances()->table()->isColumnHidden(ui::InstanceList::COLUMN_PROFILE));
    // The second instance was placed in us-east-1 by the inventory's turn-taking, the first in
    // eu-central-1.
    EXPECT_EQ(test::part_of<app::InstanceCommands>(*controller_).shell_spec("i-0bbb").region, "us-east-1");
    EXPECT_EQ(test::part_of<app::InstanceCommands>(*controller_).shell_spec("i-0aaa").region, "eu-central-1");
    EXPECT_TRUE(view()
                    .instances()
                    ->start_session_command(*view().instances()->instance_by_id("i-0bbb"))
                    .contains("--region us-east-1"));

    const std::int64_t port = free_port();
    answer_dialog(
        [port](ui::TunnelDialog& d) {
            d.name_field()->setText("virginia api");
            d.host_field()->setEditText("cache.internal");
            d.local_port_field()->setValue(static_cast<int>(port));
        },
        save);
    Q_EMIT view().instances()->tunnel_requested("i-0bbb");
    ASSERT_TRUE(seen_);
    const TunnelDef* added = saved("dev", seen_->id);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->region, "us-east-1");
    // Its region is neither of the two expected below, so a spec that simply took the profile's
    // region would be noticed.
    const aws::Profile dev{"dev", "eu-west-1", false};
    app::TunnelStarter& starter = test::part_of<app::TunnelStarter>(*controller_);
    EXPECT_EQ(starter.spec_of(*added, dev).region, "us-east-1");
    // t-ssh was saved without a region, so it falls back to the profile's saved override and not
    // to the eu-west-1 passed in.
    EXPECT_EQ(starter.spec_of(*saved("dev", "t-ssh"), dev).region, "eu-central-1");
}

// The selector's Regions… lists the partition's regions with the profile's own (here its saved override) checked;
// a second one checked is saved with the own region first, and the list is loaded again across both.
TEST_F(TunnelDefinitions, RegionsChosenForAProfileAreSavedAndItsListLoadsAcrossThem)
{
    start();
    std::vector<QString> checked_at_open;
    dialogs_.answer_modal([&](QDialog& shown) {
        auto& dialog = dynamic_cast<ui::RegionsDialog&>(shown);
        for (int row = 0; row < dialog.list()->count(); ++row)
        {
            QListWidgetItem* item = dialog.list()->item(row);
            // The state is read before the row is ticked below, so checked_at_open holds what the
            // controller had set and not the test's own change.
            if (item->checkState() == Qt::Checked)
            {
                checked_at_open.push_back(item->text());
            }
            if (item->text() == "us-east-1")
            {
                item->setCheckState(Qt::Checked);
            }
        }
        // Answers as accepted without a click; the controller then reads the chosen regions from
        // the list.
        return static_cast<int>(QDialog::Accepted);
    });
    Q_EMIT view().regions_requested("dev");
    EXPECT_EQ(checked_at_open, std::vector<QString>{"eu-central-1"});
    const std::vector<std::string> both = {"eu-central-1", "us-east-1"};
    EXPECT_EQ(controller_->config().profiles.find("dev")->regions, both);
    EXPECT_EQ(on_disk().profiles.find("dev")->regions, both);
    // Both conditions are needed: the region text alone could change before the second load has
    // delivered its rows.
    ASSERT_TRUE(test::wait_until([&] { return view().region_text() == "eu-central-1 + 1" && !view().is_busy(); }));
    // Before the change the rows carried no region, so this value can come only from the new load
    // across both.
    EXPECT_EQ(view().instances()->instance_by_id("i-0bbb")->region, "us-east-1");

    // Cancel changes nothing.
    dialogs_.answer_modal(QDialog::Rejected);
    Q_EMIT view().regions_requested("dev");
    EXPECT_EQ(controller_->config().profiles.find("dev")->regions, both);
}

TEST_F(TunnelDefinitions, SaveReplacesTheEditedTunnelInPlaceAndStartsNothing)
{
    start();
    const std::int64_t port = free_port();
    answer_dialog([port](ui::TunnelDialog& d) { d.local_port_field()->setValue(static_cast<int>(port)); }, save);
    Q_EMIT panel().edit_requested("t-orders");

    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->title, "Edit tunnel");
    // Only the port differs from the saved original, so comparing whole definitions shows that the
    // edit left the other fields alone.
    TunnelDef expected = tunnel("t-orders", "orders", port, ORDERS_HOST);
    const core::ProfileConfig& dev = *controller_->config().profiles.find("dev");
    ASSERT_EQ(dev.tunnels.size(), 2U);
    EXPECT_EQ(dev.tunnels.front(), expected);
    EXPECT_EQ(on_disk().profiles.find("dev")->tunnels.front(), expected);
    // A plain Save adds nothing to the recent list, unlike Save and start.
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().count("dev"), 0U);
    // Gives a start that was wrongly queued time to show up; checking at once would pass too
    // early.
    QTest::qWait(50);
    EXPECT_FALSE(has_call(*calls_, "check_tunnel_credentials dev"));
}

TEST_F(TunnelDefinitions, CancelChangesNothing)
{
    start();
    answer_dialog([](ui::TunnelDialog& d) { d.name_field()->setText("renamed"); }, cancel);
    // Taken after start() has written its config and before the request. An equal time afterwards
    // shows that the cancelled dialog caused no write, not even one with the same content.
    const auto before = std::filesystem::last_write_time(paths_.config_file());
    Q_EMIT panel().edit_requested("t-orders");
    ASSERT_TRUE(seen_);
    EXPECT_EQ(saved("dev", "t-orders")->name, "orders");
    EXPECT_EQ(std::filesystem::last_write_time(paths_.config_file()), before);
}

TEST_F(TunnelDefinitions, DuplicateOpensACopyUnderANewIdAndSavesItBeside)
{
    start();
    // Changes no field, so the proposed copy must be valid as it opens, including its local port.
    answer_dialog([](ui::TunnelDialog&) {}, save);
    Q_EMIT panel().duplicate_requested("t-orders");

    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->title, "New tunnel");
    EXPECT_NE(seen_->id, "t-orders");
    EXPECT_EQ(seen_->initial.name, "orders copy");
    EXPECT_EQ(seen_->initial.remote_host, ORDERS_HOST);
    // The original keeps its place at index 0, t-ssh stays at 1 and the copy is appended at 2.
    const core::ProfileConfig& dev = *controller_->config().profiles.find("dev");
    ASSERT_EQ(dev.tunnels.size(), 3U);
    EXPECT_EQ(dev.tunnels.at(0).id, "t-orders");
    EXPECT_EQ(dev.tunnels.at(2).id, seen_->id);
    // The copy can't share the original's local port 13306, so a higher one is proposed.
    EXPECT_GT(dev.tunnels.at(2).local_port, 13306);
}

TEST_F(TunnelDefinitions, AnIdOfAnotherProfileOpensTheDialogAsForANewTunnel)
{
    start();
    // t-ops exists, but under ops while dev is selected. Editing or duplicating it must therefore
    // act like the plain request for a new tunnel, the third entry.
    for (const auto& request : std::vector<std::function<void()>>{[&] { Q_EMIT panel().edit_requested("t-ops"); },
                                                                  [&] { Q_EMIT panel().duplicate_requested("t-ops"); },
                                                                  [&] { Q_EMIT panel().new_tunnel_requested(); }})
    {
        // Cleared for each request, so the check after it can't be met by the dialog of the
        // previous round.
        seen_.reset();
        answer_dialog([](ui::TunnelDialog&) {}, cancel);
        request();
        ASSERT_TRUE(seen_);
        EXPECT_EQ(seen_->title, "New tunnel");
        EXPECT_EQ(seen_->initial.name, "");
        // With nothing to copy from, the target is the first instance in the list.
        EXPECT_EQ(seen_->initial.target_instance, "i-0aaa");
    }
}

TEST_F(TunnelDefinitions, EndpointListsComeFromTheProfileInItsRegionOncePerKind)
{
    start();
    answer_dialog(
        [](ui::TunnelDialog& d) {
            // The dialog opens on RDS and its list arrives from a pool thread, so the host field
            // fills a little later.
            ASSERT_TRUE(test::wait_until([&] { return d.host_field()->count() == 1; }));
            EXPECT_EQ(d.host_field()->itemText(0).toStdString(), std::string(ORDERS_HOST) + ":3306 — orders (writer)");
            test::click(d.kind_button(RemoteKind::ELASTICACHE));
            ASSERT_TRUE(
                test::wait_until([&] { return d.hint_label()->text().startsWith("No ElastiCache endpoints"); }));
            // Custom needs no lookup, and going back to RDS must reuse the list already loaded.
            // Four kinds are visited in turn, but just two lookups are expected below.
            test::click(d.kind_button(RemoteKind::CUSTOM));
            test::click(d.kind_button(RemoteKind::RDS));
        },
        cancel);
    Q_EMIT panel().new_tunnel_requested();
    ASSERT_TRUE(seen_);
    using Lookup = std::tuple<std::string, std::optional<std::string>, RemoteKind>;
    EXPECT_EQ(lookups_->all(), (std::vector<Lookup>{{"dev", "eu-central-1", RemoteKind::RDS},
                                                    {"dev", "eu-central-1", RemoteKind::ELASTICACHE}}));
}

TEST_F(TunnelDefinitions, AProfileWithoutRegionAnswersTheListWithAnEmptyOne)
{
    start("ops");
    // Captured from here on, so what start() logged stays out of the comparison.
    test::LogCapture log("tarnlink.app");
    QString hint;
    answer_dialog(
        [&](ui::TunnelDialog& d) {
            ASSERT_TRUE(test::wait_until([&] { return d.hint_label()->text().startsWith("No RDS endpoints"); }));
            // Copied out while the dialog is alive; the text is checked after it has closed.
            hint = d.hint_label()->text();
        },
        cancel);
    Q_EMIT panel().new_tunnel_requested();
    EXPECT_TRUE(hint.endsWith("Choose Custom to type a host.")) << hint.toStdString();
    // The fake throws for a missing region. The error ends in the log at info level and the dialog
    // gets an empty list instead.
    EXPECT_EQ(log.messages(spdlog::level::info, "rds endpoint lookup failed for ops: "),
              std::vector<std::string>{"rds endpoint lookup failed for ops: no region for ops"});
    EXPECT_TRUE(dialogs_.messages().empty()) << "an optional lookup raises no error dialog";
}

TEST_F(TunnelDefinitions, ALookupAnsweringAfterTheDialogClosedIsDropped)
{
    start();
    // Set after start() and before the dialog opens, so the dialog's own lookup is the one that
    // gets held.
    gate_->hold = true;
    answer_dialog([](ui::TunnelDialog&) {}, cancel);
    Q_EMIT panel().new_tunnel_requested();
    ASSERT_TRUE(seen_);
    // One recorded lookup means that it is now waiting at the gate, although its dialog has
    // already been cancelled.
    ASSERT_TRUE(test::wait_until([&] { return lookups_->all().size() == 1; }));
    // The dialog is gone; its list arrives now and must touch nothing.
    gate_->open.set_value();
    // No pending work means that the late answer has been dealt with, so a crash from touching the
    // closed dialog would have happened by now.
    ASSERT_TRUE(test::wait_until([&] { return controller_->work().pending() == 0; }));
    EXPECT_TRUE(controller_->window()->isVisible());
}

TEST_F(TunnelDefinitions, RetaggingFindsTheTunnelInAnyProfile)
{
    start("dev");
    test::LogCapture log("tarnlink.app");
    // The tunnel belongs to ops while dev is selected; tagging looks through the profiles, unlike
    // editing and removing.
    Q_EMIT panel().environment_changed("t-ops", "prod");
    EXPECT_EQ(saved("ops", "t-ops")->environment, core::Environment::PROD);
    EXPECT_EQ(on_disk().profiles.find("ops")->tunnels.front().environment, core::Environment::PROD);
    Q_EMIT panel().environment_changed("t-orders", "staging");
    // An empty tag clears the environment, and the log names it as none.
    Q_EMIT panel().environment_changed("t-orders", "");
    EXPECT_EQ(saved("dev", "t-orders")->environment, std::nullopt);
    // An id no profile has changes nothing and logs nothing: four requests, three log lines.
    Q_EMIT panel().environment_changed("t-unknown", "dev");
    EXPECT_EQ(log.messages(spdlog::level::info, "Tagged tunnel "),
              (std::vector<std::string>{"Tagged tunnel t-ops as prod in profile ops",
                                        "Tagged tunnel t-orders as staging in profile dev",
                                        "Tagged tunnel t-orders as none in profile dev"}));
}

TEST_F(TunnelDefinitions, RemoveTakesTheTunnelOutOfTheCurrentProfileOnly)
{
    start("dev");
    test::LogCapture log("tarnlink.app");
    // Removal looks in the selected profile alone, so this request finds nothing. The single log
    // line expected below shows that it was also not reported as a removal.
    Q_EMIT panel().remove_requested("t-ops");
    EXPECT_NE(saved("ops", "t-ops"), nullptr) << "another profile's tunnel stays";
    Q_EMIT panel().remove_requested("t-ssh");
    EXPECT_EQ(saved("dev", "t-ssh"), nullptr);
    EXPECT_EQ(on_disk().profiles.find("dev")->tunnels.size(), 1U);
    EXPECT_EQ(panel().tunnel_ids(), std::vector<std::string>{"t-orders"});
    EXPECT_EQ(log.messages(spdlog::level::info, "Removed tunnel "),
              std::vector<std::string>{"Removed tunnel t-ssh from profile dev"});
}

TEST_F(TunnelDefinitions, ARemovedTunnelsQueuedStartGoesWithIt)
{
    start("dev");
    // Auto-start queues its tunnels, one start per turn of the event loop: a removal may come in between.
    controller_->tunnels()->start_each({{.tunnel_id = "t-ssh",
                                         .name = "ssh",
                                         .profile = "dev",
                                         .aws_binary = "/bin/true",
                                         .target_instance = "i-0aaa",
                                         .local_port = 12222,
                                         .remote_port = 3306,
                                         .region = std::nullopt,
                                         .remote_host = std::nullopt,
                                         .bin_dirs = {}}});
    // Queuing starts nothing by itself. No event has been processed since, so the start is still
    // waiting when the removal arrives.
    ASSERT_EQ(controller_->tunnels()->queued_starts(), 1U);
    Q_EMIT panel().remove_requested("t-ssh");
    EXPECT_EQ(saved("dev", "t-ssh"), nullptr);
    EXPECT_EQ(controller_->tunnels()->queued_starts(), 0U);
    // Lets the event loop turn, so a start left in the queue would get its chance to run before
    // the check.
    QTest::qWait(50);
    EXPECT_EQ(controller_->tunnels()->session("t-ssh"), nullptr) << "nothing started for a tunnel no profile saves";
}

} // namespace
} // namespace velmora::app
