/*
 * Checks what happens to config.json on disk when it cannot be used, and when it is saved,
 * exported, imported or replaced. The tests put chosen bytes or configs into a temporary folder,
 * call the config functions or a Store, then compare the resulting config, the message text and
 * what the folder holds. Where a backup's exact name is expected, the time zone is set first and
 * MOMENT is passed in, because the name carries local time. A Store also carries state from load
 * to save: whether a damaged file is still in place, which decides if a save may go ahead.
 */
#include "core/config.h"

#include "config_fixture.h"
#include "support/file_size_limit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace velmora::core
{
namespace
{

using namespace config_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

// A load does not throw for a bad file: it answers the defaults, a reason, and the path the file
// was moved to. The bytes must survive the move unchanged, so that the user can repair them by
// hand.
TEST_F(Config, MovesAnUnusableFileAsideKeepingItsBytesAndStartsFromDefaults)
{
    // The backup name is built from local time. Without a fixed zone, the 070809 expected below
    // would depend on the machine running the test.
    const TimeZone utc("UTC0");
    struct Case
    {
        std::string label;
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"empty file", "",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"NUL bytes", std::string(4096, '\0'), "byte 0x00 at offset 0 is not allowed in JSON text"},
        {"zeros after a complete object", R"({"version": 2})" + std::string(16, '\0') + "junk",
         "byte 0x00 at offset 14 is not allowed in JSON text"},
        {"truncated write", SMALL_FILE_TEXT.substr(0, 100),
         "parse error at line 5, column 21: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"invalid UTF-8", "{\"version\": 2, \"last_profile\": \"caf\xE9\"}",
         "byte 0xe9 at offset 35 is not valid UTF-8"},
        {"encoded surrogate", "{\"version\": 2, \"last_profile\": \"\xED\xA0\x80\"}",
         "byte 0xed at offset 32 is not valid UTF-8"},
        {"not an object", "[{\"version\": 2}]", "config.json does not contain a JSON object." + std::string(FIX)},
        {"newer version", R"({"version": 3, "future": {}})",
         "config.json was written by a newer version of Velmora (schema v3, this build understands v2). Update the "
         "app, or move the file aside to start from defaults."},
        {"no version", R"({"preferences": {}})", "config.json has no usable version number." + std::string(FIX)},
        {"version true", R"({"version": true})", "config.json has no usable version number." + std::string(FIX)},
        {"preferences list", R"({"version": 2, "preferences": []})",
         "config.json is malformed: preferences should be an object, got list." + std::string(FIX)},
        {"short manual id", with_profile(R"({"manual_instances": [{"id": "i-abcdef0"}]})"),
         "config.json is malformed: manual instance id 'i-abcdef0' is not an instance ID (expected i- followed by "
         "8-17 hex digits). Fix or remove that entry, or delete the file to start from defaults."},
        {"upper-case manual id", with_profile(R"({"manual_instances": [{"id": "i-0123456789ABCDEF0"}]})"),
         "config.json is malformed: manual instance id 'i-0123456789ABCDEF0' is not an instance ID (expected i- "
         "followed by 8-17 hex digits). Fix or remove that entry, or delete the file to start from defaults."},
        {"upper-case environment", with_tunnel(R"(, "environment": "PROD")"),
         "config.json is malformed: tunnel 'db' has an unknown environment 'PROD'. Use local, dev, staging, prod or "
         "null, or delete it to start from defaults."},
        {"fractional port", with_tunnel(R"(, "remote_port": 5432.0)"),
         "config.json is malformed: remote_port should be a whole number." + std::string(FIX)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new folder for each case keeps the plain backup name free. In a shared folder the
        // second case would get the suffix .1 instead.
        const TempDir home;
        const fs::path path = home / "config.json";
        write_text(path, c.bytes);

        const LoadResult result = config::load(path, MOMENT);
        EXPECT_EQ(result.config, AppConfig{});
        // created is for a file that was absent. Here one existed, even if it was unusable.
        EXPECT_FALSE(result.created);
        EXPECT_EQ(result.reason, c.reason);
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_EQ(result.recovered_from, home / "config.json.corrupt-20240305-070809");
        EXPECT_EQ(read_text(*result.recovered_from), c.bytes);
        EXPECT_FALSE(fs::exists(path));
    }
}

// Takes every name quarantine may give `path` at MOMENT in UTC; a folder under the first, as a user's would be.
void take_every_backup_name(const fs::path& path, const std::string& label = "corrupt")
{
    // The unsuffixed name comes first, then .1 up to MAX_BACKUPS_PER_STAMP - 1, which makes
    // MAX_BACKUPS_PER_STAMP names in all. The first one is a folder with a file in it, so it can't
    // be replaced by a plain rename.
    const std::string base = path.filename().string() + "." + label + "-20240305-070809";
    write_text(path.parent_path() / base / "keep", "x");
    for (int n = 1; n < config::MAX_BACKUPS_PER_STAMP; ++n)
    {
        fs::create_directory(path.parent_path() / (base + "." + std::to_string(n)));
    }
}

// When no backup name is free, the load still answers defaults and a reason, but recovered_from
// stays empty and the damaged bytes stay where they are. That empty value is how a caller can tell
// the two outcomes apart.
TEST_F(Config, LeavesTheFileInPlaceWhenItCannotBeMovedAside)
{
    const TimeZone utc("UTC0");
    take_every_backup_name(file);
    write_text(file, "{");

    const LoadResult result = config::load(file, MOMENT);
    EXPECT_EQ(result.config, AppConfig{});
    EXPECT_FALSE(result.recovered_from);
    EXPECT_TRUE(result.reason);
    EXPECT_EQ(read_text(file), "{");
}

// Loading a damaged file that can't be moved leaves the Store holding defaults while the user's
// data is still at the path. A save has to try the move again and refuse if it still fails, or it
// would overwrite that data.
TEST_F(Config, StoreNeverSavesOverADamagedFileItCouldNotMoveAside)
{
    const TimeZone utc("UTC0");
    const std::string refusal = "Could not save your change: the damaged " + file.string() +
                                " could not be moved aside, and saving would replace it. Move that file elsewhere "
                                "or fix it; until then changes are kept only while Velmora runs.";
    AppConfig changed;
    changed.last_profile = "dev";
    struct Case
    {
        std::string label;
        std::function<void(const fs::path&)> before_save; // what happens between the load and the save
        std::string error;                                // of the save; empty: saved
        std::optional<std::string> moved_to;              // the backup that then holds the damaged file
    };
    // The second row frees the name ending in .7, so the retried move lands exactly there. In the
    // third the file is gone, so there is nothing to protect and the save goes ahead without a
    // backup.
    const Case cases[] = {
        {"still blocked", [](const fs::path&) {}, refusal, std::nullopt},
        {"a name came free",
         [](const fs::path& f) { fs::remove(f.parent_path() / "config.json.corrupt-20240305-070809.7"); }, "",
         "config.json.corrupt-20240305-070809.7"},
        {"the user removed the file", [](const fs::path& f) { fs::remove(f); }, "", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The cases share the fixture's folder, so it is emptied first; backups left from one case
        // would change which names are free in the next.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        take_every_backup_name(file);
        write_text(file, "{ damaged");
        // The Store takes its clock as a function. A constant one makes the load and the later
        // save try the same set of backup names.
        config::Store store(file, [] { return MOMENT; });

        // The load has to come before the save: it is what finds the damage and sets
        // damaged_file_in_place.
        EXPECT_FALSE(store.load().recovered_from);
        EXPECT_TRUE(store.damaged_file_in_place());
        c.before_save(file);
        EXPECT_EQ(config_error([&] { store.save(changed); }), c.error);
        // A refused save must change neither the file nor the flag, so that a later save is
        // refused or retried in the same way.
        if (!c.error.empty())
        {
            EXPECT_EQ(read_text(file), "{ damaged") << "the user's file is untouched";
            EXPECT_TRUE(store.damaged_file_in_place());
            continue;
        }
        // After a successful save the flag is cleared, so later saves no longer depend on a move.
        EXPECT_FALSE(store.damaged_file_in_place());
        EXPECT_EQ(config::load(file).config, changed);
        if (c.moved_to)
        {
            EXPECT_EQ(read_text(dir / *c.moved_to), "{ damaged");
        }
    }
}

// Once the damaged file has been moved by the load itself, nothing at the path needs protection
// and the first save goes through. The backup must not be touched by that save.
TEST_F(Config, StoreSavesAtOnceAfterAUsableOrMovedFile)
{
    const TimeZone utc("UTC0");
    write_text(file, "{ damaged");
    config::Store store(file, [] { return MOMENT; });
    ASSERT_EQ(store.load().recovered_from, dir / "config.json.corrupt-20240305-070809");
    EXPECT_FALSE(store.damaged_file_in_place());
    store.save(small_config());
    EXPECT_EQ(store.load().config, small_config());
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20240305-070809"), "{ damaged");
}

// A path that can't be read as a file is handled like damaged content: moved aside whole, with the
// system's error as the reason.
TEST_F(Config, MovesAnUnreadableEntryAsideWithThePlatformsWordingAsTheReason)
{
    const TimeZone utc("UTC0");
    // Writing below config.json makes config.json itself a directory, which exists but can't be
    // read as a file.
    write_text(file / "inside", "kept");

    const LoadResult result = config::load(file, MOMENT);
    EXPECT_EQ(result.config, AppConfig{});
    EXPECT_EQ(result.reason, "Is a directory: '" + file.string() + "'");
    ASSERT_EQ(result.recovered_from, dir / "config.json.corrupt-20240305-070809");
    // The directory is moved with its contents, so the file inside is found under the new name.
    EXPECT_EQ(read_text(*result.recovered_from / "inside"), "kept");
}

// Quarantine takes the first free name: the plain one, then .1, .2 and so on. An entry already
// there is skipped whoever made it.
TEST_F(Config, QuarantineNamesTheBackupInLocalTimeAndNeverReplacesOne)
{
    // In POSIX zone text the sign counts hours west of UTC, so XST-2 is two hours ahead: 07:08:09
    // UTC becomes 090809 in the name.
    const TimeZone two_hours_east("XST-2");
    const fs::path expected = dir / "config.json.corrupt-20240305-090809";

    write_text(file, "first");
    EXPECT_EQ(config::quarantine(file, MOMENT), expected);
    write_text(file, "second");
    // The name has whole seconds only. The added 999 ms stay within second 09, so the name
    // collides with the first backup and gets .1.
    EXPECT_EQ(config::quarantine(file, MOMENT + 999ms), dir / "config.json.corrupt-20240305-090809.1");
    // Taking .2 beforehand forces the next backup to skip to .3 and leave this file alone.
    write_text(dir / "config.json.corrupt-20240305-090809.2", "a file of the user's");
    write_text(file, "third");
    EXPECT_EQ(config::quarantine(file, MOMENT), dir / "config.json.corrupt-20240305-090809.3");

    EXPECT_EQ(read_text(expected), "first");
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20240305-090809.1"), "second");
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20240305-090809.2"), "a file of the user's");
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20240305-090809.3"), "third");
    // The third file was moved by the previous call. With no file at the path the answer is
    // nullopt, not an error.
    EXPECT_EQ(config::quarantine(file, MOMENT), std::nullopt) << "nothing left to move";
}

// Local time can repeat an hour, so two moments an hour apart can give the same stamp. The
// numbered suffix has to tell them apart, as it does for two backups within one second.
TEST_F(Config, QuarantineKeepsBothBackupsWhenTheClockFallsBack)
{
    // 05:30Z and 06:30Z on 2026-11-01 are both 01:30 in New York, once in summer time and once after it.
    const TimeZone new_york("America/New_York");
    const auto first = std::chrono::sys_days{std::chrono::year{2026} / 11 / 1} + 5h + 30min;
    write_text(file, "summer time");
    EXPECT_EQ(config::quarantine(file, first), dir / "config.json.corrupt-20261101-013000");
    write_text(file, "standard time");
    EXPECT_EQ(config::quarantine(file, first + 1h), dir / "config.json.corrupt-20261101-013000.1");
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20261101-013000"), "summer time");
    EXPECT_EQ(read_text(dir / "config.json.corrupt-20261101-013000.1"), "standard time");
}

// Export and save share one text format, so an exported file can be imported again or put in place
// as config.json.
TEST_F(Config, ExportWritesTheSameTextAsSaveAndImportReadsItBack)
{
    const fs::path exported = dir / "export.json";
    config::save(small_config(), file);
    config::export_to(small_config(), exported);
    EXPECT_EQ(read_text(exported), read_text(file));
    EXPECT_EQ(config::import_from(exported), small_config());
    // No temporary file may be left beside the export once it has succeeded.
    EXPECT_FALSE(fs::exists(dir / "export.json.tmp"));
}

// Save makes the folders it needs, here both a and b, while export expects its folder to exist.
// Failures of the file system come out as filesystem_error and not as ConfigError, so callers have
// to handle both.
TEST_F(Config, SaveCreatesMissingDirectoriesAndWriteFailuresReachTheCaller)
{
    config::save(AppConfig{}, dir / "a" / "b" / "config.json");
    EXPECT_EQ(config::load(dir / "a" / "b" / "config.json").config, AppConfig{});

    // A plain file where a folder is needed can't be resolved by creating directories, so save has
    // to fail here.
    write_text(dir / "plain-file", "x");
    EXPECT_THROW(config::save(AppConfig{}, dir / "plain-file" / "config.json"), fs::filesystem_error);
    EXPECT_THROW(config::export_to(AppConfig{}, dir / "missing" / "export.json"), fs::filesystem_error);
}

// Import throws where load would recover, since the file belongs to the user and the running
// config is still good. Nothing is moved aside and neither file is changed.
TEST_F(Config, ImportFailuresNameTheFileAndLeaveTheLiveConfigAlone)
{
    const std::string json_next = " Choose a file created by Velmora's Export Config.";
    struct Case
    {
        std::string label;
        std::optional<std::string> bytes; // absent: no such file
        std::string message;              // "{path}" stands for the imported path
    };
    // The messages name the path being imported instead of config.json. Parser and byte faults are
    // wrapped in a sentence with advice, where load gives the bare text as its reason. In the
    // invalid UTF-8 row the opening quote is at offset 6, so the bad byte is at 7.
    const Case cases[] = {
        {"missing", std::nullopt, "Could not read {path}: No such file or directory. Choose a different file."},
        {"empty", "",
         "{path} is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
         "end of input; expected '[', '{', or a literal." +
             json_next},
        {"invalid UTF-8", "{\"x\": \"\xFF\"}",
         "{path} is not valid JSON: byte 0xff at offset 7 is not valid UTF-8." + json_next},
        {"not an object", "\"text\"", "{path} does not contain a JSON object." + json_next},
        {"not a Velmora config", R"({"name": "something else", "items": [1, 2]})",
         "{path} has no usable version number." + std::string(FIX)},
        {"bad manual id", with_profile(R"({"manual_instances": [{"id": "i-1234567"}]})"),
         "{path} is malformed: manual instance id 'i-1234567' is not an instance ID (expected i- followed by "
         "8-17 hex digits). Fix or remove that entry, or delete the file to start from defaults."},
        {"newer version", R"({"version": 9})",
         "{path} was written by a newer version of Velmora (schema v9, this build understands v2). Update the "
         "app, or move the file aside to start from defaults."},
    };
    config::save(small_config(), file);
    const std::string live = read_text(file);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const fs::path path = dir / "import.json";
        // The missing case needs the path to be absent, and the other cases should not start from
        // the bytes of the previous one.
        fs::remove(path);
        if (c.bytes)
        {
            write_text(path, *c.bytes);
        }
        EXPECT_EQ(config_error([&path] { config::import_from(path); }),
                  replace_all(c.message, "{path}", path.string()));
        // For the missing case this expects empty text, so it also covers that import did not
        // create the file.
        EXPECT_EQ(read_text(path), c.bytes.value_or(""));
    }
    EXPECT_EQ(config_error([this] { config::import_from(dir.path()); }),
              "Could not read " + dir.path().string() + ": Is a directory. Choose a different file.");
    // A pipe would block the read until something writes to it; it is refused before it is opened.
    const fs::path pipe = dir / "pipe.json";
    // mkfifo makes a named pipe. If import opened it for reading, the test would hang here, as
    // nothing ever writes to it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(config_error([&pipe] { config::import_from(pipe); }),
              "Could not read " + pipe.string() + ": not a regular file. Choose a different file.");
    fs::remove(pipe);
    EXPECT_EQ(read_text(file), live);
    // The two entries are config.json and the import.json left by the last case; the pipe was
    // removed above. A backup or temporary file would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no backups made";
}

// Replace moves the current file to a backup, writes the new config, and moves the backup back if
// the write fails. Either the new config is in place with the old file kept, or the old file is
// where it was.
TEST_F(Config, StoreReplaceMovesTheCurrentFileAsideAndPutsItBackWhenTheWriteFails)
{
    const TimeZone utc("UTC0");
    // Named for why it was made: an import's backup is no damaged file.
    const std::string backup_name = "config.json.before-import-20240305-070809";
    AppConfig imported = small_config();
    imported.last_profile = "ops";
    struct Case
    {
        std::string label;
        std::optional<std::string> current; // config.json before the replace; absent: none
        std::function<void()> block;        // what stands in the way
        rlim_t size_limit;                  // of the write
        std::string error;                  // "" when the replace succeeds
    };
    // The third row fails before the move, as no before-import name is free. The last one fails
    // after it: 16 bytes are too few for any saved config, so the write stops and the move has to
    // be undone.
    const Case cases[] = {
        {"no file yet", std::nullopt, [] {}, RLIM_INFINITY, ""},
        {"a file to move aside", "{\"version\": 2}", [] {}, RLIM_INFINITY, ""},
        {"no backup name free", "{\"version\": 2}", [this] { take_every_backup_name(file, "before-import"); },
         RLIM_INFINITY,
         "The current " + file.string() +
             " could not be moved aside, so nothing was replaced. Move that file elsewhere yourself, then try again."},
        {"the write fails", "{\"version\": 2}", [] {}, 16, "File too large"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        if (c.current)
        {
            write_text(file, *c.current);
        }
        // This runs after the current file is written and before the Store is made, so the
        // obstacle is in place for the whole replace.
        c.block();
        config::Store store(file, [] { return MOMENT; });
        std::string error;
        std::optional<fs::path> backup;
        {
            // The inner block ends the life of the limit object before the checks below run, so it
            // spans only the replace.
            const test::FileSizeLimit limit(c.size_limit);
            try
            {
                backup = store.replace(imported);
            }
            catch (const ConfigError& e)
            {
                error = e.message();
            }
            catch (const fs::filesystem_error& e)
            {
                error = e.what();
            }
        }
        // An empty expected text is found in any string, so this line alone would accept an
        // unexpected error. The next one closes that gap by comparing emptiness.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        if (!c.error.empty())
        {
            EXPECT_EQ(read_text(file), c.current.value_or("")) << "the current file is back in place";
            // Only the failed write can be checked for a vanished backup. In the case without a
            // free name, that path is a folder made by the test itself.
            if (c.size_limit != RLIM_INFINITY)
            {
                EXPECT_FALSE(fs::exists(dir / backup_name));
            }
            continue;
        }
        EXPECT_EQ(config::load(file).config, imported);
        if (c.current)
        {
            ASSERT_EQ(backup, dir / backup_name);
            EXPECT_EQ(read_text(*backup), *c.current);
        }
        else
        {
            EXPECT_EQ(backup, std::nullopt);
            // The single entry is config.json: no backup is made when there was nothing to move,
            // and no temporary file remains.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        }
    }
}

// The limit applies to import and load alike, with different outcomes: import throws and leaves
// the file, load moves it aside. The size in the message is the file's full size.
TEST_F(Config, RefusesAFileAboveTheSizeLimitWithoutReadingIt)
{
    // The text is valid JSON with a usable version, so size is the only reason to refuse it. The
    // 27 characters before the padding and the 2 after it put it 29 bytes over the limit.
    const std::string text = R"({"version": 2, "padding": ")" + std::string(MAX_CONFIG_FILE_BYTES, 'x') + "\"}";
    const std::string size = std::to_string(text.size());
    const std::string limit = std::to_string(MAX_CONFIG_FILE_BYTES);
    write_text(file, text);
    EXPECT_EQ(config_error([this] { config::import_from(file); }),
              file.string() + " is too large to be a Velmora config (" + size + " bytes; the limit is " + limit +
                  "). Choose a file created by Velmora's Export Config.");

    const LoadResult result = config::load(file);
    EXPECT_EQ(result.reason, "config.json is too large to be a Velmora config (" + size + " bytes; the limit is " +
                                 limit + ")." + FIX);
    // No moment is passed to this load, so the backup's name follows the real clock and only its
    // presence and content are checked.
    ASSERT_TRUE(result.recovered_from);
    EXPECT_EQ(read_text(*result.recovered_from), text);
}

} // namespace
} // namespace velmora::core
