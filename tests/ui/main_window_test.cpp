#include "ui/main_window.h"

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

TEST(MainWindow, StartsOnTheSetupPage)
{
    MainWindow window;
    EXPECT_TRUE(window.showing_setup_page());
}

TEST(MainWindow, CloseHandlerDecidesWhetherTheWindowCloses)
{
    MainWindow window;
    window.show();
    int asked = 0;
    bool allow = false;
    window.set_close_handler([&] {
        ++asked;
        return allow;
    });
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    allow = true;
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(asked, 2);
}

} // namespace
} // namespace velmora::ui
