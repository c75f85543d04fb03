#include "sessions/launcher_scripts.h"

#include "core/json_text.h"
#include "core/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Leaves document and command unset, so the AWS-StartInteractiveCommand and "cd ~ && bash" that
// tests expect come from the defaults of ShellSpec. A change to those defaults shows up in the
// argument and rendering tests.
ShellSpec typical_shell()
{
    ShellSpec spec;
    spec.instance_id = "i-0123456789abcdef0";
    spec.profile = "dev";
    spec.aws_binary = "/opt/homebrew/bin/aws";
    spec.region = "eu-west-1";
    // The first directory is repeated on purpose: the rendered PATH line must name it once. The
    // blank in the second one forces quoting.
    spec.bin_dirs = {"/opt/homebrew/bin", "/Users/ana/Library/Application Support/Velmora/bin", "/opt/homebrew/bin"};
    spec.display_name = "web-1";
    return spec;
}

// A final line feed adds no empty last line, because getline stops at the end of the text. Tests
// that count lines or take back() as the exec line depend on this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// The count is in units, not bytes: 64 times the two-byte "\xC3\xA9" gives 64 characters in 128
// bytes, which separates a character limit from a byte limit.
std::string repeated(std::string_view unit, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        text += unit;
    }
    return text;
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type bits but keeps set-ID and sticky bits, so an unexpected one of those fails a
// comparison too.
mode_t mode_of(const fs::path& path)
{
    // Zeroed first, because EXPECT_EQ does not stop the function: after a failed lstat the result
    // is still a defined value.
    struct stat info
    {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------- patterns

TEST(LauncherPatterns, AcceptOnlyWholeValuesOfTheirShape)
{
    // Selects which of the three pattern functions judges the value, so one table can serve them
    // all.
    enum Kind
    {
        INSTANCE,
        DOCUMENT,
        PROFILE
    };
    struct Case
    {
        Kind kind;
        std::string value;
        bool valid;
    };
    // Seventeen digits is the long form. The cases pin both edges: 8 digits pass and 7 fail, 17
    // pass and 18 fail.
    const std::string hex17 = "0123456789abcdef0";
    // The ID with a NUL is built with an explicit length of 11, ten visible characters plus the
    // NUL; from a plain literal the string would end before it and the case would test a valid ID.
    // Some literals are split, as in "\xC2\xA0" "dev", because a hex escape takes in all hex
    // digits that follow and would swallow the "de".
    const std::vector<Case> cases{
        {INSTANCE, "i-0123456789abcdef0", true},
        {INSTANCE, "mi-" + hex17, true},
        {INSTANCE, "i-01234567", true},
        {INSTANCE, "i-0123456", false},             // 7 digits
        {INSTANCE, "i-" + hex17 + "1", false},      // 18 digits
        {INSTANCE, "i-0123456789ABCDEF0", false},   // upper-case hex
        {INSTANCE, "i-0123456789abcdef0\n", false}, // trailing line feed
        {INSTANCE, " i-0123456789abcdef0", false},
        {INSTANCE, "i-0123456789abcdef0; rm -rf ~", false},
        {INSTANCE, std::string("i-01234567\0", 11), false},
        {INSTANCE, "m-0123456789abcdef0", false},
        {INSTANCE, "", false},
        {DOCUMENT, "AWS-StartInteractiveCommand", true},
        {DOCUMENT, std::string(128, 'd'), true},
        {DOCUMENT, std::string(129, 'd'), false},
        {DOCUMENT, "My Document", false},
        {DOCUMENT, "a/b", false},
        {DOCUMENT, "Doc\n", false},
        {DOCUMENT, "D\xC3\xB6kument", false}, // ASCII only
        {DOCUMENT, "", false},
        {PROFILE, std::string(64, 'p'), true},
        {PROFILE, std::string(65, 'p'), false},
        {PROFILE, "  dev  ", true}, // tested without the blanks
        {PROFILE,
         "\xC2\xA0"
         "dev\xE3\x80\x80",
         true}, // no-break and ideographic spaces are white space too
        {PROFILE, "dev\n", true},
        {PROFILE, "user@example.com", true},
        {PROFILE, "team_1.prod-eu", true},
        {PROFILE, "\xE6\xB5\x8B\xE8\xAF\x95-prod", true}, // CJK letters
        {PROFILE, "\xD9\xA1\xD9\xA2\xD9\xA3", true},      // Arabic-Indic digits
        {PROFILE, repeated("\xC3\xA9", 64), true},        // 64 characters, 128 bytes
        {PROFILE, repeated("\xC3\xA9", 65), false},
        {PROFILE, "my profile", false},
        {PROFILE, "a/b", false},
        {PROFILE, "dev\x01", false},
        {PROFILE,
         "a\xC2\xA0"
         "b",
         false},                       // no-break space inside
        {PROFILE, "e\xCC\x81", false}, // a combining mark is neither letter nor digit
        {PROFILE, "dev\xFF", false},   // not UTF-8
        {PROFILE, "$(id)", false},
        {PROFILE, "", false},
        {PROFILE, "   ", false},
    };
    for (const Case& c : cases)
    {
        // PrintToString escapes control and non-ASCII bytes, so a failing value such as one with a
        // trailing line feed can be told apart in the log.
        SCOPED_TRACE(testing::PrintToString(c.value));
        const bool valid = c.kind == INSTANCE   ? is_shell_target_id(c.value)
                           : c.kind == DOCUMENT ? is_valid_document_name(c.value)
                                                : is_valid_profile_name(c.value);
        EXPECT_EQ(valid, c.valid);
    }
}

// ---------------------------------------------------------------------------------------------- quoting

TEST(ShellQuote, LeavesSafeTextAloneAndQuotesEverythingElse)
{
    // Empty text must become '' or the argument would vanish from the command line. A single quote
    // cannot be escaped inside single quotes, so it's is written as three adjoining pieces: 'it',
    // then "'", then 's', which bash joins into one word. Non-ASCII letters are quoted although
    // the shell would not treat them specially.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "''"},
        {"dev", "dev"},
        {"/opt/homebrew/bin", "/opt/homebrew/bin"},
        {"@%+=:,./-_", "@%+=:,./-_"},
        {"a b", "'a b'"},
        {"it's", R"('it'"'"'s')"},
        {"cd ~ && bash", "'cd ~ && bash'"},
        {"$HOME", "'$HOME'"},
        {"\xC3\xA9", "'\xC3\xA9'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& [value, quoted] : cases)
    {
        EXPECT_EQ(shell_quote(value), quoted) << testing::PrintToString(value);
    }
}

// Runs printf '%s\0' with every quoted value in bash and answers what bash passed to it.
std::vector<std::string> through_bash(const std::vector<std::string>& values, const std::string& locale)
{
    // Bash sees \0 inside the single quotes, and its printf turns that into a NUL byte after each
    // value. The format is reused until the arguments run out. NUL is the one separator that no
    // argument can contain, so values with line feeds stay whole.
    std::string script = "printf '%s\\0'";
    for (const std::string& value : values)
    {
        script += ' ' + shell_quote(value);
    }
    // LC_ALL decides how bash groups bytes into characters, which is why the caller picks the
    // locale.
    const auto result = core::run_process({"/bin/bash", "-c", script}, 30s,
                                          core::EnvMap{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", locale}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> read_back;
    // Each value ends at a NUL and the next starts one byte later. Output of a, NUL, NUL gives "a"
    // and then an empty string, so empty values are counted and the result can be matched by
    // index. Anything after the last NUL is dropped.
    std::size_t start = 0;
    for (std::size_t end = result.out.find('\0'); end != std::string::npos; end = result.out.find('\0', start))
    {
        read_back.push_back(result.out.substr(start, end - start));
        start = end + 1;
    }
    return read_back;
}

TEST(ShellQuote, AnyValueRoundTripsThroughBashUnchanged)
{
    // Hand-picked values that bash would otherwise expand, split, glob or drop, together with
    // bytes that are not UTF-8.
    std::vector<std::string> values{
        "",         "'",
        "''",       "\"",
        "\\",       "\\'",
        "'\\''",    "$(id)",
        "`id`",     "${HOME}",
        "!!",       "a\nb",
        "\n",       "\t",
        " ",        "*",
        "?",        "~",
        "#x",       "-n",
        "--",       "\xC3\xA9\xE2\x80\x94",
        "\xFF\xFE", "\x01\x1B[31m",
        "%s",       "\\n",
    };
    std::mt19937 random(20240607); // fixed seed: a failure can be replayed
    // Starts at 1 because a process argument cannot hold a NUL. The type is int because the
    // standard does not allow character types in this distribution, hence the cast when a byte is
    // stored.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 40);
    for (int i = 0; i < 300; ++i)
    {
        std::string value;
        // The length is drawn once, when the loop starts, and may be 0, which adds another empty
        // value. Drawing it in the condition would change both the lengths and the replayed
        // sequence.
        for (int n = length(random); n > 0; --n)
        {
            value.push_back(static_cast<char>(byte(random)));
        }
        values.push_back(std::move(value));
    }
    // The same bytes must survive whether bash reads them one at a time or as multibyte
    // characters, including sequences that are invalid in UTF-8.
    for (const std::string locale : {"C", "C.UTF-8"})
    {
        SCOPED_TRACE(locale);
        const auto read_back = through_bash(values, locale);
        // Has to be an ASSERT: the loop below indexes read_back by the positions of values and
        // would run past its end if bash had returned fewer.
        ASSERT_EQ(read_back.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            EXPECT_EQ(read_back[i], values[i]) << "value " << i << ": " << testing::PrintToString(values[i]);
        }
    }
}

TEST(QuoteForMessage, KeepsTheMessageOnOneReadableLine)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"i-0123", "i-0123"},
        {"it's", R"(it\'s)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb\r\t", R"(a\nb\r\t)"},
        {"\x1B[31mred", R"(\x1b[31mred)"},
        {"\x7F", R"(\x7f)"},
        {"\xC2\x85", R"(\x85)"},       // NEL
        {"\xE2\x80\xA8", R"(\u2028)"}, // line separator
        {"\xE2\x80\xAE"
         "abc",
         R"(\u202eabc)"},    // right-to-left override
        {"\xFF", R"(\xff)"}, // not UTF-8
        {"\xC3\xA9\xE6\xB5\x8B", "\xC3\xA9\xE6\xB5\x8B"},
        {std::string(250, 'a'), std::string(200, 'a') + "\xE2\x80\xA6"},
    };
    for (const auto& [value, shown] : cases)
    {
        EXPECT_EQ(quote_for_message(value), shown) << testing::PrintToString(value);
    }
}

// ---------------------------------------------------------------------------------------------- refusals

TEST(ShellSpecValidation, RefusesWithTheFirstFailingRule)
{
    // The change is applied to a fresh typical_shell(), so a case states only its difference and
    // cannot affect the next one.
    struct Case
    {
        std::string name;
        std::function<void(ShellSpec&)> change;
        std::string message; // empty: accepted
    };
    const std::string document_action =
        "Correct the shell.document entry for this profile \xE2\x80\x94 use Reveal config file to find it.";
    // The profile rule here is looser than is_valid_profile_name: a slash, an inner blank, quotes
    // or 65 characters are accepted, while control characters, bidirectional overrides and invalid
    // UTF-8 are refused. Where both the instance ID and the profile are bad, the message must be
    // about the instance ID. The 129-character document name appears in full, so the message does
    // not shorten it to 200 characters or less.
    const std::vector<Case> cases{
        {"typical", [](ShellSpec&) {}, ""},
        {"no document", [](ShellSpec& s) { s.document.reset(); }, ""},
        {"trailing line feed", [](ShellSpec& s) { s.instance_id += "\n"; },
         R"('i-0123456789abcdef0\n' is not a valid instance ID. Instance IDs look like i-0123456789abcdef0.)"},
        {"quote and control character", [](ShellSpec& s) { s.instance_id = "i-'\x07"; },
         R"('i-\'\x07' is not a valid instance ID. Instance IDs look like i-0123456789abcdef0.)"},
        {"instance before profile",
         [](ShellSpec& s) {
             s.instance_id = "I-0123456789ABCDEF0";
             s.profile.clear();
         },
         "'I-0123456789ABCDEF0' is not a valid instance ID. Instance IDs look like i-0123456789abcdef0."},
        {"empty profile", [](ShellSpec& s) { s.profile.clear(); },
         "No AWS profile was selected. Pick a profile before launching a shell."},
        // The AWS CLI takes these, and the script quotes them.
        {"profile with a slash", [](ShellSpec& s) { s.profile = "team/dev"; }, ""},
        {"profile with a blank", [](ShellSpec& s) { s.profile = "my profile"; }, ""},
        {"profile with quotes and a dollar", [](ShellSpec& s) { s.profile = "it's $(id)"; }, ""},
        {"profile of 65 characters", [](ShellSpec& s) { s.profile = std::string(65, 'p'); }, ""},
        {"profile with a line feed", [](ShellSpec& s) { s.profile = "dev\n"; },
         R"('dev\n' is not a usable profile name. Use letters, numbers, dots, dashes, underscores or @ only.)"},
        {"profile with an escape", [](ShellSpec& s) { s.profile = "dev\x1b[2J"; },
         R"('dev\x1b[2J' is not a usable profile name. Use letters, numbers, dots, dashes, underscores or @ only.)"},
        {"profile with a bidirectional override", [](ShellSpec& s) { s.profile = "dev\xE2\x80\xAE"; },
         R"('dev\u202e' is not a usable profile name. Use letters, numbers, dots, dashes, underscores or @ only.)"},
        {"profile that is not UTF-8", [](ShellSpec& s) { s.profile = "dev\xFF"; },
         R"('dev\xff' is not a usable profile name. Use letters, numbers, dots, dashes, underscores or @ only.)"},
        {"document with a blank", [](ShellSpec& s) { s.document = "My Doc"; },
         "'My Doc' is not a valid SSM document name. " + document_action},
        {"document of 129 characters", [](ShellSpec& s) { s.document = std::string(129, 'x'); },
         "'" + std::string(129, 'x') + "' is not a valid SSM document name. " + document_action},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ShellSpec spec = typical_shell();
        c.change(spec);
        if (c.message.empty())
        {
            EXPECT_NO_THROW(validate(spec));
            continue;
        }
        try
        {
            validate(spec);
            // Reached only if validate returned normally. It records a failure without leaving the
            // loop, so the remaining cases still run; an exception of another type is not caught
            // and fails the test.
            ADD_FAILURE() << "accepted";
        }
        catch (const ShellLaunchError& error)
        {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// Creating a profile is stricter than using one: "a/b" and a 65-character name are refused here
// but accepted in a ShellSpec. An empty name gets the general message with '' in it, not the
// separate "No AWS profile was selected" text of the shell check.
TEST(ProfileSetupValidation, RefusesUnusableNamesWithTheNameShown)
{
    const std::string action = " Use letters, numbers, dots, dashes, underscores or @ only.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b", "'a/b' is not a usable profile name." + action},
        {std::string(65, 'n'), "'" + std::string(65, 'n') + "' is not a usable profile name." + action},
        {"", "'' is not a usable profile name." + action},
        {"x\ny", R"('x\ny' is not a usable profile name.)" + action},
    };
    for (const auto& [name, message] : cases)
    {
        try
        {
            validate(ProfileSetupSpec{name, ProfileSetupKind::STATIC, "/usr/bin/aws"});
            ADD_FAILURE() << "accepted " << name;
        }
        catch (const ProfileSetupError& error)
        {
            EXPECT_EQ(error.message(), message);
        }
    }
}

// ---------------------------------------------------------------------------------------------- arguments

TEST(ShellSessionArgs, FollowRegionAndDocument)
{
    struct Case
    {
        std::string name;
        std::optional<std::string> region;
        std::optional<std::string> document;
        std::vector<std::string> tail; // after --profile dev
    };
    // An empty region counts as no region, since a bare --region "" must not reach the CLI.
    // Without a document the --parameters pair goes as well, so the default command is not sent
    // either. The command stays one argument, "command=cd ~ && bash", blanks included.
    const std::vector<Case> cases{
        {"defaults",
         std::nullopt,
         "AWS-StartInteractiveCommand",
         {"--document-name", "AWS-StartInteractiveCommand", "--parameters", "command=cd ~ && bash"}},
        {"region",
         "eu-west-1",
         "AWS-StartInteractiveCommand",
         {"--region", "eu-west-1", "--document-name", "AWS-StartInteractiveCommand", "--parameters",
          "command=cd ~ && bash"}},
        {"empty region",
         "",
         "AWS-StartInteractiveCommand",
         {"--document-name", "AWS-StartInteractiveCommand", "--parameters", "command=cd ~ && bash"}},
        {"no document", std::nullopt, std::nullopt, {}},
        {"no document with region", "us-east-1", std::nullopt, {"--region", "us-east-1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ShellSpec spec = typical_shell();
        spec.region = c.region;
        spec.document = c.document;
        // The part that does not depend on region or document. The tail is appended to it, so the
        // comparison also fixes the order of the options.
        std::vector<std::string> expected{"ssm", "start-session", "--target", "i-0123456789abcdef0", "--profile",
                                          "dev"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(session_args(spec), expected);
    }
}

// The blanks around the name are removed when the arguments are built, so " team " creates the
// profile "team" and not one whose name starts with a blank. The two kinds differ only in the word
// sso.
TEST(ProfileSetupArgs, NameTheTrimmedProfile)
{
    EXPECT_EQ(configure_args({" team ", ProfileSetupKind::SSO, "/usr/bin/aws"}),
              (std::vector<std::string>{"configure", "sso", "--profile", "team"}));
    EXPECT_EQ(configure_args({"team", ProfileSetupKind::STATIC, "/usr/bin/aws"}),
              (std::vector<std::string>{"configure", "--profile", "team"}));
}

// ---------------------------------------------------------------------------------------------- scripts

TEST(ShellScript, IsRenderedLineByLine)
{
    // Compared as one text, so line order and the final line feed count. $PATH stands in double
    // quotes because it must expand when the script runs, unlike the literal directories before
    // it. The command uses exec, so aws replaces bash in the same process and nothing placed after
    // that line would run.
    const std::string expected = R"(#!/bin/bash
# Generated by Velmora. Safe to delete — it is swept automatically.
# Contains no credentials: only a profile name, a region and an instance ID.
export PATH=/opt/homebrew/bin:'/Users/ana/Library/Application Support/Velmora/bin':"$PATH"
printf '%s\n' 'Velmora — web-1 · dev · eu-west-1'
exec /opt/homebrew/bin/aws ssm start-session --target i-0123456789abcdef0 --profile dev --region eu-west-1 --document-name AWS-StartInteractiveCommand --parameters 'command=cd ~ && bash'
)";
    EXPECT_EQ(render_script(typical_shell()), expected);
}

TEST(ShellScript, PathAndBannerLinesFollowTheSpec)
{
    struct Case
    {
        std::string name;
        std::function<void(ShellSpec&)> change;
        std::optional<std::string> path_line; // absent: the script has five lines
        std::string banner_line;
    };
    // Empty optional values must render like absent ones: no region drops its part of the banner,
    // and no display name falls back to the instance ID. Control characters in a display name
    // become U+FFFD, so the escape sequence reaches the terminal as harmless-looking text, while
    // the quote is kept and quoted for bash.
    const std::vector<Case> cases{
        {"no directories, no region, no display name",
         [](ShellSpec& s) {
             s.bin_dirs.clear();
             s.region.reset();
             s.display_name.reset();
         },
         std::nullopt, "printf '%s\\n' 'Velmora \xE2\x80\x94 i-0123456789abcdef0 \xC2\xB7 dev'"},
        {"empty region and display name",
         [](ShellSpec& s) {
             s.region = "";
             s.display_name = "";
         },
         "export PATH=/opt/homebrew/bin:'/Users/ana/Library/Application Support/Velmora/bin':\"$PATH\"",
         "printf '%s\\n' 'Velmora \xE2\x80\x94 i-0123456789abcdef0 \xC2\xB7 dev'"},
        {"only directories that would search the current one",
         [](ShellSpec& s) {
             // An empty PATH entry means the current directory, "bin" is relative to it, and a
             // colon would split "/opt/a:b" into "/opt/a" and the relative "b". All three are left
             // out, and with no entry remaining the whole export line goes.
             s.bin_dirs = {"", "bin", "/opt/a:b"};
         },
         std::nullopt, "printf '%s\\n' 'Velmora \xE2\x80\x94 web-1 \xC2\xB7 dev \xC2\xB7 eu-west-1'"},
        {"display name with a quote and an escape sequence",
         [](ShellSpec& s) { s.display_name = "it's \x1B]0;pwned\x07"; },
         "export PATH=/opt/homebrew/bin:'/Users/ana/Library/Application Support/Velmora/bin':\"$PATH\"",
         "printf '%s\\n' 'Velmora \xE2\x80\x94 it'\"'\"'s \xEF\xBF\xBD]0;pwned\xEF\xBF\xBD \xC2\xB7 dev \xC2\xB7 "
         "eu-west-1'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ShellSpec spec = typical_shell();
        c.change(spec);
        const auto lines = lines_of(render_script(spec));
        // Six lines are the shebang, two remarks, the PATH line, the banner and the exec line;
        // without directories there are five. The banner is therefore at index 4 or 3, in both
        // cases the size minus 2. ASSERT keeps the indexing below within bounds.
        ASSERT_EQ(lines.size(), c.path_line ? 6U : 5U);
        if (c.path_line)
        {
            EXPECT_EQ(lines[3], *c.path_line);
        }
        EXPECT_EQ(lines[lines.size() - 2], c.banner_line);
    }
}

// Lets bash evaluate the line where the other tests compare its text. The new directories must
// come first, with $x and the backquotes left as plain characters, and the inherited /usr/bin:/bin
// must follow.
TEST(ShellScript, PathLineKeepsTheExistingSearchPath)
{
    ShellSpec spec = typical_shell();
    spec.bin_dirs = {"/opt/tools dir/bin", "/opt/$x `y`"};
    // Copied out of the vector, because that vector is a temporary that ends with this statement.
    // Index 3 is the PATH line, after the shebang and two remarks.
    const std::string path_line = lines_of(render_script(spec))[3];
    const auto result = core::run_process({"/bin/bash", "-c", path_line + "\nprintf %s \"$PATH\""}, 30s,
                                          core::EnvMap{{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(result.out, "/opt/tools dir/bin:/opt/$x `y`:/usr/bin:/bin");
}

// A setup script has no PATH line. The name is trimmed in the banner as well as in the command, so
// both show the profile that will really be created, and the blank in the binary's path forces
// quotes around it.
TEST(ProfileSetupScript, IsRenderedLineByLine)
{
    const std::string expected = R"(#!/bin/bash
# Generated by Velmora. Safe to delete — it is swept automatically.
# Contains no credentials: this only launches the AWS CLI's own prompts.
printf '%s\n' 'Velmora — add profile “team-sso”'
exec '/usr/local/aws cli/aws' configure sso --profile team-sso
)";
    EXPECT_EQ(render_script(ProfileSetupSpec{" team-sso ", ProfileSetupKind::SSO, "/usr/local/aws cli/aws"}), expected);
    EXPECT_EQ(lines_of(render_script(ProfileSetupSpec{"dev", ProfileSetupKind::STATIC, "/usr/bin/aws"})).back(),
              "exec /usr/bin/aws configure --profile dev");
}

// ---------------------------------------------------------------------------------------------- writing

class WriteScript : public testing::Test
{
protected:
    // Must be declared before scratch, whose initializer calls temp.path(); members are
    // initialized in the order of their declaration.
    test::TempDir temp;
    // Not created here, nor are its parents, so write_script has to make the whole chain.
    fs::path scratch = temp.path() / "Application Support" / "Velmora" / "tmp";
};

TEST_F(WriteScript, CreatesAnOwnerOnlyScriptUnderARandomName)
{
    // The parts add up to 12 + 1 + 3 + 1 + 15 = 32 hex digits, the form of a version 4 UUID
    // without dashes: the 13th digit is always 4 and the 17th is 8, 9, a or b.
    const std::regex name_shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.sh");
    std::set<std::string> names;
    // The script's mode must not depend on the umask: 0 would let every bit through and 0277 would
    // take away even the owner's write bit. Mask 0 has to come first, because that pass creates
    // the scratch folder whose 0700 mode is checked after the loop.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}})
    {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back straight after the write and
        // before anything else creates files.
        const mode_t previous = ::umask(mask);
        const fs::path path = write_script(typical_shell(), scratch);
        ::umask(previous);
        EXPECT_EQ(path.parent_path(), scratch);
        EXPECT_TRUE(std::regex_match(path.filename().string(), name_shape)) << path;
        EXPECT_EQ(mode_of(path), SCRIPT_MODE);
        EXPECT_EQ(test::read_text(path), render_script(typical_shell()));
        names.insert(path.filename().string());
    }
    // The set merges equal names, so four entries prove that four writes of the same spec never
    // reused a name.
    EXPECT_EQ(names.size(), 4U);
    EXPECT_EQ(mode_of(scratch), 0700U) << "made under umask 0, yet nobody else may swap a script in it";

    const fs::path profile = write_script(ProfileSetupSpec{"dev", ProfileSetupKind::SSO, "/usr/bin/aws"}, scratch);
    EXPECT_EQ(mode_of(profile), SCRIPT_MODE);
    EXPECT_EQ(test::read_text(profile), render_script(ProfileSetupSpec{"dev", ProfileSetupKind::SSO, "/usr/bin/aws"}));
}

TEST_F(WriteScript, RefusedSpecsNeverTouchTheDisk)
{
    ShellSpec shell = typical_shell();
    shell.instance_id = "i-0123456789abcdef0\n";
    EXPECT_THROW(write_script(shell, scratch), ShellLaunchError);
    EXPECT_THROW(write_script(ProfileSetupSpec{"a/b", ProfileSetupKind::STATIC, "/usr/bin/aws"}, scratch),
                 ProfileSetupError);
    // Looks at the topmost folder that write_script would have to create. Its absence shows that
    // validation comes before any directory is made, not merely before the file is written.
    EXPECT_FALSE(fs::exists(temp.path() / "Application Support"));
}

TEST_F(WriteScript, UnusableScratchDirectoriesGiveTheWriteFailure)
{
    struct Case
    {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string reason;
    };
    // Shared by all the cases as the target of a link. It has to stay empty throughout, which
    // shows that a linked scratch folder is refused and not written through.
    const fs::path elsewhere = temp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<Case> cases{
        {"a file", [](const fs::path& dir) { test::write_text(dir, "x"); }, "it is not a folder"},
        {"a symbolic link to a folder elsewhere",
         [&](const fs::path& dir) {
             fs::create_directories(dir.parent_path());
             fs::create_directory_symlink(elsewhere, dir);
         },
         "it is a symbolic link, not a folder"},
        {"a dangling symbolic link",
         [&](const fs::path& dir) {
             fs::create_directories(dir.parent_path());
             fs::create_symlink(temp.path() / "gone", dir);
         },
         "it is a symbolic link, not a folder"},
        {"inside a file", [](const fs::path& dir) { test::write_text(dir.parent_path(), "x"); }, "Not a directory"},
        {"read-only",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             // Set after the folder exists, leaving its owner able to list and enter it but not to
             // create a file in it.
             fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "Permission denied"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.name == "read-only" && ::geteuid() == 0)
        {
            continue; // permissions do not bind root
        }
        const fs::path base = temp.path() / ("case " + c.name);
        fs::create_directories(base);
        // Only base exists at this point. The missing "home" level lets the "inside a file" case
        // put a file there, so that making "tmp" below it fails. Cases that write a file depend on
        // write_text creating missing parents.
        const fs::path dir = base / "home" / "tmp";
        c.prepare(dir);
        try
        {
            write_script(typical_shell(), dir);
            ADD_FAILURE() << "written";
        }
        catch (const ShellLaunchError& error)
        {
            // The cause names the folder and the reason, and the advice is held apart from it. The
            // reason is either the launcher's own wording or the system's error text, such as "Not
            // a directory".
            EXPECT_EQ(error.cause(), "Could not write the launcher script to " + dir.string() + ": " + c.reason + ".");
            EXPECT_EQ(error.next_action(), "Check that the folder exists and is writable.");
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    test::write_text(temp.path() / "plain", "x");
    // The profile overload reports the same kind of trouble with its own exception type, so
    // callers that catch ShellLaunchError do not see it.
    EXPECT_THROW(write_script(ProfileSetupSpec{"dev", ProfileSetupKind::SSO, "/usr/bin/aws"}, temp.path() / "plain"),
                 ProfileSetupError);
}

// Another user who can write in the folder could swap the script before the terminal reads it.
TEST_F(WriteScript, RefusesAScratchFolderOtherUsersCanChange)
{
    struct Case
    {
        const char* name;
        unsigned mode;
        bool another_owner;
    };
    for (const Case& c : {Case{"writable by all", 0777, false}, Case{"writable by its group", 0770, false},
                          Case{"another user's", 0700, true}})
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = temp.path() / c.name / "tmp";
        fs::create_directories(dir);
        // Sets the bits explicitly, because the mode that create_directories gives is reduced by
        // the umask and might not be writable for others at all.
        fs::permissions(dir, fs::perms(c.mode));
        // The flag is tested first, so chown runs only for the last case. Its mode of 0700 would
        // pass a check of the bits alone, which leaves ownership as the sole ground for refusal.
        if (c.another_owner && ::chown(dir.c_str(), 65534, 65534) != 0)
        {
            continue; // only root can give a folder away
        }
        try
        {
            write_script(typical_shell(), dir);
            ADD_FAILURE() << "written";
        }
        catch (const ShellLaunchError& error)
        {
            EXPECT_EQ(error.cause(), "Could not write the launcher script to " + dir.string() +
                                         ": other users can change that folder, and so the script before the "
                                         "terminal runs it.");
            EXPECT_EQ(error.next_action(), "Make " + dir.string() + " yours alone (chmod 700), then try again.");
        }
        EXPECT_TRUE(fs::is_empty(dir));
        // The folder keeps its mode: write_script refuses and tells the user to run chmod, and
        // does not tighten the permissions itself.
        EXPECT_EQ(mode_of(dir), c.mode);
    }
}

// ---------------------------------------------------------------------------------------------- sweeping

class SweepScripts : public testing::Test
{
protected:
    // Fills the folder with one example of each thing a sweep meets: an old script, a young one, a
    // folder and a link that both carry generated names, and a file with another name. Only the
    // first two may ever be removed.
    void SetUp() override
    {
        fs::create_directories(scratch);
        fs::create_directories(scratch / folder_script);
        test::write_text(scratch / "notes.txt", "keep");
        test::write_text(outside / "mine.sh", "keep");
        fs::create_symlink(outside / "mine.sh", scratch / link_script);
        // The ages are 40 and 10 seconds, on either side of the 30-second limit used below.
        for (const auto& [name, age] : {std::pair{old_script, 40s}, std::pair{young_script, 10s}})
        {
            test::write_text(scratch / name, "#!/bin/bash\n");
            fs::last_write_time(scratch / name, now - age);
        }
    }

    // Names of the form the launcher writes, so only their kind of file or their age spares them.
    static std::string script_name() { return random_script_stem() + SCRIPT_SUFFIX; }

    // Collected into a set because directory_iterator gives no fixed order. A link is listed under
    // its own name, so the result shows whether the link itself was left in place.
    std::set<std::string> remaining() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch))
        {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Comes first because scratch and outside are built from its path. The script names further
    // down need no such order, as script_name() is static.
    test::TempDir temp;
    fs::path scratch = temp.path() / "tmp";
    fs::path outside = temp.path() / "bin";
    // One moment used both for stamping the files and as the sweep's idea of now. The ages stay
    // exactly 40 and 10 seconds however slowly the test runs.
    fs::file_time_type now = fs::file_time_type::clock::now();
    std::string old_script = script_name();
    std::string young_script = script_name();
    std::string folder_script = script_name();
    std::string link_script = script_name();
};

TEST_F(SweepScripts, RemovesOnlyOldEnoughRegularScripts)
{
    struct Case
    {
        std::chrono::milliseconds min_age;
        std::size_t removed;
        std::set<std::string> remaining;
    };
    // The cases share one folder and must run in this order. With 30s only the 40-second-old
    // script goes; with 0s the 10-second-old one is all that is left to remove, so each sweep
    // reports 1 and not 2.
    const std::vector<Case> cases{
        {30s, 1, {link_script, "notes.txt", folder_script, young_script}},
        {0s, 1, {link_script, "notes.txt", folder_script}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.min_age.count());
        EXPECT_EQ(sweep_scripts(scratch, c.min_age, now), c.removed);
        EXPECT_EQ(remaining(), c.remaining);
    }
    // The link's target lies outside the folder and must keep its content, even though the link
    // has a name the launcher could have generated.
    EXPECT_EQ(test::read_text(outside / "mine.sh"), "keep");
}

// Called without an age or a time, the sweep takes scripts of any age, so the 10-second-old one
// goes too and the count is 2. The folder, the link and the foreign file still stay.
TEST_F(SweepScripts, StartUpSweepRemovesEveryScript)
{
    EXPECT_EQ(sweep_scripts(scratch), 2U);
    EXPECT_EQ(remaining(), (std::set<std::string>{link_script, "notes.txt", folder_script}));
}

TEST(SweepScriptsOfASharedFolder, LeavesEveryNameTheLauncherDoesNotGenerate)
{
    test::TempDir temp;
    const fs::path scratch = temp.path();
    const std::string stem = random_script_stem();
    const std::string ours = stem + SCRIPT_SUFFIX;
    // Each name misses the generated form in one respect. A stem has 32 digits, so the second and
    // third entries have 31 and 33, while the "G" entry has the right length and one wrong
    // character. The last two contain a complete generated name and catch a pattern that is
    // searched for rather than matched against the whole name.
    const std::vector<std::string> theirs{
        "deploy.sh",
        stem.substr(1) + SCRIPT_SUFFIX,       // one digit short
        stem + "0" + SCRIPT_SUFFIX,           // one digit long
        "G" + stem.substr(1) + SCRIPT_SUFFIX, // not a hex digit
        std::string(32, 'A') + SCRIPT_SUFFIX, // upper case is not generated
        "backup-" + ours,                     // a generated name inside a longer one
        ours + ".sh",                         // and with something after it
    };
    // Far enough back that age cannot spare a file, which leaves the name as the only difference
    // between ours and theirs.
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (const std::string& name : theirs)
    {
        test::write_text(scratch / name, "#!/bin/sh\n");
        fs::last_write_time(scratch / name, old);
    }
    test::write_text(scratch / ours, "#!/bin/bash\n");
    fs::last_write_time(scratch / ours, old);

    EXPECT_EQ(sweep_scripts(scratch), 1U);
    EXPECT_FALSE(fs::exists(scratch / ours));
    for (const std::string& name : theirs)
    {
        EXPECT_EQ(test::read_text(scratch / name), "#!/bin/sh\n") << name;
    }
}

// A linked folder is skipped as a whole, even for a file whose name and age would both qualify. A
// missing path and a plain file also give 0 and no exception, so a sweep may run before any script
// was ever written.
TEST_F(SweepScripts, NeverFollowsAScratchDirectoryThatIsALink)
{
    // Beside the user's own script, one named as ours: the sweep would take it, were the link followed.
    const std::string lookalike = script_name();
    test::write_text(outside / lookalike, "keep");
    fs::last_write_time(outside / lookalike, now - 1h);
    const fs::path link = temp.path() / "linked-tmp";
    fs::create_directory_symlink(outside, link);
    EXPECT_EQ(sweep_scripts(link), 0U);
    EXPECT_TRUE(fs::exists(outside / "mine.sh"));
    EXPECT_TRUE(fs::exists(outside / lookalike));
    EXPECT_EQ(sweep_scripts(temp.path() / "missing"), 0U);
    EXPECT_EQ(sweep_scripts(scratch / "notes.txt"), 0U);
}

// ---------------------------------------------------------------------------------------------- running

// The argument vectors the stand-in aws recorded, one per invocation.
std::vector<std::vector<std::string>> recorded_argvs(const fs::path& file)
{
    // Reading by line works because JSON escapes a line feed inside a string, so each record stays
    // on one line even when an argument contains one. A missing file gives an empty list, which
    // the caller's count check then reports.
    std::vector<std::vector<std::string>> argvs;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
    {
        argvs.push_back(core::parse_json_text(line).get<std::vector<std::string>>());
    }
    return argvs;
}

// The end-to-end check: the scripts are written to disk and run by bash, and the arguments that
// arrive are compared with the specs. It covers rendering, quoting and writing together.
TEST(LauncherScriptRun, AwsReceivesEveryValueExactly)
{
    test::TempDir temp;
    // Holds both kinds of quotes, three forms of expansion, a backslash, a line feed and non-ASCII
    // letters. It has no slash or colon, so it can also serve as a single folder name and as part
    // of a PATH entry.
    const std::string awkward = "it's \"$HOME\" `id` $(id) \\ \n\xC3\xBC\xE2\x80\x94";
    const fs::path tool_dir = temp.path() / ("tools " + awkward);
    fs::create_directories(tool_dir);
    const fs::path aws = tool_dir / "aws";
    // Copied so that the binary's own path contains the awkward text, which puts the exec line and
    // the PATH line to the test as well as the arguments.
    fs::copy_file(fs::path(VELMORA_FAKE_BIN_DIR) / "aws", aws);
    const fs::path scratch = temp.path() / ("Application Support " + awkward) / "tmp";
    const fs::path argv_file = temp.path() / "argv.jsonl";
    // Both runs get the same record file, so the order of the runs decides the order of the
    // records: shell first, profile second.
    const core::EnvMap env{{"PATH", "/usr/bin:/bin"}, {"FAKE_AWS_ARGV_FILE", argv_file.string()}};

    ShellSpec shell;
    shell.instance_id = "mi-0123456789abcdef0";
    // Carries a slash, blanks, a quote and a command substitution, which the shell rule accepts.
    // It has no line feed, since that would be refused; the region and the command below do
    // contain one.
    shell.profile = "team/prod-\xC3\xBC@team.1 it's $(id)";
    shell.aws_binary = aws;
    shell.region = "eu-west-1 " + awkward;
    shell.command = "cd ~ && echo " + awkward;
    shell.bin_dirs = {tool_dir};
    // The banner replaces the line feed with U+FFFD in the name and in the region, so it stays on
    // one line, while the region argument itself must arrive unchanged.
    shell.display_name = awkward;
    const fs::path shell_script = write_script(shell, scratch);
    // Bash is given the path and reads the file itself, so this run does not depend on an execute
    // bit.
    const auto shell_run = core::run_process({"/bin/bash", shell_script.string()}, 30s, env);

    // Plainer than the shell's profile because the setup rule allows only letters, digits and a
    // few signs; "\xC3\xBC" still counts as a letter.
    const ProfileSetupSpec profile{"team-\xC3\xBC", ProfileSetupKind::SSO, aws};
    const auto profile_run = core::run_process({"/bin/bash", write_script(profile, scratch).string()}, 30s, env);
    EXPECT_EQ(profile_run.exit_code, 0) << profile_run.err;

    const auto argvs = recorded_argvs(argv_file);
    // ASSERT guards the two index accesses below. The shell run's error output is attached because
    // it explains best why a record might be missing.
    ASSERT_EQ(argvs.size(), 2U) << shell_run.err;
    // The first element is the full path of the copied binary, and "command=" with the whole
    // command is one element, line feed included.
    EXPECT_EQ(argvs[0],
              (std::vector<std::string>{aws.string(), "ssm", "start-session", "--target", "mi-0123456789abcdef0",
                                        "--profile", shell.profile, "--region", *shell.region, "--document-name",
                                        "AWS-StartInteractiveCommand", "--parameters", "command=" + shell.command}));
    EXPECT_EQ(argvs[1], (std::vector<std::string>{aws.string(), "configure", "sso", "--profile", "team-\xC3\xBC"}));
    // The banner is the only thing the script itself prints; the awkward name lost its line break.
    EXPECT_EQ(shell_run.out.substr(0, shell_run.out.find('\n') + 1),
              "Velmora \xE2\x80\x94 it's \"$HOME\" `id` $(id) \\ \xEF\xBF\xBD\xC3\xBC\xE2\x80\x94 \xC2\xB7 " +
                  shell.profile +
                  " \xC2\xB7 eu-west-1 it's \"$HOME\" `id` $(id) \\ \xEF\xBF\xBD\xC3\xBC\xE2\x80\x94\n");
}

} // namespace
} // namespace velmora::sessions
