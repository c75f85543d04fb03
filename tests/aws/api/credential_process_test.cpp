/*
 * Checks how a configured credential command is split into words, run as a process and turned into
 * credentials, and how the expiry times it reports are read. The process tests write small shell
 * scripts into a temporary directory, pass their quoted path to run_credential_process, and judge
 * the call by the credentials, the error text, the arguments the script recorded and the processes
 * left behind. The splitting and time tests stand alone, but the process tests build on both: the
 * command string goes through the same quoting rules, and an expiration is compared by way of
 * parse_iso8601.
 */
#include "aws/api/credential_process.h"
#include "aws/api/credential_time.h"
#include "aws/api/errors.h"
#include "aws/api/shell_words.h"
#include "support/group_signal_audit.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::aws::api;
using namespace std::chrono_literals;
using velmora::test::TempDir;
using velmora::test::write_text;

namespace
{

TEST(ShellWords, SplitsLikeAPosixShellWithoutExpanding)
{
    using Words = std::vector<std::string>;
    // Within double quotes a backslash disappears only before a quote, a backslash, a dollar sign
    // or a backtick, so \x keeps it there while an unquoted \x becomes x. A backslash before a
    // newline removes both, and an empty pair of quotes still makes a word. Variables, globs,
    // pipes and # come through as plain text.
    const struct
    {
        const char* text;
        Words words;
    } cases[] = {
        {"", {}},
        {"  a \t b\n c  ", {"a", "b", "c"}},
        {"'/opt/my tools/get creds' --profile x", {"/opt/my tools/get creds", "--profile", "x"}},
        {R"("a \"quoted\" \\ \$HOME \` \x")", {R"(a "quoted" \ $HOME ` \x)"}},
        {R"('single \ keeps "all"')", {R"(single \ keeps "all")"}},
        {R"(a\ b c\"d \x)", {"a b", "c\"d", "x"}},
        {"one\\\ntwo", {"onetwo"}},
        {R"("" '' x)", {"", "", "x"}},
        {R"(pre"mid"'dle'post)", {"premiddlepost"}},
        {"$HOME ~/x *.json a|b # c", {"$HOME", "~/x", "*.json", "a|b", "#", "c"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_shell_words(c.text), c.words);
    }
    // Each of these ends too early: in an open quote, or after a backslash with nothing to escape.
    // In the last one the second quote is escaped, so the first is never closed.
    for (const char* bad : {"'open", "\"open", "trailing\\", "\"esc\\\""})
    {
        SCOPED_TRACE(bad);
        EXPECT_THROW(split_shell_words(bad), ShellWordsError);
    }
}

TEST(ShellWords, PythonShlexRulesForSectionNames)
{
    // Here the backslash before the dollar sign stays, whereas the POSIX rules above drop it.
    EXPECT_EQ(split_shell_words(R"(profile "a \$b")", QuoteRules::PYTHON_SHLEX),
              (std::vector<std::string>{"profile", R"(a \$b)"}));
    // A carriage return separates words under these rules; otherwise the first word would keep it
    // and not equal "profile".
    EXPECT_EQ(split_shell_words("profile\r x", QuoteRules::PYTHON_SHLEX), (std::vector<std::string>{"profile", "x"}));
}

TEST(CredentialTime, ReadsTheFormsTheCliWrites)
{
    using namespace std::chrono;
    // 10:00 UTC on 15 December 2026. The rows with an offset reach it by subtraction: 11:30 at
    // +01:30 and 08:00 at -02:00 are both 10:00 UTC.
    const auto base = sys_days(year(2026) / 12 / 15) + 10h;
    // Fractions of a second are dropped, and a time without a zone is refused rather than guessed.
    // Times too late become the start of 2200 and times too early the start of 1970, so a far
    // expiry stays far instead of overflowing; the last second of 2199 is still read exactly.
    const struct
    {
        const char* text;
        std::optional<system_clock::time_point> expected;
    } cases[] = {
        {"2026-12-15T10:00:00Z", base},
        {"2026-12-15T10:00:00UTC", base},
        {"2026-12-15T10:00:00.123456Z", base},
        {"2026-12-15T11:30:00+01:30", base},
        {"2026-12-15T08:00:00-0200", base},
        {"2026-12-15 10:00:00Z", base},
        {"2026-12-15T10:00:00", std::nullopt},
        {"2026-02-30T10:00:00Z", std::nullopt},
        {"2026-12-15T10:00:00Zjunk", std::nullopt},
        {"soon", std::nullopt},
        // Beyond what the nanosecond clock holds ("never expires" for some tools), and before 1970.
        {"9999-12-31T23:59:59Z", sys_days(year(2200) / 1 / 1)},
        {"4052-12-15T10:00:00Z", sys_days(year(2200) / 1 / 1)},
        {"2199-12-31T23:59:59Z", sys_days(year(2199) / 12 / 31) + 23h + 59min + 59s},
        {"0001-01-01T00:00:00+14:00", sys_days(year(1970) / 1 / 1)},
        {"1969-12-31T23:59:59Z", sys_days(year(1970) / 1 / 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_iso8601(c.text), c.expected);
    }
    // Writing cuts to the whole second: 59.999 s gives 10:00:59 and does not round up to 10:01:00.
    EXPECT_EQ(format_iso8601(base + 59s + 999ms), "2026-12-15T10:00:59Z");
}

// Each program() call writes to the same path, so a test that loops over cases replaces the script
// and has to finish one run before preparing the next.
class CredentialProcess : public ::testing::Test
{
protected:
    // A program in a directory with a blank in its name; it records its arguments, then runs `body`.
    std::string program(const std::string& body)
    {
        const std::string path = (dir_ / "my tools" / "get creds").string();
        // Inside the script $0 is its own path, so the arguments land beside it in "get
        // creds.args", one to a line. The file is emptied on each run, and is written before the
        // body, so it exists even when the body fails.
        write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string recorded_args() const { return velmora::test::read_text(dir_ / "my tools" / "get creds.args"); }

    // The environment handed to the program; its PATH is where scripts find commands such as sleep
    // and head.
    velmora::core::EnvMap env_ = {{"PATH", "/usr/bin:/bin"}};
    TempDir dir_;
};

TEST_F(CredentialProcess, PassesQuotedArgumentsWithoutAShell)
{
    const std::string path =
        program(R"(printf '{"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "S", "SessionToken": "T", )"
                R"("Expiration": "2026-12-15T10:00:00Z"}')");
    // Splitting leaves five arguments after the path. A shell would have expanded $HOME, so
    // finding it unchanged in the record shows that none was involved.
    const Credentials credentials =
        run_credential_process("dev", "'" + path + "' --flag \"two words\" $HOME 'a;b' \\\"x", env_, 10s);
    EXPECT_EQ(credentials.access_key_id, "AKID");
    EXPECT_EQ(credentials.secret_access_key, "S");
    EXPECT_EQ(credentials.session_token, "T");
    EXPECT_EQ(credentials.expiration, parse_iso8601("2026-12-15T10:00:00Z"));
    EXPECT_EQ(recorded_args(), "--flag\ntwo words\n$HOME\na;b\n\"x\n");
}

TEST_F(CredentialProcess, FindsABareNameOnThePathOfItsEnvironment)
{
    const std::string path = program(R"(printf '{"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "S"}')");
    // Only this map names the script's directory, so a search along the test process's own PATH
    // would not find it.
    env_["PATH"] = (dir_ / "my tools").string() + ":/usr/bin:/bin";
    EXPECT_EQ(run_credential_process("dev", "'get creds'", env_, 10s).access_key_id, "AKID");
}

TEST_F(CredentialProcess, RefusesFailuresAndBadAnswersWithoutQuotingThem)
{
    // A marker placed in the output of the failing programs, so that any error text that quotes
    // their output can be recognised.
    const std::string secret = "LeakedSecretValue";
    const struct
    {
        const char* name;
        std::string body;
        // Generous, so that a slow machine does not turn the other failures into timeouts; only
        // the row that is meant to time out sets its own 200 ms.
        std::chrono::milliseconds timeout = 20s;
    } cases[] = {
        {"non-zero exit", "echo " + secret + " >&2; echo " + secret + "; exit 3"},
        {"killed by a signal", "kill -9 $$"},
        {"not JSON", "echo " + secret},
        {"not an object", "echo '[\"" + secret + "\"]'"},
        {"wrong version", R"(printf '{"Version": 2, "AccessKeyId": "AKID", "SecretAccessKey": ")" + secret + "\"}'"},
        {"version as text",
         R"(printf '{"Version": "1", "AccessKeyId": "AKID", "SecretAccessKey": ")" + secret + "\"}'"},
        {"no secret", R"(printf '{"Version": 1, "AccessKeyId": ")" + secret + "\"}'"},
        {"no key id", R"(printf '{"Version": 1, "SecretAccessKey": ")" + secret + "\"}'"},
        {"bad expiration",
         R"(printf '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "B", "Expiration": ")" + secret + "\"}'"},
        {"too much output", "head -c 2000000 /dev/zero | tr '\\0' 'x'"},
        {"does not finish", "exec sleep 30", 200ms},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = program(c.body);
        try
        {
            run_credential_process("dev", "'" + path + "'", env_, c.timeout);
            // Reached only when the call returned normally, which for these programs means a bad
            // answer was taken.
            ADD_FAILURE() << "accepted";
        }
        catch (const CredentialProcessError& e)
        {
            const std::string text = e.what();
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            // The error still has to say which profile's command failed, since it may not show the
            // output.
            EXPECT_NE(text.find("\"dev\""), std::string::npos) << text;
        }
    }
}

TEST_F(CredentialProcess, WhatItLeavesRunningEndsWithTheCall)
{
    const std::string answer = R"(printf '{"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "S"}')";
    const std::string pid_file = (dir_ / "descendant.pid").string();
    // In the first row the background sleep inherits the output pipe, so the end of the output
    // does not come when the script exits, and the call waits until its deadline. In the second
    // the pipe closes with the script.
    const struct
    {
        const char* name;
        std::string redirect;
    } cases[] = {
        {"holding the output open until the deadline", ""},
        {"detached from the output", " >/dev/null 2>&1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = program("sleep 30" + c.redirect + " & echo $! > '" + pid_file + "'; " + answer);
        // The answer is already complete, so it is accepted even where the 500 ms run out with the
        // pipe still open.
        EXPECT_EQ(run_credential_process("dev", "'" + path + "'", env_, 500ms).access_key_id, "AKID");
        const long descendant = std::stol(velmora::test::read_text(pid_file));
        EXPECT_TRUE(velmora::test::eventually(
            [&] {
                const auto stat = velmora::test::proc_stat(descendant);
                // A killed process may remain as a zombie until its new parent reaps it, so state
                // Z counts as ended. The 5 s allowed are well short of the 30 s sleep, which
                // therefore cannot pass by ending on its own.
                return !stat || stat->state == 'Z';
            },
            5s));
    }
}

TEST_F(CredentialProcess, SignalsItsGroupOnlyWhileTheLeaderIsUnreaped)
{
    // Once the leader is reaped and its group is empty, the id may be handed to a stranger's new group.
    const std::string answer = R"(printf '{"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "S"}')";
    const struct
    {
        const char* name;
        std::string body;
    } cases[] = {
        {"answers", answer},
        {"answers, a descendant keeps the output open", "sleep 30 & " + answer},
        {"fails", "exit 3"},
        {"does not finish", "exec sleep 30"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = program(c.body);
        // Created inside the loop and before the call, so each case is judged by its own signals.
        const velmora::test::GroupSignalAudit audit;
        try
        {
            (void)run_credential_process("dev", "'" + path + "'", env_, 300ms);
        }
        catch (const CredentialProcessError&)
        {}
        const auto signals = audit.signals();
        // Without this, a call that sent no signal would pass the loop below without checking
        // anything.
        EXPECT_FALSE(signals.empty()) << "the group is killed at the end of every call";
        for (const auto& signal : signals)
        {
            EXPECT_TRUE(signal.leader_unreaped) << "group " << signal.group << " signalled with " << signal.signal;
        }
    }
}

TEST_F(CredentialProcess, ACancelEndsAPromptThatIsNeverAnsweredWithItsWholeGroup)
{
    // A command waiting for a sign-in in a browser: it would hold the call for its whole minute.
    const std::string pid_file = (dir_ / "descendant.pid").string();
    // The wait keeps the script itself alive next to its child, so the cancel has to end both.
    const std::string path = program("sleep 30 & echo $! > '" + pid_file + "'; wait");
    velmora::core::CancelSource source;
    std::thread canceller([&] {
        // The pid file appears once the script has started its child, so the cancel arrives while
        // the program is running rather than before it starts.
        velmora::test::eventually([&] { return std::filesystem::exists(pid_file); }, 10s);
        source.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // A cancel has its own exception type, so callers can tell it from a command that failed.
    EXPECT_THROW(run_credential_process("dev", "'" + path + "'", env_, 60s, source.token()),
                 velmora::core::CancelledError);
    // Measured before the join, so that only the call itself is timed.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_LT(elapsed, 5s) << "not the 60 s limit";
    const long descendant = std::stol(velmora::test::read_text(pid_file));
    EXPECT_TRUE(velmora::test::eventually(
        [&] {
            const auto stat = velmora::test::proc_stat(descendant);
            return !stat || stat->state == 'Z';
        },
        5s));
}

TEST_F(CredentialProcess, RefusesCommandsThatCannotRun)
{
    // The first two split into no words at all without a splitting error, so the runner has to
    // refuse an empty command itself. The unclosed quote must reach the caller as the same error
    // type as a program that does not exist.
    for (const std::string& command : std::vector<std::string>{"", "   ", "'unclosed", (dir_ / "missing").string()})
    {
        SCOPED_TRACE(command);
        EXPECT_THROW(run_credential_process("dev", command, env_, 10s), CredentialProcessError);
    }
}

} // namespace
