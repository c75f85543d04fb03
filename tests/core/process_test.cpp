/*
 * Runs real programs such as /bin/sh, cat and sleep to check how children are started, read, timed
 * out, cancelled and ended together with their process group. run_process is tested as one
 * complete call, while spawn_process and the group functions are tested step by step, because
 * their order matters: the leader's end is first seen without reaping it, what is left of the
 * group is killed, and then the leader is reaped. Until that last step the zombie keeps its pid,
 * and with it the group id, from being given to anyone else. Several tests start a background
 * `sleep 30` and learn its pid, to see whether it was killed too.
 */
#include "core/process.h"
#include "core/process_group.h"
#include "support/group_signal_audit.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A limit meant to run out, or to be just enough for a quick program. It shows up in an expected
// text, where 200 ms reads "0.2 seconds", so changing it means changing that text.
constexpr auto SHORT = 200ms;
// A limit that should not be reached; it just keeps a broken run from hanging.
constexpr auto GENEROUS = 10s;

// True while the process exists and is not a zombie (nobody reaps our orphans in every sandbox).
bool running(int pid)
{
    const auto stat = test::proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

void make_executable(const fs::path& path, const std::string& text)
{
    test::write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// In such a script `$$` is the pid of this shell, which is the direct child and the leader of its
// group.
std::vector<std::string> sh(const std::string& script)
{
    return {"/bin/sh", "-c", script};
}

struct StreamCase
{
    const char* name;
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int exit_code;
};

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus)
{
    const std::string big(200000, 'x'); // more than a pipe holds: both streams must be drained while waiting
    const std::vector<StreamCase> cases = {
        {"both streams", sh("printf out; printf err >&2"), "out", "err", 0},
        {"exit status", sh("printf partial; exit 3"), "partial", "", 3},
        {"nothing at all", {"/bin/true"}, "", "", 0},
        {"large output on both", sh("head -c 200000 /dev/zero | tr '\\0' x; head -c 200000 /dev/zero | tr '\\0' x >&2"),
         big, big, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run_process(c.argv, GENEROUS);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.signal, std::nullopt);
    }
}

TEST(RunProcess, ReportsTheSignalThatEndedTheProgram)
{
    const ProcessResult result = run_process(sh("kill -TERM $$"), GENEROUS);
    // The two fields exclude each other: a death by signal leaves the exit code empty, and is not
    // reported as 128 + 15 = 143 the way a shell would.
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(RunProcess, PassesEachArgumentUntouchedWithoutAShell)
{
    const std::vector<std::string> awkward = {"two words", "it's \"quoted\"", "line\nbreak", "$HOME `id` $(id)", "*",
                                              ""};
    // The word after the script becomes `$0`, so `"$@"` starts with the first awkward argument.
    // The brackets make borders visible: a split would turn [two words] into [two][words], and the
    // empty last argument must still appear as [].
    std::vector<std::string> argv = {"/bin/sh", "-c", R"(for a in "$@"; do printf '[%s]' "$a"; done)", "sh"};
    argv.insert(argv.end(), awkward.begin(), awkward.end());
    std::string expected;
    for (const auto& arg : awkward)
    {
        expected += "[" + arg + "]";
    }
    EXPECT_EQ(run_process(argv, GENEROUS).out, expected);
}

TEST(RunProcess, GivesTheProgramAnEmptyStandardInput)
{
    // `cat` would wait for ever on an inherited terminal or pipe.
    const ProcessResult result = run_process({"cat"}, GENEROUS);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 0);
}

TEST(RunProcess, TimeoutKillsTheWholeGroupAndThrows)
{
    test::TempDir dir;
    const fs::path pid_file = dir / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    try
    {
        // The final `wait` keeps the shell alive, so the limit hits a running leader. Killing the
        // shell alone would leave the sleep behind as an orphan, and its pid in the file is how
        // the test finds out.
        run_process(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), SHORT);
        FAIL() << "expected a timeout";
    }
    catch (const ProcessError& error)
    {
        EXPECT_EQ(std::string(error.what()), "timed out after 0.2 seconds");
    }
    // Far below the 30 seconds of the sleep, so a call that merely waited for it to finish would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const int grandchild = std::stoi(test::read_text(pid_file));
    // Polled, because a signal takes effect on the orphan in its own time and not by the moment
    // the call returns.
    EXPECT_TRUE(test::eventually([&] { return !running(grandchild); }, 5s));
}

TEST(RunProcess, CancellingKillsTheWholeGroupAndThrowsCancelledWhateverTheTimeout)
{
    test::TempDir dir;
    const fs::path pid_file = dir / "grandchild.pid";
    CancelSource source;
    // From another thread, once the program runs, as the application does when it quits.
    std::thread canceller([&] {
        // Waiting for the file makes the cancel arrive while the program runs; a cancel before the
        // start is the separate case further down. The result is ignored on purpose: if the file
        // never appears, the cancel still follows after the limit.
        test::eventually([&] { return fs::exists(pid_file); }, GENEROUS);
        source.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the whole test program.
    EXPECT_THROW(
        run_process(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 60s, std::nullopt, source.token()),
        CancelledError);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_LT(elapsed, 5s) << "the 60 s limit is not what ended it";
    const int grandchild = std::stoi(test::read_text(pid_file));
    EXPECT_TRUE(test::eventually([&] { return !running(grandchild); }, 5s));

    // Once cancelled, nothing more is started.
    const fs::path marker = dir / "started";
    EXPECT_THROW(run_process(sh("touch '" + marker.string() + "'"), GENEROUS, std::nullopt, source.token()),
                 CancelledError);
    // The exception alone could also come from a program that was started and then killed. The
    // absent file speaks for no start at all.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcess, ReturnsTheResultWhenOnlyAGrandchildKeepsTheOutputOpen)
{
    test::TempDir dir;
    const fs::path pid_file = dir / "grandchild.pid";
    // The shell exits at once, but the sleep has inherited its output, so end of file would not
    // come for 30 seconds. As the program itself has ended, this counts as a result and not as a
    // timeout, and the sleep is killed all the same.
    const ProcessResult result = run_process(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"), SHORT);
    EXPECT_EQ(result.out, "done\n");
    EXPECT_EQ(result.exit_code, 0);
    const int grandchild = std::stoi(test::read_text(pid_file));
    EXPECT_TRUE(test::eventually([&] { return !running(grandchild); }, 5s));
}

TEST(RunProcess, TimeoutTextNamesWholeSeconds)
{
    try
    {
        // A limit of exactly one second must read "1 second": no decimals, and the singular.
        run_process({"sleep", "30"}, 1s);
        FAIL() << "expected a timeout";
    }
    catch (const ProcessError& error)
    {
        EXPECT_EQ(std::string(error.what()), "timed out after 1 second");
    }
}

TEST(RunProcess, ProgramThatCannotStartThrowsTheSystemDescription)
{
    test::TempDir dir;
    test::write_text(dir / "not-executable", "#!/bin/sh\n");
    fs::create_directory(dir / "a-directory");
    // The search path holds nothing but the temporary folder, so the bare names below can be found
    // there or nowhere.
    const EnvMap env = {{"PATH", dir.path().string()}};
    struct Case
    {
        const char* name;
        std::string program;
        const char* message;
    };
    // The text tells two things apart: nothing by that name gives "No such file or directory",
    // while an entry that exists but cannot be run, a directory included, gives "Permission
    // denied".
    const std::vector<Case> cases = {
        {"bare name not on PATH", "velmora-no-such-program", "No such file or directory"},
        {"absolute path that does not exist", "/nonexistent/velmora", "No such file or directory"},
        {"file without execute permission", (dir / "not-executable").string(), "Permission denied"},
        {"bare name of a file without execute permission", "not-executable", "Permission denied"},
        {"bare name of a directory", "a-directory", "Permission denied"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            // A program that cannot start has to surface as an exception, and not as a result with
            // an exit code such as the 127 a shell reports.
            run_process({c.program}, GENEROUS, env);
            ADD_FAILURE() << "expected ProcessError";
        }
        catch (const ProcessError& error)
        {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(RunProcess, LooksUpABareNameOnThePathOfTheGivenEnvironment)
{
    test::TempDir first;
    test::TempDir second;
    // The scripts need nothing but printf, which common shells have built in, because the PATH
    // they are given contains no system folder.
    make_executable(first / "velmora-hello", "#!/bin/sh\nprintf 'first %s' \"$VELMORA_MARK\"\n");
    make_executable(second / "velmora-hello", "#!/bin/sh\nprintf second\n");
    // A directory usually carries execute bits too, so a search that looked at those alone would
    // stop at this one and never reach the file of the same name in the other folder.
    fs::create_directory(second / "velmora-shadowed");
    make_executable(first / "velmora-shadowed", "#!/bin/sh\nprintf file\n");

    // The second folder comes first in the search, so finding "second" proves that the order of
    // PATH counts and not the order of creation.
    const EnvMap env = {{"PATH", second.path().string() + ":" + first.path().string()}, {"VELMORA_MARK", "seen"}};
    EXPECT_EQ(run_process({"velmora-hello"}, GENEROUS, env).out, "second");
    EXPECT_EQ(run_process({"velmora-shadowed"}, GENEROUS, env).out, "file") << "a directory is skipped";

    const EnvMap reversed = {{"PATH", first.path().string()}, {"VELMORA_MARK", "seen"}};
    EXPECT_EQ(run_process({"velmora-hello"}, GENEROUS, reversed).out, "first seen") << "env replaces ours";
}

TEST(RunProcess, ChildInheritsNoDescriptorOfOurs)
{
    test::TempDir dir;
    test::write_text(dir / "marker", "x");
    // Deliberately without O_CLOEXEC: only the closing in the child keeps it out.
    const int leaky = ::open((dir / "marker").c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The child lists its own descriptors. 0, 1 and 2 are its standard streams; a further number
    // would be one it inherited, such as the file opened above.
    const ProcessResult result = run_process(sh("ls /proc/$$/fd"), GENEROUS);
    ::close(leaky);
    EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(RunProcess, ChildLeadsItsOwnProcessGroup)
{
    // /proc/self is whoever reads it, so the line describes cat itself, the direct child.
    const auto stat = test::parse_proc_stat(run_process({"cat", "/proc/self/stat"}, GENEROUS).out);
    ASSERT_TRUE(stat);
    // With a group of its own, the child can be killed together with its descendants without the
    // signal reaching the test program. The session stays the same, as a new one was not asked
    // for.
    EXPECT_NE(stat->pgrp, ::getpgrp());
    EXPECT_EQ(stat->session, ::getsid(0));
}

TEST(RunProcess, ChildStartsWithDefaultSignalDispositions)
{
    // An ignored SIGPIPE (common in programs that write to sockets) must not carry over.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across fork and exec, so the child has to put the default
    // back itself. The setting applies to this whole process and is therefore restored before the
    // checks.
    sigaction(SIGPIPE, &ignore, &previous);
    // Had the child inherited the ignored signal, the kill would do nothing and the shell would go
    // on to print "survived".
    const ProcessResult result = run_process(sh("kill -PIPE $$; echo survived"), GENEROUS);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result.signal, SIGPIPE);
    EXPECT_EQ(result.out, "");
}

TEST(RunProcess, RunsFromSeveralThreadsAtOnceWithoutMixingOutputOrDescriptors)
{
    constexpr int THREADS = 6;
    constexpr int RUNS = 8;
    // One list for each thread, all made before the threads start, so that every thread writes to
    // its own element and no lock is needed.
    std::vector<std::vector<std::string>> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t, &failures] {
            for (int run = 0; run < RUNS; ++run)
            {
                // Unique to the run, such as "2-5" for thread 2 and run 5, so text from another
                // child's pipe would be recognised. It goes to stderr, leaving stdout for the list
                // of descriptors.
                const std::string mark = std::to_string(t) + "-" + std::to_string(run);
                // Another thread's pipes, open at this moment, must not show up in this child.
                const ProcessResult result =
                    run_process({"/bin/sh", "-c", "printf %s \"$1\" >&2; ls /proc/$$/fd", "sh", mark}, GENEROUS);
                if (result.err != mark || result.out != "0\n1\n2\n")
                {
                    failures[t].push_back(mark + ": out=" + result.out + " err=" + result.err);
                }
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (const auto& list : failures)
    {
        EXPECT_THAT(list, ::testing::IsEmpty());
    }
}

TEST(RunProcess, SignalsTheGroupOnlyWhileItsLeaderIsUnreaped)
{
    // Once the leader is reaped and its group is empty, the id may be handed to a stranger's new group.
    struct Case
    {
        const char* name;
        std::vector<std::string> argv;
        // False where the program ends and leaves nothing behind, true where something is still
        // running when the call decides to finish.
        bool signals_group;
    };
    const std::vector<Case> cases = {
        {"finishes", sh("echo done"), false},
        {"finishes, a descendant keeps the output open", sh("sleep 30 & echo done"), true},
        {"times out", sh("sleep 30"), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const test::GroupSignalAudit audit;
        // The case that times out throws by design. What matters here are the signals sent on the
        // way, so the exception is dropped.
        try
        {
            (void)run_process(c.argv, SHORT);
        }
        catch (const ProcessError&)
        {}
        const auto signals = audit.signals();
        EXPECT_EQ(!signals.empty(), c.signals_group);
        for (const auto& signal : signals)
        {
            // An unreaped leader, running or a zombie, still occupies its pid, so the signal
            // cannot have gone to a foreign group with the same number.
            EXPECT_TRUE(signal.leader_unreaped) << "group " << signal.group << " signalled with " << signal.signal;
        }
    }
}

TEST(SpawnProcess, MakesTheChildLeaderOfTheRequestedGroup)
{
    struct Case
    {
        const char* name;
        ChildGroup group;
        bool new_session;
    };
    for (const auto& c :
         {Case{"new group", ChildGroup::NEW_GROUP, false}, Case{"new session", ChildGroup::NEW_SESSION, true}})
    {
        SCOPED_TRACE(c.name);
        SpawnedProcess child = spawn_process({"cat", "/proc/self/stat"}, std::nullopt, SpawnOptions{.group = c.group});
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // Read to the end before waiting: a child blocked on a full pipe would never exit, and
        // waitpid would then never return.
        while ((n = ::read(child.out.get(), buffer, sizeof buffer)) > 0)
        {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        int raw = 0;
        // Unlike run_process, spawn_process leaves the reaping to its caller.
        ASSERT_EQ(::waitpid(child.pid, &raw, 0), child.pid);
        const auto stat = test::parse_proc_stat(text);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->pgrp, child.pid);
        // The child leads its group in both cases, but its session id equals its pid just when a
        // new session was requested.
        EXPECT_EQ(stat->session == child.pid, c.new_session);
    }
}

// A process group led by a shell that first starts a `sleep 30` in the background and prints its pid, then
// runs `rest`.
struct Group
{
    SpawnedProcess leader;
    int member = -1;
};

// Returns after the pid line has been read, so the background sleep is already running when the
// test goes on. Reading byte by byte leaves whatever `rest` prints in the pipe. If the shell
// prints no pid, std::stoi throws and the test fails. Nothing here ends the group; the caller has
// to.
Group spawn_group(const std::string& rest)
{
    Group group;
    group.leader = spawn_process(sh("sleep 30 & echo $!; " + rest));
    std::string line;
    char c = 0;
    while (::read(group.leader.out.get(), &c, 1) == 1 && c != '\n')
    {
        line += c;
    }
    group.member = std::stoi(line);
    return group;
}

// Not (or no longer) a child of ours: reaped, by us or by someone else.
bool reaped(int pid)
{
    // WNOHANG makes a child that still runs answer 0, so the result is false without waiting. A
    // zombie not yet reaped also gives false, but this very call takes it, and a second call would
    // then say true.
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ProcessGroup, PeekFindsTheEndButLeavesTheZombieUntilReaped)
{
    struct Case
    {
        const char* name;
        std::string script;
        // Holds either an exit code or a signal. With both empty it means that the process has
        // ended but its status is not known.
        ChildExit expected;
    };
    const std::vector<Case> cases = {
        {"exit status", "exit 7", {7, std::nullopt}},
        {"signal", "kill -TERM $$", {std::nullopt, SIGTERM}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SpawnedProcess child = spawn_process(sh(c.script));
        ASSERT_TRUE(test::eventually([&] { return peek_child_exit(child.pid).has_value(); }, GENEROUS));
        EXPECT_EQ(peek_child_exit(child.pid), c.expected) << "a second look finds the same end";
        const auto stat = test::proc_stat(child.pid);
        ASSERT_TRUE(stat) << "the zombie holds the pid";
        EXPECT_EQ(stat->state, 'Z');
        // Peeking has not used up the status: the reap still returns the same one, and after it
        // the pid is no longer a child of ours.
        EXPECT_EQ(reap_child(child.pid), c.expected);
        EXPECT_TRUE(reaped(child.pid));
    }
}

TEST(ProcessGroup, ReapGroupIfEndedWaitsForTheLeaderThenKillsWhatOutlivedIt)
{
    test::TempDir dir;
    const fs::path go = dir / "go";
    // The leader loops until the file `go` exists, so the test decides when it ends, and with
    // which status.
    const Group group = spawn_group("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 3");

    // Empty means "still running", which differs from a ChildExit whose two fields are empty.
    EXPECT_EQ(reap_group_if_ended(group.leader.pid), std::nullopt);
    EXPECT_TRUE(running(group.leader.pid)) << "nothing is signalled while the leader runs";
    EXPECT_TRUE(running(group.member));

    test::write_text(go, "");
    // Waits by peeking, as a real wait would take the zombie away from the call under test.
    ASSERT_TRUE(test::eventually([&] { return peek_child_exit(group.leader.pid).has_value(); }, GENEROUS));
    EXPECT_TRUE(running(group.member)) << "the member outlives its leader until the reap";
    // The status is the leader's own exit code 3, although the rest of the group is killed in the
    // same call.
    EXPECT_EQ(reap_group_if_ended(group.leader.pid), (ChildExit{3, std::nullopt}));
    EXPECT_TRUE(reaped(group.leader.pid));
    EXPECT_TRUE(test::eventually([&] { return !running(group.member); }, 5s));
}

TEST(ProcessGroup, KillAndReapLeavesNeitherLeaderNorMemberBehind)
{
    struct Case
    {
        const char* name;
        std::optional<std::chrono::milliseconds> limit;
    };
    for (const auto& c : {Case{"unbounded", std::nullopt}, Case{"bounded", GENEROUS}})
    {
        SCOPED_TRACE(c.name);
        // The leader blocks until its sleep ends after 30 seconds, so an end by SIGKILL can only
        // stem from the call under test.
        const Group group = spawn_group("wait");
        EXPECT_EQ(kill_and_reap(group.leader.pid, c.limit), (ChildExit{std::nullopt, SIGKILL}));
        EXPECT_TRUE(reaped(group.leader.pid));
        EXPECT_TRUE(test::eventually([&] { return !running(group.member); }, 5s));
    }
}

TEST(ProcessGroup, ChildGuardKillsAndReapsUnlessReleased)
{
    for (const bool release : {false, true})
    {
        SCOPED_TRACE(release ? "released" : "kept");
        const Group group = spawn_group("wait");
        {
            // The inner block ends the guard's life before the checks, as it is the destructor
            // that kills and reaps.
            ChildGuard guard(group.leader.pid);
            if (release)
            {
                guard.release();
            }
        }
        EXPECT_EQ(reaped(group.leader.pid), !release);
        // After a release the member has to stay alive, so this poll is expected to run out, and a
        // short limit keeps that cheap. Otherwise the member should die, and up to 5 seconds are
        // allowed for it.
        EXPECT_EQ(test::eventually([&] { return !running(group.member); }, release ? SHORT : 5s), !release);
        if (release)
        {
            // A released guard leaves the group running, so it is ended here by hand.
            kill_and_reap(group.leader.pid);
        }
    }
}

TEST(ProcessGroup, AGroupWhoseLeaderIsNoLongerOursIsNotSignalled)
{
    // The leader reaped by someone else (here: us, behind the functions' backs) while its member still
    // holds the group: the id is not ours to use any more.
    const Group group = spawn_group("exit 0");
    // Blocks until the shell has exited and takes its status, which leaves nothing for the
    // functions below to collect.
    int raw = 0;
    ASSERT_EQ(::waitpid(group.leader.pid, &raw, 0), group.leader.pid);

    EXPECT_EQ(peek_child_exit(group.leader.pid), ChildExit{}) << "ended, its status unknown";
    EXPECT_EQ(reap_group_if_ended(group.leader.pid), ChildExit{});
    EXPECT_EQ(kill_and_reap(group.leader.pid, SHORT), ChildExit{});
    EXPECT_EQ(reap_child(group.leader.pid), ChildExit{});
    // None of the four calls may have signalled the group, although its id still exists through
    // this member.
    EXPECT_TRUE(running(group.member));

    // signal_group does not ask who the leader is, so it still reaches the member and serves as
    // the clean-up.
    signal_group(group.leader.pid, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !running(group.member); }, 5s));
}

// Global because a signal handler cannot capture anything, and atomic because it runs in the
// middle of other code.
std::atomic<int> usr1_count{0};

TEST(ProcessGroup, IdsThatAreGoneOrWouldReachFurtherAreLeftAlone)
{
    struct sigaction count = {};
    struct sigaction previous = {};
    count.sa_handler = [](int) { ++usr1_count; };
    // Without a handler a stray SIGUSR1 would end the test program; with it the signal is counted
    // and reported as a failure.
    sigaction(SIGUSR1, &count, &previous);
    // A zombie of ours that a wait for "any child" (pid 0 or -1) would take.
    const SpawnedProcess zombie = spawn_process({"/bin/true"});
    ASSERT_TRUE(test::eventually([&] { return peek_child_exit(zombie.pid).has_value(); }, GENEROUS));

    const std::int64_t gone = zombie.pid;
    // 0 is our own group, -pid our own process, and a wait for 0 or less any child. (1 is left out: with a
    // broken guard it would signal every process we may signal.)
    for (const std::int64_t pid :
         {std::int64_t{0}, std::int64_t{-1}, -std::int64_t{::getpid()}, std::int64_t{::getpid()} << 32})
    {
        SCOPED_TRACE(pid);
        // The last id is our pid shifted up by 32 bits, so its lower 32 bits are 0. Narrowed to an
        // int before the check it would turn into 0 and address our own group.
        signal_group(pid, SIGUSR1);
        // The child functions are called with an int, so the id that does not fit into one is left
        // to signal_group.
        if (pid <= 0)
        {
            const int child = static_cast<int>(pid);
            EXPECT_EQ(peek_child_exit(child), ChildExit{});
            EXPECT_EQ(reap_child(child), ChildExit{});
            EXPECT_EQ(reap_group_if_ended(child), ChildExit{});
            EXPECT_EQ(kill_and_reap(child), ChildExit{});
        }
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(usr1_count.load(), 0);
    const auto stat = test::proc_stat(zombie.pid);
    ASSERT_TRUE(stat) << "no call took the zombie of another child";
    // Had one of the calls waited for 0 or -1, it would have taken this zombie and its status with
    // it.
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_EQ(reap_child(zombie.pid), (ChildExit{0, std::nullopt}));
    signal_group(gone, SIGUSR1);
    EXPECT_EQ(usr1_count.load(), 0) << "a reaped leader's group";
}

TEST(FindProgram, SearchesLikeExecvp)
{
    test::TempDir dir;
    make_executable(dir / "tool", "#!/bin/sh\n");
    // The first entry does not exist, so the search has to move on to the second.
    const std::string path = "/nonexistent:" + dir.path().string();
    EXPECT_EQ(find_program("tool", path).path, (dir / "tool").string());
    // The path comes back although no such file exists: with a slash in the name, finding out is
    // left to the start itself.
    EXPECT_EQ(find_program("./relative/tool", path).path, "./relative/tool") << "a name with a slash is not searched";
    EXPECT_EQ(find_program("sh", std::nullopt).path.has_value(), true) << "no PATH: the system default";
    // The tool does exist in the temporary folder, so an error here shows that an empty PATH is
    // not treated like a missing one, nor filled in from elsewhere.
    EXPECT_EQ(find_program("tool", "").error, ENOENT) << "an empty PATH means the current directory only";
    EXPECT_EQ(find_program("", path).error, ENOENT);
}

} // namespace
} // namespace velmora::core
