// "All profiles" and the palette over every profile, through the real controller and window over offline
// services: six profiles whose loads the test counts (and holds), one of them denied.

#include "app/all_profiles.h"

#include "app/app_controller.h"
#include "aws/aws_errors.h"
#include "core/inventory_cache.h"
#include "support/controller_parts.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/command_palette.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

// The environment check in start() reports exactly these names, so the tests' numbers follow from
// this list: six loads, five rows and "1 of 6". "dev" must stay in it because start() saves it as
// the last profile, and the fake load gives "denied" its own branch.
const std::vector<std::string> PROFILES = {"dev", "p1", "p2", "denied", "p4", "p5"};

// What the loads saw: how many ran at once at most, and how often each profile was loaded.
struct LoadLog
{
    // Loads run on other threads while the test reads these, hence the atomics. This one goes up
    // when a load begins and down just before it returns its report.
    std::atomic<int> in_flight{0};
    // A high-water mark that is not reset between the first load in start() and the end of a test.
    std::atomic<int> most{0};
    // While true, each load spins before it logs its profile, so a test can catch loads in flight
    // instead of racing them.
    std::atomic<bool> hold{false};
    // Guards loaded, since a vector cannot take push_back calls from several loads at once.
    std::mutex mutex;
    std::vector<std::string> loaded;
};

// Each test calls start() itself instead of relying on SetUp, because the concurrency setting has
// to be in the saved config before the controller is built.
class AllProfilesTest : public ::testing::Test
{
protected:
    // Writes the config and the kept list to disk first, then builds the controller on them and
    // waits until dev is on screen. It returns void because the ASSERT_TRUE at its end needs a
    // void function.
    void start(std::int64_t concurrency)
    {
        core::AppConfig config;
        config.last_profile = "dev";
        config.preferences.refresh_concurrency = concurrency;
        // The tunnel belongs to p4 and not to the selected dev, so both tests meet it as another
        // profile's tunnel. Its target is the instance in the kept list below.
        config.profile("p4").tunnels = {{.id = "t-p4",
                                         .name = "reports-db",
                                         .target_instance = "i-0feedfacecafe0001",
                                         .remote_port = 5432,
                                         .local_port = 25432}};
        core::config::Store(paths_.config_file()).save(config);
        // Another profile's list, kept from an earlier run.
        core::InventoryCache(paths_.inventory_dir())
            .save({.profile = "p4",
                   .region = "ap-south-1",
                   .discovered_at = {},
                   .instances = {{.instance_id = "i-0feedfacecafe0001", .name = "payments-db"}}});

        Services services = test::offline_services(calls_);
        services.check_environment = [](const core::Preferences&) {
            EnvironmentReport report;
            report.preflight.aws = {.name = "aws", .path = "/bin/true", .version = "2.15.0"};
            report.preflight.plugin = {.name = "session-manager-plugin", .path = "/bin/true", .version = "1.2.0"};
            for (const std::string& name : PROFILES)
            {
                report.profiles.push_back({name, "eu-west-1", false});
            }
            return report;
        };
        // The log is captured as a shared_ptr copy, so a load that is still running keeps it alive
        // without reaching into the fixture.
        services.load_inventory = [log = log_](ui::SubmissionToken token, const aws::Profile& profile,
                                               const core::ProfileConfig&, const core::CancelToken&) {
            // Each load takes its own count from the increment, so two loads starting together see
            // 1 and 2, not the same number.
            const int now = ++log->in_flight;
            int most = log->most;
            // Raises the maximum without losing a concurrent update. A failed exchange reloads
            // most, and the loop ends once now is no longer larger: if the load counting 2 stores
            // first, the one counting 1 finds 1 > 2 false and leaves the 2 in place.
            while (now > most && !log->most.compare_exchange_weak(most, now))
            {}
            while (log->hold)
            {
                std::this_thread::sleep_for(1ms);
            }
            {
                const std::lock_guard lock(log->mutex);
                log->loaded.push_back(profile.name);
            }
            InventoryReport report{.token = token, .profile = profile.name, .region = profile.region};
            if (profile.name == "denied")
            {
                // The refusal travels inside the report rather than as an exception, and identity
                // and discovery are left unset.
                report.error = std::make_shared<aws::AccessDeniedError>("denied may not list instances.", "Ask.");
            }
            else
            {
                report.identity = aws::Identity{};
                // One row per profile, with an id built from its name: p4 gives "i-0p4web", which
                // the tests look up later.
                aws::Instance row{.instance_id = "i-0" + profile.name + "web", .name = profile.name + "-web"};
                report.discovery = aws::DiscoveryResult{{row}};
            }
            --log->in_flight;
            return report;
        };
        controller_ =
            std::make_unique<AppController>(std::vector<std::string>{"velmora"}, paths_, std::move(services), dialogs_);
        controller_->window()->show();
        // The tests do not call run(), so the environment check is started by hand. Its report is
        // what takes the window off the setup page.
        test::part_of<app::EnvironmentCheck>(*controller_).refresh();
        // The single instance is dev's own row. Waiting for it means dev's first load is over
        // before a test changes the log or the selection.
        ASSERT_TRUE(test::wait_until([&] {
            return !controller_->window()->showing_setup() && !view().is_busy() &&
                   view().instances()->instances().size() == 1;
        }));
    }

    void TearDown() override
    {
        // Must come before shutdown: a test that failed while holding would otherwise leave its
        // loads spinning.
        log_->hold = false;
        // Null when start() ended before it built the controller.
        if (controller_)
        {
            controller_->shutdown();
        }
    }

    ui::MainView& view() { return *controller_->window()->main_view(); }
    AllProfiles& all() { return test::part_of<AllProfiles>(*controller_); }
    // Returns a copy taken under the lock, so callers can sort and count it while loads go on.
    std::vector<std::string> loaded()
    {
        const std::lock_guard lock(log_->mutex);
        return log_->loaded;
    }

    test::TempDir dir_;
    // A shell "opens" at once, in no terminal.
    test::ScopedEnv terminal_{"TERMINAL", "/bin/true"};
    core::Paths paths_{dir_ / "home"};
    std::shared_ptr<LoadLog> log_ = std::make_shared<LoadLog>();
    std::shared_ptr<test::ServiceCalls> calls_ = std::make_shared<test::ServiceCalls>();
    test::FakeDialogs dialogs_;
    // Declared last and so destroyed first, while the dialogs, paths and temporary folder it was
    // given still exist.
    std::unique_ptr<AppController> controller_;
};

TEST_F(AllProfilesTest, ListsEveryProfileAFewAtATimeNamesTheFailureOnceAndActsOnEachRowsProfile)
{
    start(2);
    QComboBox& selector = *view().profile_selector();
    ASSERT_EQ(selector.itemText(0), "All profiles");
    log_->hold = true;
    // Drops dev's load from start(), which would otherwise make dev appear twice in the comparison
    // below.
    log_->loaded.clear();
    selector.setCurrentIndex(0);
    // With every load held, this row can only come from the list saved on disk for p4.
    EXPECT_EQ(view().instances()->visible_ids(), std::vector<std::string>{"i-0feedfacecafe0001"})
        << "the kept lists show at once";
    ASSERT_TRUE(test::wait_until([&] { return log_->in_flight == 2; }));
    log_->hold = false;
    ASSERT_TRUE(test::wait_until([&] { return !all().refreshing() && !view().is_busy(); }));

    // The mark also covers the four loads that began after the hold was lifted, so a burst at that
    // point would show here.
    EXPECT_EQ(log_->most, 2) << "never more than the setting at once";
    std::vector<std::string> each = loaded();
    std::sort(each.begin(), each.end());
    std::vector<std::string> expected = PROFILES;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(each, expected) << "one load per profile";
    // The loaded p4 row has replaced the kept one; had both stayed, there would be six.
    EXPECT_EQ(view().instances()->instances().size(), 5U) << "every profile but the denied one";
    EXPECT_EQ(view().banner()->message(), "1 of 6 profiles could not be listed — Details");
    EXPECT_FALSE(view().instances()->table()->isColumnHidden(ui::InstanceList::COLUMN_PROFILE));
    // The Tunnels page lists every profile's tunnels, each naming its profile.
    const std::optional<sessions::TunnelRow> p4_tunnel = view().tunnels()->row_at("t-p4");
    ASSERT_TRUE(p4_tunnel);
    EXPECT_TRUE(p4_tunnel->other_profile);
    EXPECT_EQ(p4_tunnel->profile, "p4");

    // The filter matches the profile too.
    view().instances()->set_filter("p2");
    EXPECT_EQ(view().instances()->visible_ids(), std::vector<std::string>{"i-0p2web"});
    view().instances()->set_filter("");

    // Details: the reason, once, on the Activity page.
    const std::size_t events = view().activity()->entry_count();
    // Emitting the signal takes the place of a click on the banner's Details.
    Q_EMIT view().banner()->action_requested();
    EXPECT_EQ(view().current_page(), ui::Page::ACTIVITY);
    EXPECT_EQ(view().activity()->entry_count(), events + 1);
    // Only the instance id is passed while "All profiles" is selected, so profile and region have
    // to come from the row. The region is now the loaded one, not the kept ap-south-1.
    const auto spec = test::part_of<InstanceCommands>(*controller_).shell_spec("i-0p4web");
    EXPECT_EQ(spec.profile, "p4");
    EXPECT_EQ(spec.region, "eu-west-1");

    // The same refresh from a single profile leaves that profile to its own load.
    selector.setCurrentIndex(0);
    ASSERT_TRUE(test::wait_until([&] { return !view().is_busy() && !all().refreshing(); }));
    log_->loaded.clear();
    controller_->window()->refresh_all_action->trigger();
    ASSERT_TRUE(test::wait_until([&] { return loaded().size() == PROFILES.size() && !all().refreshing(); }));
    each = loaded();
    EXPECT_EQ(std::count(each.begin(), each.end(), "dev"), 1) << "dev, the profile shown, once";
}

TEST_F(AllProfilesTest, ThePaletteFindsAnotherProfilesInstanceAndItsShellOpensWithThatProfile)
{
    start(4);
    ASSERT_EQ(view().current_profile(), "dev");
    // The palette can offer other profiles' instances only once everywhere() holds some.
    ASSERT_TRUE(test::wait_until([&] { return !all().everywhere().empty(); }));
    ui::CommandPalette* palette = view().open_palette();
    palette->input()->setText("payments");
    // Fatal on purpose, because front() on an empty list below would be undefined.
    ASSERT_EQ(palette->shown_count(), 1U);
    const ui::Command found = palette->shown().front();
    EXPECT_EQ(found.title, "Shell: payments-db");
    // ap-south-1 shows that the entry comes from p4's kept list, without p4 having been selected.
    EXPECT_EQ(found.detail, "p4 · ap-south-1 · i-0feedfacecafe0001");
    palette->run_row(0);
    ASSERT_TRUE(test::wait_until([&] {
        const auto& history = test::part_of<ViewStateKeeper>(*controller_).history();
        const auto p4 = history.find("p4");
        return p4 != history.end() && !p4->second.empty() && p4->second.front().instance_id == "i-0feedfacecafe0001";
    })) << "the shell opened under p4, not the selected dev";
    EXPECT_EQ(view().current_profile(), "dev") << "the selection stays";

    // Another profile's tunnel, which the Tunnels page of dev does not list, starts from the palette too.
    palette = view().open_palette();
    palette->input()->setText("reports");
    ASSERT_EQ(palette->shown_count(), 1U);
    EXPECT_EQ(palette->shown().front().title, "Start reports-db");
    // The port is the tunnel's local_port from start(), not its remote 5432.
    EXPECT_EQ(palette->shown().front().detail, "p4 · 127.0.0.1:25432");
    palette->run_row(0);
    ASSERT_TRUE(test::wait_until([&] {
        const auto names = calls_->names();
        return std::find(names.begin(), names.end(), "check_tunnel_credentials") != names.end();
    })) << "the start went to the one door of every start, with its credential check";
}

} // namespace
} // namespace velmora::app
