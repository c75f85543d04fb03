/*
 * Builds the real application controller on a temporary home folder, with offline services and
 * fake dialogs, and checks its start-up, its event loop and its shutdown. Because run() blocks
 * until the application quits, tests that call it first queue a zero timer, whose callback acts
 * inside the loop and ends it. Tests of damaged files write them before construction, since the
 * constructor is what reads them. Log captures and replaced services are likewise set up before
 * the controller, so that they see its construction too. What is left after shutdown is then read
 * from the log, the recorded service calls and the files in the home folder.
 */
#include "app/app_controller.h"
#include "app/single_instance.h"
#include "support/controller_parts.h"

#include "core/cancel.h"
#include "core/config.h"
#include "core/json_text.h"
#include "core/runtime_file.h"
#include "sessions/terminal_registry.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/workers.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace velmora::app
{
namespace
{

// Separates what construction does from what run() does: the constructor creates the window and
// the tmp folder but shows nothing, and run() makes the window visible.
TEST(AppController, BuildsTheWindowOnItsSetupPageAndRunsUntilQuit)
{
    test::TempDir dir;
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_TRUE(controller.window()->showing_setup());
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/tmp"));
    EXPECT_EQ(QCoreApplication::applicationName(), "Velmora");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "0.3.0");

    // Fires only once run() has entered the event loop, so it sees the window already shown.
    // Quitting before the loop runs would have no effect.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(controller.window()->isVisible());
        QCoreApplication::quit();
    });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_TRUE(controller.closing());
    // The test never calls shutdown() itself, so the one count comes from run().
    EXPECT_EQ(controller.shutdown_count(), 1);
}

TEST(AppController, RunsWithoutATrayIconWhereTheDesktopHasNoneAndSaysSoOnce)
{
    // A precondition of the test: with a real tray the checks below would not apply, so it stops
    // here.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    test::TempDir dir;
    test::LogCapture log("tarnlink.ui.tray");
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    ASSERT_NE(controller.tray(), nullptr);
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(controller.window()->isVisible());
        EXPECT_FALSE(controller.tray()->shown());
        // The tray's menu still works; its Quit closes the window, which ends the run.
        controller.tray()->menu()->actions().back()->trigger();
    });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_FALSE(controller.window()->isVisible());
    // Counted after the whole run, so a note repeated at show or at shutdown would fail here as
    // well.
    EXPECT_EQ(log.messages(spdlog::level::info).size(), 1U);
}

TEST(AppController, TheQuitMenuItemClosesTheWindowAndEndsTheRun)
{
    test::TempDir dir;
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    // isVisibleTo asks whether the label would show if the window did. Plain isVisible would be
    // false for any label here, because the window itself is still hidden.
    EXPECT_FALSE(controller.window()->hint_label()->isVisibleTo(controller.window()))
        << "the setup page shows no main-view labels in the status bar";
    QTimer::singleShot(0, [&] { controller.window()->quit_action->trigger(); });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_FALSE(controller.window()->isVisible());
}

TEST(AppController, TheTraysShowWindowBringsTheWindowBack)
{
    test::TempDir dir;
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    ASSERT_FALSE(controller.window()->isVisible());
    // The signal is emitted directly, which tests the controller's answer to it without needing a
    // tray icon on the desktop.
    Q_EMIT controller.tray()->show_window_requested();
    EXPECT_TRUE(controller.window()->isVisible());
    controller.window()->hide();
}

TEST(AppController, ALaterStartOnTheSameFolderBringsTheWindowForward)
{
    // Bounds both the later start's attempt and this test's wait for it, so a missing answer fails
    // the test instead of hanging it.
    constexpr int BOUND_MS = 20000;
    test::TempDir dir;
    test::FakeDialogs dialogs;
    const core::Paths paths(dir / "home");
    AppController controller({"velmora"}, paths, test::offline_services(), dialogs);
    ASSERT_FALSE(controller.window()->isVisible());

    // The later start blocks on its own thread while this one's event loop answers.
    std::atomic<int> answered{-1};
    std::thread later([&] { answered = ask_running_app_to_show(paths, BOUND_MS) ? 1 : 0; });
    // qWaitFor keeps processing events, which the controller needs to answer. Joining straight
    // away would block the very loop the other thread waits for. The check is not fatal, because
    // leaving the test before join() would destroy a joinable thread and terminate the process.
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered.load() >= 0; }, BOUND_MS));
    later.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_TRUE(controller.window()->isVisible());
    controller.window()->hide();

    // The server name depends on the home folder, so apps on different folders do not find each
    // other.
    EXPECT_NE(instance_server_name(paths), instance_server_name(core::Paths(dir / "other")));
    EXPECT_FALSE(ask_running_app_to_show(core::Paths(dir / "other"), BOUND_MS)) << "no app runs there";
}

TEST(AppController, SigtermQuitsThroughTheNormalPathAndShutdownRunsOnce)
{
    test::TempDir dir;
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    // Raised inside the loop, when run() has begun. Under its default action SIGTERM would end the
    // test process, so returning 0 from run() shows that the signal was handled.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_EQ(controller.shutdown_count(), 1);
    // run() has already shut down, so this second call must leave the count at 1.
    controller.shutdown();
    EXPECT_EQ(controller.shutdown_count(), 1);
}

TEST(AppController, ShutdownWaitsBoundedlyForBackgroundWorkAndDropsUndeliveredResults)
{
    test::TempDir dir;
    test::LogCapture log("tarnlink.app");
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, core::Paths(dir / "home"), test::offline_services(), dialogs);
    // The task below cannot finish during the wait, so the test always spends this time in full;
    // 50 ms keeps it short.
    controller.set_shutdown_wait_ms(50);
    std::atomic<bool> release{false};
    bool delivered = false;
    QTimer::singleShot(0, [&] {
        controller.work().submit(
            [&release] {
                // Looks at no cancel token, so nothing but release can end it. This is the case
                // where shutdown has to give up waiting.
                while (!release.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            },
            [&delivered] { delivered = true; }, [&delivered](std::exception_ptr) { delivered = true; });
        QCoreApplication::quit();
    });
    controller.run();
    // Set only after run() has returned, so the task was certainly still running when the wait ran
    // out.
    release = true;
    EXPECT_FALSE(delivered);
    EXPECT_EQ(log.messages(spdlog::level::warn, "Background work did not finish before shutdown").size(), 1U);
    // The slow task, and the start-up environment check's and orphan scan's results when the quit came before
    // their delivery.
    const auto dropped = log.messages(spdlog::level::info, "Dropped ");
    // One summary line is expected however many results were dropped. The number in it is 1 for
    // the slow task alone, and up to 3 depending on how far the two start-up tasks got.
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_TRUE(dropped[0] == "Dropped 1 undelivered result(s) at shutdown" ||
                dropped[0] == "Dropped 2 undelivered result(s) at shutdown" ||
                dropped[0] == "Dropped 3 undelivered result(s) at shutdown")
        << dropped[0];
    // The task refers to release on this stack, so it must end before the test does. Processing
    // events afterwards gives a late result its chance to arrive, which makes the final check
    // meaningful.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

// Two tasks sleep on separate cancel sources. The order under test is: cancel the tasks, wait up
// to the bound, then cancel the backstops that are still running.
TEST(AppController, ShutdownCancelsBackgroundWorkFirstAndTheBackstopsAfterTheirWait)
{
    using namespace std::chrono_literals;
    test::TempDir dir;
    test::LogCapture log("tarnlink.app");
    test::LogCapture workers("tarnlink.ui.workers");
    test::FakeDialogs dialogs;
    const core::CancelSource tasks;
    const core::CancelSource backstops;
    std::vector<std::string> cancelled;
    std::atomic<bool> load_ended{false};
    bool load_ended_before_backstops = false;
    Services services = test::offline_services();
    // Replaces the service hooks so that each records its name before cancelling its source; the
    // vector then holds the order in which shutdown called them.
    services.cancel_tasks = [&] {
        cancelled.emplace_back("tasks");
        tasks.cancel();
    };
    services.cancel_backstops = [&] {
        cancelled.emplace_back("backstops");
        // Samples the flag at the moment the backstops are cancelled. It is true only if the load
        // had the wait in which to end, so a shutdown that cancelled both at once would be likely
        // to fail here.
        load_ended_before_backstops = load_ended.load();
        backstops.cancel();
    };
    AppController controller({"velmora"}, core::Paths(dir / "home"), services, dialogs);
    // Long enough for the cancelled load to wake and set its flag, while the backstop sleeps
    // through it and causes the warning.
    controller.set_shutdown_wait_ms(300);
    bool delivered = false;
    QTimer::singleShot(0, [&] {
        // An inventory load and a TerminateSession against an endpoint that never answers: only a cancel ends them.
        controller.work().submit(
            [&load_ended, token = tasks.token()] {
                // A cancel cuts the sleep short and lets the code go on, so the flag is set before
                // the throw on the last line ends the task as cancelled.
                token.sleep_for(60s);
                load_ended = true;
                token.throw_if_cancelled();
            },
            [&delivered] { delivered = true; }, [&delivered](std::exception_ptr) { delivered = true; });
        controller.work().submit(
            [token = backstops.token()] {
                token.sleep_for(60s);
                token.throw_if_cancelled();
            },
            [&delivered] { delivered = true; }, [&delivered](std::exception_ptr) { delivered = true; });
        QCoreApplication::quit();
    });
    const auto started = std::chrono::steady_clock::now();
    controller.run();
    // Waits for both tasks, which use objects on this stack. The limit is 10 s, well below their
    // 60 s sleep, so a task that missed its cancel makes this false.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(cancelled, (std::vector<std::string>{"tasks", "backstops"}));
    EXPECT_TRUE(load_ended_before_backstops) << "the load was cancelled before the wait, not after it";
    EXPECT_EQ(log.messages(spdlog::level::warn, "Background work did not finish before shutdown").size(), 1U)
        << "the backstop had the wait";
    EXPECT_LT(elapsed, 10s) << "not the tasks' 60 s";
    // One line for each of the two tasks: both ended through throw_if_cancelled and not by
    // returning normally.
    EXPECT_EQ(workers.messages(spdlog::level::info, "Background task cancelled").size(), 2U);
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

TEST(AppController, LoadsDamagedStateFilesWithoutStoppingStartUp)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    // Cut off in the middle of an array, so it does not parse as JSON.
    test::write_text(paths.history_file(), "[1, 2");
    // The length is given because a string built from the literal alone would stop at the first
    // zero byte and be empty.
    test::write_text(paths.ui_state_file(), std::string("\0\0\0", 3));
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, paths, test::offline_services(), dialogs);
    EXPECT_TRUE(test::part_of<app::ViewStateKeeper>(controller).history().empty());
    EXPECT_EQ(test::part_of<app::ViewStateKeeper>(controller).ui_state(), core::UIState{});
    // The two files are treated differently: the damaged UI state is set aside under a new name,
    // while the history file remains at its path.
    EXPECT_TRUE(std::filesystem::exists(paths.home() / "ui-state.json.bad"));
    EXPECT_TRUE(std::filesystem::exists(paths.history_file()));
}

TEST(AppController, DamagedConfigIsMovedAsideAndDefaultsAreUsed)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    test::write_text(paths.config_file(), "{ not json");
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, paths, test::offline_services(), dialogs);
    EXPECT_EQ(controller.config(), core::AppConfig{});
    EXPECT_FALSE(std::filesystem::exists(paths.config_file()));
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths.home()))
    {
        // The rest of the name is a time stamp the test does not know, so it matches the prefix
        // only: rfind with position 0 can match nowhere but at the start.
        if (entry.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
        {
            ++backups;
            EXPECT_EQ(test::read_text(entry.path()), "{ not json");
        }
    }
    // Exactly one backup with the original bytes: the damaged file was neither copied twice nor
    // rewritten on the way.
    EXPECT_EQ(backups, 1);
}

// "YYYYMMDD-HHMMSS" of `moment` in the process's local time, as backup names carry it.
std::string local_stamp(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The stamp needs 15 characters and a terminating zero, so 32 bytes are ample. With the local
    // time at UTC, 07:00 on 5 March 2026 gives "20260305-070000".
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Takes every backup name for one fixed moment, so the damaged file has nowhere to go, then frees
// one name to show that saving recovers by itself.
TEST(AppController, ADamagedConfigThatCannotBeMovedAsideIsNeverSavedOver)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    // sys_days counts in UTC, while backup names carry local time; local_stamp bridges the two, so
    // the test works in any time zone.
    const auto moment = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{7};
    const std::string first_backup = "config.json.corrupt-" + local_stamp(moment);
    for (int n = 0; n < core::config::MAX_BACKUPS_PER_STAMP; ++n)
    {
        // Candidate 0 is the bare name, later ones add ".1", ".2" and so on up to one below the
        // limit. Each is made a folder with a file in it, so the name is occupied by something a
        // file cannot replace.
        test::write_text(paths.home() / (n == 0 ? first_backup : first_backup + "." + std::to_string(n)) / "keep", "x");
    }
    test::write_text(paths.config_file(), "{ not json");
    Services services = test::offline_services();
    // The clock must stand still: a stamp one second later would give the controller a fresh set
    // of free names.
    services.now = [moment] { return moment; };
    test::LogCapture log("tarnlink.app");
    test::FakeDialogs dialogs;
    AppController controller({"velmora"}, paths, services, dialogs);

    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("could not be moved aside; it stays as it is"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("nowhere"), std::string::npos) << warnings[0];

    // Saving would destroy the only copy of the user's damaged settings, so it has to fail, leave
    // the bytes alone and tell the user in one dialog.
    EXPECT_FALSE(controller.save_config());
    EXPECT_EQ(test::read_text(paths.config_file()), "{ not json");
    ASSERT_EQ(dialogs.messages().size(), 1U);
    EXPECT_EQ(dialogs.messages()[0].title, "Settings not saved");
    EXPECT_TRUE(dialogs.messages()[0].text.startsWith("Could not save your change: the damaged "));

    // One free name is enough. The next save first moves the damaged file there and only then
    // writes the new config, which the following checks read back.
    std::filesystem::remove_all(paths.home() / first_backup);
    EXPECT_TRUE(controller.save_config());
    EXPECT_EQ(test::read_text(paths.home() / first_backup), "{ not json");
    EXPECT_EQ(core::config::load(paths.config_file()).config, controller.config());
    // Still the one message from the failed save; the successful one adds none.
    EXPECT_EQ(dialogs.messages().size(), 1U);
}

TEST(AppController, BuildsTheTunnelManagerAndTerminalLauncherThroughItsServicesAndCallsNothingElse)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    core::AppConfig saved;
    saved.preferences.terminal = "iTerm2";
    core::config::save(saved, paths.config_file());

    auto calls = std::make_shared<test::ServiceCalls>();
    Services services = test::offline_services(calls);
    std::filesystem::path runtime_file;
    std::filesystem::path scratch_dir;
    QObject* manager_parent = nullptr;
    QObject* launcher_parent = nullptr;
    // The init capture copies the original factory before the assignment replaces it, so the
    // wrapper can note its arguments and still call through. The original also records its name in
    // calls.
    services.make_tunnel_manager = [&, build = services.make_tunnel_manager](const std::filesystem::path& file,
                                                                             QObject* parent) {
        runtime_file = file;
        manager_parent = parent;
        return build(file, parent);
    };
    services.make_terminal_launcher =
        [&, build = services.make_terminal_launcher](const std::filesystem::path& dir_path, QObject* parent,
                                                     sessions::EmulatorName emulator) {
            scratch_dir = dir_path;
            launcher_parent = parent;
            return build(dir_path, parent, emulator);
        };

    test::FakeDialogs dialogs;
    // A QPointer turns null when its object is destroyed, which lets the last check see that the
    // manager is gone without touching freed memory.
    QPointer<sessions::TunnelManager> tunnels;
    {
        // The inner scope destroys the controller before the checks that follow it, so they look
        // at what remains afterwards.
        AppController controller({"velmora"}, paths, services, dialogs);
        tunnels = controller.tunnels();
        ASSERT_NE(tunnels, nullptr);
        ASSERT_NE(controller.terminal(), nullptr);
        EXPECT_EQ(runtime_file, paths.runtime_file());
        EXPECT_EQ(scratch_dir, paths.tmp_dir());
        EXPECT_EQ(manager_parent, controller.window());
        EXPECT_EQ(launcher_parent, controller.window());
#if defined(__APPLE__)
        EXPECT_EQ(controller.terminal()->emulator(), sessions::EmulatorName::ITERM2);
#else
        // A macOS name read on Linux means the Linux default, and the stored text stays as it was.
        EXPECT_EQ(controller.terminal()->emulator(), sessions::default_emulator(sessions::Platform::LINUX));
#endif
        // The setting is kept as text and only interpreted for the launcher, so a config shared
        // between platforms does not lose its value.
        EXPECT_EQ(controller.config().preferences.terminal, "iTerm2");
        EXPECT_EQ(&controller.dialogs(), &dialogs);

        // Construction calls no AWS, tool probe or ps: every pool service would have recorded its name.
        EXPECT_EQ(calls->names(), (std::vector<std::string>{"make_terminal_launcher", "make_tunnel_manager"}));
        // The previous run's entries are still there for the orphan scan to read.
        EXPECT_FALSE(std::filesystem::exists(paths.runtime_file()));

        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        EXPECT_EQ(controller.run(), 0);
        EXPECT_EQ(controller.shutdown_count(), 1);
    }
    // Running starts the environment check and the orphan scan, side by side on the pool; shutdown leaves the
    // runtime file empty.
    const std::vector<std::string> names = calls->names();
    // Fatal, because the lines below index up to names[3].
    ASSERT_EQ(names.size(), 4U) << ::testing::PrintToString(names);
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 2)),
              (std::vector<std::string>{"make_terminal_launcher", "make_tunnel_manager"}));
    // Both tasks start on the pool together, so either may record its name first, and both orders
    // are accepted.
    EXPECT_TRUE((names[2] == "check_environment" && names[3] == "scan_orphans") ||
                (names[2] == "scan_orphans" && names[3] == "check_environment"))
        << ::testing::PrintToString(names);
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_TRUE(dialogs.modal_runs().empty());
    EXPECT_TRUE(core::read_runtime_file(paths.runtime_file()).empty());
    EXPECT_EQ(tunnels, nullptr) << "the manager belongs to the window and goes with it";
}

TEST(AppController, RefusesServicesWithGapsBeforeTouchingAnything)
{
    test::TempDir dir;
    Services services = test::offline_services();
    // Two gaps, not one, so that the message has to list all that is missing instead of stopping
    // at the first.
    services.load_inventory = nullptr;
    services.now = nullptr;
    test::FakeDialogs dialogs;
    // Caught by hand because the text of the exception is checked too. ADD_FAILURE marks the case
    // where construction went through.
    try
    {
        AppController controller({"velmora"}, core::Paths(dir / "home"), services, dialogs);
        ADD_FAILURE() << "built with missing services";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ(error.what(), "AppController needs every service; missing: load_inventory, now");
    }
    // A normal construction creates home/tmp, so the absent folder shows that the services were
    // checked before any file work.
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));
}

} // namespace
} // namespace velmora::app
