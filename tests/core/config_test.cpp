/*
 * Checks how a config is written to JSON, read back and validated. Most tests follow one path:
 * JSON text is parsed, migrated to the current schema and turned into an AppConfig by from_dict,
 * either directly or through config::load with a real file. The outcome is a config to compare or
 * an error whose whole text is compared, since users see that text. Together they fix the file
 * format: defaults, key order, which values are refused and in what order faults are found. The
 * last tests guard against stack use and time that grow badly with the input.
 */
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

// A missing file is the normal first start, not a fault: created is set, and there is neither a
// reason nor a backup. The folder stays empty, so a file appears only once something is saved.
TEST_F(Config, StartsFromDefaultsWithoutWritingAnythingWhenNoFileExists)
{
    const LoadResult result = config::load(file);
    EXPECT_TRUE(result.created);
    EXPECT_EQ(result.config, AppConfig{});
    EXPECT_FALSE(result.recovered_from);
    EXPECT_FALSE(result.reason);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The comparison is on the whole text, so a changed key order, indentation or default makes it
// fail. That is intended, since existing files depend on the format.
TEST_F(Config, WritesEveryKeyInFixedOrderWithNullsDefaultsAndEscapedTextAndReadsItBack)
{
    config::save(small_config(), file);
    EXPECT_EQ(read_text(file), SMALL_FILE_TEXT);
    // The temporary file of a save must be gone once the save has returned.
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));

    const LoadResult result = config::load(file);
    EXPECT_FALSE(result.created);
    EXPECT_FALSE(result.reason);
    EXPECT_EQ(result.config, small_config());
    // The name is stored as an escape in the file and has to come back as the two UTF-8 bytes of
    // the letter. The literal is split because the e after \xA9 would be read as a hex digit.
    EXPECT_EQ(result.config.profiles.find("dev")->tunnels.at(0).name, "Base de donn\xC3\xA9"
                                                                      "es");
}

// Holds for odd values too: reading checks types, not whether a value is sensible. An interval of
// -1, port 70000, an empty region and a padded terminal name all come back unchanged.
TEST_F(Config, SaveThenLoadGivesBackAnEqualConfig)
{
    AppConfig c;
    // Differs from the default version, so a load that put in the current number would be noticed.
    c.version = 0;
    c.preferences = Preferences{.aws_binary = "",
                                .plugin_binary = "/usr/local/bin/session-manager-plugin",
                                .auto_refresh_seconds = -1,
                                .confirm_quit_with_active_sessions = false,
                                .terminal = " Some Unknown Terminal ",
                                .restart_failed_tunnels = true,
                                .desktop_notifications = false,
                                .keep_running_in_tray = true,
                                .start_at_login = true,
                                .sign_in_no_browser = true,
                                .sign_in_timeout_seconds = 90};
    // Added before "a-second" although it sorts after it, so that the check at the end can tell
    // insertion order from alphabetical order.
    ProfileConfig& p = c.profile("z-first");
    p.region = "";
    p.manual_instances = {{"i-0123456789abcdef0", "\xF0\x9F\x9A\x80 rocket"}};
    const Environment environments[] = {Environment::LOCAL, Environment::DEV, Environment::STAGING, Environment::PROD};
    // Covers each environment in the list once; the tunnel added after the loop has none, so the
    // null form is covered as well.
    for (const Environment e : environments)
    {
        p.tunnels.push_back(TunnelDef{.id = std::string(to_text(e)),
                                      .name = "",
                                      .target_instance = "x",
                                      .remote_port = 70000,
                                      .local_port = 0,
                                      .environment = e});
    }
    p.tunnels.push_back(TunnelDef{.id = "none", .name = "n", .target_instance = "i-12345678"});
    p.shell = ShellConfig{.document = "Custom-Doc", .command = ""};
    c.profile("a-second").shell.document = std::nullopt;

    config::save(c, file);
    const LoadResult result = config::load(file);
    EXPECT_FALSE(result.reason);
    EXPECT_EQ(result.config, c);
    EXPECT_EQ(result.config.profiles.begin()->first, "z-first");
}

// The upgrade happens in memory during load. The file keeps its version 1 text until something
// saves, so merely opening it leaves it usable by a build that reads version 1.
TEST_F(Config, UpgradesAVersion1FileAndTheNextSaveWritesVersion2WithTheSameContent)
{
    // The comma is part of the searched text, so only the version line is changed and the rest of
    // the document stays identical.
    const std::string v1 = replace_all(SMALL_FILE_TEXT, "\"version\": 2,", "\"version\": 1,");
    write_text(file, v1);

    const LoadResult result = config::load(file);
    EXPECT_FALSE(result.reason);
    EXPECT_EQ(result.config, small_config());
    EXPECT_EQ(read_text(file), v1) << "loading alone must not rewrite the file";

    config::save(result.config, file);
    EXPECT_EQ(read_text(file), SMALL_FILE_TEXT);
}

// Migration leaves 0 and -4 alone: they are whole numbers and not newer than 2, so they are
// accepted, kept in the config and written back as they were.
TEST_F(Config, KeepsVersionNumbersBelow1AsWritten)
{
    for (const std::int64_t version : {0, -4})
    {
        SCOPED_TRACE(version);
        write_text(file, R"({"version": )" + std::to_string(version) + "}");
        const LoadResult result = config::load(file);
        ASSERT_FALSE(result.reason);
        EXPECT_EQ(result.config.version, version);
        config::save(result.config, file);
        EXPECT_EQ(parse_json_text(read_text(file))["version"], version);
    }
}

// A null is treated like a missing member for these settings, and both give the default. Required
// tunnel members are different: they have to be present.
TEST_F(Config, ReadsMissingOrNullValuesAsDefaults)
{
    AppConfig expected;
    expected.profile("p").tunnels = {TunnelDef{.id = "t", .name = "n", .target_instance = "i-12345678"}};
    const std::string tunnel = R"({"id": "t", "name": "n", "target_instance": "i-12345678")";
    // Three ways of saying nothing: members left out, sections and tunnel members set to null, and
    // the members of preferences set to null one by one.
    const std::string cases[] = {
        with_profile("{\"tunnels\": [" + tunnel + "}]}"),
        R"({"version": 2, "preferences": null, "last_profile": null, "profiles": {"p": {"region": null,
            "manual_instances": null, "shell": null, "tunnels": [)" +
            tunnel +
            R"(, "remote_port": null, "local_port": null, "remote_host": null, "autostart": null,
            "environment": null}]}}})",
        R"({"version": 2, "preferences": {"aws_binary": null, "plugin_binary": null, "auto_refresh_seconds": null,
            "confirm_quit_with_active_sessions": null, "terminal": null, "restart_failed_tunnels": null,
            "desktop_notifications": null, "keep_running_in_tray": null},
            "profiles": {"p": {"shell": {"command": null}, "tunnels": [)" +
            tunnel + "}]}}}",
    };
    for (const std::string& text : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(config::from_dict(config::migrate(parse_json_text(text))), expected);
    }
    // Called without migrate, to show that from_dict itself accepts null for profiles.
    EXPECT_EQ(config::from_dict(parse_json_text(R"({"version": 2, "profiles": null})")), AppConfig{});
}

// An unknown check is an error, unlike an unknown engine, which is kept as it stands. The names
// are case-sensitive, so redis is read and Redis is refused.
TEST_F(Config, ATunnelsCheckIsAutomaticUnlessNamedAndAnUnknownOneIsRefused)
{
    const std::string tunnel = R"({"id": "t", "name": "orders", "target_instance": "i-12345678")";
    struct Case
    {
        std::string check; // the member as written, or empty for none
        // Empty when the value has to be refused.
        std::optional<CheckKind> read;
    };
    const std::vector<Case> cases = {
        {"", CheckKind::AUTO},
        {R"("check": null)", CheckKind::AUTO},
        {R"("check": "redis")", CheckKind::REDIS},
        {R"("check": "none")", CheckKind::NONE},
        {R"("check": "Redis")", std::nullopt},
        {R"("check": 5)", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.check);
        // The comma is added only when there is a member to follow it. For the redis row the
        // tunnel ends with "target_instance": "i-12345678", "check": "redis"}.
        const std::string text =
            with_profile("{\"tunnels\": [" + tunnel + (c.check.empty() ? "" : ", " + c.check) + "}]}");
        if (c.read)
        {
            const AppConfig read = config::from_dict(config::migrate(parse_json_text(text)));
            EXPECT_EQ(read.profiles.find("p")->tunnels.at(0).check, *c.read);
            continue;
        }
        // Caught here and not through config_error, because the advice in next_action is checked
        // apart from the message.
        try
        {
            config::from_dict(config::migrate(parse_json_text(text)));
            // Reached only when nothing was thrown; without it, a value wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        }
        catch (const ConfigError& e)
        {
            EXPECT_NE(e.message().find("tunnel 'orders' has an unknown check"), std::string::npos) << e.message();
            EXPECT_NE(e.next_action().find("auto, postgres, mysql"), std::string::npos);
        }
    }
}

// Guards the defaults that older files get for preferences they don't mention: notifications on,
// the tray off.
TEST_F(Config, AFileFromBeforeTheNotificationAndTrayChoicesNotifiesAndQuitsOnClose)
{
    // As written before the two existed: every other preference, neither of these.
    write_text(file, R"({"version": 2, "preferences": {"aws_binary": null, "plugin_binary": null,
        "auto_refresh_seconds": 300, "confirm_quit_with_active_sessions": true, "terminal": "Terminal",
        "restart_failed_tunnels": true, "tunnel_check_seconds": 60}})");
    const LoadResult result = config::load(file);
    ASSERT_FALSE(result.reason);
    EXPECT_TRUE(result.config.preferences.desktop_notifications);
    EXPECT_FALSE(result.config.preferences.keep_running_in_tray);
    EXPECT_TRUE(result.config.preferences.restart_failed_tunnels) << "the rest as written";
    // The same two defaults on a fresh Preferences, so a new config and an older file behave
    // alike.
    EXPECT_TRUE(Preferences{}.desktop_notifications);
    EXPECT_FALSE(Preferences{}.keep_running_in_tray);
}

// The engine is stored as free text and not checked against known names. Empty text is kept too
// and is not the same as absent.
TEST_F(Config, ATunnelsEngineIsAbsentInOlderFilesAndAnyTextIsKeptThroughSaveAndLoad)
{
    const std::string tunnel = R"({"id": "t", "name": "orders", "target_instance": "i-12345678")";
    struct Case
    {
        std::string engine; // the member as written, or empty for none
        std::optional<std::string> read;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {R"("engine": null)", std::nullopt},
        {R"("engine": "aurora-postgresql")", "aurora-postgresql"},
        // One this build knows nothing of stays as written, for a later build that does.
        {R"("engine": "quantum-db")", "quantum-db"},
        {R"("engine": "")", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.engine);
        write_text(file, with_profile("{\"tunnels\": [" + tunnel + (c.engine.empty() ? "" : ", " + c.engine) + "}]}"));
        const LoadResult loaded = config::load(file);
        // The streamed text is evaluated only when the assertion fails, and then the reason is
        // set, so dereferencing it here holds.
        ASSERT_FALSE(loaded.reason) << *loaded.reason;
        EXPECT_EQ(loaded.config.profiles.find("p")->tunnels.at(0).engine, c.read);

        config::save(loaded.config, file);
        const Json written = parse_json_text(read_text(file))["profiles"]["p"]["tunnels"][0];
        // A missing engine and a null one both read as absent, and both are written as null.
        EXPECT_EQ(written["engine"], c.read ? Json(*c.read) : Json(nullptr));
        // A second load of the saved file gives an equal config, so saving does not drift from one
        // round to the next.
        EXPECT_EQ(config::load(file).config, loaded.config);
    }
}

// Any text is accepted but not any type: the number 5 is refused and not turned into "5", as it
// would be for a tunnel's id or name.
TEST_F(Config, ATunnelsEngineThatIsNotTextIsRefused)
{
    EXPECT_EQ(validation_error(with_tunnel(R"(, "engine": 5)")),
              "config.json is malformed: engine should be text. Fix the file, or delete it to start from defaults.");
}

// Zero and negative numbers give no interval at all, while 1 to 4 are raised to the minimum: 1
// becomes 5 s, and 5 stays 5 s. The setting itself is not changed; only the derived interval is.
TEST(Preferences, TunnelChecksRunAtTheSetIntervalNeverBelowFiveSecondsAndZeroTurnsThemOff)
{
    const std::pair<std::int64_t, std::optional<std::chrono::seconds>> cases[] = {
        {60, std::chrono::seconds(60)},
        {5, std::chrono::seconds(5)},
        {1, std::chrono::seconds(5)},
        {0, std::nullopt},
        {-3, std::nullopt},
    };
    for (const auto& [seconds, interval] : cases)
    {
        Preferences preferences;
        preferences.tunnel_check_seconds = seconds;
        EXPECT_EQ(preferences.tunnel_check_interval(), interval) << seconds;
    }
    EXPECT_EQ(Preferences{}.tunnel_check_interval(), std::chrono::seconds(60)) << "on by default";
}

// Here null and missing differ, unlike most settings: a missing document means the default one, a
// null means none. Save therefore has to write the null, or the next load would bring the default
// back.
TEST_F(Config, ShellDocumentIsTheDefaultWhenMissingAbsentWhenNullAndKeptThroughSave)
{
    struct Case
    {
        std::string shell;
        std::optional<std::string> document;
        // What the saved file has to hold; for the row without a document this is the default's
        // name, written out.
        Json written;
    };
    const Case cases[] = {
        {R"({"command": "zsh"})", DEFAULT_SHELL_DOCUMENT, "AWS-StartInteractiveCommand"},
        {R"({"document": null, "command": "zsh"})", std::nullopt, nullptr},
        {R"({"document": "", "command": "zsh"})", "", ""},
        {R"({"document": "Team-Shell", "command": "zsh"})", "Team-Shell", "Team-Shell"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shell);
        write_text(file, with_profile(R"({"shell": )" + c.shell + "}"));
        // The previous round left a good file in place, and write_text replaced its content, so
        // each round reads only its own case.
        const LoadResult loaded = config::load(file);
        ASSERT_FALSE(loaded.reason) << *loaded.reason;
        EXPECT_EQ(loaded.config.profiles.find("p")->shell.document, c.document);
        EXPECT_EQ(loaded.config.profiles.find("p")->shell.command, "zsh");

        config::save(loaded.config, file);
        EXPECT_EQ(parse_json_text(read_text(file))["profiles"]["p"]["shell"]["document"], c.written);
        EXPECT_EQ(config::load(file).config, loaded.config);
    }
}

// A tunnel's id, name and target_instance take any JSON value and store it as text. True, False
// and None are capitalised, while lists and objects become compact JSON: [1, "a", {"k": null}]
// loses its spaces and keeps its lower-case null.
TEST_F(Config, TakesNonTextTunnelValuesAsTheirTextForm)
{
    struct Case
    {
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"42", "42"},     {"-7", "-7"},       {"1.5", "1.5"}, {"null", "None"},
        {"true", "True"}, {"false", "False"}, {"\"\"", ""},   {R"([1, "a", {"k": null}])", R"([1,"a",{"k":null}])"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The same value goes into all three members, so one document covers the conversion for
        // each of them.
        const std::string text = with_profile(R"({"tunnels": [{"id": )" + c.value + R"(, "name": )" + c.value +
                                              R"(, "target_instance": )" + c.value + "}]}");
        const TunnelDef tunnel = config::from_dict(parse_json_text(text)).profiles.find("p")->tunnels.at(0);
        EXPECT_EQ(tunnel.id, c.text);
        EXPECT_EQ(tunnel.name, c.text);
        EXPECT_EQ(tunnel.target_instance, c.text);
    }
}

// Written only when set, so files without them read and write exactly as before.
TEST_F(Config, RegionsATunnelsRegionAndTheRefreshConcurrencyRoundTripAndAreLeftOutWhenUnset)
{
    // First the members set, then unset, then with values that need tidying.
    AppConfig config;
    ProfileConfig& profile = config.profile("ops");
    profile.regions = {"eu-west-1", "us-east-1"};
    profile.tunnels.push_back(
        {.id = "t", .name = "db", .target_instance = "i-0123456789abcdef0", .region = "us-east-1"});
    config.preferences.refresh_concurrency = 8;
    const Json written = config::to_dict(config);
    EXPECT_EQ(written["profiles"]["ops"]["regions"], Json({"eu-west-1", "us-east-1"}));
    EXPECT_EQ(written["profiles"]["ops"]["tunnels"][0]["region"], "us-east-1");
    // Compared as a whole config, so a member that is written but not read back makes this fail.
    EXPECT_EQ(config::from_dict(written), config);

    // Checks the missing key and not a null value: a null would change the text of files that
    // never used the setting.
    const Json plain = config::to_dict(AppConfig{.profiles = {}});
    EXPECT_FALSE(plain["preferences"].contains("refresh_concurrency"));
    AppConfig unset;
    unset.profile("ops").tunnels.push_back({.id = "t", .name = "db", .target_instance = "i-0123456789abcdef0"});
    const Json unset_written = config::to_dict(unset);
    EXPECT_FALSE(unset_written["profiles"]["ops"].contains("regions"));
    EXPECT_FALSE(unset_written["profiles"]["ops"]["tunnels"][0].contains("region"));

    // Reading tidies these values and does not refuse them. Repeated regions keep their first
    // place, so a, b, a becomes a, b, and a concurrency of 0 is raised to 1.
    const AppConfig repeated = config::from_dict(parse_json_text(
        R"({"version": 2, "preferences": {"refresh_concurrency": 0}, "profiles": {"ops": {"regions": ["a", "b", "a"]}}})"));
    EXPECT_EQ(repeated.profiles.find("ops")->regions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(repeated.preferences.refresh_concurrency, 1) << "at least one at a time";
}

// The whole text has to match, so a leading space or a trailing newline is enough to refuse it.
TEST_F(Config, AcceptsOnlyLowerCaseInstanceIdsOf8To17HexDigits)
{
    // Both ends of the length range are covered: 8 and 17 digits pass, while 7 and 18 do not.
    // Upper case fails in the prefix as well as in the digits, and g is the first letter past the
    // hex range.
    const std::pair<const char*, bool> cases[] = {
        {"i-12345678", true},
        {"i-0123456789abcdef0", true},
        {"i-abcdef01", true},
        {"i-1234567", false},
        {"i-0123456789abcdef01", false},
        {"i-ABCDEF01", false},
        {"i-1234567g", false},
        {"I-12345678", false},
        {"i_12345678", false},
        {" i-12345678", false},
        {"i-12345678\n", false},
        {"i-", false},
        {"", false},
        {"x-12345678", false},
    };
    for (const auto& [text, expected] : cases)
    {
        // The quotes in the output make a stray space or newline at either end visible.
        EXPECT_EQ(is_manual_instance_id(text), expected) << '"' << text << '"';
    }
}

// The complete text is compared, advice included. A reworded message therefore has to be changed
// here too.
TEST_F(Config, RefusesEachMalformedValueWithItsOwnMessage)
{
    const std::string pattern = " is not an instance ID (expected i- followed by 8-17 hex digits). Fix or remove "
                                "that entry, or delete the file to start from defaults.";
    const std::string environment = " Use local, dev, staging, prod or null, or delete it to start from defaults.";
    const std::string bad = "config.json is malformed: ";
    struct Case
    {
        std::string text;
        std::string message;
    };
    // The large versions are 2^63 and 2^64, one past what signed and unsigned 64-bit integers
    // hold; they still count as newer and keep every digit in the message. Numbers with a point or
    // an exponent are not whole numbers, even 5432.0 or 5e3. Type names in messages are list, str,
    // bool, int, float and NoneType. An unknown environment is quoted only when it is text:
    // 'PROD', but 3 or True.
    const Case cases[] = {
        // Versions.
        {R"({})", "config.json has no usable version number." + std::string(FIX)},
        {R"({"version": null})", "config.json has no usable version number." + std::string(FIX)},
        {R"({"version": true})", "config.json has no usable version number." + std::string(FIX)},
        {R"({"version": "2"})", "config.json has no usable version number." + std::string(FIX)},
        {R"({"version": 2.0})", "config.json has no usable version number." + std::string(FIX)},
        {R"({"version": 3})", "config.json was written by a newer version of Velmora (schema v3, this build "
                              "understands v2). Update the app, or move the file aside to start from defaults."},
        {R"({"version": 9223372036854775808})",
         "config.json was written by a newer version of Velmora (schema v9223372036854775808, this build "
         "understands v2). Update the app, or move the file aside to start from defaults."},
        {R"({"version": 18446744073709551616})",
         "config.json was written by a newer version of Velmora (schema v18446744073709551616, this build "
         "understands v2). Update the app, or move the file aside to start from defaults."},
        // Sections that must be objects.
        {R"({"version": 2, "preferences": []})", bad + "preferences should be an object, got list." + FIX},
        {R"({"version": 2, "preferences": false})", bad + "preferences should be an object, got bool." + FIX},
        {R"({"version": 2, "profiles": "p"})", bad + "profiles should be an object, got str." + FIX},
        {R"({"version": 2, "profiles": {"p": null}})", bad + "profiles.p should be an object, got NoneType." + FIX},
        {R"({"version": 2, "profiles": {"p": 1.5}})", bad + "profiles.p should be an object, got float." + FIX},
        {with_profile(R"({"shell": 5})"), bad + "shell should be an object, got int." + FIX},
        {with_profile(R"({"manual_instances": [null]})"),
         bad + "a manual_instances entry should be an object, got NoneType." + FIX},
        {with_profile(R"({"tunnels": [["t1"]]})"), bad + "a tunnels entry should be an object, got list." + FIX},
        // Text.
        {R"({"version": 2, "preferences": {"aws_binary": 1}})", bad + "preferences.aws_binary should be text." + FIX},
        {R"({"version": 2, "preferences": {"plugin_binary": false}})",
         bad + "preferences.plugin_binary should be text." + FIX},
        {R"({"version": 2, "preferences": {"terminal": []}})", bad + "preferences.terminal should be text." + FIX},
        {R"({"version": 2, "last_profile": 7})", bad + "last_profile should be text." + FIX},
        {with_profile(R"({"region": {}})"), bad + "region should be text." + FIX},
        {with_profile(R"({"manual_instances": [{"id": 12345678}]})"),
         bad + "manual_instances[].id should be text." + FIX},
        {with_profile(R"({"manual_instances": [{"id": "i-12345678", "label": 3}]})"),
         bad + "the label should be text." + FIX},
        {with_tunnel(R"(, "remote_host": 1)"), bad + "remote_host should be text." + FIX},
        {with_profile(R"({"shell": {"document": 1}})"), bad + "shell.document should be text." + FIX},
        {with_profile(R"({"shell": {"command": true}})"), bad + "shell.command should be text." + FIX},
        // Whole numbers.
        {R"({"version": 2, "preferences": {"auto_refresh_seconds": 1.5}})",
         bad + "preferences.auto_refresh_seconds should be a whole number." + FIX},
        {R"({"version": 2, "preferences": {"auto_refresh_seconds": "300"}})",
         bad + "preferences.auto_refresh_seconds should be a whole number." + FIX},
        {R"({"version": 2, "preferences": {"auto_refresh_seconds": true}})",
         bad + "preferences.auto_refresh_seconds should be a whole number." + FIX},
        {with_tunnel(R"(, "remote_port": 5432.0)"), bad + "remote_port should be a whole number." + FIX},
        {with_tunnel(R"(, "local_port": 5e3)"), bad + "local_port should be a whole number." + FIX},
        {with_tunnel(R"(, "local_port": "8080")"), bad + "local_port should be a whole number." + FIX},
        {with_tunnel(R"(, "local_port": 9223372036854775808)"), bad + "local_port should be a whole number." + FIX},
        // Flags.
        {R"({"version": 2, "preferences": {"confirm_quit_with_active_sessions": "yes"}})",
         bad + "preferences.confirm_quit_with_active_sessions should be true or false." + FIX},
        {R"({"version": 2, "preferences": {"restart_failed_tunnels": 1}})",
         bad + "preferences.restart_failed_tunnels should be true or false." + FIX},
        {R"({"version": 2, "preferences": {"desktop_notifications": "off"}})",
         bad + "preferences.desktop_notifications should be true or false." + FIX},
        {R"({"version": 2, "preferences": {"keep_running_in_tray": 0}})",
         bad + "preferences.keep_running_in_tray should be true or false." + FIX},
        {with_tunnel(R"(, "autostart": "true")"), bad + "autostart should be true or false." + FIX},
        // Lists.
        {with_profile(R"({"manual_instances": {}})"), bad + "manual_instances should be a list." + FIX},
        {with_profile(R"({"tunnels": "t1"})"), bad + "tunnels should be a list." + FIX},
        // Manual instance ids.
        {with_profile(R"({"manual_instances": [{"label": "x"}]})"), bad + "a manual instance has no id." + FIX},
        {with_profile(R"({"manual_instances": [{"id": null}]})"), bad + "a manual instance has no id." + FIX},
        {with_profile(R"({"manual_instances": [{"id": ""}]})"), bad + "a manual instance has no id." + FIX},
        {with_profile(R"({"manual_instances": [{"id": "i-1234567"}]})"),
         bad + "manual instance id 'i-1234567'" + pattern},
        {with_profile(R"({"manual_instances": [{"id": "i-ABCDEF12"}]})"),
         bad + "manual instance id 'i-ABCDEF12'" + pattern},
        {with_profile(R"({"manual_instances": [{"id": " i-12345678"}]})"),
         bad + "manual instance id ' i-12345678'" + pattern},
        // Tunnels.
        {with_profile(R"({"tunnels": [{"name": "n", "target_instance": "i"}]})"),
         bad + "a tunnel is missing 'id'." + FIX},
        {with_profile(R"({"tunnels": [{"id": "t", "target_instance": "i"}]})"),
         bad + "a tunnel is missing 'name'." + FIX},
        {with_profile(R"({"tunnels": [{"id": "t", "name": "n"}]})"),
         bad + "a tunnel is missing 'target_instance'." + FIX},
        {with_tunnel(R"(, "environment": "PROD")"),
         bad + "tunnel 'db' has an unknown environment 'PROD'." + environment},
        {with_tunnel(R"(, "environment": "")"), bad + "tunnel 'db' has an unknown environment ''." + environment},
        {with_tunnel(R"(, "environment": 3)"), bad + "tunnel 'db' has an unknown environment 3." + environment},
        {with_tunnel(R"(, "environment": true)"), bad + "tunnel 'db' has an unknown environment True." + environment},
        {with_tunnel(R"(, "environment": ["dev"])"),
         bad + "tunnel 'db' has an unknown environment [\"dev\"]." + environment},
        {with_profile(R"({"regions": "eu-west-1"})"), bad + "regions should be a list." + FIX},
        {with_profile(R"({"regions": ["eu-west-1", 3]})"), bad + "regions should be a list of region names." + FIX},
        {with_profile(R"({"regions": [""]})"), bad + "regions should be a list of region names." + FIX},
    };
    for (const Case& c : cases)
    {
        // No trace is set in this loop, so the document is added to the failure output.
        EXPECT_EQ(validation_error(c.text), c.message) << c.text;
    }
}

// Several faults in one document give one message, for the first fault in a fixed reading order.
// Reordering the reads in from_dict would change what users are told first.
TEST_F(Config, ReportsTheFirstFaultInFileOrder)
{
    const std::string bad = "config.json is malformed: ";
    struct Case
    {
        std::string text;
        std::string first;
    };
    // At the top the order is preferences, last_profile, profiles. Within a profile it is region,
    // manual_instances, tunnels; within a tunnel the required members come first, then
    // remote_port, local_port, remote_host, autostart and environment. Profiles themselves are
    // taken in file order, so b is reported before a.
    const Case cases[] = {
        // Preferences keys go in record order, whatever the file order.
        {R"({"version": 2, "preferences": {"terminal": 1, "aws_binary": 2}})",
         "preferences.aws_binary should be text."},
        {R"({"version": 2, "profiles": [], "last_profile": 1, "preferences": []})",
         "preferences should be an object, got list."},
        {R"({"version": 2, "profiles": [], "last_profile": 1})", "last_profile should be text."},
        {R"({"version": 2, "profiles": {"b": 1, "a": 2}})", "profiles.b should be an object, got int."},
        {with_profile(R"({"shell": 1, "tunnels": 1, "manual_instances": 1, "region": 1})"), "region should be text."},
        {with_profile(R"({"shell": 1, "tunnels": 1, "manual_instances": 1})"), "manual_instances should be a list."},
        {with_profile(R"({"shell": 1, "tunnels": 1})"), "tunnels should be a list."},
        {with_profile(R"({"manual_instances": [{"id": "i-12345678"}, {"id": "i-1"}, {"id": ""}]})"),
         "manual instance id 'i-1' is not an instance ID (expected i- followed by 8-17 hex digits)."},
        {with_profile(R"({"manual_instances": [{"label": 1, "id": ""}]})"), "a manual instance has no id."},
        {with_profile(R"({"tunnels": [{"local_port": "x", "target_instance": "i"}]})"), "a tunnel is missing 'id'."},
        {with_tunnel(R"(, "local_port": "x", "remote_port": "y")"), "remote_port should be a whole number."},
        {with_tunnel(R"(, "remote_host": 1, "local_port": "x")"), "local_port should be a whole number."},
        {with_tunnel(R"(, "environment": "x", "autostart": 1, "remote_host": 1)"), "remote_host should be text."},
        {with_tunnel(R"(, "environment": "x", "autostart": 1)"), "autostart should be true or false."},
    };
    for (const Case& c : cases)
    {
        const std::string message = validation_error(c.text);
        // Only the start is compared, since the advice that follows differs between faults and is
        // covered by the test above.
        EXPECT_TRUE(message.starts_with(bad + c.first)) << c.text << "\n  gave: " << message;
    }
}

// profile() answers a reference into the config and adds the entry when it is missing, so
// assigning through it changes what is stored. Looking the same name up again must not add a
// second entry.
TEST_F(Config, ProfileAnswersTheStoredConfigAndProfilesKeepInsertionOrder)
{
    AppConfig c;
    c.profile("b").region = "us-east-1";
    c.profile("a");
    c.profile("c");
    EXPECT_EQ(c.profile("b").region, "us-east-1");
    // Four calls with three names: the second call for "b" found the existing entry.
    ASSERT_EQ(c.profiles.size(), 3U);

    // Erasing the first entry shifts the others. The lookup of "c" right after it shows that names
    // still lead to the right entries. The second erase answers false, as nothing is left to
    // remove.
    ASSERT_TRUE(c.profiles.erase("b"));
    EXPECT_FALSE(c.profiles.erase("b"));
    c.profile("c").region = "eu-north-1";
    // A name added again after an erase goes to the end and not to its old place: a, c, b.
    c.profile("b");
    std::vector<std::string> names;
    for (const auto& [name, profile] : c.profiles)
    {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(c.profiles.find("c")->region, "eu-north-1");
    // The new "b" starts from defaults; the us-east-1 of the erased one must not come back.
    EXPECT_EQ(c.profiles.find("b")->region, std::nullopt);

    config::save(c, file);
    EXPECT_EQ(config::load(file).config, c);
}

// The nesting is tried as the whole document, under an unknown key, in place of a section and
// inside a value that is turned into text. None of these may recurse once per level, neither while
// parsing nor while writing or freeing the value.
TEST_F(Config, HandlesDeepNestingWithoutExhaustingTheStack)
{
    // Deep enough that any recursion over the value would overflow an 8 MB stack.
    constexpr std::size_t depth = 200'000;
    const std::string deep = nested_arrays(depth);

    // Valid JSON that is an array at the top, so it has to be parsed fully and then refused for
    // its type. A stack overflow would end the process and not give a reason.
    write_text(file, deep);
    LoadResult result = config::load(file);
    EXPECT_EQ(result.reason, "config.json does not contain a JSON object." + std::string(FIX));

    // The load above moved the file aside, so a new one is written. Unknown members are ignored,
    // hence no reason is expected.
    write_text(file, R"({"version": 2, "unknown": )" + deep + "}");
    EXPECT_FALSE(config::load(file).reason);

    write_text(file, R"({"version": 2, "preferences": )" + deep + "}");
    EXPECT_EQ(config::load(file).reason,
              "config.json is malformed: preferences should be an object, got list." + std::string(FIX));

    // A name takes the text form of any value, so here the 200000 levels also have to be written
    // out again. The result has no spaces and equals the input.
    write_text(file, with_profile(R"({"tunnels": [{"id": "t", "target_instance": "i", "name": )" + deep + "}]}"));
    const LoadResult named = config::load(file);
    ASSERT_FALSE(named.reason);
    EXPECT_EQ(named.config.profiles.find("p")->tunnels.at(0).name, deep);

    std::string objects;
    // The same depth with objects, which take another path through the parser than arrays:
    // {"a":{"a":null}} for a depth of 2.
    for (std::size_t i = 0; i < depth; ++i)
    {
        objects += "{\"a\":";
    }
    objects += "null" + std::string(depth, '}');
    write_text(file, R"({"version": 2, "unknown": )" + objects + "}");
    EXPECT_FALSE(config::load(file).reason);
}

TEST_F(Config, LoadsAnObjectWithManyMembersInLinearTime)
{
    // 200000 members: searching ordered_json's map on every insert would take about a minute.
    std::string text = R"({"version": 2, "profiles": {)";
    for (int i = 0; i < 200'000; ++i)
    {
        // The separator goes before every member but the first, giving "p0": {}, "p1": {} and so
        // on.
        text += (i == 0 ? "\"p" : ", \"p") + std::to_string(i) + "\": {}";
    }
    text += "}}";
    // Makes sure the file is below the size limit; above it the load would return early and the
    // time would say nothing.
    ASSERT_LE(text.size(), MAX_CONFIG_FILE_BYTES);
    write_text(file, text);
    const std::clock_t start = std::clock(); // processor time, so other work on the machine does not count
    // The timed part covers reading, parsing and building the profiles, so a slow insert in any of
    // these steps shows.
    const LoadResult result = config::load(file);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    // A load that failed early would also be quick, so success and the number of profiles are
    // checked before the time.
    ASSERT_FALSE(result.reason);
    EXPECT_EQ(result.config.profiles.size(), 200'000U);
    EXPECT_EQ(result.config.profiles.begin()->first, "p0");
    // The bound is loose on purpose: far below the minute a quadratic load would need, yet with
    // room for a slow machine or a debug build.
    EXPECT_LT(seconds, 10.0);
}

} // namespace
} // namespace velmora::core
