// The one door for tunnel starts, on its own: a real tunnel manager whose every start fails at once on a taken
// port (so a start that reached it shows as a failed session, and no process runs), a credential check that
// counts its calls, and scripted dialogs.

#include "app/tunnel_starter.h"

#include "app/current_profile.h"
#include "app/restart_policy.h"
#include "app/saved_config.h"
#include "app/view_state_keeper.h"
#include "aws/aws_errors.h"
#include "integration/fake_cli.h"
#include "sessions/manager.h"
#include "support/fake_dialogs.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/workers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;
using S = sessions::SessionState;

// The name is what ties this profile to its saved config, so it has to match one of the names the
// fixture edits, "dev" or "ops".
aws::Profile profile_named(const std::string& name)
{
    aws::Profile profile;
    profile.name = name;
    profile.region = "eu-west-1";
    return profile;
}

// A fixture with two profiles, four saved tunnels and switches that steer the credential check.
// starter_ is declared last and so destroyed first, before the flags, lists and collaborators its
// callbacks reach through the captured this.
class TunnelStarterTest : public ::testing::Test
{
protected:
    // Saves three tunnels under "dev" and one under "ops". Their order matters to the tests:
    // tunnels[1] of "dev" is "prod", and the auto-start test expects "plain" before "auto".
    TunnelStarterTest()
    {
        // Every tunnel's port is taken, so each start the manager gets ends FAILED at once.
        const auto def = [this](std::string id, std::optional<core::Environment> environment, bool autostart) {
            // All the tunnels share the one port that held_ keeps open for the whole test. Giving
            // one a free port would let its start go past the port check, and reached_manager()
            // relies on the failure.
            return core::TunnelDef{.id = std::move(id),
                                   .name = "name",
                                   .target_instance = "i-0123456789abcdef0",
                                   .remote_port = 5432,
                                   .local_port = held_.port(),
                                   .autostart = autostart,
                                   .environment = environment};
        };
        config_.edit().profile("dev").tunnels = {def("plain", std::nullopt, true),
                                                 def("prod", core::Environment::PROD, false),
                                                 def("auto", std::nullopt, true)};
        config_.edit().profile("ops").tunnels = {def("ops-db", std::nullopt, false)};
        // A located CLI is the normal case here; without this path a start is turned away before
        // its credential check. Tests that need the other case clear it.
        preflight_.emplace();
        preflight_->aws.path = "/usr/bin/false";
        profiles_.set_profiles({profile_named("dev"), profile_named("ops")}, "dev");
    }

    // Builds the starter on first use and returns the same one afterwards. Its callbacks read the
    // fixture's members at the time of the call, so a test may change the flags or the preflight
    // result both before and after the first call.
    TunnelStarter& starter()
    {
        if (!starter_)
        {
            // Designated initializers have to follow the order in which Parts declares its fields,
            // so a new field goes in at its declared place.
            starter_ = std::make_unique<TunnelStarter>(TunnelStarter::Parts{
                .work = work_,
                .check_credentials =
                    [this](const aws::Profile& profile, const core::ProfileConfig&) {
                        // Counted before the wait below, so a test can see that a check has begun
                        // while it is still held.
                        ++checks_;
                        // This must run on another thread than the test's: the test is what clears
                        // hold_, and a check on its own thread would spin here for ever. That is
                        // also why the flags and the counter are atomic.
                        while (hold_)
                        {
                            std::this_thread::sleep_for(1ms);
                        }
                        // Denial is looked at before expiry, so with both flags set the check
                        // reports denied access.
                        if (deny_)
                        {
                            throw aws::AccessDeniedError("Denied.", "Ask for access.");
                        }
                        if (expired_)
                        {
                            throw aws::CredentialsExpiredError("Expired.", "Sign in.");
                        }
                        return aws::Identity{"arn:aws:iam::1:user/" + profile.name, "1", "AIDA"};
                    },
                .dialogs = dialogs_,
                .dialog_parent = nullptr,
                .config = config_,
                .profiles = profiles_,
                .tunnels = tunnels_,
                .restarts = restarts_,
                .view_state = view_state_,
                .preflight = [this]() -> const std::optional<core::PreflightResult>& { return preflight_; },
                .show_problem =
                    [this](const core::TarnlinkError& error, const std::string& profile) {
                        // Keeps only the cause, after the profile it belongs to: a denied check on
                        // "dev" becomes "dev: Denied.", without the advice "Ask for access."
                        problems_.push_back(profile + ": " + error.cause());
                    },
                .toast = [this](const QString& text, bool) { toasts_.push_back(text.toStdString()); }});
        }
        return *starter_;
    }

    // Whether the manager got a start for the tunnel (its session failed on the taken port).
    bool reached_manager(const std::string& id)
    {
        // A failed session stays in place, so this is true at once for a tunnel that failed
        // earlier. To prove a second start, a test needs something more, such as a risen checks_
        // or a fresh failed signal.
        return test::wait_until([&] {
            const sessions::ActiveSession* session = tunnels_.session(id);
            return session != nullptr && session->state == S::FAILED;
        });
    }

    // Waits until no background work is pending. Tests call it before asserting that a tunnel has
    // no session, since that would also hold while a check was merely still running.
    bool settled()
    {
        return test::wait_until([&] { return work_.pending() == 0; });
    }

    test::TempDir dir_;
    core::Paths paths_{dir_ / "home"};
    test::LoopbackSocket held_;
    ui::WorkRunner work_;
    // The clock is fixed at the epoch, so nothing saved here depends on when the test runs.
    SavedConfig config_{paths_, [] { return std::chrono::system_clock::time_point{}; }};
    CurrentProfile profiles_{[](const std::string&) {}};
    sessions::TunnelManager tunnels_{dir_ / "runtime.json"};
    // Its callbacks do nothing, so the policy starts no tunnel by itself; the tests call
    // restart_failed() directly.
    RestartPolicy restarts_{{}, [](const std::string&, std::string) {}};
    ViewStateKeeper view_state_{paths_, [] { return std::chrono::system_clock::time_point{}; }};
    std::optional<core::PreflightResult> preflight_;
    test::FakeDialogs dialogs_;
    std::atomic<int> checks_{0};
    std::atomic<bool> deny_{false};
    std::atomic<bool> expired_{false};
    std::atomic<bool> hold_{false}; // the checks wait while it is set
    std::vector<std::string> problems_;
    std::vector<std::string> toasts_;
    std::unique_ptr<TunnelStarter> starter_;
};

TEST_F(TunnelStarterTest, AStartByHandOfAProductionTunnelAsksFirstAndCancelChecksNothing)
{
    // Answers are scripted ahead: the click is set before the start that raises the question.
    dialogs_.click(QMessageBox::Cancel);
    starter().start_from_user("prod");
    ASSERT_TRUE(settled());
    // No check ran, so the question comes before the credential check and a Cancel costs no call
    // to AWS.
    EXPECT_EQ(checks_, 0);
    EXPECT_EQ(tunnels_.session("prod"), nullptr);
    ASSERT_EQ(dialogs_.messages().size(), 1U);
    EXPECT_EQ(dialogs_.messages()[0].title, "Start a production tunnel?");

    dialogs_.click("Start");
    starter().start_from_user("prod");
    ASSERT_TRUE(reached_manager("prod"));
    EXPECT_EQ(checks_, 1);
    // The start counts as a recent one although its session failed on the port.
    EXPECT_EQ(view_state_.history().at("dev").front().instance_id, "i-0123456789abcdef0") << "under Recent";

    // Not tagged Prod: no question.
    starter().start_from_user("plain");
    // The two messages counted below are the cancelled and the accepted question for "prod"; this
    // start added none.
    ASSERT_TRUE(reached_manager("plain"));
    EXPECT_EQ(dialogs_.messages().size(), 2U);
}

// A production tunnel asks before a start, but not again for a start the user just made in the dialog, nor for
// the retry of a failed start they confirmed, as long as it still leads where they said yes to.
TEST_F(TunnelStarterTest, AConfirmedProductionStartIsNotQuestionedAgainOnItsRetry)
{
    // Counts the questions since the test began, so the expected numbers below add up: 0, then 1,
    // then 2.
    const auto asked = [this] { return dialogs_.messages().size(); };
    starter().start_from_user("prod", TunnelStarter::Asked::IN_DIALOG);
    ASSERT_TRUE(reached_manager("prod")) << "the taken port fails it";
    EXPECT_EQ(asked(), 0U) << "Save & Start in the dialog is the confirmation";

    // The session of "prod" is already FAILED when this runs, so reached_manager() alone would
    // prove nothing. A rise in checks_ shows that the start got past the question and as far as
    // the credential check.
    const auto retry = [this] {
        const int before = checks_;
        starter().start_from_user("prod");
        return settled() && test::wait_until([&] { return checks_ > before; }) && reached_manager("prod");
    };
    ASSERT_TRUE(retry());
    EXPECT_EQ(asked(), 0U) << "a Retry of the failed start";

    // Moved to another local port (Use port): still the same destination.
    config_.edit().profile("dev").tunnels[1].local_port = held_.port();
    ASSERT_TRUE(retry());
    EXPECT_EQ(asked(), 0U);

    // Led elsewhere since: asked again, and the new answer is what later retries match.
    config_.edit().profile("dev").tunnels[1].remote_port = 5433;
    dialogs_.click("Start");
    ASSERT_TRUE(retry());
    EXPECT_EQ(asked(), 1U);
    ASSERT_TRUE(retry());
    EXPECT_EQ(asked(), 1U);

    // A stop by hand ends it: the next start is a new one.
    starter().stop("prod");
    dialogs_.click(QMessageBox::Cancel);
    starter().start_from_user("prod");
    // Read straight after the call, with no wait, so the question has to come up inside
    // start_from_user().
    EXPECT_EQ(asked(), 2U);
}

// Nobody is there to answer a question: a script's start of a production tunnel is refused unless it says it means
// it, and every start that ends without a process tells the script why in the words the app uses.
TEST_F(TunnelStarterTest, AScriptsStartIsRecordedAndChecksLikeAUsersButRefusesProductionUnlessAllowed)
{
    // One script start: the state it meets, whether it should be handed on to the manager, and the
    // exact sentence the script gets when it is not.
    struct Case
    {
        const char* what;
        std::string id;
        bool allow_production;
        bool deny;
        bool located;
        // True also covers a start that then fails on the taken port; what counts is that it was
        // handed on.
        bool spawns;
        std::string reason;
    };
    // "plain" and "prod" each spawn in one row only, and no earlier row gives them a session. That
    // keeps reached_manager() meaningful for both; a second spawning row for the same id would
    // pass on the old failed session.
    const Case cases[] = {
        {"a plain tunnel", "plain", false, false, true, true, ""},
        {"production, not allowed", "prod", false, false, true, false,
         "“name” is tagged Prod; add --yes-production to start it without being asked."},
        {"production, allowed", "prod", true, false, true, true, ""},
        {"credentials denied", "plain", false, true, true, false, "Denied. Ask for access."},
        {"no AWS CLI yet", "plain", false, false, false, false, "The AWS CLI has not been located yet."},
        {"removed meanwhile", "gone", false, false, true, false, "The tunnel is not saved any more."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both settings are written anew for each row, so a denial or a missing CLI does not carry
        // over into the next one.
        deny_ = c.deny;
        preflight_.reset();
        if (c.located)
        {
            preflight_.emplace();
            preflight_->aws.path = "/usr/bin/false";
        }
        // Empty means the callback has not run yet, which a plain bool could not tell from a start
        // that reported false.
        std::optional<bool> spawned;
        // A list rather than one string, so a reason given twice fails the comparison.
        std::vector<std::string> reasons;
        starter().start_from_script(
            c.id, "dev", c.allow_production, [&](bool s) { spawned = s; },
            [&](const std::string& reason) { reasons.push_back(reason); });
        ASSERT_TRUE(test::wait_until([&] { return spawned.has_value(); }));
        EXPECT_EQ(*spawned, c.spawns);
        // The reason is compared as soon as the outcome is in, so it must have been delivered by
        // the time the callback reports it.
        EXPECT_EQ(reasons, c.spawns ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
        if (c.spawns)
        {
            EXPECT_TRUE(reached_manager(c.id));
        }
    }
    EXPECT_TRUE(dialogs_.messages().empty()) << "no question is put to a script";
    EXPECT_EQ(view_state_.history().at("dev").front().instance_id, "i-0123456789abcdef0") << "under Recent";
}

TEST_F(TunnelStarterTest, AutoStartMakesOneCheckForAllItsTunnelsOrNoneWhenTheLoadJustAnswered)
{
    // The second round says the credentials were just confirmed, so it must start the same two
    // tunnels without a check of its own.
    for (const bool checked : {false, true})
    {
        SCOPED_TRACE(checked ? "the load's identity call answered" : "no call answered yet");
        checks_ = 0;
        // A new spy in each round starts again from zero. The sessions left FAILED by the first
        // round would satisfy reached_manager() at once, so the signals are what show the second
        // round's starts.
        QSignalSpy failed(&tunnels_, &sessions::TunnelManager::failed);
        starter().autostart("dev", checked);
        ASSERT_TRUE(test::wait_until([&] { return failed.count() == 2; }));
        EXPECT_TRUE(settled());
        // One check serves both tunnels: the count is 1, not 2, when nothing has been checked yet.
        EXPECT_EQ(checks_, checked ? 0 : 1);
        // The signals come in the saved order, with "prod" between the two left out because it is
        // not marked for auto-start.
        EXPECT_EQ(failed.at(0).at(0).toString(), "plain");
        EXPECT_EQ(failed.at(1).at(0).toString(), "auto");
    }
    EXPECT_EQ(tunnels_.session("prod"), nullptr) << "not an auto-start tunnel";
}

TEST_F(TunnelStarterTest, ATunnelRemovedWhileItsCredentialCheckRunsIsNotStarted)
{
    // Set before the starts, so that neither check can end before the tunnels are removed.
    hold_ = true;
    starter().start("prod");           // by hand, after its own check
    starter().autostart("dev", false); // "plain" and "auto", after one check for both
    // Two checks for three tunnels: one for "prod" and one shared by "plain" and "auto". Both are
    // now held inside the check, so the removal below falls in the middle of them.
    ASSERT_TRUE(test::wait_until([&] { return checks_ == 2; }));
    // Leaves "auto" as the only saved tunnel of "dev". The starts must look their tunnels up again
    // after the check, as the definitions they began with are out of date.
    std::erase_if(config_.edit().profile("dev").tunnels, [](const core::TunnelDef& def) { return def.id != "auto"; });
    hold_ = false;
    ASSERT_TRUE(settled());
    EXPECT_TRUE(reached_manager("auto")) << "the tunnel still saved starts";
    EXPECT_EQ(tunnels_.session("prod"), nullptr);
    EXPECT_EQ(tunnels_.session("plain"), nullptr);
}

// Follows tunnels turned away for an expired sign-in until their own profile signs in again. A
// refusal for any other reason must not join that waiting list.
TEST_F(TunnelStarterTest, TunnelsRefusedForTheirSignInStartAgainWhenItsProfilesSignInButNotOthers)
{
    expired_ = true;
    starter().start("ops-db", "ops");
    starter().autostart("dev", false); // "plain" and "auto"
    ASSERT_TRUE(settled());
    // The three are "ops-db", "plain" and "auto"; the shared check that expired puts both of its
    // tunnels on the list.
    ASSERT_TRUE(test::wait_until([&] { return starter().waiting_for_sign_in().size() == 3; }));
    // Denial is switched on before expiry is switched off, so there is no moment at which a check
    // would succeed.
    deny_ = true;
    expired_ = false;
    starter().start("prod", "dev"); // refused for access, which a sign-in does not mend
    ASSERT_TRUE(settled());
    EXPECT_EQ(starter().waiting_for_sign_in().count("prod"), 0U);
    // Cleared before the resumes, whose checks would otherwise be denied.
    deny_ = false;

    starter().resume({"ops"});
    ASSERT_TRUE(reached_manager("ops-db"));
    EXPECT_EQ(tunnels_.session("plain"), nullptr) << "dev did not sign in";
    // "other" has no tunnel waiting, and naming it must not disturb the ones of "dev".
    starter().resume({"dev", "other"});
    EXPECT_TRUE(reached_manager("plain"));
    EXPECT_TRUE(reached_manager("auto"));
    EXPECT_EQ(tunnels_.session("prod"), nullptr);
    // A resumed tunnel leaves the list even though its session then failed on the port, because
    // its credentials were accepted.
    EXPECT_TRUE(starter().waiting_for_sign_in().empty());
}

// The decision rests on message text alone. The expired-token row and the TargetNotConnected row
// share the wording "An error occurred (...) when calling the StartSession operation", so that
// frame must not be what is matched.
TEST(FailedForCredentials, ReadsTheCliTextsOfARunOutOrMissingSignIn)
{
    const struct
    {
        const char* reason;
        bool expected;
    } cases[] = {
        {"Error when retrieving token from sso: Token has expired and refresh failed", true},
        {"An error occurred (ExpiredTokenException) when calling the StartSession operation: The security token "
         "included in the request is expired",
         true},
        {"The SSO session associated with this profile has expired or is otherwise invalid. To refresh this SSO "
         "session run aws sso login with the corresponding profile.",
         true},
        {"Unable to locate credentials. You can configure credentials by running \"aws configure\".", true},
        {"An error occurred (TargetNotConnected) when calling the StartSession operation: i-0 is not connected.",
         false},
        {"Port 5432 is already in use.", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(failed_for_credentials(c.reason), c.expected) << c.reason;
    }
}

TEST_F(TunnelStarterTest, AFailedCheckShowsTheProblemAndStartsNothing)
{
    deny_ = true;
    starter().start_from_user("plain");
    ASSERT_TRUE(settled());
    ASSERT_TRUE(test::wait_until([&] { return !problems_.empty(); }));
    // Comparing the whole list also proves that the problem was shown only once.
    EXPECT_EQ(problems_, std::vector<std::string>{"dev: Denied."});
    EXPECT_EQ(tunnels_.session("plain"), nullptr);
}

TEST_F(TunnelStarterTest, StartsFindTheTunnelsOwnProfileAndNothingStartsOnceShut)
{
    EXPECT_EQ(starter().owner("plain"), "dev");
    EXPECT_EQ(starter().owner("ops-db"), "ops") << "another profile's";
    EXPECT_EQ(starter().owner("gone"), std::nullopt);
    // No profile is given and "dev" is the current one, so the session's profile shows that the
    // starter looked up the owner, "ops".
    starter().start("ops-db");
    ASSERT_TRUE(reached_manager("ops-db"));
    EXPECT_EQ(tunnels_.session("ops-db")->profile, "ops");

    // An automatic restart of a tunnel that is no longer failed does nothing.
    starter().restart_failed("plain");
    ASSERT_TRUE(settled());
    EXPECT_EQ(tunnels_.session("plain"), nullptr);

    starter().shut();
    // Taken after the shutdown; the three calls below are different ways in, and none may raise
    // it.
    const int before = checks_;
    starter().start_from_user("plain");
    starter().autostart("dev", true);
    // "ops-db" does have a failed session, so only the shutdown keeps this restart from going
    // ahead.
    starter().restart_failed("ops-db");
    ASSERT_TRUE(settled());
    EXPECT_EQ(checks_, before);
    EXPECT_EQ(tunnels_.session("plain"), nullptr);
}

// However an automatic restart ends, it says so once: the restart policy holds the tunnel as restarting until
// then, so a restart that came to nothing and said nothing would leave its row waiting for ever.
TEST_F(TunnelStarterTest, EveryAutomaticRestartSettlesOnceWhetherItSpawnedOrNot)
{
    QSignalSpy settled_restarts(&starter(), &TunnelStarter::restart_settled);
    // A fatal assertion returns from the function it stands in, so a failure here leaves the
    // lambda but not the test.
    const auto fail_first = [&](const std::string& id) {
        starter().start(id);
        ASSERT_TRUE(reached_manager(id));
    };
    // Three of the tunnels get a failed session to restart from. "prod" is left out on purpose, as
    // the row that has nothing to restart.
    fail_first("plain");
    fail_first("ops-db");
    fail_first("auto");

    struct Case
    {
        const char* what;
        std::string tunnel;
        // Changes made here last into the later rows: the denial set for "ops-db" has to be
        // cleared by the next row, or "auto" would be refused for the wrong reason.
        std::function<void()> arrange;
        bool spawns;
    };
    const std::vector<Case> cases = {
        {"it spawns again", "plain", [] {}, true},
        {"its credential check is denied", "ops-db", [&] { deny_ = true; }, false},
        {"it was removed meanwhile", "auto",
         [&] {
             deny_ = false;
             std::erase_if(config_.edit().profile("dev").tunnels,
                           [](const core::TunnelDef& def) { return def.id == "auto"; });
         },
         false},
        {"it is no longer failed", "prod", [] {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.arrange();
        // The spy is shared by all the rows, and the first starts came before them, so it is
        // emptied just before each restart.
        settled_restarts.clear();
        starter().restart_failed(c.tunnel);
        ASSERT_TRUE(test::wait_until([&] { return settled_restarts.count() == 1; }));
        ASSERT_TRUE(settled());
        // Counted again once the work has drained, which catches a second signal arriving after
        // the first ended the wait.
        EXPECT_EQ(settled_restarts.count(), 1);
        EXPECT_EQ(settled_restarts.front().front().toString().toStdString(), c.tunnel);
        if (c.spawns)
        {
            EXPECT_TRUE(reached_manager(c.tunnel)) << "started again";
        }
    }
}

TEST_F(TunnelStarterTest, WithoutTheAwsCliNothingIsCheckedAndTheUserIsTold)
{
    // The preflight result is still there but holds no path, unlike the script test, where the
    // whole result is missing. Both give the same message.
    preflight_->aws.path.reset();
    starter().start_from_user("plain");
    starter().autostart("dev", true);
    ASSERT_TRUE(settled());
    EXPECT_EQ(checks_, 0);
    // One message for each call: the auto-start covers two tunnels but tells the user only once.
    EXPECT_EQ(toasts_, (std::vector<std::string>{"The AWS CLI has not been located yet.",
                                                 "The AWS CLI has not been located yet."}));
}

} // namespace
} // namespace velmora::app
