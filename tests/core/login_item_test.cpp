/*
 * Checks the file that makes the desktop start the program at login: an autostart entry on Linux
 * and a launch agent on macOS. login_item works out the path and the text from a platform, an
 * environment, a home folder and a program path, so the first tests compare plain strings for
 * made-up homes. The last test passes such an item to set_start_at_login and looks at the disk.
 */
#include "core/login_item.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmora::core
{
namespace
{

// An absolute XDG_CONFIG_HOME moves the entry; a relative one counts as unset and falls back to
// .config in the home folder.
TEST(LoginItem, OnLinuxAnXdgAutostartEntryThatStartsTheProgramInTheTray)
{
    const struct
    {
        EnvMap env;
        std::string file;
    } cases[] = {
        {{}, "/home/u/.config/autostart/velmora.desktop"},
        {{{"XDG_CONFIG_HOME", "/xc"}}, "/xc/autostart/velmora.desktop"},
        {{{"XDG_CONFIG_HOME", "relative"}}, "/home/u/.config/autostart/velmora.desktop"},
    };
    for (const auto& c : cases)
    {
        const LoginItem item = login_item(Platform::LINUX, c.env, "/home/u", "/usr/bin/velmora");
        EXPECT_EQ(item.file, c.file);
        // rfind with position 0 can only match at the very start, so this is a starts-with check.
        EXPECT_EQ(item.text.rfind("[Desktop Entry]\nType=Application\n", 0), 0U);
        EXPECT_NE(item.text.find("\nExec=/usr/bin/velmora --autostart\n"), std::string::npos) << item.text;
        EXPECT_NE(item.text.find("\nTryExec=/usr/bin/velmora\n"), std::string::npos) << "skipped once uninstalled";
        EXPECT_NE(item.text.find("\nIcon=app.velmora.Velmora\n"), std::string::npos);
    }
}

// Two layers of escaping apply. Quoting turns $ into \$, and the entry's string rules then double
// the backslash, giving \\$. One backslash in the path therefore ends up as four. A percent sign
// is doubled because it would otherwise begin a field code.
TEST(LoginItem, AProgramPathWithReservedCharactersIsQuotedTheWayDesktopEntriesWant)
{
    const struct
    {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/My Apps/velmora", R"(Exec="/opt/My Apps/velmora" --autostart)"},
        {"/opt/a$b/velmora", R"(Exec="/opt/a\\$b/velmora" --autostart)"},
        {"/opt/100%/velmora", R"(Exec="/opt/100%%/velmora" --autostart)"},
        {R"(/opt/back\slash/velmora)", R"(Exec="/opt/back\\\\slash/velmora" --autostart)"},
        {"/opt/plain-path_1.2/velmora", "Exec=/opt/plain-path_1.2/velmora --autostart"},
    };
    for (const auto& c : cases)
    {
        const LoginItem item = login_item(Platform::LINUX, {}, "/home/u", c.program);
        // The newlines on both sides make the needle a whole line, so a longer or differently
        // quoted command cannot match.
        EXPECT_NE(item.text.find("\n" + c.exec + "\n"), std::string::npos) << item.text;
    }
}

// The XDG variable is passed on purpose and must have no effect here. The path contains an
// ampersand because the text is XML and has to carry it as &amp;.
TEST(LoginItem, OnMacosALaunchAgentThatRunsAtLoad)
{
    const LoginItem item = login_item(Platform::MACOS, {{"XDG_CONFIG_HOME", "/xc"}}, "/Users/ana",
                                      "/Applications/Velmora & Co.app/Contents/MacOS/velmora");
    EXPECT_EQ(item.file, "/Users/ana/Library/LaunchAgents/app.velmora.Velmora.plist");
    EXPECT_NE(item.text.find("<key>Label</key>\n    <string>app.velmora.Velmora</string>"), std::string::npos);
    EXPECT_NE(item.text.find("<array>\n        <string>/Applications/Velmora &amp; Co.app/Contents/MacOS/velmora"
                             "</string>\n        <string>--autostart</string>\n    </array>"),
              std::string::npos)
        << item.text;
    EXPECT_NE(item.text.find("<key>RunAtLoad</key>\n    <true/>"), std::string::npos);
}

TEST(LoginItem, TurningItOnWritesTheFileReadableByTheDesktopAndOffRemovesIt)
{
    // Each platform gets a fresh home, so the folders above the item's file do not exist yet and
    // switching on has to create them.
    for (const Platform platform : {Platform::LINUX, Platform::MACOS})
    {
        test::TempDir dir;
        const LoginItem item = login_item(platform, {}, dir.path(), "/usr/bin/velmora");
        set_start_at_login(item, true);
        EXPECT_EQ(test::read_text(item.file), item.text);
        // The struct keyword is required, since stat is also the name of the function called
        // below.
        struct stat info
        {};
        ASSERT_EQ(::stat(item.file.c_str(), &info), 0);
        // The mask strips the file type and leaves the permission bits.
        EXPECT_EQ(info.st_mode & 0777, 0644U);
        set_start_at_login(item, true); // again: the same file
        EXPECT_EQ(test::read_text(item.file), item.text);
        set_start_at_login(item, false);
        EXPECT_FALSE(std::filesystem::exists(item.file));
        set_start_at_login(item, false); // off twice is fine
    }
}

} // namespace
} // namespace velmora::core
