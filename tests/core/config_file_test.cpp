#include "core/config.h"

#include "config_fixture.h"

#include <gtest/gtest.h>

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

TEST_F(Config, MovesAnUnusableFileAsideKeepingItsBytesAndStartsFromDefaults)
{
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
        const TempDir home;
        const fs::path path = home / "config.json";
        write_text(path, c.bytes);

        const LoadResult result = config::load(path, MOMENT);
        EXPECT_EQ(result.config, AppConfig{});
        EXPECT_FALSE(result.created);
        EXPECT_EQ(result.reason, c.reason);
        ASSERT_EQ(result.recovered_from, home / "config.json.corrupt-20240305-070809");
        EXPECT_EQ(read_text(*result.recovered_from), c.bytes);
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(Config, LeavesTheFileInPlaceWhenItCannotBeMovedAside)
{
    const TimeZone utc("UTC0");
    // A non-empty directory under the backup name makes the rename fail, even for root.
    write_text(dir / "config.json.corrupt-20240305-070809" / "keep", "x");
    write_text(file, "{");

    const LoadResult result = config::load(file, MOMENT);
    EXPECT_EQ(result.config, AppConfig{});
    EXPECT_FALSE(result.recovered_from);
    EXPECT_TRUE(result.reason);
    EXPECT_EQ(read_text(file), "{");
}

TEST_F(Config, MovesAnUnreadableEntryAsideWithThePlatformsWordingAsTheReason)
{
    const TimeZone utc("UTC0");
    write_text(file / "inside", "kept");

    const LoadResult result = config::load(file, MOMENT);
    EXPECT_EQ(result.config, AppConfig{});
    EXPECT_EQ(result.reason, "Is a directory: '" + file.string() + "'");
    ASSERT_EQ(result.recovered_from, dir / "config.json.corrupt-20240305-070809");
    EXPECT_EQ(read_text(*result.recovered_from / "inside"), "kept");
}

TEST_F(Config, QuarantineNamesTheBackupInLocalTimeAndALaterMoveInTheSameSecondReplacesIt)
{
    const TimeZone two_hours_east("XST-2");
    const fs::path expected = dir / "config.json.corrupt-20240305-090809";

    write_text(file, "first");
    EXPECT_EQ(config::quarantine(file, MOMENT), expected);
    write_text(file, "second");
    EXPECT_EQ(config::quarantine(file, MOMENT + 999ms), expected);

    EXPECT_EQ(read_text(expected), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(config::quarantine(file, MOMENT), std::nullopt) << "nothing left to move";
}

TEST_F(Config, ExportWritesTheSameTextAsSaveAndImportReadsItBack)
{
    const fs::path exported = dir / "export.json";
    config::save(small_config(), file);
    config::export_to(small_config(), exported);
    EXPECT_EQ(read_text(exported), read_text(file));
    EXPECT_EQ(config::import_from(exported), small_config());
    EXPECT_FALSE(fs::exists(dir / "export.json.tmp"));
}

TEST_F(Config, SaveCreatesMissingDirectoriesAndWriteFailuresReachTheCaller)
{
    config::save(AppConfig{}, dir / "a" / "b" / "config.json");
    EXPECT_EQ(config::load(dir / "a" / "b" / "config.json").config, AppConfig{});

    write_text(dir / "plain-file", "x");
    EXPECT_THROW(config::save(AppConfig{}, dir / "plain-file" / "config.json"), fs::filesystem_error);
    EXPECT_THROW(config::export_to(AppConfig{}, dir / "missing" / "export.json"), fs::filesystem_error);
}

TEST_F(Config, ImportFailuresNameTheFileAndLeaveTheLiveConfigAlone)
{
    const std::string json_next = " Choose a file created by Velmora's Export Config.";
    struct Case
    {
        std::string label;
        std::optional<std::string> bytes; // absent: no such file
        std::string message;              // "{path}" stands for the imported path
    };
    const Case cases[] = {
        {"missing", std::nullopt, "Could not read {path}: No such file or directory. Choose a different file."},
        {"empty", "",
         "{path} is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
         "end of input; expected '[', '{', or a literal." +
             json_next},
        {"invalid UTF-8", "{\"x\": \"\xFF\"}",
         "{path} is not valid JSON: byte 0xff at offset 7 is not valid UTF-8." + json_next},
        {"not an object", "\"text\"", "{path} does not contain a JSON object." + json_next},
        {"bad manual id", with_profile(R"({"manual_instances": [{"id": "i-1234567"}]})"),
         "config.json is malformed: manual instance id 'i-1234567' is not an instance ID (expected i- followed by "
         "8-17 hex digits). Fix or remove that entry, or delete the file to start from defaults."},
        {"newer version", R"({"version": 9})",
         "config.json was written by a newer version of Velmora (schema v9, this build understands v2). Update the "
         "app, or move the file aside to start from defaults."},
    };
    config::save(small_config(), file);
    const std::string live = read_text(file);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const fs::path path = dir / "import.json";
        fs::remove(path);
        if (c.bytes)
        {
            write_text(path, *c.bytes);
        }
        EXPECT_EQ(config_error([&path] { config::import_from(path); }),
                  replace_all(c.message, "{path}", path.string()));
        EXPECT_EQ(read_text(path), c.bytes.value_or(""));
    }
    EXPECT_EQ(config_error([this] { config::import_from(dir.path()); }),
              "Could not read " + dir.path().string() + ": Is a directory. Choose a different file.");
    EXPECT_EQ(read_text(file), live);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no backups made";
}

TEST_F(Config, RefusesAFileAboveTheSizeLimitWithoutReadingIt)
{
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
    ASSERT_TRUE(result.recovered_from);
    EXPECT_EQ(read_text(*result.recovered_from), text);
}

} // namespace
} // namespace velmora::core
