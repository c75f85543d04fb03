/*
 * Checks how the shared AWS config and credentials files are read: which texts are refused, which
 * profiles and values come out, where the files are looked for and how a region is chosen. One
 * table of file pairs with expected answers feeds two tests. The first loads each pair through
 * SharedConfig, the second puts the same questions to an installed AWS CLI, so a row has to hold
 * for both. The tests of merging, error text and region choice build their configs from texts in
 * memory instead.
 */
#include "aws/api/errors.h"
#include "aws/api/region.h"
#include "aws/api/shared_config.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmora::aws::api;
using velmora::test::ChildProcess;
using velmora::test::TempDir;
using velmora::test::write_text;

namespace
{

using Regions = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A pair of files, and what `aws configure list-profiles` / `aws configure get region --profile P` answer.
struct FileCase
{
    const char* name;
    std::optional<std::string> config; // absent: no such file
    std::optional<std::string> credentials;
    // When true, loading must throw and the CLI must exit with a nonzero status. Such rows leave
    // profiles and regions empty, so the profile listing is the one question the CLI is asked.
    bool refused;
    // Compared in this order, not as a set: config file profiles first, then those found only in
    // the credentials file.
    std::vector<std::string> profiles;
    // A nullopt region means that no plain value is expected, for example because the key holds a
    // nested block. Profiles left out here have no region check.
    Regions regions;
};

// Returns the same static vector on each call. The CLI test relies on that: it keeps pointers to
// rows and turns them back into row numbers.
const std::vector<FileCase>& file_cases()
{
    // An indented line continues the value above it, even after a blank line or when it looks like
    // a header, so "[profile b]" can end up inside a region. When the key above has no value, the
    // indented lines form a nested block instead. In the shlex row, "[profile x y]" is dropped for
    // having two names, "[ profile z]" for its leading space and "[profile 'unclosed]" for its
    // open quote, while "[profiles p]" does count as profile p.
    static const std::vector<FileCase> cases = {
        {"comments of both kinds, full-line only",
         "# top\n; top\n[default]\n# inside\nregion = us-east-1\n   ; indented comment\n"
         "[profile a]\nregion = eu-west-1 # kept\n",
         std::nullopt,
         false,
         {"default", "a"},
         {{"default", "us-east-1"}, {"a", "eu-west-1 # kept"}}},
        {"colon delimiter, first delimiter wins",
         "[profile a]\nregion: ap-south-1\n[profile b]\nregion : x=y\n",
         std::nullopt,
         false,
         {"a", "b"},
         {{"a", "ap-south-1"}, {"b", "x=y"}}},
        {"indented sub-section",
         "[profile a]\ns3 =\n  addressing_style = path\n  Max_Bandwidth = 1\nregion = us-west-2\n"
         "[profile b]\nregion =\n  x = 1\n",
         std::nullopt,
         false,
         {"a", "b"},
         {{"a", "us-west-2"}, {"b", std::nullopt}}},
        {"blank line inside a continued value",
         "[default]\n\nregion = us-east-1\n\n  foo = bar\n\n[profile z]\n",
         std::nullopt,
         false,
         {"default", "z"},
         {{"default", "us-east-1\n\nfoo = bar"}}},
        {"continuation line and an indented header",
         "[profile a]\nregion = x\n  y\n  [profile b]\n",
         std::nullopt,
         false,
         {"a"},
         {{"a", "x\ny\n[profile b]"}}},
        {"duplicate section", "[default]\nregion=a\n[default]\nregion=b\n", std::nullopt, true, {}, {}},
        {"duplicate key in another case", "[default]\nregion=a\nRegion=b\n", std::nullopt, true, {}, {}},
        {"[default] then [profile default]: the later one wins",
         "[default]\nregion=d\n[profile default]\nregion=pd\n",
         std::nullopt,
         false,
         {"default"},
         {{"default", "pd"}}},
        {"[profile default] then [default]",
         "[profile default]\nregion=pd\n[other]\n[default]\nregion=d\n",
         std::nullopt,
         false,
         {"default"},
         {{"default", "d"}}},
        {"credentials-only profiles come after config ones",
         "[profile b]\nregion=config\n[profile a]\n",
         "[c]\n[b]\nregion=cred\n[profile q]\n",
         false,
         {"b", "a", "c", "profile q"},
         {{"b", "cred"}}},
        {"keys with odd case and spacing",
         "[default]\n  REGION   =   us-east-2   \n\tOutput\t:\tjson\n",
         std::nullopt,
         false,
         {"default"},
         {{"default", "us-east-2"}}},
        {"a setting before any section", "region = x\n[default]\n", std::nullopt, true, {}, {}},
        {"a line without a delimiter", "[default]\nregion us-east-1\n", std::nullopt, true, {}, {}},
        {"a setting without a name", "[default]\n= x\n", std::nullopt, true, {}, {}},
        {"a nested line without '='", "[profile a]\ns3 =\n  style : path\n", std::nullopt, true, {}, {}},
        {"CRLF and lone CR line endings",
         "[default]\r\nregion = us-east-1\r\n[profile x]\rregion=r\r",
         std::nullopt,
         false,
         {"default", "x"},
         {{"default", "us-east-1"}, {"x", "r"}}},
        {"non-ASCII profile names",
         "[profile \xC3\xBC]\nregion=eu-central-1\n[profile \xE6\x97\xA5\xE6\x9C\xAC]\n",
         "[caf\xC3\xA9]\n",
         false,
         {"\xC3\xBC", "\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9"},
         {{"\xC3\xBC", "eu-central-1"}}},
        {"invalid UTF-8", "[default]\nregion=\xFF\n", std::nullopt, true, {}, {}},
        {"byte order mark", "\xEF\xBB\xBF[default]\nregion=a\n", std::nullopt, true, {}, {}},
        {"empty files", "", "", false, {}, {}},
        {"missing files", std::nullopt, std::nullopt, false, {}, {}},
        {"[DEFAULT] feeds every section",
         "[DEFAULT]\nregion=dd\n[profile a]\n[profile b]\nregion=b\n[DEFAULT]\nx=1\n",
         std::nullopt,
         false,
         {"a", "b"},
         {{"a", "dd"}, {"b", "b"}}},
        {"section names split like shlex",
         "[profile \"a b\"]\nregion=ab\n[profile x y]\n[ profile z]\n[profile  w ]\n[profiles p]\n[profilex]\n"
         "[sso-session s]\n[foo]\n[profile 'unclosed]\n",
         std::nullopt,
         false,
         {"a b", "w", "p"},
         {{"a b", "ab"}}},
        {"section header with text after it",
         "[profile a] ; note\nregion=a\n",
         std::nullopt,
         false,
         {"a"},
         {{"a", "a"}}},
        {"empty brackets are no header", "[default]\n[]\n", std::nullopt, true, {}, {}},
    };
    return cases;
}

// Keeps the order of profiles(), because the order is part of what the rows check.
std::vector<std::string> names(const SharedConfig& config)
{
    std::vector<std::string> out;
    for (const Section& section : config.profiles())
    {
        out.push_back(section.name);
    }
    return out;
}

// A missing profile, a missing key and a region that holds a nested block all give nullopt,
// matching how the rows write them.
std::optional<std::string> our_region(const SharedConfig& config, const std::string& profile)
{
    const Section* section = config.profile(profile);
    const std::string* region = section != nullptr ? section->get("region") : nullptr;
    return region != nullptr ? std::optional(*region) : std::nullopt;
}

// Keeps the directory object together with the paths into it, so that the paths are used only
// while the directory object is alive.
struct CaseFiles
{
    TempDir dir;
    ConfigFileLocations where;
};

// Held by pointer so that the CLI test can collect many of these in a vector without moving the
// TempDir inside.
std::unique_ptr<CaseFiles> write_case(const FileCase& c)
{
    auto files = std::make_unique<CaseFiles>();
    // Both paths are filled in even if a file is not written, so an absent text is tested as a
    // path that leads to no file.
    files->where = {(files->dir / "config").string(), (files->dir / "credentials").string()};
    if (c.config)
    {
        write_text(files->where.config_file, *c.config);
    }
    if (c.credentials)
    {
        write_text(files->where.credentials_file, *c.credentials);
    }
    return files;
}

} // namespace

TEST(SharedConfigParsing, ReadsTrickyFilesAsTheAwsCliDoes)
{
    for (const FileCase& c : file_cases())
    {
        SCOPED_TRACE(c.name);
        const auto files = write_case(c);
        if (c.refused)
        {
            EXPECT_THROW(SharedConfig::load(files->where), ConfigParseError);
            continue;
        }
        const SharedConfig config = SharedConfig::load(files->where);
        // The whole list is compared, so a profile that should have been dropped fails the test
        // just as a missing one does.
        EXPECT_EQ(names(config), c.profiles);
        for (const auto& [profile, region] : c.regions)
        {
            EXPECT_EQ(our_region(config, profile), region) << profile;
        }
    }
}

// The recorded answers above came from the real CLI; this keeps them honest where it is installed.
TEST(SharedConfigParsing, RecordedAnswersMatchTheInstalledAwsCli)
{
    // The CLI is optional on a machine, so its absence skips the test instead of failing it.
    if (!std::filesystem::exists(VELMORA_SYSTEM_AWS_CLI))
    {
        GTEST_SKIP() << VELMORA_SYSTEM_AWS_CLI << " is not installed";
    }
    struct Query
    {
        const FileCase* file_case;
        std::optional<std::string> profile; // absent: list-profiles
        // Null until the query's batch is started.
        std::unique_ptr<ChildProcess> child;
    };
    // Holds one entry per row, in row order. Declared before queries, it is destroyed after them,
    // so the child objects go away before the directories they were pointed at.
    std::vector<std::unique_ptr<CaseFiles>> files;
    std::vector<Query> queries;
    for (const FileCase& c : file_cases())
    {
        files.push_back(write_case(c));
        // Each row asks for the profile list once and then for each region it names; the first
        // row, with two regions, makes three queries.
        queries.push_back({&c, std::nullopt, nullptr});
        for (const auto& [profile, region] : c.regions)
        {
            queries.push_back({&c, profile, nullptr});
        }
    }
    // The CLI starts slowly; a few at a time keep the run short without swamping the machine.
    constexpr std::size_t PARALLEL = 4;
    // Each batch is started in full and then waited for. With 10 queries the batches cover 0 to 3,
    // 4 to 7 and 8 to 9, the last one cut short by std::min.
    for (std::size_t first = 0; first < queries.size(); first += PARALLEL)
    {
        const std::size_t last = std::min(queries.size(), first + PARALLEL);
        for (std::size_t k = first; k < last; ++k)
        {
            Query& q = queries[k];
            // Subtracting the start of the table from the row pointer gives the row number, which
            // is also the position in files.
            const std::size_t index = static_cast<std::size_t>(q.file_case - file_cases().data());
            const CaseFiles& f = *files[index];
            // The two -u options drop a profile selected in the surrounding environment, which
            // could otherwise change the CLI's answers.
            std::vector<std::string> argv = {
                "/usr/bin/env", "-u", "AWS_PROFILE", "-u", "AWS_DEFAULT_PROFILE", VELMORA_SYSTEM_AWS_CLI, "configure"};
            if (q.profile)
            {
                argv.insert(argv.end(), {"get", "region", "--profile", *q.profile});
            }
            else
            {
                argv.emplace_back("list-profiles");
            }
            // HOME and the two file variables point the CLI at this row's own directory, away from
            // the user's real settings. The UTF-8 locale is there for the rows with non-ASCII
            // profile names.
            q.child = std::make_unique<ChildProcess>(
                argv, std::map<std::string, std::string>{{"HOME", f.dir.path().string()},
                                                         {"AWS_CONFIG_FILE", f.where.config_file},
                                                         {"AWS_SHARED_CREDENTIALS_FILE", f.where.credentials_file},
                                                         {"AWS_PAGER", ""},
                                                         {"LC_ALL", "C.UTF-8"}});
        }
        // A separate loop, because waiting inside the first one would run the commands one after
        // another.
        for (std::size_t k = first; k < last; ++k)
        {
            Query& q = queries[k];
            SCOPED_TRACE(std::string(q.file_case->name) + (q.profile ? " / region of " + *q.profile : " / list"));
            const auto status = q.child->wait(std::chrono::minutes(3));
            // The status is dereferenced below, so the test has to end here if there is none.
            ASSERT_TRUE(status.has_value());
            const std::string out = q.child->out();
            if (q.file_case->refused)
            {
                // Only the exit status is compared for refused files; their output has no expected
                // value.
                EXPECT_NE(*status, 0);
                continue;
            }
            if (!q.profile)
            {
                ASSERT_EQ(*status, 0) << q.child->err();
                std::vector<std::string> listed;
                std::size_t start = 0;
                // Each newline ends one name, so "default\na\n" gives default and a, and no output
                // gives an empty list.
                for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start))
                {
                    listed.push_back(out.substr(start, end - start));
                    start = end + 1;
                }
                EXPECT_EQ(listed, q.file_case->profiles);
                continue;
            }
            std::optional<std::string> region;
            // Strips just the one newline that the CLI adds at the end. The value may contain
            // newlines of its own, as in "us-east-1\n\nfoo = bar", so cutting at the first would
            // lose text. The check for empty output keeps size() - 1 from wrapping around.
            if (*status == 0 && !out.empty())
            {
                region = out.substr(0, out.size() - 1);
            }
            const auto expected = std::find_if(q.file_case->regions.begin(), q.file_case->regions.end(),
                                               [&](const auto& r) { return r.first == *q.profile; });
            // The find cannot miss, since q.profile was copied from this same list, so expected
            // needs no comparison with end().
            EXPECT_EQ(region, expected->second);
        }
    }
}

TEST(SharedConfigParsing, ErrorsNameFileAndLineButNeverTheLine)
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const struct
    {
        std::string text;
        std::string line;
    } cases[] = {
        {"aws_secret_access_key = " + secret + "\n", "line 1"},
        {"[default]\n\n" + secret + "\n", "line 3"},
        {"[default]\naws_secret_access_key=" + secret + "\naws_secret_access_key=" + secret + "\n", "line 3"},
    };
    for (const auto& c : cases)
    {
        try
        {
            // The last two arguments are the names used for the texts in errors, so the path can
            // be checked without a file on disk.
            SharedConfig::from_texts("", c.text, "config", "/home/me/.aws/credentials");
            // Reached only if nothing was thrown; the loop then goes on to the next text.
            ADD_FAILURE() << "accepted " << c.line;
        }
        catch (const ConfigParseError& e)
        {
            const std::string text = e.what();
            EXPECT_NE(text.find("/home/me/.aws/credentials"), std::string::npos) << text;
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST(SharedConfigParsing, RefusesAnOversizedFile)
{
    TempDir dir;
    std::string big = "[default]\n";
    // The value alone is as long as the limit, so the header, the key and the newlines put the
    // file 15 bytes over it. The text is otherwise well formed, which leaves its size as the
    // reason to refuse it.
    big += "x = " + std::string(SHARED_CONFIG_MAX_BYTES, 'a') + "\n";
    write_text(dir / "config", big);
    EXPECT_THROW(SharedConfig::load({(dir / "config").string(), (dir / "missing").string()}), ConfigParseError);
}

TEST(SharedConfigParsing, KeepsEachFileViewAndMergesCredentialsOverConfig)
{
    const SharedConfig config = SharedConfig::from_texts(
        "[profile a]\nregion = us-east-1\naws_access_key_id = CONFIGKEY\ns3 =\n  Addressing_Style = path\n"
        "[sso-session corp]\nsso_region = eu-west-1\n[services dev]\nsts =\n  endpoint_url = http://localhost\n",
        "[a]\naws_access_key_id = CREDKEY\ns3 = flat\n");
    // Merging works key by key: the credentials file wins where both files set a key, and region,
    // set only in the config file, survives.
    const Section* merged = config.profile("a");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(*merged->get("aws_access_key_id"), "CREDKEY");
    EXPECT_EQ(*merged->get("region"), "us-east-1");
    EXPECT_EQ(*merged->get("s3"), "flat");
    // The flat s3 value replaces the nested block as a whole; no part of the block stays reachable
    // through the merged profile.
    EXPECT_EQ(merged->subsection("s3"), nullptr);

    // The view of a single file is not touched by the merge, so the config file's own key and its
    // nested block are still there.
    const Section* own = config.config_file_profile("a");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(*own->get("aws_access_key_id"), "CONFIGKEY");
    const Settings* s3 = own->subsection("s3");
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(*s3, (Settings{{"Addressing_Style", "path"}})); // nested keys keep their case
    EXPECT_EQ(*config.credentials_file_profile("a")->get("aws_access_key_id"), "CREDKEY");

    ASSERT_NE(config.sso_session("corp"), nullptr);
    EXPECT_EQ(*config.sso_session("corp")->get("sso_region"), "eu-west-1");
    ASSERT_NE(config.services("dev"), nullptr);
    EXPECT_NE(config.services("dev")->subsection("sts"), nullptr);
    // The sso-session and services sections are found through their own lookups and must not show
    // up as profiles.
    EXPECT_EQ(config.profile("corp"), nullptr);
}

TEST(ConfigFileLocations, FollowsTheEnvironment)
{
    // In the tilde row, "~" becomes HOME and both $D and ${D} become "dir", while the unset $NOPE
    // stays in the path as written.
    const struct
    {
        const char* name;
        velmora::core::EnvMap env;
        std::string config;
        std::string credentials;
    } cases[] = {
        {"defaults under HOME", {{"HOME", "/h"}}, "/h/.aws/config", "/h/.aws/credentials"},
        {"explicit files",
         {{"HOME", "/h"}, {"AWS_CONFIG_FILE", "/c"}, {"AWS_SHARED_CREDENTIALS_FILE", "/k"}},
         "/c",
         "/k"},
        {"tilde and variables",
         {{"HOME", "/h"}, {"D", "dir"}, {"AWS_CONFIG_FILE", "~/x/$D/${D}/$NOPE"}},
         "/h/x/dir/dir/$NOPE",
         "/h/.aws/credentials"},
        {"set but empty names no file", {{"HOME", "/h"}, {"AWS_CONFIG_FILE", ""}}, "", "/h/.aws/credentials"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The environment is passed in as a map, so the result does not depend on the variables of
        // the test process.
        const auto where = ConfigFileLocations::from_environment(c.env);
        EXPECT_EQ(where.config_file, c.config);
        EXPECT_EQ(where.credentials_file, c.credentials);
    }
}

TEST(RegionResolution, PrefersAskedThenProfileThenEnvironment)
{
    // The three profiles cover a usable region, a key without a usable value and no key at all;
    // the last two must fall through to the environment.
    const SharedConfig config = SharedConfig::from_texts("[profile r]\nregion = eu-north-1\n[profile empty]\nregion =\n"
                                                         "[profile none]\n",
                                                         "");
    // The two variables hold different values, so the result shows which of them was used.
    const velmora::core::EnvMap both = {{"AWS_REGION", "env-region"}, {"AWS_DEFAULT_REGION", "env-default"}};
    const struct
    {
        const char* name;
        std::optional<std::string> asked;
        // nullptr means that no profile is handed over at all, unlike "none", which exists but
        // sets no region.
        const char* profile;
        velmora::core::EnvMap env;
        std::optional<std::string> expected;
    } cases[] = {
        {"asked wins", "us-east-1", "r", both, "us-east-1"},
        {"profile before environment", std::nullopt, "r", both, "eu-north-1"},
        {"empty profile value skipped", std::nullopt, "empty", both, "env-region"},
        {"AWS_REGION before AWS_DEFAULT_REGION", std::nullopt, "none", both, "env-region"},
        {"AWS_DEFAULT_REGION last", std::nullopt, "none", {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "d"}}, "d"},
        {"no profile at all", std::nullopt, nullptr, {}, std::nullopt},
        {"nothing anywhere", std::nullopt, "none", {}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Section* profile = c.profile != nullptr ? config.profile(c.profile) : nullptr;
        EXPECT_EQ(resolve_region(c.asked, profile, c.env), c.expected);
    }
}
