// The inventory flow on its own: loads answered by the test (in the order it chooses), the real window on the
// offscreen platform, no AWS.

#include "app/inventory_flow.h"

#include "app/cached_inventory.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/view_state_keeper.h"
#include "aws/aws_errors.h"
#include "support/fake_dialogs.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/widgets/banner.h"
#include "ui/workers.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

aws::Profile profile_named(const std::string& name)
{
    aws::Profile profile;
    profile.name = name;
    return profile;
}

aws::Instance instance(const std::string& id)
{
    aws::Instance found;
    found.instance_id = id;
    return found;
}

// Holds each load on its pool thread until the test releases its profile.
class Loads
{
public:
    // Runs on a pool thread. The name is recorded before the wait, so a test can watch asked() to
    // learn that a load is under way and still held. The test's report carries no token or
    // profile, so both are stamped on here from the load's own arguments.
    InventoryReport answer(ui::SubmissionToken token, const aws::Profile& profile)
    {
        std::unique_lock lock(mutex_);
        asked_.push_back(profile.name);
        // A report released beforehand satisfies the predicate at once, so a test that needs no
        // particular order can release first and load afterwards. The time limit keeps a forgotten
        // release from blocking the thread for good.
        released_changed_.wait_for(lock, 10s, [&] { return released_.contains(profile.name); });
        // The report is copied and stays in the map, so a later load or refresh of the same
        // profile gets the same answer until another release replaces it.
        InventoryReport report = released_.at(profile.name);
        report.token = token;
        report.profile = profile.name;
        return report;
    }

    void release(const std::string& profile, InventoryReport report)
    {
        {
            // The inner scope gives the mutex back before the notify, so the woken thread can take
            // it straight away.
            const std::lock_guard lock(mutex_);
            released_[profile] = std::move(report);
        }
        released_changed_.notify_all();
    }

    // Called just before answer() on the same thread. Keeping the token lets the test look, while
    // the load is still held, at whether it has been cancelled since.
    void note(const core::CancelToken& replaced)
    {
        const std::lock_guard lock(mutex_);
        tokens_.push_back(replaced);
    }

    // Each load's "replaced" token, in the order the loads began.
    std::vector<core::CancelToken> tokens() const
    {
        const std::lock_guard lock(mutex_);
        return tokens_;
    }

    // The profiles AWS was asked about, in order.
    std::vector<std::string> asked() const
    {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::vector<core::CancelToken> tokens_;
    std::condition_variable released_changed_;
    std::map<std::string, InventoryReport> released_;
};

// A successful answer: signed in, and with a discovery result even when `ids` is empty. That
// differs from a default InventoryReport, which has neither identity, error nor discovery and
// stands for an AWS that could not be reached.
InventoryReport listed(std::vector<std::string> ids)
{
    InventoryReport report;
    report.identity = aws::Identity{"arn:aws:iam::1:user/dev", "1", "AIDA"};
    aws::DiscoveryResult discovery;
    for (const std::string& id : ids)
    {
        discovery.instances.push_back(instance(id));
    }
    report.discovery = discovery;
    return report;
}

// The flow over two profiles, each load held until the test releases it; `cached`: with each profile's last list
// kept in a folder.
class FlowFixture : public ::testing::Test
{
protected:
    // A fixed clock, shared by everything here that asks for the time, so that ages come out
    // exact: a list kept at NOW minus 4 minutes is 4 minutes old however long the test takes.
    static constexpr auto NOW = std::chrono::system_clock::time_point(std::chrono::hours(480'000));

    // Without `cached` the flow gets a default InventoryCacheUse and `cache_` stays null, so the
    // helpers that read or write kept lists belong to the cached fixture.
    explicit FlowFixture(bool cached)
        : cache_(cached ? std::make_shared<core::InventoryCache>(paths_.inventory_dir()) : nullptr),
          flow_(
              work_,
              [this](ui::SubmissionToken token, const aws::Profile& profile, const core::ProfileConfig&,
                     const core::CancelToken& replaced) {
                  // Noted before the wait in answer(), otherwise the token would become visible to
                  // the test only after the load had been released.
                  loads_.note(replaced);
                  return loads_.answer(token, profile);
              },
              config_, profiles_, window_, view_state_,
              cached ? InventoryCacheUse{.cache = cache_, .now = [] { return NOW; }} : InventoryCacheUse{})
    {
        // Done once the flow exists, so every test starts with "dev" selected and "ops" to switch
        // to. No load has been asked for yet; each test does that itself.
        profiles_.set_profiles({profile_named("dev"), profile_named("ops")}, "dev");
        window_.show_main();
    }

    // Pool threads may still be waiting inside `loads_`, which must outlive them. This body runs
    // before the members are destroyed, so it releases both profiles and then waits until no work
    // is pending. A test that adds a third profile has to release it too.
    ~FlowFixture() override
    {
        for (const char* profile : {"dev", "ops"})
        {
            loads_.release(profile, {});
        }
        EXPECT_TRUE(test::wait_until([&] { return work_.pending() == 0; }));
    }

    ui::MainView& view() { return *window_.main_view(); }

    // The order matters, as members are built from top to bottom and destroyed in reverse:
    // `paths_` comes before the cache, config and view state made from it, and `flow_` is last
    // because it refers to nearly all the others.
    test::TempDir dir_;
    core::Paths paths_{dir_ / "home"};
    std::shared_ptr<const core::InventoryCache> cache_;
    ui::WorkRunner work_;
    SavedConfig config_{paths_, [] { return NOW; }};
    CurrentProfile profiles_{[](const std::string&) {}};
    test::FakeDialogs dialogs_;
    ui::MainWindow window_{dialogs_};
    ViewStateKeeper view_state_{paths_, [] { return NOW; }};
    Loads loads_;
    InventoryFlow flow_;
};

class InventoryFlowTest : public FlowFixture
{
protected:
    InventoryFlowTest() : FlowFixture(false) {}

    std::vector<std::pair<QString, bool>> autostarts() const
    {
        std::vector<std::pair<QString, bool>> out;
        for (const QList<QVariant>& due : autostart_)
        {
            out.emplace_back(due.at(0).toString(), due.at(1).toBool());
        }
        return out;
    }

    // Records the profile name and a flag for each signal. In these tests the flag is true when
    // the load came back with an identity, and false when AWS was unreachable or the load never
    // began.
    QSignalSpy autostart_{&flow_, &InventoryFlow::autostart_due};
};

TEST_F(InventoryFlowTest, ASupersededLoadIsDroppedYetStillAnswersForItsProfilesAutoStart)
{
    flow_.load_profile();
    // The dev load has to have begun before the switch. Replaced while still queued, it would not
    // ask at all, which is a different case with a test of its own.
    ASSERT_TRUE(test::wait_until([&] { return loads_.asked() == std::vector<std::string>{"dev"}; }))
        << "on its way before the switch";
    profiles_.select("ops");
    flow_.load_profile();
    EXPECT_TRUE(view().is_busy());

    // The newer load answers first, so the dev answer arrives when ops is already on screen; that
    // is the order in which a stale list could overwrite a fresh one.
    loads_.release("ops", listed({"i-0ops"}));
    ASSERT_TRUE(
        test::wait_until([&] { return view().instances()->visible_ids() == std::vector<std::string>{"i-0ops"}; }));
    loads_.release("dev", listed({"i-0dev"}));
    // The second signal shows that the dev answer has been handled, so the checks below cannot
    // pass merely because it had not arrived yet.
    ASSERT_TRUE(test::wait_until([&] { return autostart_.count() == 2; }));
    EXPECT_EQ(view().instances()->visible_ids(), std::vector<std::string>{"i-0ops"}) << "the stale list is dropped";
    EXPECT_EQ(view().instances()->context().profile, "ops");
    EXPECT_FALSE(view().is_busy());
    // The signals come in the order of the answers, not of the requests: ops was released first.
    EXPECT_EQ(autostarts(), (std::vector<std::pair<QString, bool>>{{"ops", true}, {"dev", true}}));

    // A refresh is no profile load: nothing more to auto-start.
    flow_.refresh();
    // The ops report is still in `loads_`, so the refresh is answered without another release.
    ASSERT_TRUE(test::wait_until([&] { return work_.pending() == 0; }));
    EXPECT_EQ(autostart_.count(), 2);
}

// A profile passed through on the way to another (the selector's arrows) whose load still waits for a thread when
// the next one is asked for does not ask AWS at all; its auto-start then makes a check of its own.
// A load already under way when a newer one is asked for is told so through its token, and stops asking AWS.
TEST_F(InventoryFlowTest, ALoadUnderWayIsToldWhenANewerOneReplacesIt)
{
    flow_.load_profile();
    ASSERT_TRUE(test::wait_until([&] { return loads_.tokens().size() == 1; }));
    // Read while the load is held, to show that the token starts out uncancelled and that the
    // later change is due to the second load.
    EXPECT_FALSE(loads_.tokens()[0].cancelled());
    profiles_.select("ops");
    flow_.load_profile();
    // Checked without waiting: load_profile() itself has to cancel the older token before it
    // returns.
    EXPECT_TRUE(loads_.tokens()[0].cancelled()) << "the dev load is no longer wanted";
    loads_.release("ops", listed({"i-0ops"}));
    // The replaced load is still held by the test, so it needs its release as well or the pending
    // count would never reach zero.
    loads_.release("dev", listed({"i-0dev"}));
    ASSERT_TRUE(test::wait_until([&] { return work_.pending() == 0; }));
    // Index 0 is dev and index 1 is ops, since dev's token was seen before ops was asked for. The
    // newest load must stay uncancelled.
    ASSERT_EQ(loads_.tokens().size(), 2U);
    EXPECT_FALSE(loads_.tokens()[1].cancelled());
    EXPECT_EQ(view().instances()->visible_ids(), std::vector<std::string>{"i-0ops"});
}

// Three loads are asked for, dev, ops and dev again, while one thread is available. The first
// holds that thread, so ops is replaced by the third before it can begin.
TEST_F(InventoryFlowTest, ALoadReplacedBeforeItBeganAsksNothing)
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    const int threads = pool.maxThreadCount();
    // With a second thread ops would start at once and ask. The pool is shared by the whole
    // process, so the old limit is put back after the work has finished.
    pool.setMaxThreadCount(1);
    flow_.load_profile(); // dev, held on the one thread
    ASSERT_TRUE(test::wait_until([&] { return loads_.asked() == std::vector<std::string>{"dev"}; }));
    profiles_.select("ops");
    flow_.load_profile(); // queued behind it
    profiles_.select("dev");
    flow_.load_profile();
    // One release answers both dev loads, the held one and the one queued last, because the report
    // stays in the map.
    loads_.release("dev", listed({"i-0dev"}));
    ASSERT_TRUE(test::wait_until([&] { return work_.pending() == 0; }));
    pool.setMaxThreadCount(threads);

    EXPECT_EQ(loads_.asked(), (std::vector<std::string>{"dev", "dev"})) << "ops was never asked";
    EXPECT_EQ(view().instances()->visible_ids(), std::vector<std::string>{"i-0dev"});
    // Even the skipped load gives its signal, so auto-start for ops is not lost; the flag is false
    // because no sign-in was checked for it. The first dev load was superseded, yet it did ask and
    // so reports true.
    EXPECT_EQ(autostarts(), (std::vector<std::pair<QString, bool>>{{"dev", true}, {"ops", false}, {"dev", true}}));
}

TEST_F(InventoryFlowTest, AFailedSignInShowsTheBannerAndAutoStartsNothingWhileUnreachableLeavesItToTheSpawn)
{
    InventoryReport expired;
    expired.error = std::make_shared<aws::CredentialsExpiredError>("Your sign-in for dev expired.", "Sign in again.");
    // Released before the load starts, so the load answers without being held; the order of
    // answers plays no part here.
    loads_.release("dev", expired);
    flow_.load_profile();
    ASSERT_TRUE(test::wait_until([&] { return view().banner()->showing(); }));
    EXPECT_TRUE(view().banner()->message().startsWith("Your sign-in for dev expired."));
    EXPECT_TRUE(view().instances()->visible_ids().empty());
    // A sign-in error gives no signal at all, unlike the unreachable case below, which gives one
    // with the flag false.
    EXPECT_EQ(autostart_.count(), 0);

    // AWS could not be reached: no identity and no error; each tunnel's own check will decide.
    profiles_.select("ops");
    loads_.release("ops", InventoryReport{});
    flow_.load_profile();
    ASSERT_TRUE(test::wait_until([&] { return autostart_.count() == 1; }));
    EXPECT_EQ(autostarts(), (std::vector<std::pair<QString, bool>>{{"ops", false}}));
    EXPECT_FALSE(view().banner()->showing()) << "a profile load starts without the last one's banner";
}

TEST_F(InventoryFlowTest, TheAutoRefreshFollowsThePreferenceNeverBelowThirtySecondsAndStopsWhenShut)
{
    flow_.start_auto_refresh();
    EXPECT_TRUE(flow_.auto_refresh_timer()->isActive());
    EXPECT_EQ(flow_.auto_refresh_timer()->interval(), auto_refresh_interval_ms(config_.get().preferences));
    // 5 seconds would be 5000 ms; the conversion raises it to the floor of 30 seconds, hence the
    // 30000 below.
    core::Preferences quick;
    quick.auto_refresh_seconds = 5;
    flow_.set_interval_ms(auto_refresh_interval_ms(quick));
    EXPECT_EQ(flow_.auto_refresh_timer()->interval(), 30000);
    EXPECT_TRUE(flow_.auto_refresh_timer()->isActive()) << "a running timer keeps running";
    // Changing the interval must not start a timer that was stopped. The same call is therefore
    // tried on a running timer above and on a stopped one here.
    flow_.stop_auto_refresh();
    flow_.set_interval_ms(60000);
    EXPECT_FALSE(flow_.auto_refresh_timer()->isActive()) << "a stopped one stays stopped";

    flow_.start_auto_refresh();
    flow_.shut();
    EXPECT_FALSE(flow_.auto_refresh_timer()->isActive());
    // Checked right after the call: a load that had been submitted would still count as pending,
    // as nothing was released for dev.
    flow_.load_profile();
    EXPECT_EQ(work_.pending(), 0U) << "nothing loads once shut";
}

// The same flow with each profile's last list kept in a folder, and a clock the test sets.
class CachedInventoryFlowTest : public FlowFixture
{
protected:
    CachedInventoryFlowTest() : FlowFixture(true) {}

    // Writes a list as an earlier run would have left it, dated `age` before the fixed clock. Call
    // it before load_profile(), which reads the kept list when it starts.
    void keep(const std::string& profile, const std::vector<std::string>& ids, std::chrono::minutes age)
    {
        core::InventorySnapshot snapshot{.profile = profile, .region = "eu-west-1", .discovered_at = NOW - age};
        for (const std::string& id : ids)
        {
            snapshot.instances.push_back({.instance_id = id});
        }
        cache_->save(snapshot);
    }

    // Reads back through the cache itself. A list that cannot be loaded and one without rows both
    // give an empty result, so a test that cares whether the file exists has to look for the file.
    std::vector<std::string> kept_ids(const std::string& profile) const
    {
        std::vector<std::string> ids;
        if (const auto snapshot = cache_->load(profile))
        {
            for (const core::CachedInstance& row : snapshot->instances)
            {
                ids.push_back(row.instance_id);
            }
        }
        return ids;
    }

    std::vector<std::string> shown() { return view().instances()->visible_ids(); }
};

TEST_F(CachedInventoryFlowTest, ASwitchShowsTheKeptListAtOnceThenTheDiscoveredOneWhichIsKeptInstead)
{
    keep("dev", {"i-0gone", "i-0stays"}, std::chrono::minutes(4));
    flow_.load_profile();
    // No wait is needed: dev has not been released, so these rows can only come from the kept
    // list, put up during load_profile() itself.
    EXPECT_EQ(shown(), (std::vector<std::string>{"i-0gone", "i-0stays"})) << "before the load answers";
    EXPECT_EQ(view().freshness(), "Updated 4 min ago");
    EXPECT_TRUE(view().summary()->text().endsWith(" · Updated 4 min ago"));
    EXPECT_EQ(view().instances()->context().profile, "dev");

    loads_.release("dev", listed({"i-0new", "i-0stays"}));
    ASSERT_TRUE(test::wait_until([&] { return !view().is_busy(); }));
    EXPECT_EQ(shown(), (std::vector<std::string>{"i-0new", "i-0stays"})) << "rows discovery no longer finds go";
    // An empty text means that the rows are the current ones; an age is shown while they come from
    // the kept list or after a refresh has failed.
    EXPECT_EQ(view().freshness(), "");
    // The new list replaces the old one rather than being merged into it: "i-0gone" is dropped
    // from the folder too.
    EXPECT_EQ(kept_ids("dev"), (std::vector<std::string>{"i-0new", "i-0stays"}));

    // A profile with nothing kept starts empty, as it always did.
    profiles_.select("ops");
    flow_.load_profile();
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(view().freshness(), "");
}

// What `velmora instances` lists: this run's last list of the profile, else the one kept from an earlier run; an
// unreachable AWS leaves the last list as it was.
TEST_F(CachedInventoryFlowTest, TheLastInstancesAreThisRunsListElseTheKeptOne)
{
    // Turns "no list" into an empty one for easy comparison, which hides the difference between
    // the two; the first check below therefore looks at the optional directly. Passing no profile
    // asks for the selected one.
    const auto ids = [&](const std::optional<std::string>& profile) {
        std::vector<std::string> listed_ids;
        for (const aws::Instance& instance : flow_.last_instances(profile).value_or(std::vector<aws::Instance>{}))
        {
            listed_ids.push_back(instance.instance_id);
        }
        return listed_ids;
    };
    EXPECT_FALSE(flow_.last_instances("ops")) << "nothing listed, nothing kept";
    keep("ops", {"i-0kept"}, std::chrono::minutes(5));
    EXPECT_EQ(ids("ops"), std::vector<std::string>{"i-0kept"});

    loads_.release("dev", listed({"i-0fresh"}));
    flow_.load_profile();
    ASSERT_TRUE(test::wait_until([&] { return !view().is_busy(); }));
    EXPECT_EQ(ids(std::nullopt), std::vector<std::string>{"i-0fresh"}) << "the selected profile's";
    // Unreachable is an answer with a discovery result that has no instances. Taken at face value
    // it would wipe the good list, which is what the last check guards against.
    InventoryReport unreachable;
    unreachable.discovery = aws::DiscoveryResult{.unreachable = true};
    loads_.release("dev", unreachable);
    flow_.refresh();
    // The text went empty after the successful load, so its filling again marks the moment when
    // the failed refresh has been handled. Waiting on the rows would not do, as they must not
    // change.
    ASSERT_TRUE(test::wait_until([&] { return !view().freshness().isEmpty(); }));
    EXPECT_EQ(ids("dev"), std::vector<std::string>{"i-0fresh"});
}

TEST_F(CachedInventoryFlowTest, AFailedLoadKeepsTheRowsOnScreenMarkedAsNotRefreshedAndTheKeptListAsItWas)
{
    InventoryReport expired;
    expired.error = std::make_shared<aws::CredentialsExpiredError>("Your sign-in for dev expired.", "Sign in again.");
    InventoryReport unreachable;
    unreachable.discovery = aws::DiscoveryResult{.unreachable = true};
    const std::pair<const char*, InventoryReport> failures[] = {{"expired", expired}, {"unreachable", unreachable}};
    // Both ways of failing must look the same to the user. The list is kept anew in each round,
    // and the fresh load clears the last banner, so the second round does not pass on what the
    // first left behind.
    for (const auto& [what, failure] : failures)
    {
        keep("dev", {"i-0kept"}, std::chrono::minutes(90));
        loads_.release("dev", failure);
        flow_.load_profile();
        ASSERT_TRUE(test::wait_until([&] { return !view().is_busy(); })) << what;
        EXPECT_TRUE(view().banner()->showing()) << what;
        EXPECT_EQ(shown(), std::vector<std::string>{"i-0kept"}) << what;
        // 90 minutes is given in whole hours, rounded down to 1 h.
        EXPECT_EQ(view().freshness(), "Updated 1 h ago · could not refresh") << what;
        EXPECT_EQ(kept_ids("dev"), std::vector<std::string>{"i-0kept"}) << what;
    }

    // Rows discovered in this run are kept the same way when the next refresh fails.
    loads_.release("dev", listed({"i-0fresh"}));
    flow_.refresh();
    ASSERT_TRUE(test::wait_until([&] { return shown() == std::vector<std::string>{"i-0fresh"}; }));
    loads_.release("dev", expired);
    flow_.refresh();
    ASSERT_TRUE(test::wait_until([&] { return !view().freshness().isEmpty(); }));
    EXPECT_EQ(shown(), std::vector<std::string>{"i-0fresh"});
    EXPECT_EQ(view().freshness(), "Updated just now · could not refresh");
}

TEST_F(CachedInventoryFlowTest, ADamagedKeptListIsIgnoredAndReplacedByTheNextDiscovery)
{
    // The text breaks off inside the first instance, so it cannot be parsed although its version
    // and profile are readable. The load must then begin like one with nothing kept.
    test::write_text(cache_->file_of("dev"), "{\"version\": 1, \"profile\": \"dev\", \"instances\": [{");
    flow_.load_profile();
    EXPECT_TRUE(shown().empty());
    loads_.release("dev", listed({"i-0new"}));
    ASSERT_TRUE(test::wait_until([&] { return !view().is_busy(); }));
    EXPECT_EQ(kept_ids("dev"), std::vector<std::string>{"i-0new"});
}

TEST_F(CachedInventoryFlowTest, AProfileNoLongerConfiguredLosesItsKeptList)
{
    keep("dev", {"i-0dev"}, std::chrono::minutes(1));
    keep("ops", {"i-0ops"}, std::chrono::minutes(1));
    // Setting the new list is enough to remove the file for ops; no load is asked for.
    profiles_.set_profiles({profile_named("dev")}, "dev");
    EXPECT_EQ(kept_ids("dev"), std::vector<std::string>{"i-0dev"});
    // Looks at the file itself, because kept_ids() would be just as empty for a file that is there
    // but unreadable.
    EXPECT_FALSE(std::filesystem::exists(cache_->file_of("ops")));
}

TEST(InventoryFreshness, WordsTheAgeOfTheRows)
{
    using namespace std::chrono;
    // Units are cut off, not rounded: 4 min 59 s stays at 4 and 61 minutes gives 1 h. Hours go on
    // past a day, as 47 h shows, and 72 h reads as 3 days. A negative age, from rows dated later
    // than the clock, counts as just now.
    const std::pair<system_clock::duration, const char*> cases[] = {
        {-5min, "Updated just now"},   {30s, "Updated just now"},  {4min + 59s, "Updated 4 min ago"},
        {59min, "Updated 59 min ago"}, {61min, "Updated 1 h ago"}, {47h, "Updated 47 h ago"},
        {72h, "Updated 3 days ago"},
    };
    for (const auto& [age, text] : cases)
    {
        EXPECT_EQ(freshness_text(age, false), text);
    }
    EXPECT_EQ(freshness_text(4min, true), "Updated 4 min ago · could not refresh");
}

TEST(InventoryEmptyCause, FollowsWhatTheLoadAnswered)
{
    const auto with_error = [](std::shared_ptr<const core::TarnlinkError> error) {
        InventoryReport report;
        report.error = std::move(error);
        return report;
    };
    const auto discovered = [](bool ssm_denied, bool ec2_denied, bool unreachable) {
        InventoryReport report;
        aws::DiscoveryResult result;
        result.ssm_denied = ssm_denied;
        result.ec2_denied = ec2_denied;
        result.unreachable = unreachable;
        report.discovery = result;
        return report;
    };
    // An error decides by its type, and one with no cause of its own, such as a missing region,
    // becomes LOAD_FAILED. Without an error the discovery flags decide, and with neither there is
    // nothing to go by: UNKNOWN. NO_ACCESS and UNREACHABLE can be reached by both routes.
    const std::pair<InventoryReport, ui::EmptyCause> cases[] = {
        {with_error(std::make_shared<aws::CredentialsExpiredError>("c", "n")), ui::EmptyCause::NOT_SIGNED_IN},
        {with_error(std::make_shared<aws::CredentialsMissingError>("c", "n")), ui::EmptyCause::NOT_SIGNED_IN},
        {with_error(std::make_shared<aws::AccessDeniedError>("c", "n")), ui::EmptyCause::NO_ACCESS},
        {with_error(std::make_shared<aws::NetworkUnreachableError>("c", "n")), ui::EmptyCause::UNREACHABLE},
        {with_error(std::make_shared<aws::RegionNotSetError>("c", "n")), ui::EmptyCause::LOAD_FAILED},
        {discovered(false, false, false), ui::EmptyCause::NOTHING_FOUND},
        {discovered(true, false, false), ui::EmptyCause::NO_ACCESS},
        {discovered(false, false, true), ui::EmptyCause::UNREACHABLE},
        {InventoryReport{}, ui::EmptyCause::UNKNOWN},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(empty_cause_of(cases[i].first), cases[i].second) << "case " << i;
    }
}

} // namespace
} // namespace velmora::app
