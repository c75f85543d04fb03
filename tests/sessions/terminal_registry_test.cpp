/*
 * Checks the fixed table of macOS terminal emulators and the functions that read it. Names are
 * turned into records and back, with unknown text falling back to the default. Detection passes a
 * record's bundle identifier to a lookup function, which the tests replace to control the answer
 * and see the question. The last test compares the complete AppleScript generated for iTerm2,
 * including how a script path is quoted first for the shell and then for AppleScript.
 */
#include "sessions/terminal_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;

TEST(EmulatorRegistry, ListsTheEmulatorsInPreferenceOrder)
{
    std::vector<std::string_view> names;
    for (const Emulator& record : EMULATORS)
    {
        names.push_back(to_text(record.name));
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"Terminal", "iTerm2", "Warp"}));
    // The default is also the first entry of the table.
    EXPECT_EQ(DEFAULT_EMULATOR, EmulatorName::TERMINAL);
}

TEST(EmulatorRegistry, EveryEmulatorHasOneRecordAndItsNameReadsBackToIt)
{
    for (const Emulator& record : EMULATORS)
    {
        SCOPED_TRACE(std::string(to_text(record.name)));
        // A second record with the same name but another identifier would fail here, since the
        // lookup by name can return only one of them.
        EXPECT_EQ(emulator_record(record.name).bundle_id, record.bundle_id);
        EXPECT_EQ(normalize(to_text(record.name)), record.name);
        // An open-launched emulator needs the name open -a takes; an AppleScript one must not have one.
        EXPECT_EQ(record.launch_kind == LaunchKind::OPEN, !record.open_app_name.empty());
    }
}

TEST(EmulatorRegistry, NormalizeAcceptsOnlyTheExactNames)
{
    // There is no trimming or case folding: "iterm2" and " Warp" are as unknown as an empty text,
    // and all of them give Terminal.
    const std::vector<std::pair<std::string, EmulatorName>> cases{
        {"iTerm2", EmulatorName::ITERM2},   {"Warp", EmulatorName::WARP},          {"Terminal", EmulatorName::TERMINAL},
        {"iterm2", EmulatorName::TERMINAL}, {"warp", EmulatorName::TERMINAL},      {"", EmulatorName::TERMINAL},
        {" Warp", EmulatorName::TERMINAL},  {"Alacritty", EmulatorName::TERMINAL},
    };
    for (const auto& [text, name] : cases)
    {
        EXPECT_EQ(normalize(text), name) << text;
    }
}

TEST(EmulatorRegistry, DetectAsksForTheBundleIdentifier)
{
    struct Case
    {
        EmulatorName name;
        // What the lookup returns, as opposed to detected, which is what detect makes of it. The
        // two differ only in the last case, where a present but empty path counts as not
        // installed.
        std::optional<fs::path> answer;
        std::string bundle_id;
        std::optional<fs::path> detected;
    };
    const std::vector<Case> cases{
        {EmulatorName::TERMINAL, "/System/Applications/Utilities/Terminal.app", "com.apple.Terminal",
         "/System/Applications/Utilities/Terminal.app"},
        {EmulatorName::ITERM2, "/Users/ana/Apps/iTerm.app", "com.googlecode.iterm2", "/Users/ana/Apps/iTerm.app"},
        {EmulatorName::WARP, std::nullopt, "dev.warp.Warp-Stable", std::nullopt},
        {EmulatorName::WARP, fs::path(), "dev.warp.Warp-Stable", std::nullopt}, // a URL with an empty path
    };
    for (const Case& c : cases)
    {
        std::string asked;
        // Records the identifier it was asked for. Both calls below go through it, so asked ends
        // up with the one from is_installed.
        const ApplicationLookup lookup = [&](const std::string& bundle_id) {
            asked = bundle_id;
            return c.answer;
        };
        EXPECT_EQ(detect(c.name, lookup), c.detected);
        EXPECT_EQ(is_installed(c.name, lookup), c.detected.has_value());
        EXPECT_EQ(asked, c.bundle_id);
    }
}

#if !defined(__APPLE__)
// Uses the built-in lookup, as no other is passed, so this holds only for builds outside macOS.
TEST(EmulatorRegistry, WithoutLaunchServicesNothingIsInstalled)
{
    for (const Emulator& record : EMULATORS)
    {
        EXPECT_FALSE(is_installed(record.name)) << to_text(record.name);
    }
}
#endif

TEST(EmulatorRegistry, Iterm2ScriptEscapesTheQuotedPathForAppleScript)
{
    // Only the text inside the quotes varies between cases, so the surrounding script is written
    // once.
    const auto script = [](const std::string& write_text) {
        return "tell application \"iTerm2\"\n"
               "    activate\n"
               "    set newWindow to (create window with default profile)\n"
               "    tell current session of newWindow\n"
               "        write text \"" +
               write_text +
               "\"\n"
               "    end tell\n"
               "end tell\n";
    };
    // The space in the path makes the shell quoting necessary. Without it bash would receive two
    // arguments, cut after "Library/Application".
    EXPECT_EQ(render_iterm2_applescript("/Users/ana/Library/Application Support/Velmora/tmp/ab.sh"),
              script("bash '/Users/ana/Library/Application Support/Velmora/tmp/ab.sh'"));
    // Backslashes are doubled before quotes get theirs, or the quote's backslash would be doubled too.
    EXPECT_EQ(render_iterm2_applescript(R"(/tmp/a"b\c.sh)"), script(R"(bash '/tmp/a\"b\\c.sh')"));
    // A path with nothing special in it is passed without quotes.
    EXPECT_EQ(render_iterm2_applescript("/tmp/plain.sh"), script("bash /tmp/plain.sh"));
}

} // namespace
} // namespace velmora::sessions
