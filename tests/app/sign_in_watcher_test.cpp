/*
 * Tests the sign-in watcher first against a scripted scan and a clock the test moves, then against
 * real files in a temporary home. The watcher gets its scan, its time and its count of dependent
 * tunnels as callables, so a test steers it by changing what these return and then waits for its
 * signals. State shared with a scan is atomic or held under a mutex, as scans go through the work
 * runner. Tests wait for started() before changing anything, because the first read only sets the
 * state that later ones are compared with.
 */
#include "app/sign_in_watcher.h"

#include "aws/api/credential_time.h"
#include "aws/api/sso_token.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/workers.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace velmora::app
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point T0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 9h;

// A scan whose answer the test sets, and a clock the test moves.
class ScriptedSignIns
{
public:
    void set(std::vector<aws::SignIn> sign_ins)
    {
        const std::lock_guard lock(mutex_);
        scan_.sign_ins = std::move(sign_ins);
    }
    aws::SignInScan scan()
    {
        // Counted as the scan begins, so a test that sees the number knows only that a scan was
        // entered, not that the watcher has dealt with its result. Tests that expect silence
        // therefore wait a little longer.
        ++scans;
        const std::lock_guard lock(mutex_);
        return scan_;
    }

    std::atomic<int> scans{0};

private:
    std::mutex mutex_;
    aws::SignInScan scan_;
};

aws::SignIn corp(Clock::time_point expires)
{
    return {"sso-session corp", "corp", {"sso-a", "sso-b"}, expires, false};
}

class SignInWatcherTest : public ::testing::Test
{
protected:
    // A check every 5 ms lets a wait of 30 or 40 ms cover several checks.
    std::unique_ptr<SignInWatcher> make(SignInWatchSettings settings = {.debounce = 10ms, .check_interval = 5ms})
    {
        auto watcher = std::make_unique<SignInWatcher>(
            work_, [this] { return signins_.scan(); }, [this] { return now_.load(); },
            [this](const std::vector<std::string>& profiles) {
                // Counts tunnels only if "sso-b", the second profile of corp(), is in the list. A
                // watcher that asked about the first profile alone would get 0 and never warn.
                return std::find(profiles.begin(), profiles.end(), "sso-b") != profiles.end() ? dependents_.load() : 0;
            },
            settings);
        return watcher;
    }

    // at_least is the total since the fixture was made, the scan at start included, so a test has
    // to add up its rescans.
    bool scanned(SignInWatcher& watcher, int at_least)
    {
        return test::wait_until([&] { return watcher.started() && signins_.scans >= at_least; });
    }

    ui::WorkRunner work_;
    ScriptedSignIns signins_;
    std::atomic<Clock::time_point> now_{T0};
    std::atomic<int> dependents_{2};
};

TEST_F(SignInWatcherTest, WarnsOnceTenMinutesBeforeASignInThatRunningTunnelsDependOnEnds)
{
    signins_.set({corp(T0 + 30min)});
    const auto watcher = make();
    QSignalSpy expiring(watcher.get(), &SignInWatcher::expiring);
    watcher->start();
    ASSERT_TRUE(scanned(*watcher, 1));

    // 30 min less 19 min 59 s leaves 10 min 1 s, just outside the ten-minute window.
    now_ = T0 + 19min + 59s;
    QTest::qWait(30);
    EXPECT_EQ(expiring.count(), 0) << "eleven minutes left is not yet the time";

    // Now 9 min 59 s are left, and the signal reports 10: a started minute counts as a whole one.
    now_ = T0 + 20min + 1s;
    ASSERT_TRUE(test::wait_until([&] { return expiring.count() >= 1; }));
    EXPECT_EQ(expiring.at(0).at(0).toString(), "corp");
    EXPECT_EQ(expiring.at(0).at(1).toInt(), 10);
    EXPECT_EQ(expiring.at(0).at(2).toInt(), 2);
    EXPECT_EQ(expiring.at(0).at(3).toString(), "sso-a");
    EXPECT_TRUE(expiring.at(0).at(4).toBool());

    now_ = T0 + 25min;
    const qsizetype before = expiring.count();
    ASSERT_TRUE(test::wait_until([&] { return expiring.count() > before; }));
    EXPECT_EQ(expiring.last().at(1).toInt(), 5) << "told again as the time goes down";
    const auto firsts = [&] {
        // The fifth argument marks a warning as news; the repeats that count the minutes down
        // carry false.
        return std::count_if(expiring.begin(), expiring.end(),
                             [](const QList<QVariant>& e) { return e.at(4).toBool(); });
    };
    EXPECT_EQ(firsts(), 1) << "but only once as news";

    // Signed in again, and that one nears its end too: news again.
    signins_.set({corp(T0 + 60min)});
    watcher->rescan_now();
    ASSERT_TRUE(scanned(*watcher, 2));
    // The new sign-in ends at T0 + 60min, so nine minutes are left and its own first warning is
    // due.
    now_ = T0 + 51min;
    EXPECT_TRUE(test::wait_until([&] { return firsts() == 2; }));
}

TEST_F(SignInWatcherTest, SaysNothingOfASignInNoRunningTunnelUsesOrThatHasEnded)
{
    const struct
    {
        const char* name;
        int dependents;
        Clock::time_point now;
    } cases[] = {
        {"no tunnel depends on it", 0, T0 + 25min},
        {"it has already ended", 2, T0 + 31min},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        signins_.set({corp(T0 + 30min)});
        dependents_ = c.dependents;
        // The clock goes back before each watcher starts, so both begin half an hour before the
        // end. The first case then moves inside the window, where only the lack of dependents
        // keeps it silent; the second moves one minute past the end.
        now_ = T0;
        const auto watcher = make();
        QSignalSpy expiring(watcher.get(), &SignInWatcher::expiring);
        watcher->start();
        ASSERT_TRUE(test::wait_until([&] { return watcher->started(); }));
        now_ = c.now;
        QTest::qWait(40);
        EXPECT_EQ(expiring.count(), 0);
    }
}

TEST_F(SignInWatcherTest, ASignInThatBecomesValidNamesEveryProfileItServesButTheFirstReadTellsNothing)
{
    signins_.set({corp(T0 - 1h)});
    const auto watcher = make();
    QSignalSpy signed_in(watcher.get(), &SignInWatcher::signed_in);
    watcher->start();
    ASSERT_TRUE(scanned(*watcher, 1));

    watcher->rescan_now();
    ASSERT_TRUE(scanned(*watcher, 2));
    QTest::qWait(20);
    EXPECT_EQ(signed_in.count(), 0) << "still expired";

    signins_.set({corp(T0 + 8h)});
    watcher->rescan_now();
    ASSERT_TRUE(test::wait_until([&] { return signed_in.count() == 1; }));
    EXPECT_EQ(signed_in.at(0).at(0).toStringList(), (QStringList{"sso-a", "sso-b"}));

    // The same valid token read again is no new sign-in.
    watcher->rescan_now();
    // The scan at start and three rescans make four.
    ASSERT_TRUE(scanned(*watcher, 4));
    QTest::qWait(20);
    EXPECT_EQ(signed_in.count(), 1);
}

// The real files and the real scan: the CLI (and editors) replace files by rename, which takes them out of a
// file watcher; every later replacement must still be seen.
class SignInFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::write_text(home_ / ".aws/config", CONFIG);
        write_token("2024-01-01T00:00:00Z");
        env_ = {{"HOME", home_.string()},
                {"AWS_CONFIG_FILE", (home_ / ".aws/config").string()},
                {"AWS_SHARED_CREDENTIALS_FILE", (home_ / ".aws/credentials").string()}};
    }

    void replace(const fs::path& file, const std::string& text)
    {
        // The new text is written in the same folder, so the rename stays within one filesystem
        // and puts a different file under the old name in one step.
        const fs::path beside = file.string() + ".new";
        test::write_text(beside, text);
        fs::rename(beside, file);
    }

    void write_token(const std::string& expires_at)
    {
        replace(token_, R"({"accessToken": "t", "expiresAt": ")" + expires_at + "\"}");
    }

    static constexpr const char* CONFIG = "[profile sso-a]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = R\n"
                                          "[sso-session corp]\nsso_start_url = https://corp.example/start\n"
                                          "sso_region = eu-west-1\n";
    // The order of these members matters: home_ is built from dir_ and token_ from home_, and
    // members are initialised in the order they are declared.
    test::TempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path token_ = home_ / ".aws/sso/cache" / (aws::api::sso_cache_key("corp") + ".json");
    core::EnvMap env_;
    ui::WorkRunner work_;
    std::atomic<int> scans_{0};
};

TEST_F(SignInFilesTest, FollowsTheTokenAndTheConfigAcrossReplacementsByRenameAndReadsABurstOnce)
{
    // With a check interval of an hour, no timed check falls within the test, so what it sees must
    // come from the file watches.
    SignInWatcher watcher(
        work_,
        [this] {
            ++scans_;
            return aws::scan_sign_ins(env_);
        },
        [] { return Clock::now(); }, {}, {.debounce = 100ms, .check_interval = 1h});
    QSignalSpy signed_in(&watcher, &SignInWatcher::signed_in);
    QSignalSpy config_changed(&watcher, &SignInWatcher::config_changed);
    watcher.start();
    ASSERT_TRUE(test::wait_until([&] { return watcher.started(); }));
    const int before = scans_;

    const std::string tomorrow = aws::api::format_iso8601(Clock::now() + 24h);
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        write_token("2024-01-01T00:00:00Z");
        write_token(tomorrow);
        ASSERT_TRUE(test::wait_until([&] { return signed_in.count() == round; }));
        EXPECT_EQ(signed_in.at(round - 1).at(0).toStringList(), QStringList{"sso-a"});
        // Expired again for the next round.
        write_token("2024-01-01T00:00:00Z");
        // Longer than the 100 ms debounce, so the expired token is read and remembered. Otherwise
        // the next round could go from valid to valid, which is no new sign-in.
        QTest::qWait(250);
    }
    // Each round makes two bursts, so two rounds need about four reads; six leaves room for a
    // burst that gets split.
    EXPECT_LE(scans_ - before, 6) << "each burst of writes is read about once";

    for (int round = 1; round <= 2; ++round)
    {
        // Each round writes a different profile name, so the text changes both times, and the
        // second round shows that the file is still followed after the first rename.
        replace(home_ / ".aws/config", std::string(CONFIG) + "[profile extra" + std::to_string(round) + "]\n");
        ASSERT_TRUE(test::wait_until([&] { return config_changed.count() == round; }));
    }
}

TEST_F(SignInFilesTest, ATokenRewrittenInPlaceAfterARenameIsStillSeen)
{
    SignInWatcher watcher(
        work_, [this] { return aws::scan_sign_ins(env_); }, [] { return Clock::now(); }, {},
        {.debounce = 30ms, .check_interval = 1h});
    QSignalSpy signed_in(&watcher, &SignInWatcher::signed_in);
    watcher.start();
    ASSERT_TRUE(test::wait_until([&] { return watcher.started(); }));
    // Replaced by rename (the watch on the old file is gone), read, and then written in place: no folder entry
    // changes, only the file's own watch can tell.
    write_token("2024-01-02T00:00:00Z");
    // Ten times the debounce, giving the watcher time to read the replaced file and watch it
    // before it is written again.
    QTest::qWait(300);
    {
        // Truncating keeps the same file under the same name, and the inner block closes the
        // stream, so the whole text is on disk before the wait begins.
        std::ofstream in_place(token_, std::ios::trunc);
        in_place << R"({"accessToken": "t", "expiresAt": ")" << aws::api::format_iso8601(Clock::now() + 24h) << "\"}";
    }
    EXPECT_TRUE(test::wait_until([&] { return signed_in.count() == 1; }));
}

} // namespace
} // namespace velmora::app
