#include "app/app_controller.h"

#include "core/json_text.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "ui/workers.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace velmora::app
{
namespace
{

TEST(AppController, BuildsTheWindowOnItsSetupPageAndRunsUntilQuit)
{
    test::TempDir dir;
    AppController controller({"velmora"}, core::Paths(dir / "home"));
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_TRUE(controller.window()->showing_setup_page());
    EXPECT_FALSE(controller.window()->isVisible());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/tmp"));
    EXPECT_EQ(QCoreApplication::applicationName(), "Velmora");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "0.3.0");

    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(controller.window()->isVisible());
        QCoreApplication::quit();
    });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_TRUE(controller.closing());
    EXPECT_EQ(controller.shutdown_count(), 1);
}

TEST(AppController, SigtermQuitsThroughTheNormalPathAndShutdownRunsOnce)
{
    test::TempDir dir;
    AppController controller({"velmora"}, core::Paths(dir / "home"));
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    EXPECT_EQ(controller.run(), 0);
    EXPECT_EQ(controller.shutdown_count(), 1);
    controller.shutdown();
    EXPECT_EQ(controller.shutdown_count(), 1);
}

TEST(AppController, ShutdownWaitsBoundedlyForBackgroundWorkAndDropsUndeliveredResults)
{
    test::TempDir dir;
    test::LogCapture log("tarnlink.app");
    AppController controller({"velmora"}, core::Paths(dir / "home"));
    controller.set_shutdown_wait_ms(50);
    std::atomic<bool> release{false};
    bool delivered = false;
    QTimer::singleShot(0, [&] {
        ui::submit([&release] {
            while (!release.load())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        },
                   [&delivered] { delivered = true; }, [&delivered](std::exception_ptr) { delivered = true; });
        QCoreApplication::quit();
    });
    controller.run();
    release = true;
    EXPECT_FALSE(delivered);
    EXPECT_EQ(log.messages(spdlog::level::warn, "Background work did not finish before shutdown").size(), 1U);
    EXPECT_EQ(log.messages(spdlog::level::info, "Dropped 1 undelivered result(s) at shutdown").size(), 1U);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(delivered);
}

TEST(AppController, LoadsDamagedStateFilesWithoutStoppingStartUp)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    test::write_text(paths.history_file(), "[1, 2");
    test::write_text(paths.ui_state_file(), std::string("\0\0\0", 3));
    AppController controller({"velmora"}, paths);
    EXPECT_TRUE(controller.history.empty());
    EXPECT_EQ(controller.ui_state, core::UIState{});
    EXPECT_TRUE(std::filesystem::exists(paths.home() / "ui-state.json.bad"));
    EXPECT_TRUE(std::filesystem::exists(paths.history_file()));
}

TEST(AppController, DamagedConfigIsMovedAsideAndDefaultsAreUsed)
{
    test::TempDir dir;
    const core::Paths paths(dir / "home");
    test::write_text(paths.config_file(), "{ not json");
    AppController controller({"velmora"}, paths);
    EXPECT_EQ(controller.config, core::AppConfig{});
    EXPECT_FALSE(std::filesystem::exists(paths.config_file()));
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(paths.home()))
    {
        if (entry.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
        {
            ++backups;
            EXPECT_EQ(test::read_text(entry.path()), "{ not json");
        }
    }
    EXPECT_EQ(backups, 1);
}

} // namespace
} // namespace velmora::app
