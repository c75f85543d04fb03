// Tunnels from the real window: started from the panel through the real controller and tunnel manager, with
// the stand-in tools relaying to a loopback echo server, the fake endpoint answering credential checks and
// TerminateSession; restarts, quitting with tunnels up, and the orphans of a run that was killed.

#include "app_fixture.h"
#include "support/controller_parts.h"

#include "core/runtime_file.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/protocol_servers.h"
#include "ui/action_sheet.h"
#include "ui/tray.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/activity_view.h"
#include "ui/widgets/banner.h"
#include "ui/widgets/row_delegate.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace velmora::app
{
namespace
{

using namespace flow;
using S = sessions::SessionState;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// An upper limit for waits, not a fixed delay. It is large because one wait may cover several
// process starts and back-off delays in a row.
constexpr auto LONG_WAIT = 20s;

// One tunnel definition as config.json holds it, to the first instance of the scenario.
std::string tunnel_json(const std::string& id, int local_port, bool autostart = false)
{
    // Doubled braces are fmt escapes for literal ones. Placeholder 0 is used twice, so
    // tunnel_json("pg", 5000) has the id "pg" and the name "pg-db": sessions and rows are looked
    // up by id, while activity lines and dialogs carry the name. The object must end in its own
    // closing brace, because tests add further fields in front of the last one.
    return fmt::format(R"({{"id": "{0}", "name": "{0}-db", "target_instance": "i-0aaaaaaaaaaaaaa01",
                           "remote_host": "db.internal", "remote_port": 5432, "local_port": {1},
                           "autostart": {2}}})",
                       id, local_port, autostart ? "true" : "false");
}

// Wraps the definitions in the "profiles" shape of the configuration. An empty vector is valid:
// profile_json("dev", {}) gives {"dev": {"tunnels": []}}.
std::string profile_json(const std::string& profile, const std::vector<std::string>& tunnels)
{
    std::string list;
    for (const std::string& tunnel : tunnels)
    {
        // The separator is chosen before the append, so the first element gets none: two tunnels A
        // and B become "A, B", with no trailing comma that JSON would refuse.
        list += (list.empty() ? "" : ", ") + tunnel;
    }
    // The closing run of eight braces prints as four characters less four: each pair becomes one
    // brace, closing the profile and the outer object after the bracket that ends the list.
    return fmt::format(R"({{"{}": {{"tunnels": [{}]}}}})", profile, list);
}

class TunnelFlow : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        add_plugin();
        // Set before a test calls start(), so that tools spawned later inherit it. The bytes
        // therefore go to the local echo server, whatever remote host and port the tunnel
        // definition names.
        relay_.emplace("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", echo_.port()));
    }

    sessions::TunnelManager& tunnels() { return *controller_->tunnels(); }
    ui::TunnelPanel& panel() { return *view().tunnels(); }

    // An id without a session gives nullopt, which equals no state. This keeps a tunnel that was
    // not started apart from one that was stopped, whose session remains and reads IDLE.
    std::optional<S> state_of(const std::string& id)
    {
        // Looked up on each call instead of being kept, so a wait sees the current session and not
        // one from before a restart.
        const sessions::ActiveSession* session = tunnels().session(id);
        return session ? std::optional<S>(session->state) : std::nullopt;
    }

    // Checks the state as it is now, not a change into it, so it succeeds at once when the tunnel
    // is already there. To catch a second run, wait for FAILED first and then for RUNNING;
    // otherwise the first run satisfies the wait.
    bool reaches(const std::string& id, S state, std::chrono::milliseconds limit = LONG_WAIT)
    {
        return test::wait_until([&] { return state_of(id) == state; }, limit);
    }

    // ASSERT_TRUE returns from the function it stands in, so the helper has to return void, and a
    // failure here ends the helper without ending the calling test.
    void wait_for_main_view() { ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"})); }

    // Gives null while the row, its cell widget or the button is absent, so callers that may run
    // early check for null first. Tests fetch the button again for each use instead of holding the
    // pointer across a state change.
    QPushButton* toggle_of(const std::string& id)
    {
        const auto row = panel().visual_row_for(id);
        if (!row)
        {
            return nullptr;
        }
        QWidget* cell = panel().table()->cellWidget(*row, ui::TunnelPanel::COLUMN_ACTIONS);
        return cell != nullptr ? cell->findChild<QPushButton*>("toggleButton") : nullptr;
    }

    // The Activity page, line by line: app events as they are, tunnel output as "[name] line".
    std::vector<std::string> activity()
    {
        // Selecting a tunnel's row narrows the page to that tunnel: widen it to everything.
        view().activity()->show_tunnel(std::nullopt);
        // The split keeps empty parts, so a blank line on the page shows up as an empty string,
        // and an empty page gives one empty string and not an empty vector.
        std::vector<std::string> lines;
        for (const QString& line : view().activity()->text().split(QLatin1Char('\n')))
        {
            lines.push_back(line.toStdString());
        }
        return lines;
    }

    // The tool leads its own process group, so this number also names the group: tests pass it to
    // live_group_members() and, negated, to kill(). It is -1 without a session or process, so read
    // it while the tunnel is running.
    pid_t pid_of(const std::string& id)
    {
        const sessions::ActiveSession* session = tunnels().session(id);
        return session && session->process ? *session->process : -1;
    }

    // Declared before relay_, so it is destroyed after it: the variable naming this server's port
    // is restored while the server still exists.
    test::EchoServer echo_;
    // Optional because its value needs the echo server's port and is set in SetUp(), after the
    // base fixture has done its part.
    std::optional<test::ScopedEnv> relay_;
};

TEST_F(TunnelFlow, StartFromThePanelCarriesBytesAndStopLeavesNoProcess)
{
    // Chosen up front because the number goes into the configuration and is needed again for the
    // exchange, the output line and the final bind check.
    const int port = test::free_port();
    start("dev", profile_json("dev", {tunnel_json("pg", port)}));
    wait_for_main_view();
    // The row's button may appear later than the instance list, so its existence is waited for
    // before it is read or clicked.
    ASSERT_TRUE(test::wait_until([&] { return toggle_of("pg") != nullptr; }));
    EXPECT_EQ(toggle_of("pg")->text(), "Start");

    test::click(toggle_of("pg"));
    ASSERT_TRUE(reaches("pg", S::RUNNING));
    // RUNNING is only what the manager believes; getting the same text back from the echo server
    // shows that the port really carries bytes both ways.
    EXPECT_EQ(test::exchange(port, "through the tunnel"), "through the tunnel");
    ASSERT_TRUE(test::wait_until([&] { return toggle_of("pg") && toggle_of("pg")->text() == "Stop"; }));
    // Taken before the stop, because the check for leftover processes needs the number once the
    // tunnel is down.
    const pid_t pid = pid_of("pg");
    ASSERT_GT(pid, 0);
    // A start by hand puts its instance under Recent as a tunnel.
    ASSERT_FALSE(test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev").empty());
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev").front().instance_id,
              "i-0aaaaaaaaaaaaaa01");
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev").front().kind,
              core::AccessKind::TUNNEL);

    test::click(toggle_of("pg"));
    ASSERT_TRUE(reaches("pg", S::IDLE));
    // Asks about the whole group and not just the tool, so a child it left behind would be found
    // too. The wait allows for processes that end slightly after the state turns IDLE.
    EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); }));
    EXPECT_TRUE(test::port_bindable(port));
    const std::vector<std::string> lines = activity();
    for (const char* event :
         {"Tunnel pg-db: starting", "Tunnel pg-db: running", "Tunnel pg-db: stopping", "Tunnel pg-db: idle"})
    {
        // An exact count rather than a search, so an event written twice fails as well as one that
        // is missing.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), event), 1) << event;
    }
    // Output lines reach the Activity page once each.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                                // rfind with position 0 can match only at the start of the line,
                                // which makes it a prefix test; whatever follows "opened" is left
                                // open.
                                return line.rfind(fmt::format("[pg-db] Port {} opened", port), 0) == 0;
                            }),
              1);
}

TEST_F(TunnelFlow, AProductionTunnelAsksBeforeAStartByHandAndCancelStartsNothing)
{
    std::string prod = tunnel_json("live", test::free_port());
    // Inserts the field before the object's last brace: an ending of "autostart": false} becomes
    // "autostart": false, "environment": "prod"}.
    prod.insert(prod.rfind('}'), R"(, "environment": "prod")");
    start("dev", profile_json("dev", {prod}));
    wait_for_main_view();

    // The answer is set before the click because the question is asked and answered during it; the
    // message count is checked right afterwards without a wait.
    dialogs_.click(QMessageBox::Cancel);
    ASSERT_TRUE(click_start("live"));
    ASSERT_EQ(dialogs_.messages().size(), 1U);
    const ui::MessageRequest& question = dialogs_.messages().front();
    EXPECT_EQ(question.title, "Start a production tunnel?");
    EXPECT_EQ(question.text, "“live-db” is tagged Prod.");
    EXPECT_EQ(question.default_button, std::size_t{1}) << "Cancel is the default";
    // That nothing happens cannot be waited for, so a start that went ahead despite Cancel gets
    // 300 ms to show itself.
    QTest::qWait(300);
    EXPECT_EQ(tunnels().session("live"), nullptr);
    // Uses count() because at() would throw for a profile that has no history yet.
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().count("dev"), 0U)
        << "a start not made is not recorded";

    // Same tunnel, other answer: this shows that Cancel neither blocked later starts nor was
    // remembered.
    dialogs_.click("Start");
    ASSERT_TRUE(click_start("live"));
    EXPECT_TRUE(reaches("live", S::RUNNING));
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev").front().kind,
              core::AccessKind::TUNNEL);
}

TEST_F(TunnelFlow, AStandInThatDiesFailsWithItsReasonAndComesBackAfterTheNotice)
{
    // Long enough for the pending restart to be observed before it fires, and a whole second, so
    // the notice below reads "retrying in 1s".
    control_timings_.restart_base_delay = 1000ms;
    const int port = test::free_port();
    start("dev", profile_json("dev", {tunnel_json("flaky", port)}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    {
        // The first run ends by itself shortly after it is ready.
        const test::ScopedEnv dies("FAKE_AWS_EXIT_AFTER_MS", "300");
        const test::ScopedEnv code("FAKE_AWS_EXIT_CODE", "1");
        ASSERT_TRUE(click_start("flaky"));
        // Waited for inside the block, so the tool has been spawned with both variables before
        // they are restored. The restart about a second later is spawned without them and
        // therefore stays up.
        ASSERT_TRUE(reaches("flaky", S::RUNNING));
    }
    // A later use of another instance: a restart that recorded its access would move the tunnel's back on top.
    test::part_of<app::ViewStateKeeper>(*controller_)
        .record_access("dev", "i-0aaaaaaaaaaaaaa02", core::AccessKind::SHELL);
    // Has to come before the later wait for RUNNING, which the first run would otherwise satisfy.
    ASSERT_TRUE(reaches("flaky", S::FAILED));
    EXPECT_TRUE(test::part_of<app::RestartPolicy>(*controller_).pending("flaky"));
    const std::vector<std::string> lines = activity();
    EXPECT_THAT(lines, Contains("[flaky-db] Auto-restart: retrying in 1s (attempt 1/6)"));
    std::vector<std::string> failed;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(failed),
                 [](const std::string& e) { return e.rfind("Tunnel flaky-db: failed", 0) == 0; });
    // One failure must give one event; a second would mean that the same exit was reported twice.
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_THAT(failed[0], HasSubstr(" — ")) << "a failure carries its reason";

    ASSERT_TRUE(reaches("flaky", S::RUNNING));
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("flaky"));
    EXPECT_EQ(test::exchange(port, "back again"), "back again");
    // The front entry is the latest access. It is still the second instance, recorded by hand
    // above, although the tunnel to the first one has started again since.
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(*controller_).history().at("dev").front().instance_id,
              "i-0aaaaaaaaaaaaaa02")
        << "an automatic restart records nothing";
}

TEST_F(TunnelFlow, ATunnelsActivityFilterKeepsItsStateChangesWithTheirReasonAndNoneOfAnothers)
{
    start("dev",
          profile_json("dev", {tunnel_json("flaky", test::free_port()), tunnel_json("steady", test::free_port())}));
    wait_for_main_view();
    // Started outside the block that sets the exit variables, so this tunnel keeps running while
    // the other one dies.
    ASSERT_TRUE(click_start("steady"));
    ASSERT_TRUE(reaches("steady", S::RUNNING));
    {
        const test::ScopedEnv dies("FAKE_AWS_EXIT_AFTER_MS", "300");
        const test::ScopedEnv code("FAKE_AWS_EXIT_CODE", "1");
        ASSERT_TRUE(click_start("flaky"));
        ASSERT_TRUE(reaches("flaky", S::RUNNING));
    }
    ASSERT_TRUE(reaches("flaky", S::FAILED));

    ui::ActivityView& page = *view().activity();
    // The filter takes the tunnel's id, while the lines it leaves on the page carry the name.
    page.show_tunnel("flaky");
    const QStringList flaky = page.text().split(QLatin1Char('\n'));
    EXPECT_TRUE(flaky.contains("Tunnel flaky-db: starting"));
    EXPECT_TRUE(flaky.contains("Tunnel flaky-db: running"));
    const auto failed = std::find_if(flaky.begin(), flaky.end(),
                                     [](const QString& line) { return line.startsWith("Tunnel flaky-db: failed — "); });
    EXPECT_NE(failed, flaky.end()) << page.text().toStdString();
    // Searches the whole text and not single lines, so the other tunnel's output lines count
    // against the filter as well as its state changes.
    EXPECT_FALSE(page.text().contains("steady-db")) << page.text().toStdString();

    page.show_tunnel("steady");
    EXPECT_TRUE(page.text().split(QLatin1Char('\n')).contains("Tunnel steady-db: running"));
    EXPECT_FALSE(page.text().contains("flaky-db")) << page.text().toStdString();
}

TEST_F(TunnelFlow, ATunnelThatFailsEveryStartIsRetriedSixTimesWithDoublingDelaysThenLeftFailed)
{
    // Doubling from 20 ms gives 20, 40, 80, 160, 320 and 640 ms, 1260 ms in all. Each delay is
    // under a second, which is why the notices expected below read "0s".
    control_timings_.restart_base_delay = 20ms;
    // Kept for the whole test rather than a block, since each retry spawns the tool again and has
    // to fail too.
    const test::ScopedEnv fails("FAKE_AWS_FAIL", "target-not-connected");
    // Created before start(), so that no message logged from then on is missed.
    test::LogCapture log("tarnlink.app");
    start("dev", profile_json("dev", {tunnel_json("down", test::free_port())}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    ASSERT_TRUE(click_start("down"));
    // Waits for the message and not for FAILED, because the tunnel is also FAILED between two
    // retries.
    ASSERT_TRUE(test::wait_until(
        [&] { return !log.messages(spdlog::level::info, "Tunnel down: not restarting again").empty(); }, LONG_WAIT));
    // Comparing with a one-element list also proves that giving up is logged once. Six retries on
    // top of the start by hand make seven starts.
    EXPECT_EQ(log.messages(spdlog::level::info, "Tunnel down: not restarting again"),
              std::vector<std::string>{"Tunnel down: not restarting again — already retried 6 times"});
    EXPECT_EQ(state_of("down"), S::FAILED);
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("down"));
    std::vector<std::string> notices;
    for (const std::string& line : activity())
    {
        if (line.rfind("[down-db] Auto-restart:", 0) == 0)
        {
            notices.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 6; ++attempt)
    {
        expected.push_back(fmt::format("[down-db] Auto-restart: retrying in 0s (attempt {}/6)", attempt));
    }
    // Comparing the whole list checks number, order and wording together: a skipped, repeated or
    // seventh attempt fails here.
    EXPECT_EQ(notices, expected);
    // The tool's failure text comes framed by empty lines: none of them reaches the page.
    EXPECT_THAT(activity(), Contains(HasSubstr("[down-db] An error occurred (TargetNotConnected)")));
    // MatchesRegex has to match the entire line, so this finds only a line holding the tunnel's
    // prefix followed by nothing but spaces.
    EXPECT_THAT(activity(), Not(Contains(::testing::MatchesRegex(R"(\[down-db\] *)"))));
}

TEST_F(TunnelFlow, AFailureAndGivingUpReachTheDesktopWithTheTunnelsNameAndReason)
{
    control_timings_.restart_base_delay = 20ms;
    // The shortest course that still gives up: the start by hand fails, one restart follows, and
    // its failure ends the retries.
    control_timings_.restart_max_attempts = 1;
    control_timings_.notification_interval = 10ms;
    const test::ScopedEnv fails("FAKE_AWS_FAIL", "target-not-connected");
    start("dev", profile_json("dev", {tunnel_json("down", test::free_port())}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    ASSERT_TRUE(click_start("down"));
    ASSERT_TRUE(test::wait_until([&] { return notified_.size() >= 2; }, LONG_WAIT));
    // The wait above ends as soon as there are two notifications; this pause lets an unwanted
    // third one arrive before the exact count is checked.
    QTest::qWait(100);
    ASSERT_EQ(notified_.size(), 2U) << "the failure of the restart itself is held back behind the giving up";
    // Each recorded notification is its title and its body joined by " | ", so the prefix fixes
    // the title completely.
    EXPECT_THAT(notified_[0].toStdString(), ::testing::StartsWith("Tunnel down-db failed | "));
    EXPECT_THAT(notified_[0].toStdString(), HasSubstr("The SSM agent on this instance isn't reporting."));
    EXPECT_THAT(notified_[1].toStdString(),
                ::testing::StartsWith("Gave up restarting down-db | Still failing after 1 restart: "));
    EXPECT_THAT(notified_[1].toStdString(), HasSubstr("The SSM agent on this instance isn't reporting."));
}

TEST_F(TunnelFlow, ARecoveryResetsTheBackOffAndAStopWhileStartingCancelsThePendingRestart)
{
    control_timings_.restart_base_delay = 1000ms;
    start("dev", profile_json("dev", {tunnel_json("bumpy", test::free_port())}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    {
        // Every run ends by itself shortly after it is ready.
        const test::ScopedEnv dies("FAKE_AWS_EXIT_AFTER_MS", "200");
        const test::ScopedEnv code("FAKE_AWS_EXIT_CODE", "1");
        ASSERT_TRUE(click_start("bumpy"));
        // Needs both conditions. Two "running" lines are already there while the second run is
        // still alive; the pending restart shows that this run has failed too and the back-off has
        // been set again.
        ASSERT_TRUE(test::wait_until(
            [&] {
                const std::vector<std::string> lines = activity();
                return std::count(lines.begin(), lines.end(), "Tunnel bumpy-db: running") == 2 &&
                       test::part_of<app::RestartPolicy>(*controller_).pending("bumpy");
            },
            LONG_WAIT));
    }
    const std::vector<std::string> lines = activity();
    // Two notices, both for attempt 1. Had the count carried over from the first failure, the
    // second notice would have read "attempt 2/6".
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[bumpy-db] Auto-restart: retrying in 1s (attempt 1/6)"), 2)
        << "each failure after a run starts the back-off afresh";
    EXPECT_THAT(lines, Not(Contains(HasSubstr("attempt 2/6"))));

    // Retried by hand while a restart waits; stopped while still starting.
    const test::ScopedEnv slow("FAKE_AWS_NEVER_READY", "1");
    // The restart is still waiting when this start is made, and the tool now stays in STARTING,
    // which leaves time to stop it there.
    ASSERT_TRUE(click_start("bumpy"));
    ASSERT_TRUE(reaches("bumpy", S::STARTING));
    // A start by hand does not clear the pending restart by itself; the stop below has to do that.
    EXPECT_TRUE(test::part_of<app::RestartPolicy>(*controller_).pending("bumpy"));
    ASSERT_TRUE(click_stop("bumpy"));
    ASSERT_TRUE(reaches("bumpy", S::IDLE));
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("bumpy"));
    // Longer than the 1000 ms restart delay, so a timer that had survived the stop would have
    // fired by now.
    QTest::qWait(1200);
    EXPECT_EQ(state_of("bumpy"), S::IDLE) << "no stale timer brought it back";
}

TEST_F(TunnelFlow, ATunnelOfAnotherProfileIsRestartedWithItsOwnProfilesCredentials)
{
    control_timings_.restart_base_delay = 100ms;
    start("dev", profile_json("dev", {tunnel_json("devdb", test::free_port())}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    ASSERT_TRUE(click_start("devdb"));
    ASSERT_TRUE(reaches("devdb", S::RUNNING));
    view().select_profile("auditor");
    // The switch has to be complete before the tunnel is killed, or the restart might still run
    // with its own profile selected and prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->context().profile == "auditor"; }));
    // Forgets the requests made so far, including those of the switch to auditor, so that the keys
    // collected below belong to the restart.
    server_.clear_requests();
    // The tunnel dies while auditor is selected.
    const pid_t first = pid_of("devdb");
    ::kill(-first, SIGKILL);
    ASSERT_TRUE(reaches("devdb", S::FAILED));
    // Both parts matter: the state says the tunnel is up, and the changed pid says it is a new
    // process and not the one just killed.
    ASSERT_TRUE(
        test::wait_until([&] { return state_of("devdb") == S::RUNNING && pid_of("devdb") != first; }, LONG_WAIT));
    EXPECT_EQ(tunnels().session("devdb")->profile, "dev");
    // Optional strings, because a recorded request may carry no access key; the matchers below
    // therefore compare with optionals too.
    std::vector<std::optional<std::string>> identity_keys;
    for (const auto& request : server_.requests())
    {
        if (request.operation == "GetCallerIdentity")
        {
            identity_keys.push_back(request.access_key_id);
        }
    }
    EXPECT_THAT(identity_keys, Contains(std::optional<std::string>("AKIAFAKEFLOWDEV00001")));
    EXPECT_THAT(identity_keys, Not(Contains(std::optional<std::string>("AKIAFAKEFLOWAUDIT001"))))
        << "the restart checked the tunnel's own profile, not the selected one";
    EXPECT_TRUE(panel().row_at("devdb")) << "a running tunnel of another profile stays listed";
}

TEST_F(TunnelFlow, AFailedTunnelOfAnotherProfileStaysListedWhileItsRestartWaitsAndCanBeStopped)
{
    // Far longer than the test takes, so the restart stays pending until the test cancels it and
    // cannot bring the tunnel back in between.
    control_timings_.restart_base_delay = 60s;
    start("dev", profile_json("dev", {tunnel_json("devdb", test::free_port())}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    ASSERT_TRUE(click_start("devdb"));
    ASSERT_TRUE(reaches("devdb", S::RUNNING));
    view().select_profile("auditor");
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->context().profile == "auditor"; }));

    ::kill(-pid_of("devdb"), SIGKILL);
    ASSERT_TRUE(reaches("devdb", S::FAILED));
    ASSERT_TRUE(test::part_of<app::RestartPolicy>(*controller_).pending("devdb"));
    const std::optional<sessions::TunnelRow> row = panel().row_at("devdb");
    ASSERT_TRUE(row) << "a tunnel that will be restarted is listed whichever profile is selected";
    EXPECT_TRUE(row->other_profile);
    EXPECT_TRUE(row->restart_pending);
    // The table is addressed by the row's place on screen, so the id is translated to a visual row
    // first.
    const QTableWidgetItem* name =
        panel().table()->item(*panel().visual_row_for("devdb"), ui::TunnelPanel::COLUMN_NAME);
    ASSERT_NE(name, nullptr);
    QString second_line;
    // The second line is stored as separate segments, so they are joined before the text can be
    // compared. It must begin with the profile's name, because the tunnel does not belong to the
    // selected one.
    for (const auto& segment : name->data(ui::SECONDARY_ROLE).value<ui::Segments>())
    {
        second_line += segment.text;
    }
    EXPECT_TRUE(second_line.startsWith("dev · ")) << second_line.toStdString();

    ui::TunnelSheet* sheet = view().open_tunnel_sheet("devdb");
    ASSERT_NE(sheet, nullptr);
    QPushButton* stop = sheet->button("stop_retrying");
    ASSERT_TRUE(stop->isVisible());
    // Only the waiting restart is cancelled. With it goes the reason to list the row, while the
    // session itself stays and is still FAILED, as the last check shows.
    test::click(stop);
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("devdb"));
    EXPECT_FALSE(panel().row_at("devdb")) << "nothing pending any more: another profile's failed tunnel goes";
    EXPECT_EQ(state_of("devdb"), S::FAILED);
}

TEST_F(TunnelFlow, AStalledTunnelIsFoundByItsCheckAndRestartedOnItsOwnPortCarryingBytesAgain)
{
    const test::ProtocolServer redis(test::Protocol::REDIS);
    // Replaces the echo server set in SetUp() for this test. As a local it is restored before the
    // fixture's own variable is.
    const test::ScopedEnv to_redis("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", redis.port()));
    control_timings_.restart_base_delay = 200ms;
    // Checks run often enough to find the stall quickly; the process itself does not exit, so
    // without a check the tunnel would stay RUNNING.
    control_timings_.tunnel_check_interval = 300ms;
    const int port = test::free_port();
    std::string tunnel = tunnel_json("cache", port);
    tunnel.insert(tunnel.rfind('}'), R"(, "check": "redis")");
    start("dev", profile_json("dev", {tunnel}), R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    {
        // The first session drops silently a moment after it is ready; its port stays bound.
        const test::ScopedEnv stall("FAKE_AWS_STALL_AFTER_MS", "700");
        ASSERT_TRUE(click_start("cache"));
        // The stall variable has to be in place when the first session is spawned and gone before
        // the restart, or the new session would stall in the same way.
        ASSERT_TRUE(reaches("cache", S::RUNNING));
    }
    // Shows that the tunnel worked at first, so the failure below comes from the later stall. It
    // has to happen before the 700 ms are over.
    EXPECT_EQ(test::exchange(port, "PING\r\n"), "+PONG\r\n");
    const pid_t first = pid_of("cache");

    ASSERT_TRUE(reaches("cache", S::FAILED));
    EXPECT_THAT(tunnels().session("cache")->last_error.value_or(""),
                ::testing::StartsWith("No answer from db.internal:5432 through the tunnel for "));
    EXPECT_THAT(activity(), Contains(HasSubstr("Tunnel cache-db: failed — No answer from db.internal:5432")));
    ASSERT_TRUE(
        test::wait_until([&] { return state_of("cache") == S::RUNNING && pid_of("cache") != first; }, LONG_WAIT));
    // The stalled process still held this port, so it must have let go of it before the restart
    // could bind the same one instead of moving elsewhere.
    EXPECT_EQ(tunnels().session("cache")->local_port, port) << "restarted on its own port";
    EXPECT_EQ(test::exchange(port, "PING\r\n"), "+PONG\r\n");
}

TEST_F(TunnelFlow, ATunnelPickedFromACacheListIsCheckedAsItsEngineWhateverTheRemotePortSays)
{
    // On 3306 the port alone would wait for a MySQL greeting, which a cache never sends.
    const test::ProtocolServer cache(test::Protocol::REDIS);
    const test::ScopedEnv to_cache("FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", cache.port()));
    control_timings_.tunnel_check_interval = 100ms;
    std::string tunnel = tunnel_json("cache", test::free_port());
    // Replaces the first match, which is the remote port because it stands before the local one; a
    // local port that happens to contain these digits is not touched.
    tunnel.replace(tunnel.find("5432"), 4, "3306");
    tunnel.insert(tunnel.rfind('}'), R"(, "engine": "valkey")");
    start("dev", profile_json("dev", {tunnel}));
    wait_for_main_view();
    ASSERT_TRUE(click_start("cache"));
    ASSERT_TRUE(reaches("cache", S::RUNNING));
    // RUNNING alone would not show which check was used. The time is waited for because the first
    // check comes some time after the start.
    EXPECT_TRUE(test::wait_until([&] { return tunnels().session("cache")->last_checked.has_value(); }, LONG_WAIT))
        << "answered a PING";
    // Looked at again after the check, which must not have turned a healthy tunnel into a failed
    // one.
    EXPECT_EQ(state_of("cache"), S::RUNNING);
}

TEST_F(TunnelFlow, ATakenPortNamesItsHolderAndUsePortMovesTheTunnelToTheFreeOneAndStartsIt)
{
    const test::LoopbackSocket held; // this test process listens there
    start("dev", profile_json("dev", {tunnel_json("pg", held.port())}));
    wait_for_main_view();
    ASSERT_TRUE(click_start("pg"));
    ASSERT_TRUE(reaches("pg", S::FAILED));
    // Read before the move and kept, since the button's text, the session, the saved configuration
    // and the exchange are all compared with this one number.
    const std::int64_t offered = *tunnels().session("pg")->suggested_port;
    // The failure is known before the holder is, so the row is read again until the name has been
    // filled in.
    ASSERT_TRUE(test::wait_until([&] {
        const auto row = panel().row_at("pg");
        return row && row->port_holder;
    })) << "the holder is looked up off the main thread";
    EXPECT_EQ(*panel().row_at("pg")->port_holder, fmt::format("{} (pid {})", test::own_process_name(), ::getpid()));
    EXPECT_THAT(panel().row_at("pg")->failure_reason().value_or(""),
                HasSubstr(fmt::format("It is held by {} (pid {}).", test::own_process_name(), ::getpid())));

    ui::TunnelSheet* sheet = view().open_tunnel_sheet("pg");
    ASSERT_NE(sheet, nullptr);
    QPushButton* use = sheet->button("use_port");
    // isHidden() asks whether the button itself was hidden, whereas isVisible() would also depend
    // on its parents being shown.
    ASSERT_FALSE(use->isHidden());
    EXPECT_EQ(use->text(), QStringLiteral("Use port %1").arg(offered));
    test::click(use);
    ASSERT_TRUE(reaches("pg", S::RUNNING));
    EXPECT_EQ(tunnels().session("pg")->local_port, offered);
    // Reads the controller's configuration and not the session, to tell a lasting change of port
    // from one made for a single start.
    const core::ProfileConfig* saved = controller_->config().profiles.find("dev");
    EXPECT_EQ(saved->tunnels.at(0).local_port, offered) << "saved, not only tried";
    EXPECT_EQ(test::exchange(static_cast<int>(offered), "moved"), "moved");
}

TEST_F(TunnelFlow, AutoStartTunnelsStartWithTheirProfileAndSwitchingBackDoesNotDoubleThem)
{
    const fs::path argv_file = dir_ / "aws-argv";
    // Set before start(), because the auto-start tunnels are spawned without a click and their
    // arguments must be recorded as well.
    const test::ScopedEnv record("FAKE_AWS_ARGV_FILE", argv_file.string());
    start("dev", profile_json("dev", {tunnel_json("auto1", test::free_port(), true),
                                      tunnel_json("auto2", test::free_port(), true),
                                      tunnel_json("manual", test::free_port())}));
    ASSERT_TRUE(reaches("auto1", S::RUNNING));
    ASSERT_TRUE(reaches("auto2", S::RUNNING));
    // The third tunnel lacks the autostart flag, so it must have no session at all, not merely an
    // idle one.
    EXPECT_EQ(tunnels().session("manual"), nullptr);
    const std::vector<pid_t> pids = {pid_of("auto1"), pid_of("auto2")};

    view().select_profile("auditor");
    ASSERT_TRUE(test::wait_until([&] { return view().instances()->context().profile == "auditor"; }));
    view().select_profile("dev");
    ASSERT_TRUE(main_view_shows({"i-0aaaaaaaaaaaaaa01", "i-0aaaaaaaaaaaaaa02"}));
    // By now the profile's instances are listed again; a second auto-start gets a moment longer to
    // appear before processes are counted.
    QTest::qWait(300);
    EXPECT_EQ((std::vector<pid_t>{pid_of("auto1"), pid_of("auto2")}), pids);
    const std::string argv = test::read_text(argv_file);
    std::size_t spawns = 0;
    // Counts the matches by searching on from one character past the last one. Equal pids alone
    // would miss an extra process that was spawned and ended again, while the recorded arguments
    // would show it.
    for (std::size_t at = argv.find("start-session"); at != std::string::npos; at = argv.find("start-session", at + 1))
    {
        ++spawns;
    }
    EXPECT_EQ(spawns, 2U);
}

TEST_F(TunnelFlow, AnExpiredSignInShowsTheBannerAndSpawnsNothing)
{
    const fs::path argv_file = dir_ / "aws-argv";
    const test::ScopedEnv record("FAKE_AWS_ARGV_FILE", argv_file.string());
    start("sso-old", profile_json("sso-old", {tunnel_json("old", test::free_port())}));
    // Opening this profile already raises the sign-in banner. It is waited for here and cleared
    // below, so that the next message can only come from the click.
    ASSERT_TRUE(test::wait_until([&] { return !window().showing_setup() && !view().banner()->message().isEmpty(); }));
    view().banner()->clear();
    // Opening the profile may have run the tool already. With the file removed, its existence at
    // the end answers for the click alone; removing a file that is not there is no error.
    fs::remove(argv_file);

    ASSERT_TRUE(click_start("old"));
    ASSERT_TRUE(test::wait_until([&] { return !view().banner()->message().isEmpty(); }));
    EXPECT_EQ(view().banner()->level(), ui::BannerLevel::ERROR);
    EXPECT_EQ(view().banner()->command(), "aws sso login --profile sso-old");
    EXPECT_EQ(tunnels().session("old"), nullptr) << "no session, no state change";
    EXPECT_FALSE(fs::exists(argv_file)) << "nothing was spawned";
}

TEST_F(TunnelFlow, ATunnelThatIgnoresSigintAndSigtermIsKilledAndItsSessionTerminatedAtAws)
{
    start("dev", profile_json("dev", {tunnel_json("stubborn", test::free_port())}));
    wait_for_main_view();
    {
        // With both polite signals ignored, only SIGKILL ends the tool. That leaves it no chance
        // to close its session, so the app has to do it at the service.
        const test::ScopedEnv ignore("FAKE_AWS_IGNORE_SIGNALS", "INT,TERM");
        // A fixed session id lets the request below be matched to exactly this tunnel.
        const test::ScopedEnv session("FAKE_AWS_SESSION_ID", "velmora-stubborn-0001");
        ASSERT_TRUE(click_start("stubborn"));
        ASSERT_TRUE(reaches("stubborn", S::RUNNING));
    }
    const pid_t pid = pid_of("stubborn");
    ASSERT_TRUE(click_stop("stubborn"));
    ASSERT_TRUE(reaches("stubborn", S::IDLE));
    EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); }));
    // The request is made apart from the change to IDLE and may arrive later, so the server's
    // record is read again until it holds a successful call for this session.
    ASSERT_TRUE(test::wait_until([&] {
        const auto requests = server_.requests();
        return std::any_of(requests.begin(), requests.end(), [](const fake_aws::RequestRecord& r) {
            return r.operation == "TerminateSession" && r.session_id == "velmora-stubborn-0001" && r.status == 200;
        });
    }));
}

TEST_F(TunnelFlow, QuittingWithTwoRunningTunnelsAsksThenStopsBothBeforeTheWindowCloses)
{
    start("dev", profile_json("dev", {tunnel_json("one", test::free_port()), tunnel_json("two", test::free_port())}));
    wait_for_main_view();
    // One after the other, so the question lists them in a known order.
    ASSERT_TRUE(click_start("one"));
    ASSERT_TRUE(reaches("one", S::RUNNING));
    ASSERT_TRUE(click_start("two"));
    ASSERT_TRUE(reaches("two", S::RUNNING));
    const std::vector<pid_t> pids = {pid_of("one"), pid_of("two")};

    // Cancel keeps the window and both tunnels.
    dialogs_.click(QMessageBox::Cancel);
    // close() returns false when the window refuses to close, which is how a cancelled quit shows
    // here.
    EXPECT_FALSE(window().close());
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(tunnels().has_active());

    dialogs_.click(QMessageBox::Yes);
    // Returns only once the quit has run its course, so the checks after it need no wait for the
    // tunnels to become inactive.
    EXPECT_TRUE(window().close());
    // One question for the cancelled close and one for the accepted one; neither close may ask
    // twice.
    ASSERT_EQ(dialogs_.messages().size(), 2U);
    const ui::MessageRequest& question = dialogs_.messages().back();
    EXPECT_EQ(question.title, "Quit with active tunnels?");
    EXPECT_EQ(question.text, "2 tunnel(s) are still running:\n\n• one-db\n• two-db");
    EXPECT_EQ(question.informative_text, "Quitting will stop them.");
    EXPECT_EQ(dialogs_.busy_labels(), std::vector<QString>{"Stopping tunnels…"});
    EXPECT_EQ(dialogs_.busy_open(), 0);
    EXPECT_FALSE(tunnels().has_active());
    for (const pid_t pid : pids)
    {
        EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); })) << pid;
    }
    // An entry left behind would make the next start offer these tunnels as orphans of a killed
    // run.
    EXPECT_TRUE(core::read_runtime_file(dir_ / "support/runtime.json").empty());
}

TEST_F(TunnelFlow, KeptInTheTrayClosingLeavesTheTunnelRunningAndTheTraysQuitStillAsksAndStopsIt)
{
    // Set before start(), so the controller sees a tray while it is being built.
    tray_available_ = true;
    start("dev", profile_json("dev", {tunnel_json("kept", test::free_port())}), R"({"keep_running_in_tray": true})");
    controller_->tray()->show(); // as run() does
    wait_for_main_view();
    ASSERT_TRUE(click_start("kept"));
    ASSERT_TRUE(reaches("kept", S::RUNNING));
    const pid_t pid = pid_of("kept");
    // Finds the action by its visible text on each call and gives null when there is none, so a
    // renamed item fails the check instead of triggering another action.
    const auto tray_item = [&](const QString& text) -> QAction* {
        for (QAction* action : controller_->tray()->menu()->actions())
        {
            if (action->text() == text)
            {
                return action;
            }
        }
        return nullptr;
    };

    // Here a false result does not mean a cancelled quit: the window refuses to close and hides
    // instead, as the next line shows.
    EXPECT_FALSE(window().close());
    EXPECT_FALSE(window().isVisible());
    QTest::qWait(200);
    EXPECT_EQ(state_of("kept"), S::RUNNING) << "closing the window leaves the tunnel up";
    EXPECT_TRUE(dialogs_.messages().empty()) << "and asks nothing";
    EXPECT_TRUE(dialogs_.busy_labels().empty());
    ASSERT_NE(tray_item("Show Window"), nullptr);
    tray_item("Show Window")->trigger();
    EXPECT_TRUE(window().isVisible());
    // Hidden once more, so that Quit below is chosen with no window on screen.
    EXPECT_FALSE(window().close());

    // From the tray, hidden: the same question as ever, and Cancel keeps everything.
    dialogs_.click(QMessageBox::Cancel);
    tray_item("Quit")->trigger();
    ASSERT_EQ(dialogs_.messages().size(), 1U);
    EXPECT_EQ(dialogs_.messages().back().title, "Quit with active tunnels?");
    EXPECT_EQ(state_of("kept"), S::RUNNING);
    dialogs_.click(QMessageBox::Yes);
    // The question is asked and the tunnel stopped within this call, so the results can be checked
    // on the following lines without a wait.
    tray_item("Quit")->trigger();
    EXPECT_EQ(dialogs_.messages().size(), 2U);
    EXPECT_EQ(dialogs_.busy_labels(), std::vector<QString>{"Stopping tunnels…"});
    EXPECT_TRUE(test::part_of<app::QuitFlow>(*controller_).decided());
    EXPECT_FALSE(tunnels().has_active());
    EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); }));
}

TEST_F(TunnelFlow, AQuitCancelsPendingRestartsSoNothingStartsWhileItWaitsForTheOthers)
{
    control_timings_.restart_base_delay = 200ms;
    start("dev", profile_json("dev", {tunnel_json("slow", test::free_port()), tunnel_json("down", test::free_port())}),
          R"({"restart_failed_tunnels": true})");
    wait_for_main_view();
    {
        // Its stop takes the whole SIGINT wait, well past the other's restart delay.
        const test::ScopedEnv stubborn("FAKE_AWS_IGNORE_SIGNALS", "INT");
        ASSERT_TRUE(click_start("slow"));
        ASSERT_TRUE(reaches("slow", S::RUNNING));
    }
    {
        const test::ScopedEnv fails("FAKE_AWS_FAIL", "target-not-connected");
        ASSERT_TRUE(click_start("down"));
        // Waits for the restart to be pending and not just for FAILED. From here the quit has to
        // come within the 200 ms delay, since that restart is what it must cancel.
        ASSERT_TRUE(test::wait_until([&] { return test::part_of<app::RestartPolicy>(*controller_).pending("down"); }));
    }
    const auto starts_of_down = [&] {
        const std::vector<std::string> lines = activity();
        return std::count(lines.begin(), lines.end(), "Tunnel down-db: starting");
    };
    // A baseline and not a fixed number: what matters is that the count does not grow while the
    // quit is waiting.
    const auto before = starts_of_down();

    dialogs_.click(QMessageBox::Yes);
    // Blocks until the tunnel that ignores SIGINT has been stopped. The other one's 200 ms delay
    // runs out meanwhile, so a restart left pending would have shown up in the count.
    EXPECT_TRUE(window().close());
    EXPECT_FALSE(test::part_of<app::RestartPolicy>(*controller_).pending("down"));
    EXPECT_EQ(starts_of_down(), before) << "no restart spawned while the quit waited";
    EXPECT_FALSE(tunnels().has_active());
}

TEST_F(TunnelFlow, WithoutTheQuitQuestionQuittingStillStopsAndForcesWhatOutlastsTheWait)
{
    // Shorter than the stop of a tunnel that ignores both signals, so the quit reaches its limit
    // and has to use force.
    control_timings_.quit_wait_limit = 300ms;
    test::LogCapture log("tarnlink.app");
    start("dev", profile_json("dev", {tunnel_json("stuck", test::free_port())}),
          R"({"confirm_quit_with_active_sessions": false})");
    wait_for_main_view();
    {
        const test::ScopedEnv ignore("FAKE_AWS_IGNORE_SIGNALS", "INT,TERM");
        ASSERT_TRUE(click_start("stuck"));
        ASSERT_TRUE(reaches("stuck", S::RUNNING));
    }
    const pid_t pid = pid_of("stuck");
    EXPECT_TRUE(window().close());
    // The setting removes the question but not the stopping: the busy label and the forced end are
    // still expected below.
    EXPECT_TRUE(dialogs_.messages().empty()) << "no question";
    EXPECT_EQ(dialogs_.busy_labels(), std::vector<QString>{"Stopping tunnels…"});
    EXPECT_EQ(log.messages(spdlog::level::warn, "Tunnels did not stop"),
              std::vector<std::string>{"Tunnels did not stop within 300ms at quit; forcing"});
    EXPECT_FALSE(tunnels().has_active());
    EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); }));
}

TEST_F(TunnelFlow, ASigtermWithATunnelRunningQuitsWithoutAskingAndEndsTheTunnel)
{
    start("dev", profile_json("dev", {tunnel_json("late", test::free_port())}));
    wait_for_main_view();
    ASSERT_TRUE(click_start("late"));
    ASSERT_TRUE(reaches("late", S::RUNNING));
    const pid_t pid = pid_of("late");
    // Queued so that the signal is raised once the event loop below is running. Raised earlier,
    // its request to quit could come before there is a loop to leave.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // Reaching this result at all shows that the signal is handled, because the default action of
    // SIGTERM would have ended the test process.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(dialogs_.messages().empty()) << "nobody is there to answer a question";
    EXPECT_TRUE(controller_->closing()) << "shutdown ran";
    EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(pid).empty(); }));
    EXPECT_TRUE(core::read_runtime_file(dir_ / "support/runtime.json").empty());
}

TEST_F(TunnelFlow, TunnelsOfAKilledRunAreOfferedAsOrphansAndKillEndsThemAndEmptiesTheRuntimeFile)
{
    const fs::path support = dir_ / "support";
    const int ports[] = {test::free_port(), test::free_port()};
    // Written by hand because the app runs as a separate process and reads it from its own support
    // directory. The last profile is set to dev so that both auto-start tunnels come up without a
    // click.
    test::write_text(
        support / "config.json",
        R"({"version": 2, "last_profile": "dev", "profiles": )" +
            profile_json("dev", {tunnel_json("left1", ports[0], true), tunnel_json("left2", ports[1], true)}) + "}");
    core::RuntimeEntries left;
    // Whatever fails below, the killed app's tunnels do not outlive the test.
    const std::unique_ptr<core::RuntimeEntries, void (*)(core::RuntimeEntries*)> end_left(&left, [](auto* entries) {
        // This deleter frees nothing, since the entries are a local variable; the pointer is there
        // to run the loop at the end of the scope. The variable is declared first, so it still
        // exists then.
        for (const auto& [id, entry] : *entries)
        {
            // Pid 1 is excluded as well: negated it would be -1, which addresses every process the
            // user may signal.
            if (entry.pid > 1) // never 0: that would be this test's own group
            {
                ::kill(static_cast<pid_t>(-entry.pid), SIGKILL);
            }
        }
    });
    {
        // The real app, auto-starting both tunnels, killed without a chance to stop them.
        test::ChildProcess app({VELMORA_APP_BINARY},
                               {{"TARNLINK_HOME", support.string()}, {"QT_QPA_PLATFORM", "offscreen"}});
        ASSERT_TRUE(test::wait_until(
            [&] {
                // Recorded, and both listening: their processes are past every start-up step.
                left = core::read_runtime_file(support / "runtime.json");
                // The file alone would not do, because an entry can be there before its port is
                // open; a port that can no longer be bound shows that the tunnel is listening.
                return left.size() == 2 && !test::port_bindable(ports[0]) && !test::port_bindable(ports[1]);
            },
            LONG_WAIT));
        // SIGKILL cannot be caught, so none of the app's quit steps run and the runtime file keeps
        // its entries.
        app.send(SIGKILL);
        ASSERT_TRUE(app.wait(LONG_WAIT).has_value());
    }
    for (const auto& [id, entry] : left)
    {
        // Checked before the new start; if the processes had died with their app, the kill below
        // would seem to work without doing anything.
        ASSERT_FALSE(test::live_group_members(entry.pid).empty()) << id << " outlived its app";
    }

    control_timings_.orphan_sigterm_wait = 300ms;
    // Set before start(), because the question comes up during start-up and not after a click.
    dialogs_.click("Kill");
    // With no tunnels defined nothing auto-starts, so the processes and entries checked below can
    // only be those left by the killed run.
    start("dev", profile_json("dev", {}));
    ASSERT_TRUE(test::wait_until([&] { return !dialogs_.messages().empty(); }, LONG_WAIT));
    const ui::MessageRequest& question = dialogs_.messages().front();
    EXPECT_EQ(question.title, "Tunnels left running from a previous session");
    EXPECT_THAT(question.text.toStdString(), HasSubstr("2 tunnel process(es) from a previous run are still active:"));
    for (const auto& [id, entry] : left)
    {
        EXPECT_THAT(question.text.toStdString(),
                    HasSubstr(fmt::format("• pid {} — profile dev, port {}", entry.pid, entry.local_port)));
    }
    for (const auto& [id, entry] : left)
    {
        // The dialog being answered does not mean the processes are gone: they first get SIGTERM
        // and the 300 ms set above, so their end is waited for.
        EXPECT_TRUE(test::wait_until([&] { return test::live_group_members(entry.pid).empty(); }, LONG_WAIT)) << id;
    }
    EXPECT_TRUE(test::wait_until([&] { return core::read_runtime_file(support / "runtime.json").empty(); }, LONG_WAIT));
}

} // namespace
} // namespace velmora::app
