#include "core/json_text.h"
#include "core/preflight.h"
#include "core/process.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;
using test::ScopedEnv;
using namespace std::chrono_literals;

// Hanging cases cost this long each, and the expected messages spell it out as "0.3 seconds", so
// the value and those texts have to change together.
constexpr std::chrono::milliseconds SHORT_TIMEOUT = 300ms;

const fs::path FAKE_BIN = VELMORA_FAKE_BIN_DIR;

// Puts the shebang in front of the body and grants the owner execute permission, without which
// starting the script fails. Callers pass paths in directories they have not made, such as
// old/aws, and rely on write_text for the parents.
fs::path write_script(const fs::path& path, const std::string& body)
{
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A failed ASSERT returns from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test as well.
void require_stand_ins()
{
    ASSERT_TRUE(fs::exists(FAKE_BIN / "aws")) << "the stand-in tools are built into " << FAKE_BIN;
    ASSERT_TRUE(fs::exists(FAKE_BIN / "session-manager-plugin"));
}

TEST(PreflightTools, ReadsAndJudgesWhatTheStandInsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(require_stand_ins());
    const std::string aws_path = (FAKE_BIN / "aws").string();
    const std::string plugin_path = (FAKE_BIN / "session-manager-plugin").string();
    // Rows separate "no verdict" from "bad verdict": a tool that times out has no version but
    // keeps version_ok true, because no output was judged, while output without a readable version
    // sets version_ok to false. A non-zero exit status with a good version line is no problem at
    // all.
    const struct
    {
        const char* what;
        std::string_view tool;
        std::vector<std::pair<std::string, std::string>> variables;
        std::optional<std::string> version;
        bool version_ok;
        std::optional<std::string> problem;
    } cases[] = {
        {"aws v2", AWS, {}, "2.15.0", true, std::nullopt},
        {"aws v1",
         AWS,
         {{"FAKE_AWS_VERSION_TEXT", "aws-cli/1.29.0 Python/3.8.10 Linux/5.4 botocore/1.31.0"}},
         "1.29.0",
         false,
         "AWS CLI v1.29.0 found, but v2 is required."},
        {"aws on standard error", AWS, {{"FAKE_AWS_VERSION_STREAM", "stderr"}}, "2.15.0", true, std::nullopt},
        {"aws failing but printing", AWS, {{"FAKE_AWS_VERSION_EXIT", "3"}}, "2.15.0", true, std::nullopt},
        {"aws without a version",
         AWS,
         {{"FAKE_AWS_VERSION_TEXT", "usage: aws [options]"}},
         std::nullopt,
         false,
         "Could not read a version from " + aws_path + "."},
        {"aws that hangs",
         AWS,
         {{"FAKE_AWS_VERSION_HANG", "1"}},
         std::nullopt,
         true,
         "Could not run " + aws_path + ": timed out after 0.3 seconds"},
        {"plugin", PLUGIN, {}, "1.2.553.0", true, std::nullopt},
        {"plugin on standard error",
         PLUGIN,
         {{"FAKE_PLUGIN_VERSION_STREAM", "stderr"}},
         "1.2.553.0",
         true,
         std::nullopt},
        {"plugin printing nothing",
         PLUGIN,
         {{"FAKE_PLUGIN_VERSION_TEXT", ""}},
         std::nullopt,
         false,
         "Could not read a version from " + plugin_path + "."},
        {"plugin that hangs",
         PLUGIN,
         {{"FAKE_PLUGIN_VERSION_HANG", "1"}},
         std::nullopt,
         true,
         "Could not run " + plugin_path + ": timed out after 0.3 seconds"},
    };
    for (const auto& c : cases)
    {
        // The guards sit behind pointers so that a growing vector moves no ScopedEnv, and they go
        // at the end of each pass, which keeps one row's settings out of the next.
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [name, value] : c.variables)
        {
            set.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        const auto located = resolve_binary(std::string(c.tool), std::nullopt, {}, EnvMap{{"PATH", FAKE_BIN.string()}});
        ASSERT_EQ(located.origin, Origin::PATH) << c.what;
        const auto probed = probe_version(located, SHORT_TIMEOUT);
        EXPECT_EQ(probed.version, c.version) << c.what;
        EXPECT_EQ(probed.version_ok, c.version_ok) << c.what;
        EXPECT_EQ(probed.problem, c.problem) << c.what;
        // The result depends on problem rather than version_ok: a hanging tool has version_ok true
        // and still is not ok.
        EXPECT_EQ(probed.ok(), !c.problem) << c.what;
    }
}

TEST(PreflightTools, AcceptsDebiansAwsCli)
{
    const fs::path debian_aws = "/usr/bin/aws";
    // The package is optional on a test machine, so its absence skips the test rather than failing
    // it.
    if (!fs::exists(debian_aws))
    {
        GTEST_SKIP() << "no " << debian_aws << " on this machine";
    }
    // The real tool starts a Python interpreter, so it gets the full time limit.
    const auto probed = probe_version(resolve_binary("aws", debian_aws.string(), {}, EnvMap{}));
    EXPECT_TRUE(probed.ok()) << probed.problem.value_or("");
    EXPECT_EQ(probed.origin, Origin::OVERRIDE);
    ASSERT_TRUE(probed.version.has_value());
    // The probe stores the bare number, so the prefix is put back to get text the parser accepts:
    // 2.9.19 would become aws-cli/2.9.19. The second member of the result is the verdict on the
    // version.
    EXPECT_TRUE(parse_aws_version("aws-cli/" + *probed.version).second) << *probed.version;
}

TEST(PreflightTools, ToolThatCannotStartIsReportedWithTheSystemsReason)
{
    test::TempDir dir;
    // A missing interpreter gives the same reason as a missing file, because the system reports
    // "no such file" for the script when it cannot find the program named in the shebang. The
    // lambdas run while the table is built, so the files exist before the loop starts.
    const struct
    {
        const char* what;
        fs::path path;
        std::string reason;
    } cases[] = {
        {"a file that has gone since it was located", dir / "gone/aws", "No such file or directory"},
        {"a script whose interpreter is missing",
         [&] {
             const fs::path path = dir / "bad-interpreter/aws";
             test::write_text(path, "#!/nonexistent/velmora-shell\n");
             fs::permissions(path, fs::perms::owner_all);
             return path;
         }(),
         "No such file or directory"},
        {"a file without execute permission",
         [&] {
             const fs::path path = dir / "plain/aws";
             test::write_text(path, "aws-cli/2.0.0\n");
             // With no execute bit for anyone, the start is refused even when the tests run as
             // root.
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
             return path;
         }(),
         "Permission denied"},
    };
    for (const auto& c : cases)
    {
        // The status is built by hand, bypassing resolve_binary, so that probe_version itself
        // meets a path that cannot be started.
        const auto probed = probe_version({.name = "aws", .path = c.path, .origin = Origin::OVERRIDE}, SHORT_TIMEOUT);
        EXPECT_EQ(probed.problem, "Could not run " + c.path.string() + ": " + c.reason) << c.what;
        EXPECT_EQ(probed.version, std::nullopt) << c.what;
        EXPECT_FALSE(probed.ok()) << c.what;
    }
}

TEST(PreflightTools, VersionCommandThatHangsIsCutOffWithItsChildren)
{
    test::TempDir dir;
    // The shell waits for a grandchild that holds the output pipes; both must go when the time is up.
    const fs::path tool = write_script(dir / "aws", "/bin/sleep 30\necho aws-cli/2.0.0\n");
    const auto probed = probe_versions({{.name = "aws", .path = tool}, {.name = "session-manager-plugin"}}, 200ms);
    EXPECT_EQ(probed.aws.problem, "Could not run " + tool.string() + ": timed out after 0.2 seconds");
    // The script would have printed a valid 2.0.0 after its sleep, so an empty version shows that
    // it was not waited for.
    EXPECT_EQ(probed.aws.version, std::nullopt);
    EXPECT_FALSE(probed.ok());
}

TEST(PreflightTools, DefaultRunnerPrefersStandardOutputAndIgnoresTheExitStatus)
{
    test::TempDir dir;
    // The rows fix the order of choices: standard output is trimmed and wins, standard error is
    // used only if standard output is blank, and exit status 7 changes nothing. In the last row
    // octal 377 is byte 0xFF, which cannot occur in UTF-8, so it comes back as the replacement
    // character U+FFFD, encoded EF BF BD.
    const struct
    {
        const char* what;
        std::string body;
        std::string output;
    } cases[] = {
        {"both streams", "echo '  aws-cli/2.1.0 out  '\necho aws-cli/1.0.0 >&2\n", "aws-cli/2.1.0 out"},
        {"blank standard output", "printf ' \\n\\t\\n'\necho '  aws-cli/2.2.0 err' >&2\n", "aws-cli/2.2.0 err"},
        {"failing status", "echo aws-cli/2.3.0\nexit 7\n", "aws-cli/2.3.0"},
        {"nothing at all", "exit 0\n", ""},
        {"bytes that are not UTF-8", "printf 'v\\377'\n", "v\xEF\xBF\xBD"},
    };
    const CommandRunner run = default_command_runner(5s);
    for (const auto& c : cases)
    {
        // The case name doubles as the file name, so names have to be unique and free of slashes.
        const fs::path tool = write_script(dir / c.what, c.body);
        EXPECT_EQ(run({tool.string(), "--version"}), c.output) << c.what;
    }
}

TEST(PreflightTools, PathWithBlanksQuotesAndANewlineReachesTheToolAsOneArgument)
{
    ASSERT_NO_FATAL_FAILURE(require_stand_ins());
    test::TempDir dir;
    // Every kind of character that a shell would split on, expand or execute is in this name; if
    // the command went through a shell unquoted, the path would arrive altered or in pieces.
    const fs::path odd_dir = dir / "it's a \"tool\" dir; $(false) `false`\nsecond line";
    fs::create_directories(odd_dir);
    fs::create_symlink(FAKE_BIN / "aws", odd_dir / "aws");
    const fs::path argv_file = dir / "argv.jsonl";
    const ScopedEnv record("FAKE_AWS_ARGV_FILE", argv_file.string());

    const auto located = resolve_binary("aws", std::nullopt, {}, EnvMap{{"PATH", odd_dir.string()}});
    const auto probed = probe_version(located, SHORT_TIMEOUT);
    EXPECT_EQ(probed.path, odd_dir / "aws");
    EXPECT_EQ(probed.version, "2.15.0");
    EXPECT_TRUE(probed.ok()) << probed.problem.value_or("");
    const auto recorded = parse_json_text(test::read_text(argv_file));
    // Exactly two elements: the complete path, newline included, and the option.
    EXPECT_EQ(recorded, Json::array({(odd_dir / "aws").string(), "--version"}));
}

// The fix the probe reports for each tool on each platform: the host's row applies.
struct PlatformFixes
{
    Platform platform;
    std::string aws;
    // Kept apart from aws because the two differ on Linux: a missing aws gets the apt command, an
    // outdated one gets the installation guide. On macOS both are the same brew command.
    std::string aws_outdated;
    std::string plugin;
};

// The table is static, so the returned reference stays valid after the call. A platform without a
// row throws, which stops the test before it compares against another platform's fix.
const PlatformFixes& host_fixes()
{
    static const PlatformFixes FIXES[] = {
        {Platform::MACOS, "brew install awscli", "brew install awscli", "brew install --cask session-manager-plugin"},
        {Platform::LINUX, "sudo apt-get install awscli",
         "https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html",
         "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html"},
    };
    for (const PlatformFixes& fixes : FIXES)
    {
        if (fixes.platform == HOST_PLATFORM)
        {
            return fixes;
        }
    }
    throw std::logic_error("no fixes for this platform");
}

// velmora-probe as a user runs it, with a PATH the test builds (the machine's may hold a v1 aws).
class ProbeCommand : public ::testing::Test
{
protected:
    test::RunResult probe(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const
    {
        args.insert(args.begin(), VELMORA_PROBE_BINARY);
        env.emplace("PATH", FAKE_BIN.string());
        return test::run_process(args, env);
    }

    // Builds the status object a test expects. Absent values become null instead of missing keys,
    // so a key dropped from the real output shows up as a difference.
    static Json status_json(const std::string& name, const std::optional<fs::path>& path,
                            const std::optional<std::string>& origin, const std::optional<std::string>& version,
                            bool version_ok, const std::optional<std::string>& problem, bool bad_override,
                            const std::optional<std::string>& fix_command, bool ok)
    {
        const auto text_or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
        Json json = Json::object();
        json["name"] = name;
        json["path"] = path ? Json(path->string()) : Json(nullptr);
        json["origin"] = text_or_null(origin);
        json["version"] = text_or_null(version);
        json["version_ok"] = version_ok;
        json["problem"] = text_or_null(problem);
        json["bad_override"] = bad_override;
        json["fix_command"] = text_or_null(fix_command);
        json["ok"] = ok;
        return json;
    }

    // The position in statuses carries meaning: aws is first and the plugin second, and
    // PluginOverrideIsUsedInsteadOfPath reads index 1 on that basis. The result is text because
    // the tests compare the whole of standard output.
    static std::string result_text(bool ok, Json aws, Json plugin)
    {
        Json json = Json::object();
        json["ok"] = ok;
        json["statuses"] = Json::array({std::move(aws), std::move(plugin)});
        return to_json_text(json);
    }

    test::TempDir dir_;
};

TEST_F(ProbeCommand, PrintsBothStatusesAsOneJsonObjectWithTheStandInsOnPath)
{
    ASSERT_NO_FATAL_FAILURE(require_stand_ins());
    const auto result = probe({"preflight"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Even a healthy tool carries its fix_command, so a usable status still needs the host's row.
    EXPECT_EQ(result.out, result_text(true,
                                      status_json("aws", FAKE_BIN / "aws", "path", "2.15.0", true, std::nullopt, false,
                                                  host_fixes().aws, true),
                                      status_json("session-manager-plugin", FAKE_BIN / "session-manager-plugin", "path",
                                                  "1.2.553.0", true, std::nullopt, false, host_fixes().plugin, true)));
    EXPECT_EQ(result.err, "");
}

TEST_F(ProbeCommand, ReportsUnusableToolsAndStillExitsZero)
{
    ASSERT_NO_FATAL_FAILURE(require_stand_ins());
    const fs::path missing = dir_ / "missing/aws";
    // The version goes to standard error, so this row also covers the fallback from an empty
    // standard output.
    const fs::path old_aws = write_script(dir_ / "old/aws", "echo 'aws-cli/1.18.69 Python/2.7.18' >&2\n");
    // The two rows also cover both spellings of an option, "--aws-binary PATH" and
    // "--aws-binary=PATH". A bad override has null path, origin and fix_command, since nothing was
    // located and the remedy is to edit the configuration; version_ok stays true because no
    // version was judged.
    const struct
    {
        const char* what;
        std::vector<std::string> args;
        Json aws;
    } cases[] = {
        {"bad override",
         {"preflight", "--aws-binary", missing.string()},
         status_json("aws", std::nullopt, std::nullopt, std::nullopt, true,
                     "config.json points aws at a path that does not exist or is not executable: " + missing.string() +
                         ". Use Reveal config file to correct or remove it.",
                     true, std::nullopt, false)},
        {"old aws given with =",
         {"preflight", "--aws-binary=" + old_aws.string()},
         status_json("aws", old_aws, "override", "1.18.69", false, "AWS CLI v1.18.69 found, but v2 is required.", false,
                     host_fixes().aws_outdated, false)},
    };
    const fs::path plugin = FAKE_BIN / "session-manager-plugin";
    const Json silent_plugin =
        status_json("session-manager-plugin", plugin, "path", std::nullopt, false,
                    "Could not read a version from " + plugin.string() + ".", false, host_fixes().plugin, false);
    for (const auto& c : cases)
    {
        // The empty version text makes the plugin fail in both rows, which shows that a problem
        // with aws does not hide the plugin's own.
        const auto result = probe(c.args, {{"FAKE_PLUGIN_VERSION_TEXT", ""}});
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, result_text(false, c.aws, silent_plugin)) << c.what;
    }
}

TEST_F(ProbeCommand, PluginOverrideIsUsedInsteadOfPath)
{
    ASSERT_NO_FATAL_FAILURE(require_stand_ins());
    const fs::path plugin = write_script(dir_ / "my plugin", "echo 1.2.999.0\n");
    const auto result = probe({"preflight", "--plugin-binary", plugin.string()});
    // Stops here on failure, because the parsing below needs real output.
    ASSERT_EQ(result.status, 0) << result.err;
    const Json json = parse_json_text(result.out);
    EXPECT_EQ(json["statuses"][1]["path"], plugin.string());
    EXPECT_EQ(json["statuses"][1]["origin"], "override");
    EXPECT_EQ(json["statuses"][1]["version"], "1.2.999.0");
    EXPECT_EQ(json["ok"], true);
}

TEST_F(ProbeCommand, UsageMistakesExitTwoWithAMessageOnStandardError)
{
    // The prefix tells who rejected the input: mistakes before a known command are reported by
    // velmora-probe, later ones by velmora-probe preflight.
    const struct
    {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "velmora-probe: error: a command is required"},
        {{"frobnicate"}, "velmora-probe: error: unknown command: frobnicate"},
        {{"preflight", "--bogus"}, "velmora-probe preflight: error: unrecognized arguments: --bogus"},
        {{"preflight", "extra"}, "velmora-probe preflight: error: unrecognized arguments: extra"},
        {{"preflight", "--aws-binary"}, "velmora-probe preflight: error: argument --aws-binary: expected one argument"},
        {{"preflight", "--plugin-binary"},
         "velmora-probe preflight: error: argument --plugin-binary: expected one argument"},
    };
    for (const auto& c : cases)
    {
        const auto result = probe(c.args);
        // Calling back() on an empty vector is undefined, so the row without arguments gets its
        // own label.
        const std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_TRUE(result.err.starts_with("usage: velmora-probe")) << result.err;
        // The added newline makes the match reach the end of the line, so a message with extra
        // text after it fails.
        EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
    }
}

TEST_F(ProbeCommand, HelpPrintsUsageAndExitsZero)
{
    // The last row puts -h after a complete option: help still wins, and the path /x is not
    // checked or reported.
    const struct
    {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--help"}, "usage: velmora-probe <command> [options]"},
        {{"-h"}, "usage: velmora-probe <command> [options]"},
        {{"preflight", "--help"}, "usage: velmora-probe preflight [--aws-binary PATH] [--plugin-binary PATH]"},
        {{"preflight", "--aws-binary", "/x", "-h"},
         "usage: velmora-probe preflight [--aws-binary PATH] [--plugin-binary PATH]"},
    };
    for (const auto& c : cases)
    {
        const auto result = probe(c.args);
        EXPECT_EQ(result.status, 0) << c.args.back();
        EXPECT_TRUE(result.out.starts_with(c.first_line + "\n")) << result.out;
        EXPECT_EQ(result.err, "") << c.args.back();
    }
    // The surrounding blanks match the entry in the command list rather than some other mention of
    // the word.
    EXPECT_NE(probe({"--help"}).out.find("  preflight "), std::string::npos);
}

} // namespace
} // namespace velmora::core
