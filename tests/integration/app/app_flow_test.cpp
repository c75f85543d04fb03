// The real controller and window on the offscreen platform, with the real services against the fake AWS
// endpoint and the stand-in tools: what a user sees from start-up to a shell.

#include "app_fixture.h"
#include "support/controller_parts.h"

#include "app/app_controller.h"
#include "app/services.h"
#include "core/inventory_cache.h"
#include "core/json_text.h"
#include "sessions/terminal.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/setup_view.h"
#include "ui/small_dialogs.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/check_row.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace flow;

// Adds nothing of its own: the controller, the server and the home directory that the tests use
// come from the base fixture. The empty class gives these tests their own suite name.
class AppFlow : public AppFixture
{};

TEST_F(AppFlow, AMissingPluginKeepsTheSetupPageAndReCheckWithItPresentOpensTheMainView)
{
    // Started without add_plugin, so the second check has nothing to find while the first one
    // passes.
    start();
    ui::SetupView& setup = *window().setup_view();
    // Checks finish some time after start returns, so the failed state is waited for. It is an
    // ASSERT because a re-check clicked before the first result would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return setup.rows()[1]->state() == ui::CheckState::FAIL; }));
    EXPECT_TRUE(window().showing_setup());
    EXPECT_EQ(setup.rows()[0]->state(), ui::CheckState::PASS);
    EXPECT_EQ(setup.rows()[1]->headline(), "session-manager-plugin was not found.");
    EXPECT_EQ(window().status(), "Setup required");

    // The plugin appears after the check has failed, so the click has to run the checks again and
    // not repeat the earlier result.
    add_plugin();
    test::click(setup.recheck_button());
    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_EQ(view().identity_label(), "111122223333 · dev");
    EXPECT_EQ(view().region_text(), "eu-west-1");
    EXPECT_TRUE(test::part_of<app::InventoryFlow>(*controller_).auto_refresh_timer()->isActive());
}

TEST_F(AppFlow, DeniedEc2ShowsTheBannerAndTheSsmList)
{
    add_plugin();
    // The auditor identity may list instances through SSM but not through EC2, so both IDs are
    // still expected while their names are missing.
    start("auditor");
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_EQ(view().current_profile(), "auditor");
    // isVisibleTo asks whether the banner would show with its window, so the answer does not
    // depend on the window itself being on screen.
    EXPECT_TRUE(view().banner()->isVisibleTo(&window()));
    EXPECT_EQ(view().banner()->message(),
              "Instance names unavailable — this identity cannot call ec2:DescribeInstances.");
    const auto web = view().instances()->instance_by_id("i-0aaaaaaaaaaaaaa01");
    ASSERT_TRUE(web);
    // An unknown name has to stay unset. An empty string would fail here, since a set optional
    // never equals nullopt.
    EXPECT_EQ(web->name, std::nullopt) << "names come from EC2";
}

TEST_F(AppFlow, AnExpiredSsoSessionShowsTheSignInCommandAndAnEmptyList)
{
    add_plugin();
    start("sso-old");
    // Leaving the setup page does not yet mean that the sign-in failure has been reported, so the
    // wait also asks for a banner text.
    ASSERT_TRUE(test::wait_until([&] { return !window().showing_setup() && !view().banner()->message().isEmpty(); }));
    EXPECT_EQ(view().banner()->level(), ui::BannerLevel::ERROR);
    EXPECT_EQ(view().banner()->command(), "aws sso login --profile sso-old");
    EXPECT_TRUE(view().instances()->visible_ids().empty());
    EXPECT_EQ(view().identity_text(), "Not signed in");
}

TEST_F(AppFlow, AnInstanceAddedByIdIsSavedAndListed)
{
    add_plugin();
    start();
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    // The answer is registered before the action that opens the dialog. The cast to a reference
    // throws if some other dialog turns up, which fails the test.
    dialogs_.answer_modal([](QDialog& dialog) {
        // The spaces around the ID are deliberate: the list and the saved file below are both
        // expected to hold it trimmed.
        dynamic_cast<ui::AddInstanceDialog&>(dialog).set_values("  i-0c0ffee0000000001 ", "legacy-bastion");
        return QDialog::Accepted;
    });
    ASSERT_TRUE(test::trigger_action(window(), "Add Instance by ID…"));
    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02", "i-0c0ffee0000000001"}));
    // Reads the file itself, not the application's settings object, so the test covers what the
    // next start would find. There is no wait: once the row is listed, the file must be written.
    const core::Json saved = core::parse_json_text(test::read_text(dir_ / "support/config.json"));
    // Both sides are parsed JSON, so indentation and key order in the file do not matter, but an
    // extra field or a second entry would fail.
    EXPECT_EQ(saved["profiles"]["dev"]["manual_instances"],
              core::parse_json_text(R"([{"id": "i-0c0ffee0000000001", "label": "legacy-bastion"}])"));
}

TEST_F(AppFlow, ShellWritesAPrivateLauncherScriptAndHandsItToTheTerminal)
{
    const fs::path argv_file = dir_ / "terminal-argv";
    // Stands in for a terminal program: it writes each argument it was given on a line of its own.
    // The quotes around the output path keep a directory name with spaces in one piece.
    test::write_text(dir_ / "fake-terminal", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 argv_file.string() + "'\nsleep 1\n");
    // The file was written as plain text and needs the execute bit before it can be launched.
    fs::permissions(dir_ / "fake-terminal", fs::perms::owner_all);
    add_plugin();
    start();
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));

    Q_EMIT view().instances()->launch_requested("i-0aaaaaaaaaaaaaa01");
    ASSERT_TRUE(test::wait_until([&] { return controller_->terminal()->in_flight() == 0; }));
    // The shell creates the output file when it opens the redirection, before the first printf
    // runs, so existence alone could let an empty file be read.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(argv_file) && !test::read_text(argv_file).empty(); }));
    const std::string argv = test::read_text(argv_file);
    std::optional<fs::path> script;
    // The test does not know the script's name, so it looks for the file in the directory whose
    // full path occurs in the recorded arguments. A substring match also finds it inside a longer
    // command argument.
    for (const auto& entry : fs::directory_iterator(dir_ / "support/tmp"))
    {
        if (argv.find(entry.path().string()) != std::string::npos)
        {
            script = entry.path();
        }
    }
    ASSERT_TRUE(script) << argv;
    struct stat info
    {};
    ASSERT_EQ(::stat(script->c_str(), &info), 0);
    // The mask drops the file type bits. 0700 leaves read, write and execute to the owner and
    // nothing to group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_NE(test::read_text(*script).find("i-0aaaaaaaaaaaaaa01"), std::string::npos);
    ASSERT_TRUE(test::wait_until([&] { return !view().instances()->visible_ids().empty(); }));
    // Recent names the instance at once, whatever the terminal does next.
    const auto& recent = test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev");
    // Calling front on an empty history is undefined, so this check has to stop the test first.
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().instance_id, "i-0aaaaaaaaaaaaaa01");
}

TEST_F(AppFlow, SwitchingProfilesWhileTheFirstIsStillLoadingShowsOnlyTheSecond)
{
    // Profile "slowpoke" lives on an endpoint of its own that answers slowly, with a fleet of its own.
    core::Json slow_scenario = core::parse_json_text(SCENARIO);
    // This ID is not in the other fleet, so a row from the slow profile could not pass for one of
    // dev's.
    slow_scenario["instances"] = core::parse_json_text(R"([{"id": "i-0bbbbbbbbbbbbbb01", "name": "slow-1"}])");
    // The delay holds the first load open long enough for the switch below to happen in the middle
    // of it.
    slow_scenario["latency_ms"] = 300;
    fake_aws::FakeAwsServer slow(slow_scenario);
    slow.start();
    // Each profile names its own endpoint. The credentials below give slowpoke the same access key
    // as dev, so the endpoint is what separates the two.
    test::write_text(dir_ / "home/.aws/config",
                     "[profile dev]\nregion = eu-west-1\nendpoint_url = " + server_.endpoint_url() +
                         "\n[profile slowpoke]\nregion = eu-west-1\n" + "endpoint_url = " + slow.endpoint_url() + "\n");
    test::write_text(dir_ / "home/.aws/credentials",
                     std::string(AWS_CREDENTIALS) +
                         "[slowpoke]\naws_access_key_id = AKIAFAKEFLOWDEV00001\naws_secret_access_key = dev-secret\n");
    // An endpoint in the environment goes before the one in a profile and would send both profiles
    // to the same server, so it is overridden before start.
    const test::ScopedEnv no_global_endpoint("AWS_ENDPOINT_URL", "");
    test::LogCapture log("tarnlink.app");
    add_plugin();
    start("slowpoke");
    // The switch has to come while slowpoke is still loading; after a finished load there would be
    // no late result to drop.
    ASSERT_TRUE(test::wait_until([&] { return !window().showing_setup() && view().is_busy(); }));
    EXPECT_EQ(view().current_profile(), "slowpoke");

    view().select_profile("dev");
    // Waits for the late answer to arrive and be discarded. Without this the list could be checked
    // before slowpoke had had its chance to overwrite it.
    ASSERT_TRUE(test::wait_until(
        [&] { return !log.messages(spdlog::level::info, "Dropping stale inventory for slowpoke").empty(); }));
    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_EQ(view().instances()->context().profile, "dev");
}

// At start the remembered profile is selected and loaded once: one identity call and one discovery, with its
// auto-start tunnels answered by that same identity call, and nothing for the profile listed first.
TEST_F(AppFlow, AStartLoadsTheRememberedProfileOnceWithOneIdentityCallAndOneDiscovery)
{
    struct Case
    {
        const char* what;
        std::string last_profile;
        std::string profiles;
    };
    // The port is picked at run time so that the tunnel does not collide with something already
    // listening on the machine.
    const std::string autostart = R"({"auditor": {"tunnels": [{"id": "a1", "name": "a1", "autostart": true,
        "target_instance": "i-0aaaaaaaaaaaaaa01", "remote_port": 5432, "local_port": )" +
                                  std::to_string(test::free_port()) + "}]}}";
    const std::vector<Case> cases = {
        {"the first profile", "dev", "{}"},
        {"a later profile", "auditor", "{}"},
        {"a later profile with an auto-start tunnel", "auditor", autostart},
    };
    add_plugin();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The same server serves all three cases, so its record is emptied to make the counts
        // below belong to this start.
        server_.clear_requests();
        start(c.last_profile, c.profiles);
        ASSERT_TRUE(test::wait_until([&] {
            return !window().showing_setup() && !view().is_busy() &&
                   view().instances()->context().profile == c.last_profile;
        }));
        if (c.profiles != "{}")
        {
            // The tunnel must be running before the calls are counted; an identity call made on
            // its behalf would otherwise come too late to be seen.
            ASSERT_TRUE(test::wait_until([&] {
                const auto* session = controller_->tunnels()->session("a1");
                return session != nullptr && session->state == sessions::SessionState::RUNNING;
            }));
        }
        // A surplus call cannot be waited for, so the test leaves some time for one to arrive
        // before it counts.
        QTest::qWait(200);
        std::map<std::string, int> calls;
        for (const auto& request : server_.requests())
        {
            ++calls[request.operation + " " + request.access_key_id.value_or("-")];
        }
        const std::string key = c.last_profile == "dev" ? "AKIAFAKEFLOWDEV00001" : "AKIAFAKEFLOWAUDIT001";
        EXPECT_EQ(calls["GetCallerIdentity " + key], 1);
        EXPECT_EQ(calls["DescribeInstanceInformation " + key], 1);
        // The size is the number of distinct pairs of operation and access key, so a call made
        // with another profile's key would be a fourth entry.
        EXPECT_EQ(calls.size(), 3U) << "identity, the SSM listing and the EC2 listing of that one profile";
        // Sessions are stopped before the controller that owns them goes, and both are gone before
        // the next case starts its own.
        controller_->tunnels()->force_stop_all();
        controller_.reset();
    }
}

// The remembered profile's last list is on screen before AWS has answered anything; the discovered one then
// takes its place and is kept for the next start.
TEST_F(AppFlow, AStartShowsTheKeptListBeforeAwsAnswersThenTheDiscoveredOne)
{
    // The entry named retired is unknown to the fake AWS, so its disappearance shows that the list
    // was replaced. The age of four minutes is what the freshness label reports below.
    core::InventoryCache(dir_ / "support/inventory")
        .save({.profile = "dev",
               .region = "eu-west-1",
               .discovered_at = std::chrono::system_clock::now() - 4min,
               .instances = {{.instance_id = "i-0aaaaaaaaaaaaaa01", .name = "web-1"},
                             {.instance_id = "i-0ccccccccccccccc9", .name = "retired"}}});
    // Delays the identity call alone by 600 ms, which leaves time to look at the kept list. It
    // must be set before start sends that call.
    server_.set_latency(core::parse_json_text(R"({"sts:GetCallerIdentity": 600})"));
    add_plugin();
    start("dev");
    // The kept and the discovered list both have two rows, so the count cannot tell them apart.
    // The busy state, the empty request record and the age label below do.
    ASSERT_TRUE(
        test::wait_until([&] { return !window().showing_setup() && view().instances()->visible_ids().size() == 2; }));
    EXPECT_TRUE(view().is_busy());
    EXPECT_TRUE(server_.requests().empty()) << "no AWS answer yet";
    EXPECT_EQ(view().freshness(), "Updated 4 min ago");

    EXPECT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    EXPECT_EQ(view().freshness(), "");
    // Saving may follow the display, hence the wait. The seeded file had the ID ending in 01
    // first, so one ending in 02 in first place can come only from the new save.
    ASSERT_TRUE(test::wait_until([&] {
        const auto kept = core::InventoryCache(dir_ / "support/inventory").load("dev");
        return kept && kept->instances.size() == 2 && kept->instances[0].instance_id == "i-0aaaaaaaaaaaaaa02";
    }));
}

// "All profiles" against six accounts of one endpoint, two profiles at a time: each profile gets one identity
// call and one discovery, never more than two profiles are in flight (by the endpoint's own record of when each
// call came and went), and the one account that may not even ask who it is is named once.
TEST_F(AppFlow, AllProfilesListsEveryAccountTwoAtATimeAndNamesTheDeniedOneOnce)
{
    constexpr int ACCOUNTS = 6;
    // Appends one digit, as the 12-digit account numbers below do, so the scheme holds for up to
    // ten accounts.
    const auto key_of = [](int n) { return "AKIAFAKEACCOUNT0000" + std::to_string(n); };
    core::Json identities = core::Json::array();
    core::Json instances = core::Json::array();
    for (int n = 0; n < ACCOUNTS; ++n)
    {
        identities.push_back({{"access_key_id", key_of(n)},
                              {"secret_access_key", "s"},
                              {"arn", "arn:aws:iam::00000000000" + std::to_string(n) + ":user/u"},
                              {"account", "00000000000" + std::to_string(n)}});
        // Start numbers are 16 apart and IDs are written in hex: account 0 starts at 16 and gets
        // IDs ending in 10 and 11, account 1 starts at 32 and gets 20 and 21. No two accounts
        // share an ID.
        instances.push_back(
            {{"generate", {{"count", 2}, {"id_start", 16 * (n + 1)}, {"template", {{"access_key_id", key_of(n)}}}}}});
    }
    fake_aws::FakeAwsServer accounts(core::Json{
        {"identities", identities},
        {"instances", instances},
        {"latency_ms", {{"*", 60}}},
        {"faults", core::Json::array(
                       {{{"operation", "sts:GetCallerIdentity"}, {"kind", "deny"}, {"access_key_id", key_of(3)}}})}});
    accounts.start();
    std::string config;
    std::string credentials;
    for (int n = 0; n < ACCOUNTS; ++n)
    {
        config += "[profile account-" + std::to_string(n) +
                  "]\nregion = eu-west-1\nendpoint_url = " + accounts.endpoint_url() + "\n";
        credentials +=
            "[account-" + std::to_string(n) + "]\naws_access_key_id = " + key_of(n) + "\naws_secret_access_key = s\n";
    }
    test::write_text(dir_ / "home/.aws/config", config);
    test::write_text(dir_ / "home/.aws/credentials", credentials);
    const test::ScopedEnv no_global_endpoint("AWS_ENDPOINT_URL", "");
    add_plugin();
    start("account-0", "{}", R"({"refresh_concurrency": 2})");
    ASSERT_TRUE(main_view_shows({"i-00000000000000010", "i-00000000000000011"}));
    // Drops what the start fetched for account-0, so that its calls in the full listing are
    // counted from zero.
    accounts.clear_requests();

    QComboBox& selector = *view().profile_selector();
    ASSERT_EQ(selector.itemText(0), "All profiles");
    selector.setCurrentIndex(0);
    // Six accounts with two instances make 12; the denied account's two are missing, which leaves
    // 10.
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->instances().size() == 10 && !view().is_busy(); }));
    EXPECT_EQ(view().banner()->message(), "1 of 6 profiles could not be listed — Details");

    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        spans;
    std::map<std::string, int> calls;
    for (const fake_aws::RequestRecord& request : accounts.requests())
    {
        const std::string key = request.access_key_id.value_or("-");
        ++calls[request.operation + " " + key];
        // try_emplace leaves an existing entry alone, so the two lines below widen the span to the
        // profile's earliest arrival and latest answer. On a fresh entry they change nothing.
        auto [span, fresh] = spans.try_emplace(key, request.received, request.answered);
        span->second.first = std::min(span->second.first, request.received);
        span->second.second = std::max(span->second.second, request.answered);
    }
    for (int n = 0; n < ACCOUNTS; ++n)
    {
        EXPECT_EQ(calls["GetCallerIdentity " + key_of(n)], 1) << n;
        // The denied account stops at the identity call and must not go on to discovery.
        EXPECT_EQ(calls["DescribeInstanceInformation " + key_of(n)], n == 3 ? 0 : 1) << n;
    }
    std::size_t most = 0;
    // The number of overlapping spans can rise only where one begins, so testing the start points
    // finds the maximum. The end is excluded: with spans 0 to 120, 10 to 130 and 120 to 240, the
    // count at 120 is 2, not 3.
    for (const auto& [key, span] : spans)
    {
        const auto at = span.first;
        most = std::max<std::size_t>(most, std::count_if(spans.begin(), spans.end(), [&](const auto& other) {
                                         return other.second.first <= at && at < other.second.second;
                                     }));
    }
    // The denied account has a span as well, since its refused identity call was recorded.
    EXPECT_EQ(spans.size(), static_cast<std::size_t>(ACCOUNTS));
    EXPECT_LE(most, 2U) << "more profiles in flight than the setting";
    EXPECT_EQ(most, 2U) << "two at a time, not one after the other";
}

} // namespace
} // namespace velmora::app
