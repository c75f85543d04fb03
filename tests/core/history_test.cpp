/*
 * Pins down the list of recent accesses kept per profile: how a new access is merged in, how its
 * timestamp is written, read and turned into a coarse age, and how the whole history goes to and
 * from a JSON file. The first tests work on plain values, while the later ones share a fixture
 * with a temporary folder and a log capture. They either write a text and load it, or save a
 * history and compare the bytes. Bad content shrinks what a load returns instead of throwing,
 * whereas a failed save throws.
 */
#include "core/history.h"

#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora::core
{

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of RecentAccess; inside the unnamed namespace below it would not be found.
void PrintTo(const RecentAccess& entry, std::ostream* out)
{
    *out << "{" << entry.instance_id << ", " << to_text(entry.kind) << ", " << entry.at << ", "
         << entry.label.value_or("<no label>") << "}";
}

namespace
{

namespace chr = std::chrono;
namespace fs = std::filesystem;
using namespace std::string_literals;
using TimePoint = chr::system_clock::time_point;

// Summed in microseconds, so that moments near the ends of the clock's range do not overflow on the way.
TimePoint utc(int year, unsigned month, unsigned day, int hours = 0, int minutes = 0, int seconds = 0, long micros = 0)
{
    // Midnight of 1677-09-21 lies just before the earliest moment a 64-bit nanosecond clock can
    // hold, yet 00:12:44 on that day fits. That is why the cast to the clock's own duration comes
    // last.
    const chr::sys_time<chr::microseconds> moment =
        chr::sys_days(chr::year_month_day{chr::year(year), chr::month(month), chr::day(day)});
    return chr::time_point_cast<TimePoint::duration>(moment + chr::hours(hours) + chr::minutes(minutes) +
                                                     chr::seconds(seconds) + chr::microseconds(micros));
}

// The defaults match the valid_a text in the test of invalid entries, so changing them changes
// what that test expects.
RecentAccess entry(const std::string& id, std::optional<std::string> label = std::nullopt,
                   AccessKind kind = AccessKind::SHELL, const std::string& at = "2024-05-01T09:00:00+00:00")
{
    return RecentAccess{id, kind, at, std::move(label)};
}

std::vector<std::string> ids(const std::vector<RecentAccess>& entries)
{
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
    {
        out.push_back(e.instance_id);
    }
    return out;
}

// Directory iteration has no specified order, so the names are sorted before they are compared
// with a fixed list.
std::vector<std::string> directory_listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
    {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- record_access -------------------------------------------------------------------------------

TEST(HistoryRecordAccess, PutsTheAccessFirstStampedInUtcAndLeavesTheInputAlone)
{
    const std::vector<RecentAccess> before{entry("i-a", "alpha")};
    // The new access is for an instance not yet in the list, so the old entry moves down one place
    // unchanged.
    const auto after = record_access(before, "i-b", AccessKind::TUNNEL, "beta", utc(2024, 5, 1, 9, 30, 5));

    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[0], (RecentAccess{"i-b", AccessKind::TUNNEL, "2024-05-01T09:30:05+00:00", "beta"}));
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(before.size(), 1U);
}

TEST(HistoryRecordAccess, RepeatAccessLeavesOneEntryAtTheFrontWithTheNewKindAndTime)
{
    const std::vector<RecentAccess> before{entry("i-a"), entry("i-b"), entry("i-c")};
    // i-b moves from the middle to the front, and the other two keep their relative order: a, b, c
    // becomes b, a, c.
    const auto after = record_access(before, "i-b", AccessKind::TUNNEL, std::nullopt, utc(2024, 6, 2, 10));

    EXPECT_EQ(ids(after), (std::vector<std::string>{"i-b", "i-a", "i-c"}));
    EXPECT_EQ(after[0].kind, AccessKind::TUNNEL);
    EXPECT_EQ(after[0].at, "2024-06-02T10:00:00+00:00");
}

TEST(HistoryRecordAccess, AnAccessWithoutALabelKeepsTheLabelRecordedBefore)
{
    struct Case
    {
        std::optional<std::string> previous; // absent: no earlier entry for the instance
        bool had_entry;
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // An empty label counts as given and replaces "web"; an absent one falls back to the earlier
    // entry, if there is one.
    const Case cases[] = {
        {"web", true, std::nullopt, "web"},
        {"web", true, "api", "api"},
        {"web", true, "", ""},
        {std::nullopt, true, std::nullopt, std::nullopt},
        {std::nullopt, false, std::nullopt, std::nullopt},
        {std::nullopt, false, "new", "new"},
    };
    for (const auto& c : cases)
    {
        // The unrelated entry in the list shows that a label is taken from the same instance and
        // not from a neighbour.
        std::vector<RecentAccess> before{entry("i-other", "other")};
        if (c.had_entry)
        {
            before.push_back(entry("i-1", c.previous));
        }
        const auto after = record_access(before, "i-1", AccessKind::SHELL, c.given, utc(2024, 1, 1));
        EXPECT_EQ(after.front().label, c.expected)
            << c.previous.value_or("<none>") << " / " << c.given.value_or("<none>");
        EXPECT_EQ(after.back().label, "other");
    }
}

TEST(HistoryRecordAccess, AnAccessBeyondTheLimitDropsTheOldestEntry)
{
    std::vector<RecentAccess> list;
    // Eleven accesses, i-0 to i-10, go into a list that holds ten, so i-0 falls off the end.
    for (int i = 0; i <= 10; ++i)
    {
        list = record_access(list, "i-" + std::to_string(i), AccessKind::SHELL, std::nullopt, utc(2024, 1, 1, 0, i));
    }
    ASSERT_EQ(list.size(), RECENT_LIMIT);
    EXPECT_EQ(list.front().instance_id, "i-10");
    EXPECT_EQ(list.back().instance_id, "i-1");

    // An explicit limit also shortens a list that is already longer: ten entries plus the new one
    // become three. With a limit of 0 even the new access is dropped.
    const auto short_list = record_access(list, "i-new", AccessKind::SHELL, std::nullopt, utc(2024, 2, 1), 3);
    EXPECT_EQ(ids(short_list), (std::vector<std::string>{"i-new", "i-10", "i-9"}));
    EXPECT_TRUE(record_access(list, "i-new", AccessKind::SHELL, std::nullopt, utc(2024, 2, 1), 0).empty());
}

TEST(HistoryTimestamp, WritesMicrosecondsOnlyWhenTheyAreNotZero)
{
    // The fraction has six digits or is absent. The 999 nanoseconds are less than one microsecond,
    // so they vanish and the text ends at the whole second.
    const std::pair<TimePoint, std::string> cases[] = {
        {utc(2024, 5, 1, 9, 30, 5), "2024-05-01T09:30:05+00:00"},
        {utc(2024, 5, 1, 9, 30, 5, 123456), "2024-05-01T09:30:05.123456+00:00"},
        {utc(2024, 5, 1, 9, 30, 5, 1), "2024-05-01T09:30:05.000001+00:00"},
        {utc(2024, 5, 1, 9, 30, 5) + chr::nanoseconds(999), "2024-05-01T09:30:05+00:00"},
        {utc(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999+00:00"},
        {TimePoint(), "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& [moment, text] : cases)
    {
        EXPECT_EQ(format_iso_timestamp(moment), text);
        // Reading the text back gives the moment floored to microseconds, since anything finer was
        // never written.
        EXPECT_EQ(parse_iso_timestamp(text), chr::floor<chr::microseconds>(moment)) << text;
    }
}

TEST(HistoryTimestamp, ReadsDatesAndDateTimesWithOrWithoutAnOffset)
{
    // An offset is subtracted to reach UTC: 11:30:05+02:00 and 04:00:05-05:30 are both 09:30:05,
    // and 00:30+01:00 falls on the previous day. Fraction digits after the sixth are cut off, not
    // rounded. The last two rows are the first and last whole seconds that a 64-bit nanosecond
    // clock can hold.
    const std::pair<std::string, TimePoint> cases[] = {
        {"2024-05-01", utc(2024, 5, 1)},
        {"20240501", utc(2024, 5, 1)},
        {"2024-05-01T09", utc(2024, 5, 1, 9)},
        {"2024-05-01T09:30", utc(2024, 5, 1, 9, 30)},
        {"2024-05-01 09:30:05", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T09:30:05.5", utc(2024, 5, 1, 9, 30, 5, 500000)},
        {"2024-05-01T09:30:05,123", utc(2024, 5, 1, 9, 30, 5, 123000)},
        {"2024-05-01T09:30:05.123456789", utc(2024, 5, 1, 9, 30, 5, 123456)},
        {"2024-05-01T09:30:05Z", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T11:30:05+02:00", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T04:00:05-05:30", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T11:30:05+0200", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T11:30:05+02", utc(2024, 5, 1, 9, 30, 5)},
        {"20240501T093005Z", utc(2024, 5, 1, 9, 30, 5)},
        {"2024-05-01T00:30:00+01:00", utc(2024, 4, 30, 23, 30)},
        {"1677-09-21T00:12:44Z", utc(1677, 9, 21, 0, 12, 44)},
        {"2262-04-11T23:47:16Z", utc(2262, 4, 11, 23, 47, 16)},
    };
    for (const auto& [text, moment] : cases)
    {
        EXPECT_EQ(parse_iso_timestamp(text), moment) << text;
    }
}

TEST(HistoryTimestamp, RejectsTextThatIsNoIsoDate)
{
    // The text with a NUL needs the s suffix, because a plain literal would end at the NUL and
    // leave a valid date. The rows at the end are well-formed dates that miss the clock's range,
    // two of them by a single second. The final one passes into year 10000 once its offset is
    // applied.
    const std::string cases[] = {
        "",
        "yesterday",
        "2024-5-1",
        "2024-13-01",
        "2024-02-30",
        "2023-02-29",
        "0000-01-01",
        "2024-05",
        " 2024-05-01",
        "2024-05-01 ",
        "2024-05-01T",
        "2024-05-01X09:30",
        "2024-05-01T24:00:00",
        "2024-05-01T09:60",
        "2024-05-01T09:30:60",
        "2024-05-01T09:30:05.",
        "2024-05-01T09:30:05+",
        "2024-05-01T09:30:05+24:00",
        "2024-05-01T09:30:05+02:60",
        "2024-05-01T09:30:05 UTC",
        "2024-05-01+00:00",
        "2024-05-01\0"s,
        // Outside what the clock holds: converting would overflow.
        "0001-01-01",
        "1677-09-21T00:12:43Z",
        "2262-04-11T23:47:17Z",
        "2262-04-12",
        "9999-12-31T23:59:59-14:00",
    };
    for (const auto& text : cases)
    {
        EXPECT_EQ(parse_iso_timestamp(text), std::nullopt) << text;
    }
}

// --- format_ago ----------------------------------------------------------------------------------

TEST(HistoryFormatAgo, AnswersTheCoarseAgeTruncatingEachUnit)
{
    const std::string at = "2024-05-01T12:00:00+00:00";
    const TimePoint base = utc(2024, 5, 1, 12);
    // Units are cut, never rounded up: 59.999999 seconds is still "just now", and 9 days 23 hours
    // is "9d ago". Days are the largest unit, so 400 days stay days. A stored time that lies in
    // the future reads as "just now" rather than as a negative age.
    const std::pair<chr::microseconds, std::string> cases[] = {
        {chr::seconds(0), "just now"},
        {chr::seconds(59), "just now"},
        {chr::seconds(59) + chr::microseconds(999999), "just now"},
        {chr::seconds(60), "1m ago"},
        {chr::seconds(3599), "59m ago"},
        {chr::seconds(3600), "1h ago"},
        {chr::seconds(86399), "23h ago"},
        {chr::seconds(86400), "1d ago"},
        {chr::hours(24 * 9 + 23), "9d ago"},
        {chr::hours(24 * 400), "400d ago"},
        {-chr::hours(1), "just now"},
        {-chr::seconds(1), "just now"},
    };
    for (const auto& [elapsed, text] : cases)
    {
        EXPECT_EQ(format_ago(at, base + elapsed), text) << elapsed.count();
    }
}

TEST(HistoryFormatAgo, ReadsTheOffsetOfTheStoredTimeAndTakesAnUnzonedOneAsUtc)
{
    // The first three texts name the same moment, 12:00 UTC, five minutes before now. The bare
    // date in the fourth means midnight, so 36 hours and 5 minutes have passed, which is cut to
    // one day.
    const TimePoint now = utc(2024, 5, 1, 12, 5);
    EXPECT_EQ(format_ago("2024-05-01T14:00:00+02:00", now), "5m ago");
    EXPECT_EQ(format_ago("2024-05-01T12:00:00", now), "5m ago");
    EXPECT_EQ(format_ago("2024-05-01T12:00:00Z", now), "5m ago");
    EXPECT_EQ(format_ago("2024-04-30", now), "1d ago");
    // The two ends of the clock's range: their distance overflows in nanoseconds.
    EXPECT_EQ(format_ago("1677-09-21T00:12:44Z", utc(2262, 4, 11)), "213502d ago");
    // The same extreme distance with its sign reversed, which must come out as a future time and
    // not wrap round to a large age.
    EXPECT_EQ(format_ago("2262-04-11T23:47:16Z", utc(1677, 9, 21, 0, 12, 44)), "just now");
    EXPECT_THROW(format_ago("not a time", now), std::invalid_argument);
}

// --- history.json ---------------------------------------------------------------------------------

class HistoryFile : public ::testing::Test
{
protected:
    fs::path file() const { return dir_ / "history.json"; }

    // Replaces whatever the file held before, so a test can call this repeatedly in a loop.
    History load_text(const std::string& text)
    {
        test::write_text(file(), text);
        return history::load(file());
    }

    test::TempDir dir_;
    test::LogCapture log_{"tarnlink.core.history"};
};

const char* const SAMPLE_TEXT = R"({
  "version": 1,
  "profiles": {
    "prod": [
      {
        "instance_id": "i-0b",
        "kind": "tunnel",
        "at": "2024-05-01T09:30:05.000120+00:00",
        "label": "Caf\u00e9 \u2615 \ud83d\ude80"
      },
      {
        "instance_id": "i-0a",
        "kind": "shell",
        "at": "2024-04-30T08:00:00+00:00",
        "label": null
      }
    ],
    "dev": [
      {
        "instance_id": "i-0c",
        "kind": "shell",
        "at": "2024-04-29T07:00:00+00:00",
        "label": "a \"quoted\" \\ name"
      }
    ]
  }
}
)";

// The same content as SAMPLE_TEXT, with the label in UTF-8 bytes, plus a profile without entries.
// That profile sits between the other two, so leaving it out must not disturb the commas or the
// order.
History sample_history()
{
    History history;
    history["prod"] = {
        RecentAccess{"i-0b", AccessKind::TUNNEL, "2024-05-01T09:30:05.000120+00:00",
                     "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x9A\x80"},
        RecentAccess{"i-0a", AccessKind::SHELL, "2024-04-30T08:00:00+00:00", std::nullopt},
    };
    history["empty"] = {};
    history["dev"] = {RecentAccess{"i-0c", AccessKind::SHELL, "2024-04-29T07:00:00+00:00", "a \"quoted\" \\ name"}};
    return history;
}

TEST_F(HistoryFile, SavesTheExactLayoutByteForByteLeavingOutEmptyProfiles)
{
    history::save(sample_history(), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);
    // The listing also shows that no temporary file stays behind after the save.
    EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"history.json"});
}

TEST_F(HistoryFile, LoadingTheSavedFileGivesBackTheHistoryAndTheSameBytes)
{
    History expected = sample_history();
    // Saving leaves out a profile without entries, so the loaded history cannot contain it and the
    // expected value must not either.
    expected.erase("empty");
    EXPECT_EQ(load_text(SAMPLE_TEXT), expected);

    // The load is complete before the save starts, as its result is an argument, so reading and
    // replacing the same path do not overlap.
    history::save(history::load(file()), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);
    EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(HistoryFile, SavingAnEmptyHistoryWritesAnEmptyProfilesObject)
{
    history::save(History{}, file());
    EXPECT_EQ(test::read_text(file()), "{\n  \"version\": 1,\n  \"profiles\": {}\n}\n");
}

TEST_F(HistoryFile, AMissingFileIsAnEmptyHistoryWithoutAWarning)
{
    // Neither a missing file nor a missing folder is a failure: nothing is logged at any level the
    // capture records, and loading creates nothing.
    EXPECT_TRUE(history::load(file()).empty());
    EXPECT_TRUE(history::load(dir_ / "no-such-dir" / "history.json").empty());
    EXPECT_TRUE(log_.records().empty());
    EXPECT_TRUE(directory_listing(dir_.path()).empty());
}

TEST_F(HistoryFile, ADamagedFileReadsAsEmptyWithOneWarningAndIsLeftUntouched)
{
    const std::string unreadable = "Ignoring unreadable history.json: ";
    // Two outcomes are told apart: text that does not parse as a single JSON value, and valid JSON
    // whose top level has no "profiles" object.
    const std::string no_profiles = "Ignoring history.json: no 'profiles' object";
    // Balanced and therefore valid JSON, 100000 levels deep. It has to get the "no 'profiles'
    // object" warning, so depth alone must neither crash the reader nor count as unreadable.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The s suffix keeps the NUL characters in the text, including one after the closing brace.
    // Invalid UTF-8, a lone surrogate escape and a second value after the first also make the
    // whole file unreadable. The key is matched by case, so "Profiles" does not count.
    const std::pair<std::string, std::string> cases[] = {
        {"", unreadable},
        {" \n\t ", unreadable},
        {R"({"version": 1, "profiles": {)", unreadable},
        {"{\"profiles\": {}}\0"s, unreadable},
        {"{\"profiles\": {\"p\": [\0]}}"s, unreadable},
        {"{\"profiles\": {\"p\xff\": []}}", unreadable},
        {"\xef\xbb\xbf\xff{}", unreadable},
        {R"({"profiles": {"p": [{"instance_id": "\ud800", "kind": "shell"}]}})", unreadable},
        {R"({"profiles": {}} {})", unreadable},
        {"[]", no_profiles},
        {R"([{"profiles": {}}])", no_profiles},
        {R"("profiles")", no_profiles},
        {"42", no_profiles},
        {"null", no_profiles},
        {R"({"version": 1})", no_profiles},
        {R"({"profiles": []})", no_profiles},
        {R"({"profiles": null})", no_profiles},
        {R"({"profiles": "prod"})", no_profiles},
        {R"({"Profiles": {}})", no_profiles},
        {deep, no_profiles},
    };
    for (const auto& [text, warning] : cases)
    {
        // A capture per case keeps the count of one warning separate from those of earlier cases.
        test::LogCapture capture("tarnlink.core.history");
        EXPECT_TRUE(load_text(text).empty()) << text.substr(0, 40);
        const auto warnings = capture.warnings();
        ASSERT_EQ(warnings.size(), 1U) << text.substr(0, 40);
        EXPECT_EQ(warnings[0].substr(0, warning.size()), warning) << text.substr(0, 40);
        // Loading must not repair or replace the damaged file, so its bytes are still there for a
        // person to rescue.
        EXPECT_EQ(test::read_text(file()), text);
        EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"history.json"});
    }
}

TEST_F(HistoryFile, AFileThatCannotBeReadIsEmptyWithAWarning)
{
    // A folder under the file's name exists but cannot be read as a file, so it takes the warning
    // path and not the silent path of a missing file.
    fs::create_directory(file());
    EXPECT_TRUE(history::load(file()).empty());
    const auto warnings = log_.warnings();
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].rfind("Ignoring unreadable history.json: ", 0), 0U) << warnings[0];
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(HistoryFile, InvalidEntriesAreSkippedAndTheProfilesOtherEntriesLoad)
{
    const std::string valid_a = R"({"instance_id": "i-a", "kind": "shell", "at": "2024-05-01T09:00:00+00:00"})";
    const std::string valid_b = R"({"instance_id": "i-b", "kind": "tunnel", "at": "2024-05-01", "label": null})";
    // An entry needs a non-empty text id, one of the exact kind texts and a timestamp that parses.
    // A label may be missing or null, but any other value that is not text rejects the entry.
    const std::string invalid[] = {
        R"("i-x")",
        "7",
        "null",
        "[]",
        R"({})",
        R"({"kind": "shell", "at": "2024-05-01"})",
        R"({"instance_id": 7, "kind": "shell", "at": "2024-05-01"})",
        R"({"instance_id": "", "kind": "shell", "at": "2024-05-01"})",
        R"({"instance_id": null, "kind": "shell", "at": "2024-05-01"})",
        R"({"instance_id": ["i-x"], "kind": "shell", "at": "2024-05-01"})",
        R"({"instance_id": "i-x", "at": "2024-05-01"})",
        R"({"instance_id": "i-x", "kind": "ssh", "at": "2024-05-01"})",
        R"({"instance_id": "i-x", "kind": "Shell", "at": "2024-05-01"})",
        R"({"instance_id": "i-x", "kind": 1, "at": "2024-05-01"})",
        R"({"instance_id": "i-x", "kind": "shell"})",
        R"({"instance_id": "i-x", "kind": "shell", "at": 1714554000})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "yesterday"})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "2024-13-01"})",
        R"({"instance_id": "i-x", "kind": "shell", "at": null})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "2024-05-01", "label": 5})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "2024-05-01", "label": false})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "2024-05-01", "label": ["web"]})",
        R"({"instance_id": "i-x", "kind": "shell", "at": "2024-05-01", "label": {"name": "web"}})",
    };
    for (const auto& bad : invalid)
    {
        std::string text = R"({"profiles": {"p": [)";
        // The bad entry stands both before and between the valid ones, so a reader that stops at
        // the first bad entry would lose i-a or i-b.
        text.append(bad).append(",").append(valid_a).append(",").append(bad).append(",").append(valid_b).append("]}}");
        const auto history = load_text(text);
        ASSERT_EQ(history.size(), 1U) << bad;
        EXPECT_EQ(history.at("p"), (std::vector<RecentAccess>{
                                       entry("i-a"), entry("i-b", std::nullopt, AccessKind::TUNNEL, "2024-05-01")}))
            << bad;
    }
    // Skipped entries are silent; a warning is given when the file as a whole is unusable.
    EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(HistoryFile, ProfilesWithoutAnArrayOrWithoutValidEntriesAreLeftOut)
{
    // "invalid" has an entry without kind and time, and "nested" hides a valid entry inside
    // further arrays, which are not searched. Neither yields an entry, so neither profile appears,
    // not even as an empty list.
    const auto history = load_text(R"({"profiles": {
        "text": "i-a", "object": {"instance_id": "i-a"}, "number": 3, "null": null, "empty": [],
        "invalid": [{"instance_id": "i-a"}],
        "nested": [[[[{"instance_id": "i-a", "kind": "shell", "at": "2024-05-01"}]]]],
        "good": [{"instance_id": "i-a", "kind": "shell", "at": "2024-05-01", "label": "web"}]}})");
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history.at("good"), (std::vector<RecentAccess>{entry("i-a", "web", AccessKind::SHELL, "2024-05-01")}));
}

TEST_F(HistoryFile, KeepsTheFirstTenValidEntriesUnmergedAndTheirTimestampTextAsStored)
{
    std::string list;
    for (int i = 0; i < 12; ++i)
    {
        // The first two entries share an id, to show that loading does not merge repeats the way
        // record_access does.
        const std::string id = i < 2 ? "i-dup" : "i-" + std::to_string(i);
        // The remainder keeps the seconds to one digit, so the timestamps of entries 10 and 11 are
        // valid too and it is the limit that drops them.
        list += (i > 0 ? "," : "") + std::string(R"({"instance_id": ")") + id +
                R"(", "kind": "shell", "at": "2024-05-01 09:30:0)" + std::to_string(i % 10) + R"(.5Z"})";
    }
    const auto history = load_text(R"({"profiles": {"p": [)" + list + "]}}");
    const auto& entries = history.at("p");
    ASSERT_EQ(entries.size(), RECENT_LIMIT);
    EXPECT_EQ(entries[0].instance_id, "i-dup");
    EXPECT_EQ(entries[1].instance_id, "i-dup");
    EXPECT_EQ(entries[9].instance_id, "i-9");
    // The text comes back with its blank, fraction and Z, not rewritten in the form that
    // format_iso_timestamp produces.
    EXPECT_EQ(entries[3].at, "2024-05-01 09:30:03.5Z");
}

TEST_F(HistoryFile, ARepeatedKeyKeepsItsLastValue)
{
    const std::string e1 = R"([{"instance_id": "i-1", "kind": "shell", "at": "2024-05-01"}])";
    const std::string e2 = R"([{"instance_id": "i-2", "kind": "shell", "at": "2024-05-01"}])";
    // The second "profiles" object replaces the first as a whole. Inside it "b" appears twice, so
    // its last value, i-2, wins, while "a" keeps i-1.
    const auto history = load_text(R"({"profiles": {"a": )" + e1 + R"(, "b": )" + e1 + R"(, "a": )" + e2 +
                                   R"(}, "profiles": {"b": )" + e1 + R"(, "a": )" + e1 + R"(, "b": )" + e2 + "}}");
    ASSERT_EQ(history.size(), 2U);
    // A repeated key keeps the place of its first appearance; if it moved to the end, "a" would
    // come first here.
    EXPECT_EQ(history.begin()->first, "b");
    EXPECT_EQ(history.at("b")[0].instance_id, "i-2");
    EXPECT_EQ(history.at("a")[0].instance_id, "i-1");
}

TEST_F(HistoryFile, AHugeFileLoadsItsFirstEntries)
{
    const std::string long_label(1'000'000, 'x');
    std::string list =
        R"({"instance_id": "i-first", "kind": "shell", "at": "2024-05-01", "label": ")" + long_label + "\"}";
    // With i-first at index 0, entry i-n sits at index n, so the tenth and last one kept is i-9.
    // The other 4990 are dropped, and the label of a million characters is kept whole.
    for (int i = 1; i < 5000; ++i)
    {
        list += R"(, {"instance_id": "i-)" + std::to_string(i) + R"(", "kind": "tunnel", "at": "2024-05-01"})";
    }
    const auto history = load_text(R"({"version": 1, "profiles": {"p": [)" + list + "]}}");
    const auto& entries = history.at("p");
    ASSERT_EQ(entries.size(), RECENT_LIMIT);
    EXPECT_EQ(entries[0].label, long_label);
    EXPECT_EQ(entries[9].instance_id, "i-9");
}

TEST_F(HistoryFile, SaveReplacesTheWholeFileAndLeavesNoTemporary)
{
    // The old content is longer than the new, so a save that overwrote it in place without
    // truncating would leave a tail of x.
    test::write_text(file(), std::string(5000, 'x'));
    history::save(sample_history(), file());
    EXPECT_EQ(test::read_text(file()), SAMPLE_TEXT);
    EXPECT_EQ(directory_listing(dir_.path()), std::vector<std::string>{"history.json"});
}

TEST_F(HistoryFile, SaveFailuresReachTheCallerAndCreateNothing)
{
    fs::create_directory(dir_ / "taken");
    test::write_text(dir_ / "plain", "x");
    // Three ways to fail: the parent folder is missing, the target is itself a folder, and the
    // parent is a plain file.
    const fs::path targets[] = {dir_ / "missing" / "history.json", dir_ / "taken", dir_ / "plain" / "history.json"};
    for (const auto& target : targets)
    {
        EXPECT_THROW(history::save(sample_history(), target), fs::filesystem_error) << target;
    }
    // The missing folder is not created, and no temporary file is left beside the targets or, as
    // the next check shows, inside the folder.
    EXPECT_EQ(directory_listing(dir_.path()), (std::vector<std::string>{"plain", "taken"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
}

} // namespace
} // namespace velmora::core
