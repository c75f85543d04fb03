/*
 * Follows two command-line tools, aws and session-manager-plugin, from lookup to use.
 * resolve_binary picks a path from an override, then PATH, then a list of fixed directories, and
 * reports the outcome as a BinaryStatus. probe_version runs that path through a supplied
 * CommandRunner and fills in version, verdict and problem from the output; a status without a path
 * skips this step. child_env builds an environment with the located directories first on PATH.
 * Lookup tests work on temporary files and probing tests on scripted answers, so no real tool has
 * to be installed.
 */
#include "core/preflight.h"
#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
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

const std::string OVERRIDE_PROBLEM = "config.json points aws at a path that does not exist or is not executable: {}. "
                                     "Use Reveal config file to correct or remove it.";

// Fills the first {} in the text. The placeholder has to be there: without it find gives npos and
// replace throws std::out_of_range.
std::string replace_path(std::string text, const std::string& path)
{
    return text.replace(text.find("{}"), 2, path);
}

// Temporary directories with tools in them; nothing here ever runs.
class PreflightResolve : public ::testing::Test
{
protected:
    fs::path tool(const std::string& relative, fs::perms perms = fs::perms::owner_all)
    {
        const fs::path path = dir_ / relative;
        test::write_text(path, "#!/bin/sh\n");
        // The given permissions replace the ones the file was created with, so passing owner_read
        // alone leaves a file that cannot be executed.
        fs::permissions(path, perms);
        return path;
    }
    fs::path folder(const std::string& relative)
    {
        fs::create_directories(dir_ / relative);
        return dir_ / relative;
    }
    // Joins the directories with colons, so {a, b} gives a:b and an empty list an empty PATH. The
    // map holds nothing but PATH, which keeps the host's own tool directories out of the lookup.
    EnvMap path_env(const std::vector<fs::path>& dirs) const
    {
        std::string value;
        for (const auto& dir : dirs)
        {
            value += (value.empty() ? "" : ":") + dir.string();
        }
        return {{"PATH", value}};
    }

    test::TempDir dir_;
};

TEST_F(PreflightResolve, UsableOverrideWinsOverPathAndFixedDirectories)
{
    // Its file name differs from the tool name, which an override is allowed to do; only the
    // lookups in directories search for a file called aws.
    const fs::path chosen = tool("chosen/my-aws");
    tool("on-path/aws");
    tool("fixed/aws");
    const auto status =
        resolve_binary("aws", chosen.string(), {(dir_ / "fixed").string()}, path_env({dir_ / "on-path"}));
    EXPECT_EQ(status.path, chosen);
    EXPECT_EQ(status.origin, Origin::OVERRIDE);
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(status.bad_override);
}

TEST_F(PreflightResolve, OverrideWithTildeIsLookedUpInTheHomeDirectory)
{
    // The map handed to resolve_binary is empty, so the tilde has to be expanded from HOME of this
    // process and not from that map.
    const ScopedEnv home("HOME", (dir_ / "home").string());
    const fs::path expected = tool("home/bin/aws");
    const auto status = resolve_binary("aws", "~/bin/aws", {}, EnvMap{});
    EXPECT_EQ(status.path, expected);
    EXPECT_EQ(status.origin, Origin::OVERRIDE);
}

TEST_F(PreflightResolve, UnusableOverrideNeverFallsThroughAndSuggestsNoInstall)
{
    // Usable tools wait in both fallback places, so a lookup that went on after a bad override
    // would find one. Stopping makes the wrong setting visible instead of silently running another
    // copy. Installing the tool would not repair config.json, hence no fix command.
    tool("on-path/aws");
    tool("fixed/aws");
    const struct
    {
        const char* what;
        fs::path path;
    } cases[] = {
        {"a directory", folder("a-directory")},
        {"a missing file", dir_ / "missing/aws"},
        {"a file without execute permission", tool("plain/aws", fs::perms::owner_read | fs::perms::owner_write)},
    };
    for (const auto& c : cases)
    {
        const auto status =
            resolve_binary("aws", c.path.string(), {(dir_ / "fixed").string()}, path_env({dir_ / "on-path"}));
        EXPECT_TRUE(status.bad_override) << c.what;
        EXPECT_EQ(status.path, std::nullopt) << c.what;
        EXPECT_EQ(status.origin, std::nullopt) << c.what;
        EXPECT_EQ(status.problem, replace_path(OVERRIDE_PROBLEM, c.path.string())) << c.what;
        EXPECT_EQ(status.fix_command(), std::nullopt) << c.what;
        EXPECT_FALSE(status.ok()) << c.what;
    }
}

TEST_F(PreflightResolve, OverrideProblemNamesTheToolAndTheExpandedPath)
{
    const ScopedEnv home("HOME", (dir_ / "home").string());
    // The message shows the path after expansion, so the tilde form from the setting does not
    // appear.
    const auto status = resolve_binary("session-manager-plugin", "~/nowhere/plugin", {}, EnvMap{});
    EXPECT_EQ(status.problem, "config.json points session-manager-plugin at a path that does not exist or is not "
                              "executable: " +
                                  (dir_ / "home/nowhere/plugin").string() +
                                  ". Use Reveal config file to correct or remove it.");
}

TEST_F(PreflightResolve, EmptyOverrideBehavesAsNoOverride)
{
    const fs::path on_path = tool("on-path/aws");
    // A setting that is present but empty must not be treated as a bad path; both forms go on to
    // PATH.
    for (const std::optional<std::string>& override_path :
         {std::optional<std::string>(""), std::optional<std::string>()})
    {
        const auto status = resolve_binary("aws", override_path, {}, path_env({dir_ / "on-path"}));
        EXPECT_EQ(status.path, on_path);
        EXPECT_EQ(status.origin, Origin::PATH);
        EXPECT_FALSE(status.bad_override);
    }
}

TEST_F(PreflightResolve, FixedDirectoryIsUsedOnlyWhenPathDoesNotHaveTheTool)
{
    const fs::path homebrew = tool("homebrew/bin/aws");
    // The first search directory is never created, so a missing entry has to be passed over
    // without an error.
    const SearchPaths search{(dir_ / "empty").string(), (dir_ / "homebrew/bin").string()};
    const fs::path usr_bin = folder("usr/bin");
    const fs::path bin = folder("bin");

    const auto probed = resolve_binary("aws", std::nullopt, search, path_env({usr_bin, bin}));
    EXPECT_EQ(probed.path, homebrew);
    EXPECT_EQ(probed.origin, Origin::PROBE);

    // The same file is found as before, but now PATH lists its directory. Only the origin changes,
    // which shows that PATH is consulted before the fixed directories.
    const auto on_path = resolve_binary("aws", std::nullopt, search, path_env({usr_bin, bin, dir_ / "homebrew/bin"}));
    EXPECT_EQ(on_path.path, homebrew);
    EXPECT_EQ(on_path.origin, Origin::PATH);
}

TEST_F(PreflightResolve, PathLookupSkipsEntriesThatAreNotExecutableCommands)
{
    // A directory called aws usually carries execute permission too, so testing that bit alone
    // would pick it. The unexecutable file comes next, and the search has to go on to the third
    // entry and stop before the fourth.
    folder("has-dir/aws");
    tool("has-plain/aws", fs::perms::owner_read);
    const fs::path wanted = tool("has-tool/aws");
    tool("later/aws");
    const auto status = resolve_binary(
        "aws", std::nullopt, {}, path_env({dir_ / "has-dir", dir_ / "has-plain", dir_ / "has-tool", dir_ / "later"}));
    EXPECT_EQ(status.path, wanted);
}

TEST_F(PreflightResolve, PathHitIsReturnedAsBuiltFromTheEntryNotResolved)
{
    tool("real/aws");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    // The empty entries in front and the trailing slash are part of the case. The answer names the
    // link directory, not real/aws behind it, so the path stays the one PATH led to.
    const auto status =
        resolve_binary("aws", std::nullopt, {}, EnvMap{{"PATH", "::" + (dir_ / "linked").string() + "/"}});
    EXPECT_EQ(status.path, dir_ / "linked/aws");
}

TEST_F(PreflightResolve, FixedDirectoriesNeedARegularFileButFollowLinks)
{
    folder("first/aws");
    tool("second/target");
    fs::create_symlink(dir_ / "second/target", folder("second/bin") / "aws");
    fs::create_symlink(dir_ / "nowhere", folder("dangling") / "aws");
    // Order matters: a directory and a link without a target come first and must both be rejected.
    // The third entry holds a link to a regular file, which counts, and the result is the link
    // itself, not second/target.
    const SearchPaths search{(dir_ / "first").string(), (dir_ / "dangling").string(), (dir_ / "second/bin").string()};
    const auto status = resolve_binary("aws", std::nullopt, search, EnvMap{});
    EXPECT_EQ(status.path, dir_ / "second/bin/aws");
    EXPECT_EQ(status.origin, Origin::PROBE);
}

TEST_F(PreflightResolve, EmptyOrMissingPathFindsNothingAndTheToolIsReportedMissing)
{
    for (const EnvMap& env : {EnvMap{}, EnvMap{{"PATH", ""}}, EnvMap{{"PATH", ":::"}}})
    {
        const auto status = resolve_binary("aws", std::nullopt, {(dir_ / "empty").string()}, env);
        EXPECT_EQ(status.path, std::nullopt);
        EXPECT_EQ(status.problem, "aws was not found.");
        EXPECT_EQ(status.fix_command(Platform::MACOS), "brew install awscli");
        EXPECT_FALSE(status.bad_override);
    }
}

TEST_F(PreflightResolve, ResolvesBothToolsEachWithItsOwnOverride)
{
    tool("on-path/aws");
    const fs::path plugin = tool("chosen/plugin");
    const auto result =
        resolve_binaries(std::nullopt, plugin.string(), {(dir_ / "empty").string()}, path_env({dir_ / "on-path"}));
    EXPECT_EQ(result.aws.name, "aws");
    EXPECT_EQ(result.aws.origin, Origin::PATH);
    EXPECT_EQ(result.plugin.name, "session-manager-plugin");
    EXPECT_EQ(result.plugin.path, plugin);
    EXPECT_EQ(result.plugin.origin, Origin::OVERRIDE);
    // statuses() lists aws first and the plugin second; code that goes by position depends on this
    // order.
    EXPECT_EQ(result.statuses()[0], result.aws);
    EXPECT_EQ(result.statuses()[1], result.plugin);
}

TEST(PreflightStatus, DerivedValuesFollowPathVersionAndProblem)
{
    const BinaryStatus found{.name = "aws", .path = fs::path("/x/aws"), .origin = Origin::PATH};
    // found() depends on the path alone, while ok() also needs version_ok and no problem.
    // version_ok is true unless set otherwise, so a located tool that was not yet probed counts as
    // ok. The fix command goes by name and override state: even a working aws gets one, but a bad
    // override or another tool gets none.
    const struct
    {
        const char* what;
        BinaryStatus status;
        bool found;
        bool ok;
        std::optional<std::string> fix;
    } cases[] = {
        {"found and unjudged", found, true, true, "brew install awscli"},
        {"not found", {.name = "aws", .problem = "aws was not found."}, false, false, "brew install awscli"},
        {"version not acceptable",
         {.name = "aws", .path = fs::path("/x/aws"), .version_ok = false},
         true,
         false,
         "brew install awscli"},
        {"a problem",
         {.name = "aws", .path = fs::path("/x/aws"), .problem = "Could not run"},
         true,
         false,
         "brew install awscli"},
        {"plugin",
         {.name = "session-manager-plugin", .path = fs::path("/p")},
         true,
         true,
         "brew install --cask session-manager-plugin"},
        {"bad override",
         {.name = "session-manager-plugin", .problem = "x", .bad_override = true},
         false,
         false,
         std::nullopt},
        {"another tool", {.name = "ssh", .path = fs::path("/usr/bin/ssh")}, true, true, std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.status.found(), c.found) << c.what;
        EXPECT_EQ(c.status.ok(), c.ok) << c.what;
        EXPECT_EQ(c.status.fix_command(Platform::MACOS), c.fix) << c.what;
    }
    const BinaryStatus broken{.name = "session-manager-plugin", .problem = "missing"};
    EXPECT_TRUE((PreflightResult{found, {.name = "session-manager-plugin", .path = fs::path("/p")}}.ok()));
    EXPECT_FALSE((PreflightResult{found, broken}.ok()));
    EXPECT_FALSE((PreflightResult{broken, found}.ok()));
}

TEST(PreflightStatus, EachPlatformOffersItsOwnFix)
{
    const BinaryStatus missing_aws{.name = "aws", .problem = "aws was not found."};
    const BinaryStatus old_aws{.name = "aws",
                               .path = fs::path("/usr/bin/aws"),
                               .version = "1.22.34",
                               .version_ok = false,
                               .problem = "AWS CLI v1.22.34 found, but v2 is required."};
    // Unlike old_aws this one has no version, and on Linux that difference decides: a version
    // known to be too old leads to the page, otherwise the package is offered.
    const BinaryStatus silent_aws{
        .name = "aws", .path = fs::path("/usr/bin/aws"), .version_ok = false, .problem = "Could not read a version"};
    const BinaryStatus missing_plugin{.name = "session-manager-plugin", .problem = "not found"};
    const BinaryStatus bad_override{.name = "aws", .problem = "x", .bad_override = true};
    // In the page cases the first field, command, holds an address instead of something to run,
    // and fix_command returns it in the same way.
    const InstallFix aws_page{"https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html",
                              "Install version 2 as AWS describes on this page:"};
    const InstallFix plugin_page{
        "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html",
        "Debian and Ubuntu do not package it. Install it as AWS describes on this page:"};
    const struct
    {
        const char* what;
        Platform platform;
        BinaryStatus status;
        std::optional<InstallFix> fix;
    } cases[] = {
        {"macOS, aws missing", Platform::MACOS, missing_aws, InstallFix{"brew install awscli"}},
        {"macOS, aws too old", Platform::MACOS, old_aws, InstallFix{"brew install awscli"}},
        {"macOS, plugin missing", Platform::MACOS, missing_plugin,
         InstallFix{"brew install --cask session-manager-plugin"}},
        {"macOS, bad override", Platform::MACOS, bad_override, std::nullopt},
        {"Linux, aws missing", Platform::LINUX, missing_aws, InstallFix{"sudo apt-get install awscli"}},
        // The distribution that installed a version 1 would install it again.
        {"Linux, aws too old", Platform::LINUX, old_aws, aws_page},
        {"Linux, aws without a version", Platform::LINUX, silent_aws, InstallFix{"sudo apt-get install awscli"}},
        {"Linux, plugin missing", Platform::LINUX, missing_plugin, plugin_page},
        {"Linux, bad override", Platform::LINUX, bad_override, std::nullopt},
        {"Linux, another tool", Platform::LINUX, {.name = "ssh"}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status.fix(c.platform), c.fix);
        EXPECT_EQ(c.status.fix_command(c.platform), c.fix ? std::optional(c.fix->command) : std::nullopt);
    }
    EXPECT_EQ(missing_aws.fix(), missing_aws.fix(HOST_PLATFORM)) << "the host's own by default";
}

TEST(PreflightParse, AwsVersionIsSearchedAnywhereAndNeedsMajorTwo)
{
    // The first aws-cli/ followed by three dotted numbers decides, so output naming 1.0.0 and then
    // 2.0.0 is refused. The major number is judged by value but reported as written: 002 counts as
    // two. A major with more digits than a 64-bit integer holds must still count as large and not
    // overflow. Two-part versions, a leading v and upper case do not match.
    const struct
    {
        std::string output;
        std::optional<std::string> version;
        bool acceptable;
    } cases[] = {
        {"aws-cli/2.36.14 Python/3.13.1 Darwin/24.0.0 exe/arm64", "2.36.14", true},
        {"aws-cli/1.29.0 Python/3.8.10 Linux/5.4 botocore/1.31.0", "1.29.0", false},
        {"warning: something\nthen aws-cli/2.0.0", "2.0.0", true},
        {"aws-cli/10.0.0", "10.0.0", true},
        {"aws-cli/0.9.9", "0.9.9", false},
        {"aws-cli/002.01.3", "002.01.3", true},
        {"aws-cli/99999999999999999999999.0.0", "99999999999999999999999.0.0", true},
        {"aws-cli/1.0.0 aws-cli/2.0.0", "1.0.0", false},
        {"aws-cli/2.15", std::nullopt, false},
        {"aws-cli/v2.1.0", std::nullopt, false},
        {"AWS-CLI/2.1.0", std::nullopt, false},
        {"Python/3.11", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        const auto [version, acceptable] = parse_aws_version(c.output);
        EXPECT_EQ(version, c.version) << c.output;
        EXPECT_EQ(acceptable, c.acceptable) << c.output;
    }
}

TEST(PreflightParse, PluginVersionIsTheFirstLineAndAlwaysAcceptable)
{
    const struct
    {
        std::string output;
        std::optional<std::string> version;
    } cases[] = {
        {"1.2.835.0", "1.2.835.0"},
        {"1.2.835.0\nsecond line\nthird", "1.2.835.0"},
        {"\n  \t1.2.3.0  \r\nmore", "1.2.3.0"},
        {"Session Manager Plugin 1.2", "Session Manager Plugin 1.2"},
        {"", std::nullopt},
        {" \n\t\r\n ", std::nullopt},
    };
    for (const auto& c : cases)
    {
        const auto [version, acceptable] = parse_plugin_version(c.output);
        EXPECT_EQ(version, c.version) << c.output;
        EXPECT_TRUE(acceptable) << c.output;
    }
}

TEST(PreflightDecode, InvalidUtf8BytesBecomeReplacementCharacters)
{
    // This is U+FFFD in UTF-8. Each byte of an ill-formed sequence becomes one of its own: the
    // three surrogate bytes give three, and the two bytes of a cut-off character give two. In the
    // input with 0xFF the literal is split because a following b would be read as another hex
    // digit of the escape.
    const std::string bad = "\xEF\xBF\xBD";
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"aws-cli/2.0.0", "aws-cli/2.0.0"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + bad + "b"},
        {"\xC0\xAF", bad + bad},                     // overlong
        {"\xED\xA0\x80", bad + bad + bad},           // surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad}, // above U+10FFFF
        {"x\xE2\x82", "x" + bad + bad},              // cut short
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(decode_output(c.in), c.out);
    }
}

// A runner that records its calls and answers from a script instead of starting anything.
struct FakeRunner
{
    std::vector<std::vector<std::string>> calls{};
    std::function<std::string(const std::vector<std::string>&)> answer;

    // The returned callable keeps a pointer to this object, so the FakeRunner must outlive it and
    // stay where it is.
    CommandRunner runner()
    {
        return [this](const std::vector<std::string>& argv) {
            // Recorded before answering, so a call is counted even when the answer throws.
            calls.push_back(argv);
            return answer(argv);
        };
    }
};

TEST(PreflightProbe, AsksTheLocatedPathForItsVersionWithOneArgument)
{
    FakeRunner fake{.answer = [](const auto&) { return std::string("aws-cli/2.15.0 Python/3.11.6"); }};
    const BinaryStatus located{.name = "aws", .path = fs::path("/opt/my tools/aws"), .origin = Origin::OVERRIDE};
    const auto probed = probe_version(located, fake.runner());
    ASSERT_EQ(fake.calls.size(), 1U);
    // The path with a blank stays one argument and is neither quoted nor split.
    EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"/opt/my tools/aws", "--version"}));
    EXPECT_EQ(probed.version, "2.15.0");
    EXPECT_TRUE(probed.ok());
    EXPECT_EQ(probed.path, located.path);
    EXPECT_EQ(probed.origin, Origin::OVERRIDE);
}

TEST(PreflightProbe, StatusWithoutAPathIsReturnedUnchangedWithoutRunningAnything)
{
    // Should the runner be called after all, this exception is not a ProcessError, so it would not
    // be turned into a problem text but fail the test.
    FakeRunner fake{.answer = [](const auto&) -> std::string { throw std::logic_error("must not run"); }};
    const BinaryStatus missing{.name = "aws", .problem = "aws was not found."};
    const BinaryStatus bad{.name = "aws", .problem = "config.json points ...", .bad_override = true};
    EXPECT_EQ(probe_version(missing, fake.runner()), missing);
    EXPECT_EQ(probe_version(bad, fake.runner()), bad);
    EXPECT_TRUE(fake.calls.empty());
}

TEST(PreflightProbe, JudgesEveryKindOfAnswer)
{
    // An unsuitable version clears version_ok and states the problem; output without a version
    // does the same with no version to show. A tool that cannot run leaves version_ok at true,
    // since nothing was judged, and only the problem makes ok() false. The parser is chosen by the
    // tool name, so a plugin printing aws-cli/1.0.0 passes.
    const struct
    {
        const char* what;
        std::string name;
        std::function<std::string()> answer;
        std::optional<std::string> version;
        bool version_ok;
        std::optional<std::string> problem;
    } cases[] = {
        {"aws v2", "aws", [] { return "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64"; }, "2.15.0", true,
         std::nullopt},
        {"aws v1", "aws", [] { return "aws-cli/1.29.0 Python/3.8.10 Linux/5.4 botocore/1.31.0"; }, "1.29.0", false,
         "AWS CLI v1.29.0 found, but v2 is required."},
        {"aws without a version", "aws", [] { return "usage: aws [options]"; }, std::nullopt, false,
         "Could not read a version from /t/tool."},
        {"aws that cannot run", "aws", []() -> std::string { throw ProcessError("No such file or directory"); },
         std::nullopt, true, "Could not run /t/tool: No such file or directory"},
        {"aws that hangs", "aws", []() -> std::string { throw ProcessError("timed out after 10 seconds"); },
         std::nullopt, true, "Could not run /t/tool: timed out after 10 seconds"},
        {"plugin with more lines", "session-manager-plugin", [] { return "1.2.835.0\nsecond\n"; }, "1.2.835.0", true,
         std::nullopt},
        {"plugin printing nothing", "session-manager-plugin", [] { return ""; }, std::nullopt, false,
         "Could not read a version from /t/tool."},
        {"plugin saying aws-cli/1", "session-manager-plugin", [] { return "aws-cli/1.0.0"; }, "aws-cli/1.0.0", true,
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        // Fields of an earlier probe must not leak into this one's verdict.
        const BinaryStatus located{.name = c.name,
                                   .path = fs::path("/t/tool"),
                                   .origin = Origin::PROBE,
                                   .version = "9.9.9",
                                   .version_ok = false,
                                   .problem = "stale"};
        const auto probed = probe_version(located, [&](const auto&) { return c.answer(); });
        EXPECT_EQ(probed.version, c.version) << c.what;
        EXPECT_EQ(probed.version_ok, c.version_ok) << c.what;
        EXPECT_EQ(probed.problem, c.problem) << c.what;
        EXPECT_EQ(probed.ok(), !c.problem && c.version_ok) << c.what;
        EXPECT_EQ(probed.path, located.path) << c.what;
        EXPECT_EQ(probed.origin, Origin::PROBE) << c.what;
        EXPECT_TRUE(probed.fix_command().has_value()) << c.what;
    }
}

TEST(PreflightProbe, RunnerFailuresOtherThanProcessErrorsAreNotHidden)
{
    const BinaryStatus located{.name = "aws", .path = fs::path("/t/aws")};
    // Only ProcessError means that the tool could not be run; anything else points to a defect in
    // the runner and must reach the caller.
    EXPECT_THROW(probe_version(located, [](const auto&) -> std::string { throw std::logic_error("bug"); }),
                 std::logic_error);
}

TEST(PreflightProbe, ProbesAwsThenThePluginAndKeepsAMissingOneAsItWas)
{
    // Answers by program path, so swapping the two results would show up in the versions below.
    FakeRunner fake{.answer = [](const std::vector<std::string>& argv) {
        return argv[0] == "/a/aws" ? std::string("aws-cli/2.9.19") : std::string("1.2.553.0");
    }};
    const PreflightResult located{{.name = "aws", .path = fs::path("/a/aws")},
                                  {.name = "session-manager-plugin", .path = fs::path("/p/session-manager-plugin")}};
    const auto probed = probe_versions(located, fake.runner());
    ASSERT_EQ(fake.calls.size(), 2U);
    EXPECT_EQ(fake.calls[0][0], "/a/aws");
    EXPECT_EQ(fake.calls[1][0], "/p/session-manager-plugin");
    EXPECT_EQ(probed.aws.version, "2.9.19");
    EXPECT_EQ(probed.plugin.version, "1.2.553.0");
    EXPECT_TRUE(probed.ok());

    const PreflightResult half{located.aws, {.name = "session-manager-plugin", .problem = "not found"}};
    EXPECT_EQ(probe_versions(half, fake.runner()).plugin, half.plugin);
}

TEST(PreflightProbe, RelativePathWithoutASlashIsNotLookedUpOnPath)
{
    FakeRunner fake{.answer = [](const auto&) { return std::string("aws-cli/2.0.0"); }};
    const auto probed = probe_version({.name = "aws", .path = fs::path("aws")}, fake.runner());
    ASSERT_EQ(fake.calls.size(), 1U);
    // A bare name would be searched for on PATH when started, so another aws might run. The ./
    // prefix ties it to the current directory, while the status keeps the path as it was given.
    EXPECT_EQ(fake.calls[0][0], "./aws");
    EXPECT_EQ(probed.path, fs::path("aws"));
}

// Builds a pair with only names and paths set; a tool given as nullopt stays without a path, and
// child_env then adds no directory for it.
PreflightResult located_at(std::optional<std::string> aws, std::optional<std::string> plugin)
{
    PreflightResult result{{.name = "aws"}, {.name = "session-manager-plugin"}};
    if (aws)
    {
        result.aws.path = fs::path(*aws);
    }
    if (plugin)
    {
        result.plugin.path = fs::path(*plugin);
    }
    return result;
}

TEST(PreflightChildEnv, PutsToolDirectoriesFirstOnPathOnce)
{
    // The aws directory comes first, then the plugin's, then the old entries in their order, with
    // empty and repeated ones dropped. In the first case /usr/bin::/bin:/opt/homebrew/bin loses
    // its empty entry and the homebrew directory, which already stands at the front. Comparison is
    // by characters, so /opt/homebrew/bin/ with a final slash is kept as a different entry.
    const struct
    {
        const char* what;
        PreflightResult result;
        std::optional<std::string> path;
        std::string expected;
    } cases[] = {
        {"tools in two directories",
         located_at("/opt/homebrew/bin/aws", "/usr/local/sessionmanagerplugin/bin/session-manager-plugin"),
         "/usr/bin::/bin:/opt/homebrew/bin", "/opt/homebrew/bin:/usr/local/sessionmanagerplugin/bin:/usr/bin:/bin"},
        {"both tools in one directory", located_at("/x/bin/aws", "/x/bin/session-manager-plugin"), "/usr/bin",
         "/x/bin:/usr/bin"},
        {"only the plugin located", located_at(std::nullopt, "/p/session-manager-plugin"), "/usr/bin:/p",
         "/p:/usr/bin"},
        {"nothing located", located_at(std::nullopt, std::nullopt), ":/usr/bin::/bin:/usr/bin:", "/usr/bin:/bin"},
        {"no PATH at all", located_at("/a/aws", "/p/session-manager-plugin"), std::nullopt, "/a:/p"},
        {"entries compared as plain text", located_at("/opt/homebrew/bin/aws", std::nullopt),
         "/opt/homebrew/bin/:/opt//homebrew/bin", "/opt/homebrew/bin:/opt/homebrew/bin/:/opt//homebrew/bin"},
    };
    for (const auto& c : cases)
    {
        EnvMap base{{"HOME", "/home/u"}, {"AWS_PROFILE", "dev"}};
        if (c.path)
        {
            base["PATH"] = *c.path;
        }
        const EnvMap env = child_env(c.result, base);
        EXPECT_EQ(env.at("PATH"), c.expected) << c.what;
        EXPECT_EQ(env.at("HOME"), "/home/u") << c.what;
        EXPECT_EQ(env.at("AWS_PROFILE"), "dev") << c.what;
        // The three are HOME, AWS_PROFILE and PATH: an absent PATH is added, and nothing else is.
        EXPECT_EQ(env.size(), 3U) << c.what;
    }
}

TEST(PreflightChildEnv, StartsFromTheProcessEnvironmentWithoutChangingIt)
{
    const ScopedEnv path("PATH", "/usr/bin:/bin");
    const ScopedEnv marker("VELMORA_PREFLIGHT_MARKER", "kept");
    // Without a second argument the environment of this process is the base, and the new PATH
    // exists only in the returned map.
    const EnvMap env = child_env(located_at("/a/aws", std::nullopt));
    EXPECT_EQ(env.at("PATH"), "/a:/usr/bin:/bin");
    EXPECT_EQ(env.at("VELMORA_PREFLIGHT_MARKER"), "kept");
    EXPECT_STREQ(::getenv("PATH"), "/usr/bin:/bin");
}

} // namespace
} // namespace velmora::core
