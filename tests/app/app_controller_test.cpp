#include "app/app_controller.h"

#include "core/json_text.h"
#include "support/temp_home.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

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
