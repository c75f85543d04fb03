/*
 * Pins down how the UI state, column widths by table and favorites by profile, is toggled, saved
 * to and loaded from ui-state.json. Saving must give exact bytes and throw on failure, whereas
 * loading a missing or damaged file gives an empty or partial state. Content that cannot be used
 * is logged and moved to a free ".bad" name, so the tests check the returned state, the captured
 * log and the directory listing together. Files live in temporary directories, and the larger
 * tables of inputs run through expect_loads, which uses a new directory for each case.
 */
#include "core/ui_state.h"

#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace velmora::core
{

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It has to stay
// outside the unnamed namespace below, which that lookup does not search.
void PrintTo(const UIState& state, std::ostream* out)
{
    *out << "{widths:";
    for (const auto& [table, columns] : state.column_widths)
    {
        *out << " " << table << "{";
        for (const auto& [column, width] : columns)
        {
            *out << column << "=" << width << " ";
        }
        *out << "}";
    }
    *out << "; favorites:";
    for (const auto& [profile, ids] : state.favorites)
    {
        *out << " " << profile << "[";
        for (const auto& id : ids)
        {
            *out << id << " ";
        }
        *out << "]";
    }
    *out << "}";
}

namespace
{

namespace fs = std::filesystem;
using namespace std::string_literals;
using Favorites = std::vector<std::string>;

// Callers compare the whole listing, so a leftover temporary file or an unexpected backup fails
// the test as well.
std::vector<std::string> directory_listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
    {
        names.push_back(item.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, so they are sorted before any
    // comparison.
    std::sort(names.begin(), names.end());
    return names;
}

// Holds what save must treat specially: a table and a profile with no entries, which are left out,
// a profile name that is not ASCII, and ids out of alphabetical order, which must keep their
// order.
UIState sample_state()
{
    UIState state;
    state.column_widths["instances"] = {{"name", 240}, {"reachability", 96}};
    state.column_widths["empty"] = {};
    state.column_widths["tunnels"] = {{"destination", 300}};
    state.favorites["prod \xE2\x9C\x93"] = {"i-2", "i-1"};
    state.favorites["dev"] = {};
    return state;
}

const char* const SAMPLE_TEXT = R"({
  "version": 1,
  "column_widths": {
    "instances": {
      "name": 240,
      "reachability": 96
    },
    "tunnels": {
      "destination": 300
    }
  },
  "favorites": {
    "prod \u2713": [
      "i-2",
      "i-1"
    ]
  }
}
)";

// --- toggle_favorite -----------------------------------------------------------------------------

TEST(UIStateToggleFavorite, RemovesEveryOccurrenceOrAppendsAndNeverTouchesOtherIds)
{
    struct Case
    {
        Favorites before;
        std::string id;
        Favorites after;
    };
    // One toggle removes both copies of a repeated id: i-a, i-b, i-a becomes i-b. A new id goes to
    // the end, and the others keep their order.
    const Case cases[] = {
        {{}, "i-a", {"i-a"}},
        {{"i-a", "i-b"}, "i-c", {"i-a", "i-b", "i-c"}},
        {{"i-a", "i-b"}, "i-a", {"i-b"}},
        {{"i-a", "i-b", "i-a"}, "i-a", {"i-b"}},
        {{"i-gone", "i-b"}, "i-b", {"i-gone"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(toggle_favorite(c.before, c.id), c.after) << c.id;
    }
}

// --- ui-state.json -------------------------------------------------------------------------------

class UIStateFile : public ::testing::Test
{
protected:
    fs::path file() const { return dir_ / "ui-state.json"; }

    test::TempDir dir_;
    // This must be the logger that load writes to; under another name the checks for no warnings
    // would pass without proving anything.
    test::LogCapture log_{"tarnlink.core.ui_state"};
};

TEST_F(UIStateFile, SavesTheExactLayoutByteForByteLeavingOutEmptyEntries)
{
    ui_state::save(sample_state(), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);
    EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"ui-state.json"});

    // Saves over the first file. Both sections are written even when they are empty, as {}.
    ui_state::save(UIState{}, file());
    EXPECT_EQ(test::read_text(file()), "{\n  \"version\": 1,\n  \"column_widths\": {},\n  \"favorites\": {}\n}\n");
}

TEST_F(UIStateFile, LoadingTheSavedFileGivesBackTheStateAndTheSameBytes)
{
    test::write_text(file(), SAMPLE_TEXT);
    // Entries that save leaves out cannot come back, so they are removed from the expected state.
    UIState expected = sample_state();
    expected.column_widths.erase("empty");
    expected.favorites.erase("dev");
    EXPECT_EQ(ui_state::load(file()), expected);

    ui_state::save(ui_state::load(file()), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);
    EXPECT_TRUE(log_.warnings().empty());
    EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"ui-state.json"});
}

TEST_F(UIStateFile, AMissingFileIsAnEmptyStateWithoutAWarning)
{
    EXPECT_EQ(ui_state::load(file()), UIState{});
    // Checks records and not just warnings: a missing file is normal on a first start and logs
    // nothing at any level. The listing below shows that load does not create the file either.
    EXPECT_TRUE(log_.records().empty());
    EXPECT_TRUE(directory_listing(dir_.path()).empty());
}

struct LoadCase
{
    // Raw file content, which may hold NUL bytes or invalid UTF-8.
    std::string text;
    UIState expected;
    std::string warning; // prefix of the one expected warning; empty when none
};

// More text follows the colon in the real warning, so tests compare just this prefix.
const std::string UNPARSEABLE = "Ignoring unparseable ui-state.json: ";
const std::string NOT_OBJECT = "Ignoring ui-state.json: top level is not an object";
const std::string UNUSABLE = "Ignoring unusable favorites or column widths in ui-state.json";

// Every case loads from a fresh directory; a file is moved aside exactly when a warning is expected.
void expect_loads(const std::vector<LoadCase>& cases)
{
    for (const auto& c : cases)
    {
        // Some cases are 200000 brackets long, so failure messages show at most 80 characters.
        const std::string shown = c.text.substr(0, 80);
        test::TempDir dir;
        const fs::path file = dir / "ui-state.json";
        test::write_text(file, c.text);
        // Opened anew for each case, so a warning from an earlier case is not counted here.
        test::LogCapture log("tarnlink.core.ui_state");

        EXPECT_EQ(ui_state::load(file), c.expected) << shown;

        const auto warnings = log.warnings();
        if (c.warning.empty())
        {
            EXPECT_TRUE(warnings.empty()) << shown;
            EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"ui-state.json"}) << shown;
            // A file that loads without a warning must keep its bytes, even where single entries
            // in it were skipped.
            EXPECT_EQ(test::read_text(file), c.text) << shown;
            continue;
        }
        // The next line reads warnings[0], so a wrong count must stop here. ASSERT returns from
        // this helper, which also skips the remaining cases.
        ASSERT_EQ(warnings.size(), 1U) << shown;
        EXPECT_EQ(warnings[0].substr(0, c.warning.size()), c.warning) << shown;
        // With the backup as the sole entry, the file was renamed and not copied.
        EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"ui-state.json.bad"}) << shown;
        EXPECT_EQ(test::read_text(dir / "ui-state.json.bad"), c.text) << shown;
    }
}

TEST_F(UIStateFile, TextThatIsNoJsonObjectIsMovedAsideAndReadsAsEmpty)
{
    // Balanced brackets are valid JSON, so the parser must get through 100000 levels without
    // exhausting the stack and then report an array, not a parse error.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Cases with a NUL byte need the s suffix, which keeps the literal's full length. Without it
    // the string would end at the NUL, and {"favorites": {}} would load without the warning
    // expected here.
    expect_loads({
        {"", {}, UNPARSEABLE},
        {" \n ", {}, UNPARSEABLE},
        {"{", {}, UNPARSEABLE},
        {R"({"favorites": {"p": ["i-1"]})", {}, UNPARSEABLE},
        {"{\"favorites\": {}}\0"s, {}, UNPARSEABLE},
        {"{\"favorites\": {\"p\": [\"i-1\0\"]}}"s, {}, UNPARSEABLE},
        {"\xff\xfe{}", {}, UNPARSEABLE},
        {"{\"favorites\": {\"p\": [\"i-\xff\"]}}", {}, UNPARSEABLE},
        {"{\"favorites\": {\"p\": [\"i-\xc3\"]}}", {}, UNPARSEABLE},
        {R"({"favorites": {}} {})", {}, UNPARSEABLE},
        {R"({'favorites': {}})", {}, UNPARSEABLE},
        {"[]", {}, NOT_OBJECT},
        {R"([{"favorites": {"p": ["i-1"]}}])", {}, NOT_OBJECT},
        {R"("favorites")", {}, NOT_OBJECT},
        {"1", {}, NOT_OBJECT},
        {"null", {}, NOT_OBJECT},
        {"true", {}, NOT_OBJECT},
        {deep, {}, NOT_OBJECT},
    });
}

TEST_F(UIStateFile, ReadsWholeWidthsUpToTheLimitAndNothingElse)
{
    // Widths from 1 to 10000 are kept, while 0 and 10001 are dropped. Only JSON integers count:
    // 1.0, 1e2, true and "100" are skipped, although some stand for whole numbers. As usable
    // widths remain, the bad ones cause neither a warning nor a move.
    UIState kept;
    kept.column_widths["instances"] = {{"name", 10000}, {"j", 1}};
    kept.column_widths["tunnels"] = {{"destination", 300}};
    expect_loads({
        {R"({"column_widths": {"instances": {"name": 10000, "reachability": 10001, "a": true, "b": 1.0,
             "c": 1e2, "d": -5, "e": "100", "f": null, "g": 18446744073709551615, "h": 99999999999999999999,
             "i": [1], "k": 0, "l": -0, "j": 1}, "tunnels": {"destination": 300}, "other": [240], "x": 5}})",
         kept, ""},
    });
}

TEST_F(UIStateFile, ReadsEachProfilesFirstOccurrenceOfEveryNonEmptyId)
{
    UIState kept;
    kept.favorites["p"] = {"i-1"};
    // The order is that of first appearance, so the later repeat of i-2 changes nothing. Values
    // that are not strings are skipped one by one, and profiles left without ids, here "empty" and
    // "text", get no entry.
    UIState ordered;
    ordered.favorites["p"] = {"i-2", "i-1", "i-3"};
    ordered.favorites["q"] = {"i-9"};
    expect_loads({
        {R"({"favorites": {"p": ["i-1", "i-1", "", 5]}})", kept, ""},
        {R"({"favorites": {"p": ["i-2", null, "i-1", ["i-4"], "i-2", {"id": "i-5"}, "i-3", true],
             "empty": [], "text": "i-7", "q": ["i-9"]}})",
         ordered, ""},
    });
}

TEST_F(UIStateFile, EmptyLikeSectionsReadAsNothingWithoutMovingTheFile)
{
    std::vector<LoadCase> cases = {
        {"{}", {}, ""}, {R"({"version": 1})", {}, ""}, {R"({"favorites": {}, "column_widths": null})", {}, ""}};
    // Both sections get the same value in turn. These count as an absent section, unlike 5, true
    // or [1], which the next test treats as damage.
    for (const std::string value : {"null", "false", "0", "0.0", "-0", "\"\"", "[]", "{}"})
    {
        std::string text = R"({"column_widths": )";
        text.append(value).append(R"(, "favorites": )").append(value).append("}");
        cases.push_back({text, {}, ""});
    }
    expect_loads(cases);
}

TEST_F(UIStateFile, ASectionThatYieldsNothingUsableMovesTheFileAsideButKeepsTheOtherSection)
{
    std::vector<LoadCase> cases;
    // Here the section has content but gives no usable width. {"instances": {}} thus moves the
    // file aside, while a plain {} for the whole section does not.
    for (const std::string widths : {"5", "0.5", "-1", "true", R"("wide")", "[1]", R"({"instances": []})",
                                     R"({"instances": {}})", R"({"instances": {"name": 0}})",
                                     R"({"instances": {"name": "240"}})", R"({"tunnels": {"destination": 10001}})"})
    {
        cases.push_back({R"({"column_widths": )" + widths + "}", {}, UNUSABLE});
    }
    for (const std::string favorites : {"1", R"("p")", R"(["i-1"])", R"({"p": "i-1"})", R"({"p": []})",
                                        R"({"p": [""]})", R"({"p": [1, null, false]})", R"({"p": {"0": "i-1"}})"})
    {
        cases.push_back({R"({"favorites": )" + favorites + "}", {}, UNUSABLE});
    }
    // One damaged section is enough to move the file, yet the state returned still carries the
    // good one.
    UIState widths_only;
    widths_only.column_widths["instances"] = {{"name", 120}};
    cases.push_back(
        {R"({"column_widths": {"instances": {"name": 120}}, "favorites": ["i-1"]})", widths_only, UNUSABLE});
    UIState favorites_only;
    favorites_only.favorites["p"] = {"i-1"};
    cases.push_back({R"({"column_widths": 7, "favorites": {"p": ["i-1"]}})", favorites_only, UNUSABLE});
    // The nested arrays are valid JSON in the place of an id, so the file parses and fails only
    // for lack of a usable id.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    cases.push_back({R"({"favorites": {"p": )" + deep + "}}", {}, UNUSABLE});
    expect_loads(cases);
}

TEST_F(UIStateFile, ARepeatedKeyKeepsItsLastValueAndUnknownKeysAreIgnored)
{
    // The last value wins at both levels: the second "favorites" counts, and within it the last
    // "p", which gives i-4 and not i-2.
    UIState expected;
    expected.favorites["p"] = {"i-4"};
    expected.favorites["q"] = {"i-3"};
    expect_loads({
        {R"({"version": "two", "theme": "dark", "favorites": {"p": ["i-1"]},
             "favorites": {"p": ["i-2"], "q": ["i-3"], "p": ["i-4"]}})",
         expected, ""},
    });
}

TEST_F(UIStateFile, AHugeFileLoads)
{
    const std::string long_id(1'000'000, 'i');
    std::string ids = "\"" + long_id + "\"";
    // The 5000 entries repeat 1000 ids, i-0 to i-999, five times each. With the long id in front,
    // 1001 stay, and i-999 lands at index 1000.
    for (int i = 0; i < 5000; ++i)
    {
        ids += ", \"i-" + std::to_string(i % 1000) + "\"";
    }
    test::write_text(file(), R"({"favorites": {"p": [)" + ids + "]}}");
    const UIState state = ui_state::load(file());
    const auto& kept = state.favorites.at("p");
    // Stops here on a wrong size, since kept[1000] below would otherwise read past the end.
    ASSERT_EQ(kept.size(), 1001U);
    EXPECT_EQ(kept[0], long_id);
    EXPECT_EQ(kept[1000], "i-999");
    EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(UIStateFile, BackupsTakeTheFirstFreeNameAndAreNeverOverwritten)
{
    // Loading moves the damaged file away, so file() is free again for the next call.
    const auto load_damaged = [this](const std::string& text) {
        test::write_text(file(), text);
        EXPECT_EQ(ui_state::load(file()), UIState{});
    };
    load_damaged("first");
    load_damaged("second");
    // The link points to nothing, so a check that follows links would report the name as free. It
    // must count as taken, which sends the third backup to ".bad.3".
    fs::create_symlink(dir_ / "nowhere", dir_ / "ui-state.json.bad.2");
    load_damaged("third");

    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the commas inside the braces.
    EXPECT_EQ(directory_listing(dir_.path()), (std::vector<std::string>{"ui-state.json.bad", "ui-state.json.bad.1",
                                                                        "ui-state.json.bad.2", "ui-state.json.bad.3"}));
    EXPECT_EQ(test::read_text(dir_ / "ui-state.json.bad"), "first");
    EXPECT_EQ(test::read_text(dir_ / "ui-state.json.bad.1"), "second");
    EXPECT_TRUE(fs::is_symlink(dir_ / "ui-state.json.bad.2"));
    EXPECT_EQ(test::read_text(dir_ / "ui-state.json.bad.3"), "third");
}

TEST_F(UIStateFile, AFileThatCannotBeReadIsLeftWhereItIs)
{
    // A directory under the file's name exists but cannot be read as text, whatever rights the
    // user running the test has.
    fs::create_directory(file());
    EXPECT_EQ(ui_state::load(file()), UIState{});
    const auto warnings = log_.warnings();
    ASSERT_EQ(warnings.size(), 1U);
    // rfind with position 0 matches only at the start, so this is a prefix test. Content that was
    // never read is not judged damaged, and nothing is moved.
    EXPECT_EQ(warnings[0].rfind("Ignoring unreadable ui-state.json: ", 0), 0U) << warnings[0];
    EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"ui-state.json"});
}

TEST_F(UIStateFile, AFileThatCannotBeMovedAsideIsLoggedAndStillReadsAsEmpty)
{
    // Appending ".bad" makes the name longer than any file system allows.
    const fs::path file = dir_ / (std::string(240, 'u') + "-ui-state.json");
    // The name has 240 + 14 = 254 characters, within the usual limit of 255 bytes, so this write
    // works; with ".bad" it would have 258.
    test::write_text(file, "{");
    EXPECT_EQ(ui_state::load(file), UIState{});
    const auto warnings = log_.warnings();
    // The parse warning comes first, then the failed move. The file stays in place with its
    // content, and load does not throw.
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].rfind(UNPARSEABLE, 0), 0U) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("Could not move ui-state.json aside: ", 0), 0U) << warnings[1];
    EXPECT_EQ(test::read_text(file), "{");
}

TEST_F(UIStateFile, SaveReplacesTheWholeFileAndFailuresReachTheCaller)
{
    // The old content is longer than the new text, so bytes left over from it would show in the
    // comparison.
    test::write_text(file(), std::string(5000, 'x'));
    ui_state::save(sample_state(), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);

    fs::create_directory(dir_ / "taken");
    // Three ways to fail: the parent directory is missing, the target is itself a directory, and
    // the parent is a regular file.
    const fs::path targets[] = {dir_ / "missing" / "ui-state.json", dir_ / "taken", file() / "ui-state.json"};
    for (const auto& target : targets)
    {
        EXPECT_THROW(ui_state::save(sample_state(), target), fs::filesystem_error) << target;
    }
    // A failed save must not leave a temporary file behind, neither here nor inside "taken".
    EXPECT_EQ(directory_listing(dir_.path()), (std::vector<std::string>{"taken", "ui-state.json"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
}

} // namespace
} // namespace velmora::core
