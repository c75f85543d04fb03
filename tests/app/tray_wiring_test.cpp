// The controller's side of the tray: closing the window with and without the keep-running choice and a tray to
// come back through, the Quit items, and which tunnel failures reach the desktop as notifications. A tray is
// there or not as the test says; what the desktop is handed is recorded.

#include "app/app_controller.h"
#include "support/controller_parts.h"

#include "core/config.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/temp_home.h"
#include "support/widgets.h"
#include "ui/main_window.h"
#include "ui/notifier.h"
#include "ui/small_dialogs.h"
#include "ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

// start() builds a real controller over offline services, and run_and() drives its event loop for
// the tests that need one. controller_ is declared last and so destroyed first, while the paths
// and dialogs it was given still exist.
class TrayWiring : public ::testing::Test
{
protected:
    // The flag belongs to the application object and outlives a controller. Left off by a test
    // that hid its window in the tray, it would change how later runs in the same process end, so
    // it goes back to Qt's default here.
    ~TrayWiring() override { QGuiApplication::setQuitOnLastWindowClosed(true); }

    // The preferences reach the controller through the config file, not as an argument, so the
    // file has to be written before the controller is built. The services lambda copies
    // tray_available because it is called after start() has returned.
    void start(const core::Preferences& preferences, bool tray_available)
    {
        core::AppConfig saved;
        saved.preferences = preferences;
        saved.last_profile = "dev";
        // The one saved definition: a failure of t-orders can be reported as orders-db, while an
        // id without a definition has just the id to go by.
        saved.profile("dev").tunnels = {{.id = "t-orders",
                                         .name = "orders-db",
                                         .target_instance = "i-12345678",
                                         .remote_port = 5432,
                                         .local_port = 15432}};
        core::config::save(saved, paths_.config_file());
        Services services = test::offline_services();
        services.tray_available = [tray_available] { return tray_available; };
        // Records the notification as "title | body" and answers done(true) before returning, so
        // no delivery is left waiting for an answer.
        services.notify_desktop = [this](const ui::Notification& n, const std::function<void(bool)>& done) {
            desktop_.push_back(n.title + " | " + n.body);
            done(true);
        };
        controller_ =
            std::make_unique<AppController>(std::vector<std::string>{"velmora"}, paths_, std::move(services), dialogs_);
        // The timings are handed over here. A test that wants shorter ones must change timings_
        // before it calls start().
        controller_->set_control_timings(timings_);
    }

    // Runs the application, doing `step` once it runs; answers whether the run ended by itself (within a bound).
    bool run_and(const std::function<void()>& step)
    {
        bool ended_by_bound = false;
        // A zero timer fires once the event loop turns, so the step sees the application running.
        // With the controller as context object, the step is dropped if the controller is
        // destroyed first.
        QTimer::singleShot(0, controller_.get(), step);
        QTimer bound;
        bound.setSingleShot(true);
        // Keeps a run that nobody ends from hanging the test. It exits with 0 as well, so the exit
        // code cannot tell the two endings apart and the flag has to.
        QObject::connect(&bound, &QTimer::timeout, [&] {
            ended_by_bound = true;
            QCoreApplication::exit(0);
        });
        bound.start(5s);
        EXPECT_EQ(controller_->run(), 0);
        return !ended_by_bound;
    }

    ui::MainWindow& window() { return *controller_->window(); }
    // Finds the item by its exact text. When there is none, the failure names the text that was
    // looked for.
    QAction* tray_action(const QString& text)
    {
        for (QAction* action : controller_->tray()->menu()->actions())
        {
            if (action->text() == text)
            {
                return action;
            }
        }
        ADD_FAILURE() << "the tray's menu has no " << text.toStdString();
        return nullptr;
    }

    test::TempDir dir_;
    core::Paths paths_{dir_ / "home"};
    test::FakeDialogs dialogs_;
    ControlTimings timings_{};
    std::vector<QString> desktop_;
    std::unique_ptr<AppController> controller_;
};

// A close hides the window when both conditions hold, and otherwise decides the quit. With the
// choice on but no tray, for instance, close() is accepted, QuitFlow has decided and the run ends
// without help.
TEST_F(TrayWiring, ClosingTheWindowHidesItOnlyWithTheChoiceOnAndATrayToComeBackThrough)
{
    struct Case
    {
        const char* what;
        bool keep_running;
        bool tray;
        bool hides;
    };
    const Case cases[] = {
        {"the choice on, with a tray", true, true, true},
        {"the choice on, without a tray: nothing could bring the window back", true, false, false},
        {"the choice off, with a tray", false, true, false},
        {"the choice off, without a tray", false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        start({.keep_running_in_tray = c.keep_running}, c.tray);
        bool closed = false;
        const bool ended = run_and([&] {
            ASSERT_TRUE(window().isVisible());
            closed = window().close();
            EXPECT_FALSE(window().isVisible());
            EXPECT_EQ(test::part_of<QuitFlow>(*controller_).decided(), !c.hides);
            EXPECT_EQ(QGuiApplication::quitOnLastWindowClosed(), !c.hides);
            // The Quit is posted instead of triggered in place, so this step and its checks return
            // before the run starts to end.
            if (c.hides)
            {
                // Still running: the tray's Quit ends it.
                QTimer::singleShot(0, controller_.get(), [&] { tray_action("Quit")->trigger(); });
            }
        });
        // close() answers false when the window refuses the close event, which is what hiding in
        // the tray looks like to the caller.
        EXPECT_EQ(closed, !c.hides);
        EXPECT_TRUE(ended) << "the close, or the tray's Quit, ended the run";
        EXPECT_EQ(controller_->shutdown_count(), 1);
        // make_unique in start() builds the new controller before the assignment drops the old
        // one. Without this reset, two of them would exist side by side over the same config file.
        controller_.reset();
    }
}

// The window stays hidden when all three conditions hold; the other rows each take one of them
// away and expect it shown.
TEST_F(TrayWiring, AStartAtLoginWaitsInTheTrayOnlyWhenItKeepsRunningThereAndATrayIsThere)
{
    struct Case
    {
        const char* what;
        bool at_login;
        bool keep_running;
        bool tray;
        bool shown;
    };
    const Case cases[] = {
        {"at login, kept in the tray", true, true, true, false},
        {"at login, without a tray", true, true, false, true},
        {"at login, not kept in the tray", true, false, true, true},
        {"started by hand, kept in the tray", false, true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        start({.keep_running_in_tray = c.keep_running}, c.tray);
        // Set before the run, because the run decides whether the window is shown at the start.
        controller_->set_started_at_login(c.at_login);
        const bool ended = run_and([&] {
            EXPECT_EQ(window().isVisible(), c.shown);
            if (!c.shown)
            {
                tray_action("Show Window")->trigger();
                EXPECT_TRUE(window().isVisible()) << "the tray brings it";
            }
            // Nothing here closes the window or quits, so the step has to post the exit itself.
            QTimer::singleShot(0, controller_.get(), [] { QCoreApplication::exit(0); });
        });
        EXPECT_TRUE(ended);
        controller_.reset();
    }
}

TEST_F(TrayWiring, HiddenInTheTrayShowWindowBringsItBackAndEitherQuitItemStillEndsTheRun)
{
    // The items are stored as functions because no controller, and so no menu, exists yet when
    // this table is built.
    const std::vector<std::pair<const char*, std::function<QAction*()>>> quits = {
        {"the tray's Quit", [this] { return tray_action("Quit"); }},
        {"the menu bar's Quit", [this] { return window().quit_action; }},
    };
    for (const auto& [what, quit] : quits)
    {
        SCOPED_TRACE(what);
        start({.keep_running_in_tray = true}, true);
        // The init-capture gives the step its own copy of the function bound by the loop.
        const bool ended = run_and([&, quit = quit] {
            EXPECT_FALSE(window().close());
            EXPECT_FALSE(window().isVisible());
            tray_action("Show Window")->trigger();
            EXPECT_TRUE(window().isVisible()) << "back from the tray";
            EXPECT_FALSE(window().close()) << "and into it again";
            // Two closes into the tray must leave the controller out of its closing state; the
            // Quit item below is what starts it.
            EXPECT_FALSE(controller_->closing());
            quit()->trigger();
            EXPECT_TRUE(test::part_of<QuitFlow>(*controller_).decided()) << "the quit decision ran";
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(controller_->shutdown_count(), 1);
        controller_.reset();
    }
}

TEST_F(TrayWiring, AFailureIsNotifiedByNameOnceAMinuteAndNotAtAllWithTheSwitchOff)
{
    for (const bool on : {true, false})
    {
        SCOPED_TRACE(on ? "on" : "off");
        // The recorder belongs to the fixture, so without this the second pass would still hold
        // the two entries of the first.
        desktop_.clear();
        start({.desktop_notifications = on}, false);
        // Three failures give two notifications: the repeat for t-orders falls inside the
        // interval, while t-gone is another tunnel and is not held back by it.
        Q_EMIT controller_->tunnels()->failed("t-orders", "Connection to destination port failed");
        Q_EMIT controller_->tunnels()->failed("t-orders", "Connection to destination port failed");
        Q_EMIT controller_->tunnels()->failed("t-gone", "Connection refused"); // no definition: named by its id
        EXPECT_EQ(desktop_, on ? (std::vector<QString>{"Tunnel orders-db failed | Connection to destination port "
                                                       "failed",
                                                       "Tunnel t-gone failed | Connection refused"})
                               : std::vector<QString>{});
        controller_.reset();
    }
}

TEST_F(TrayWiring, GivingUpIsNotifiedBeforeTheFailureThatCausedItWhichIsHeldBack)
{
    // The restart comes after 20 ms and the interval is 5 ms, so the interval has passed by the
    // second failure. What holds that one back is the giving up, not the rate limit.
    timings_.restart_base_delay = 20ms;
    timings_.restart_max_attempts = 1;
    timings_.notification_interval = 5ms;
    start({.restart_failed_tunnels = true}, false);
    auto& restarts = test::part_of<RestartPolicy>(*controller_);
    Q_EMIT controller_->tunnels()->failed("t-orders", "Connection refused");
    // A pending restart shows that the first failure was taken up. Once it is no longer pending
    // the single permitted attempt is spent, and the next failure leads to giving up.
    ASSERT_TRUE(restarts.pending("t-orders"));
    ASSERT_TRUE(test::wait_until([&] { return !restarts.pending("t-orders"); }));
    Q_EMIT controller_->tunnels()->failed("t-orders", "Connection refused"); // the restart failed as well
    EXPECT_EQ(desktop_, (std::vector<QString>{"Tunnel orders-db failed | Connection refused",
                                              "Gave up restarting orders-db | Still failing after 1 restart."}));
}

TEST_F(TrayWiring, NothingIsNotifiedOnceTheQuitIsDecided)
{
    start({}, false);
    // Decides the quit directly, without an event loop, so the failure below arrives after the
    // decision but before any shutdown.
    test::part_of<QuitFlow>(*controller_).decide();
    Q_EMIT controller_->tunnels()->failed("t-orders", "Terminated");
    EXPECT_TRUE(desktop_.empty());
}

TEST_F(TrayWiring, SavedPreferencesTakeEffectAtOnce)
{
    start({}, true);
    controller_->tray()->show();
    // The answer runs in place of the modal loop: it sets both boxes and clicks the real Save
    // button, so the dialog's own result is returned.
    dialogs_.answer_modal([](QDialog& shown) {
        auto& preferences = dynamic_cast<ui::PreferencesDialog&>(shown);
        preferences.notifications_box()->setChecked(false);
        preferences.keep_running_box()->setChecked(true);
        preferences.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        return preferences.result();
    });
    test::part_of<SettingsCommands>(*controller_).open_preferences();
    EXPECT_FALSE(test::part_of<ui::Notifier>(*controller_).enabled());
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    // Shown first, because a window that was hidden all along would make the last check below pass
    // without proving anything.
    window().show();
    EXPECT_FALSE(window().close()) << "the window goes to the tray";
    EXPECT_FALSE(window().isVisible());
}

} // namespace
} // namespace velmora::app
