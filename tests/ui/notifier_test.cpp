// What the notifier lets through, on a clock of the test's own, and where the desktop shows it, with stand-ins
// for the desktop's service and the tray icon.

#include "ui/desktop_notifications.h"
#include "ui/notifier.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time never passes by itself here: a test moves now, and the notifier sees the new value at its
// next reading. The members depend on one another in declaration order, since the clock lambda
// reads now and the spy connects to notifier, so both must exist first.
class NotifierTest : public ::testing::Test
{
protected:
    // Reads back what was signalled, in order of emission. The first signal argument is unpacked
    // from its QVariant; if it held no Notification, value() would give a default one, and the
    // title comparison would fail rather than crash.
    std::vector<QString> titles() const
    {
        std::vector<QString> out;
        for (const QList<QVariant>& emitted : notified)
        {
            out.push_back(emitted.at(0).value<Notification>().title);
        }
        return out;
    }

    Clock::time_point now{};
    // The lambda captures this, not a copy of now, so a later assignment to now reaches the
    // notifier.
    Notifier notifier{60s, [this] { return now; }};
    QSignalSpy notified{&notifier, &Notifier::notified};
};

TEST_F(NotifierTest, AtMostOnePerTunnelAMinuteWhateverItIsAboutEachTunnelOnItsOwn)
{
    struct Step
    {
        // Measured from the clock's zero point, not from the step before, so two steps with the
        // same value happen at the same instant.
        std::chrono::milliseconds at;
        // A function rather than a result, so that the call is made only after the clock has been
        // set for its step.
        std::function<bool(Notifier&)> send;
        bool shown;
        const char* what;
    };
    // The steps share one notifier, so each depends on those before it. For t-orders, the
    // notification shown at 0 ms holds back the ones at 30 s and 59999 ms, and the one at exactly
    // 60 s passes: the interval's end is inclusive. Failing and giving up share one limit per
    // tunnel id, while sign-ins are counted apart, even where the profile and the tunnel are both
    // called dev.
    const std::vector<Step> steps = {
        {0ms, [](Notifier& n) { return n.tunnel_failed("t-orders", "orders-db", "refused"); }, true, "the first"},
        {30s, [](Notifier& n) { return n.tunnel_failed("t-orders", "orders-db", "refused"); }, false, "within"},
        {30s, [](Notifier& n) { return n.tunnel_failed("t-cache", "cache", "refused"); }, true, "another tunnel"},
        {59999ms, [](Notifier& n) { return n.gave_up_restarting("t-orders", "orders-db", 6, "refused"); }, false,
         "giving up counts as the same tunnel's"},
        {60s, [](Notifier& n) { return n.gave_up_restarting("t-orders", "orders-db", 6, "refused"); }, true,
         "a minute after the one shown"},
        {61s, [](Notifier& n) { return n.sign_in_expiring("dev", 10min); }, true, "a sign-in is not a tunnel"},
        {62s, [](Notifier& n) { return n.sign_in_expiring("dev", 9min); }, false, "nor twice a minute"},
        {62s, [](Notifier& n) { return n.tunnel_failed("dev", "dev", "refused"); }, true,
         "a tunnel named like a profile is still a tunnel"},
    };
    for (const Step& step : steps)
    {
        now = Clock::time_point(step.at);
        EXPECT_EQ(step.send(notifier), step.shown) << step.what;
    }
    // Five of the eight steps are shown, so five signals are expected. This checks that a
    // held-back notification emits nothing, beyond its call returning false.
    EXPECT_EQ(titles(),
              (std::vector<QString>{"Tunnel orders-db failed", "Tunnel cache failed", "Gave up restarting orders-db",
                                    "Sign-in for dev expires in 10 minutes", "Tunnel dev failed"}));
}

TEST_F(NotifierTest, ASuppressedOneDoesNotPutTheNextOff)
{
    EXPECT_TRUE(notifier.tunnel_failed("t", "db", ""));
    now += 50s;
    // Held back at 50 s. If this attempt restarted the interval, the next one would have to wait
    // until 110 s instead of 60 s.
    EXPECT_FALSE(notifier.tunnel_failed("t", "db", ""));
    now += 10s; // a minute after the one shown, ten seconds after the one held back
    EXPECT_TRUE(notifier.tunnel_failed("t", "db", ""));
}

TEST_F(NotifierTest, TurnedOffItSendsNothingAndCountsNothing)
{
    notifier.set_enabled(false);
    EXPECT_FALSE(notifier.tunnel_failed("t", "db", "refused"));
    EXPECT_FALSE(notifier.gave_up_restarting("t", "db", 6, "refused"));
    EXPECT_FALSE(notifier.sign_in_expiring("dev", 5min));
    // The return values alone would not show that the signal stayed silent, so the spy is checked
    // too.
    EXPECT_EQ(notified.count(), 0);
    notifier.set_enabled(true);
    // The clock has not moved since the refused calls for the same tunnel, so this passes only if
    // they left no time behind.
    EXPECT_TRUE(notifier.tunnel_failed("t", "db", "refused")) << "nothing held back while off counts";
}

TEST_F(NotifierTest, TheIntervalIsASetting)
{
    // Replaces the 60 s given in the fixture. At 4 ms the second call is still held back; at 5 ms,
    // exactly the interval, the third passes.
    notifier.set_interval(5ms);
    EXPECT_TRUE(notifier.tunnel_failed("t", "db", ""));
    now += 4ms;
    EXPECT_FALSE(notifier.tunnel_failed("t", "db", ""));
    now += 1ms;
    EXPECT_TRUE(notifier.tunnel_failed("t", "db", ""));
}

TEST(NotificationTexts, NameTheTunnelAndSayWhyInAFewWords)
{
    // Longer than a body may be: the 200 characters come out as 159 and an ellipsis, 160 in all.
    const QString long_reason = QString(200, QLatin1Char('x'));
    struct Case
    {
        Notification made;
        // An empty body here means the body is not compared, so a case can pin down just the title
        // and the warning flag.
        Notification expected;
    };
    // The edges of the wording: a blank reason gets a stock sentence, a reason of several lines
    // keeps its first, and one restart or one minute is singular. With no reason, the giving-up
    // text ends in a full stop instead of a colon and the reason. Failures and giving up are
    // warnings; an expiring sign-in is not.
    const std::vector<Case> cases = {
        {failure_notification("orders-db", "Connection to destination port failed"),
         {"Tunnel orders-db failed", "Connection to destination port failed", true}},
        {failure_notification("orders-db", "  "), {"Tunnel orders-db failed", "It stopped without saying why.", true}},
        {failure_notification("orders-db", "An error occurred (TargetNotConnected)\n\nDetails follow\n"),
         {"Tunnel orders-db failed", "An error occurred (TargetNotConnected)", true}},
        {failure_notification("orders-db", long_reason),
         {"Tunnel orders-db failed", QString(159, QLatin1Char('x')) + "…", true}},
        {gave_up_notification("orders-db", 6, "Connection refused"),
         {"Gave up restarting orders-db", "Still failing after 6 restarts: Connection refused", true}},
        {gave_up_notification("orders-db", 1, ""),
         {"Gave up restarting orders-db", "Still failing after 1 restart.", true}},
        {sign_in_notification("dev-admin", 10min),
         {"Sign-in for dev-admin expires in 10 minutes",
          "Its tunnels stop working then. Sign in again to keep them running.", false}},
        {sign_in_notification("dev-admin", 1min), {"Sign-in for dev-admin expires in 1 minute", {}, false}},
        {sign_in_notification("dev-admin", 0min), {"Sign-in for dev-admin expires now", {}, false}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.made.title, c.expected.title);
        if (!c.expected.body.isEmpty())
        {
            EXPECT_EQ(c.made.body, c.expected.body) << c.made.title.toStdString();
        }
        EXPECT_EQ(c.made.warning, c.expected.warning) << c.made.title.toStdString();
    }
}

// The desktop's service and the tray icon as the test wants them: taking or refusing, now or later.
class DesktopRouteTest : public ::testing::Test
{
protected:
    DesktopNotifications& notifications()
    {
        if (!made_)
        {
            made_ = std::make_unique<DesktopNotifications>(
                DesktopNotifications::Parts{.desktop =
                                                [this](const Notification& n, std::function<void(bool)> done) {
                                                    // Recorded before any answer is given, so desktop
                                                    // lists what was offered to the service, including
                                                    // what it refused.
                                                    desktop.push_back(n.title);
                                                    if (answer_later)
                                                    {
                                                        // Keeps the answer for the test to give by hand. The
                                                        // return matters: done has been moved from and must
                                                        // not be called below.
                                                        pending.push_back(std::move(done));
                                                        return;
                                                    }
                                                    done(desktop_takes);
                                                },
                                            .tray =
                                                [this](const Notification& n) {
                                                    // The return value reports whether the tray could
                                                    // show it, and tray records only what was shown.
                                                    if (tray_shown)
                                                    {
                                                        tray.push_back(n.title);
                                                    }
                                                    return tray_shown;
                                                }});
        }
        return *made_;
    }

    bool desktop_takes = true;
    bool answer_later = false;
    bool tray_shown = true;
    std::vector<QString> desktop;
    std::vector<QString> tray;
    std::vector<std::function<void(bool)>> pending;
    test::LogCapture log{"tarnlink.ui.notifications"};
    std::unique_ptr<DesktopNotifications> made_;
};

TEST_F(DesktopRouteTest, TheDesktopsServiceFirstAndNotTheTrayToo)
{
    notifications().show(failure_notification("orders-db", "refused"));
    EXPECT_EQ(desktop, std::vector<QString>{"Tunnel orders-db failed"});
    EXPECT_TRUE(tray.empty());
    // The ordinary route leaves no trace in the log; the tests below expect a message only where
    // the service refuses.
    EXPECT_TRUE(log.records().empty());
}

TEST_F(DesktopRouteTest, WhereTheServiceRefusesTheTrayShowsItSayingSoOnce)
{
    desktop_takes = false;
    notifications().show(failure_notification("orders-db", "refused"));
    notifications().show(failure_notification("cache", "refused"));
    EXPECT_EQ(desktop.size(), 2U) << "each is offered to the service, which may have come back";
    EXPECT_EQ(tray, (std::vector<QString>{"Tunnel orders-db failed", "Tunnel cache failed"}));
    // Two refusals, one message: the fallback is logged the first time only, though both
    // notifications reach the tray.
    EXPECT_EQ(log.messages(spdlog::level::info).size(), 1U);
}

TEST_F(DesktopRouteTest, ARefusalThatComesLaterStillReachesTheTray)
{
    answer_later = true;
    notifications().show(failure_notification("orders-db", "refused"));
    // Still undecided: the tray must wait for the service's answer, or a notification it accepts
    // later would appear twice.
    EXPECT_TRUE(tray.empty());
    // An ASSERT, since front() on an empty vector would be undefined.
    ASSERT_EQ(pending.size(), 1U);
    pending.front()(false);
    EXPECT_EQ(tray, std::vector<QString>{"Tunnel orders-db failed"});
}

TEST_F(DesktopRouteTest, WithNeitherNothingIsShownAndThatIsLoggedOnce)
{
    desktop_takes = false;
    tray_shown = false;
    notifications().show(failure_notification("orders-db", "refused"));
    notifications().show(failure_notification("cache", "refused"));
    EXPECT_TRUE(tray.empty());
    // Comparing with a one-element list checks both the wording and that the second failure adds
    // no further message.
    EXPECT_EQ(log.messages(spdlog::level::info),
              std::vector<std::string>{"Neither a notification service nor a tray icon; notifications are not shown"});
}

TEST_F(DesktopRouteTest, AnAnswerAfterTheNotificationsAreGoneIsDropped)
{
    answer_later = true;
    notifications().show(failure_notification("orders-db", "refused"));
    // The callback outlives the object because the fixture's pending list owns it. Answering it
    // now must neither touch the destroyed object nor reach the tray, although tray_shown is still
    // true.
    made_.reset();
    pending.front()(false);
    EXPECT_TRUE(tray.empty());
}

TEST(SessionBusNotifications, WithoutASessionBusRefuseAtOnceAndStartNone)
{
    // As CI and a bare X server have it: no bus address, no bus socket in the runtime folder.
    const test::TempDir runtime;
    // The runtime folder is new and empty, so no bus socket can be found there, whatever session
    // the test is run from.
    const test::ScopedEnv no_bus({{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
    // Starts without a value, to tell "refused" from "never answered".
    std::optional<bool> taken;
    session_bus_notifications()(failure_notification("orders-db", "refused"), [&](bool t) { taken = t; });
    // An empty optional does not equal false, so this fails if the callback was not run. No event
    // loop runs in between, so the refusal has to come before the call returns.
    EXPECT_EQ(taken, false);
}

} // namespace
} // namespace velmora::ui
