/*
 * Starts the built application binary as a real child process and judges it from outside, by exit
 * status, captured output, log text and the files left behind. The fixture gives a test its own
 * temp directory, and the support folder inside it is what the app and the assertions share. Tests
 * of one-shot options run the binary to its end. Tests of a running app poll the signal mask in
 * /proc until a handler is in place, then send the signal and wait for the exit status. A listener
 * that accepts but never replies stands in for AWS where a call must be caught in flight.
 */
#include "fake_cli.h"

#include "core/config.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora
{
namespace
{

namespace fs = std::filesystem;

// True once the process has installed a handler for `number` (its SigCgt mask in /proc).
bool catches_signal(int pid, int number)
{
    const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
    // The label is 7 characters long, so at + 7 lands on the tab after the colon. stoull skips
    // that whitespace, reads the mask as hexadecimal and stops at the line end.
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos)
    {
        return false;
    }
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    // Signal numbers start at 1 and mask bits at 0, hence the minus one. SIGTERM is 15, so its bit
    // is 14 and a mask of 4000 hexadecimal gives true; SIGINT is 2 and needs the bit worth 2.
    return ((mask >> (number - 1)) & 1ULL) != 0;
}

// An AWS endpoint that takes every connection and reads every request, but never answers one.
class SilentEndpoint
{
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

    // True once a request containing `text` has arrived; its connection stays open, unanswered.
    bool wait_for_request(const std::string& text, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search runs over the bytes gathered so far, not just the latest read, so text split
        // between two reads is still found. A request that arrived during an earlier call
        // satisfies a later one at once.
        while (received_.find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            // The poll set is rebuilt in each round because held_ grows. Index 0 is the listener
            // and index i is held_[i - 1]; the loops below depend on that order.
            std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
            for (const core::UniqueFd& held : held_)
            {
                fds.push_back({held.get(), POLLIN, 0});
            }
            // Waiting at most 50 ms at a time brings the loop back to the deadline check even when
            // nothing arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
            {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0)
            {
                // The new connection is not in this round's fds, so its request is read from the
                // next round on. Keeping the descriptor in held_ is what leaves the caller
                // waiting: closing it would end the call with an error instead.
                held_.emplace_back(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            }
            for (std::size_t i = 1; i < fds.size(); ++i)
            {
                char buffer[4096];
                const ssize_t n = (fds[i].revents & POLLIN) != 0 ? ::read(fds[i].fd, buffer, sizeof buffer) : 0;
                // An idle connection, an end of stream or a failed read gives n <= 0 and appends
                // nothing, so the contents of buffer are not used then.
                received_.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
        }
        return true;
    }

private:
    test::LoopbackSocket listener_;
    std::vector<core::UniqueFd> held_;
    std::string received_;
};

// Fixture whose support folder is a path inside a fresh temp directory. It does not create that
// folder itself, which lets a test assert that a run left none behind.
class VelmoraProcess : public ::testing::Test
{
protected:
    std::map<std::string, std::string> env() const
    {
        return {{"TARNLINK_HOME", home().string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    }
    fs::path home() const { return dir_ / "home"; }
    test::RunResult run(std::vector<std::string> args) const
    {
        // The binary's path goes in front as the program to run, so tests pass only the options.
        args.insert(args.begin(), VELMORA_APP_BINARY);
        return test::run_process(args, env());
    }

    test::TempDir dir_;
};

TEST_F(VelmoraProcess, VersionPrintsAndCreatesNothing)
{
    const auto result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "velmora 0.3.0\n");
    // The missing folder shows that the version is answered before any start-up work touches the
    // disk.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(VelmoraProcess, UnknownArgumentIsAUsageErrorWithStatusTwo)
{
    const auto result = run({"--frobnicate"});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("unrecognized arguments: --frobnicate"), std::string::npos);
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(VelmoraProcess, ResetConfigWithoutAFileSaysSoAndStillLogsStartUp)
{
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No config to reset at " + (home() / "config.json").string() + "\n");
    const std::string log = test::read_text(home() / "logs/velmora.log");
    // The search text begins at the space before the level, which leaves out the timestamp that
    // differs between runs.
    EXPECT_NE(log.find(" INFO    tarnlink.app: Velmora 0.3.0 starting\n"), std::string::npos) << log;
}

TEST_F(VelmoraProcess, ResetConfigMovesTheFileAsideAndNeverDeletesIt)
{
    test::write_text(home() / "config.json", "{\"version\": 2}\n");
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(home() / "config.json"));
    fs::path backup;
    // The backup's name ends in a time the test cannot predict, so the folder is scanned for the
    // fixed prefix. Finding the prefix with rfind at position 0 is a starts-with test.
    for (const auto& entry : fs::directory_iterator(home()))
    {
        if (entry.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
        {
            backup = entry.path();
        }
    }
    // Must be fatal: the checks below read the backup and build the expected message from its
    // path.
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(test::read_text(backup), "{\"version\": 2}\n");
    EXPECT_EQ(result.out, "Moved " + (home() / "config.json").string() + " to " + backup.string() + "\n");
}

TEST_F(VelmoraProcess, ResetConfigReportsAMoveItCannotMake)
{
    // Occupy every backup name of the next seconds, numbered ones included, with a directory: a free name
    // is one that names nothing, and rename refuses a non-empty directory even for root.
    test::write_text(home() / "config.json", "{}");
    const auto now = std::chrono::system_clock::now();
    // The app picks its stamp from the clock when it runs, a little after this loop. Covering one
    // second back and fifteen ahead gives 17 stamps, so the run has to fall within that span for
    // the move to fail.
    for (int offset = -1; offset <= 15; ++offset)
    {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(offset));
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::string base = "config.json.corrupt-" + std::string(stamp);
        for (int n = 0; n < core::config::MAX_BACKUPS_PER_STAMP; ++n)
        {
            // The first name for a stamp has no suffix and later ones count from 1, so n = 0 gives
            // the bare base and n = 2 gives base.2. The inner file is what makes the directory
            // non-empty.
            test::write_text(home() / (n == 0 ? base : base + "." + std::to_string(n)) / "occupied", "x");
        }
    }
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 1);
    const std::string message = "Could not move " + (home() / "config.json").string() + " aside.\n";
    // Keeps the subtraction below from wrapping around when stderr is shorter than the message.
    ASSERT_GE(result.err.size(), message.size());
    EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message) << "after the console log copy";
    // A failed reset must leave the original file in place with its content unchanged.
    EXPECT_EQ(test::read_text(home() / "config.json"), "{}");
}

// A support folder another user can change is refused before anything is written in it, the way every
// failed start is reported: on standard error, with status 1.
TEST_F(VelmoraProcess, ASupportFolderOfAnotherUserStopsTheStartNamingIt)
{
    fs::create_directories(home());
    fs::permissions(home(), fs::perms::all);
    // Changing the owner needs root, so an ordinary user's run is skipped here rather than failed.
    if (::chown(home().c_str(), 65534, 65534) != 0)
    {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("velmora: cannot start: The folder " + home().string() + " belongs to another user", 0),
              0U)
        << result.err;
    EXPECT_EQ(result.out, "");
    // The refusal has to come before the log file and the lock are created, and the next check
    // shows that the folder's mode was not altered either.
    EXPECT_TRUE(fs::is_empty(home()));
    EXPECT_EQ(fs::status(home()).permissions(), fs::perms::all);
}

TEST_F(VelmoraProcess, StopsCleanlyOnSigintAndSigterm)
{
    // Both rounds use the same folder, so the first app must have exited before the second starts.
    // The log may hold both rounds, which is why the expected line includes the signal number.
    for (const int number : {SIGTERM, SIGINT})
    {
        test::ChildProcess app({VELMORA_APP_BINARY}, env());
        const fs::path log = home() / "logs/velmora.log";
        // Sent before the handler exists, the signal would take its default action and kill the
        // process, and the status would not be 0.
        ASSERT_TRUE(test::eventually([&] { return catches_signal(app.pid(), number); }));
        app.send(number);
        const auto status = app.wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "did not quit on signal " << number;
        EXPECT_EQ(*status, 0);
        EXPECT_NE(test::read_text(log).find("Received signal " + std::to_string(number) + "; quitting"),
                  std::string::npos);
    }
}

TEST_F(VelmoraProcess, QuitsWithinTwoSecondsOfSigtermWhileItsInventoryLoadWaitsOnAnEndpointThatNeverAnswers)
{
    // A profile with keys, the stand-in tools on PATH, and AWS behind a listener that never answers.
    SilentEndpoint endpoint;
    test::write_text(dir_ / "aws/config", "[profile dev]\nregion = eu-west-1\n");
    test::write_text(dir_ / "aws/credentials",
                     "[dev]\naws_access_key_id = AKIAFAKEQUIT00000001\naws_secret_access_key = quit-secret\n");
    fs::create_directories(dir_ / "tools");
    fs::create_symlink(test::fake_aws(), dir_ / "tools/aws");
    fs::create_symlink(test::fake_plugin(), dir_ / "tools/session-manager-plugin");
    // The remembered profile gives the app something to load at start without any user action.
    test::write_text(home() / "config.json", R"({"version": 2, "last_profile": "dev"})");
    std::map<std::string, std::string> environment = env();
    environment.insert({{"HOME", dir_.path().string()},
                        {"AWS_CONFIG_FILE", (dir_ / "aws/config").string()},
                        {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "aws/credentials").string()},
                        {"AWS_ENDPOINT_URL", endpoint.url()},
                        {"PATH", (dir_ / "tools").string() + ":/usr/bin:/bin"}});

    test::ChildProcess app({VELMORA_APP_BINARY}, environment);
    // The load's first call, the caller identity, is in flight.
    ASSERT_TRUE(endpoint.wait_for_request("GetCallerIdentity", std::chrono::seconds(20))) << app.err();
    ASSERT_TRUE(catches_signal(app.pid(), SIGTERM));
    // The clock starts just before the signal, so the measured time covers the whole shutdown.
    const auto signalled = std::chrono::steady_clock::now();
    app.send(SIGTERM);
    // The wait is far longer than the two seconds allowed, so a slow exit is still measured and
    // recorded instead of only being reported as a timeout.
    const auto status = app.wait(std::chrono::seconds(60));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status.has_value()) << "still running a minute after SIGTERM";
    EXPECT_EQ(*status, 0);
    RecordProperty("exit_after_sigterm_ms", static_cast<int>(elapsed.count()));
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << "the hanging call held the process";
    const std::string log = test::read_text(home() / "logs/velmora.log");
    // The call abandoned at shutdown must not be logged as an error.
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;

    // The lock went with the process: a start right after runs instead of handing over to it.
    test::ChildProcess second({VELMORA_APP_BINARY}, environment);
    ASSERT_TRUE(test::eventually([&] { return catches_signal(second.pid(), SIGTERM); })) << second.err();
    EXPECT_EQ(second.err().find("already running"), std::string::npos) << second.err();
    second.send(SIGTERM);
    // The wait yields an optional, and an empty one is not equal to 0, so a timeout fails this
    // check too.
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
}

// A second app on one support folder would rewrite runtime.json with only its own tunnels.
TEST_F(VelmoraProcess, ASecondStartOnTheSameFolderBringsTheFirstForwardAndExitsZero)
{
    test::ChildProcess first({VELMORA_APP_BINARY}, env());
    // Signal handling is installed last, once the app is ready to be reached.
    ASSERT_TRUE(test::eventually([&] { return catches_signal(first.pid(), SIGTERM); }));

    test::ChildProcess second({VELMORA_APP_BINARY}, env());
    const auto status = second.wait(std::chrono::seconds(20));
    // The kill comes before the fatal check, which would return from the test and leave a stray
    // app running.
    if (!status)
    {
        second.send(SIGKILL);
    }
    ASSERT_TRUE(status.has_value()) << "the second app kept running beside the first";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(second.out().find("Velmora is already running for " + home().string() +
                                "; its window was brought "
                                "forward."),
              std::string::npos)
        << second.out() << second.err();
    const fs::path log = home() / "logs/velmora.log";
    // The first app writes this line in its own process, possibly after the second has exited, so
    // the log is polled.
    EXPECT_TRUE(test::eventually(
        [&] { return test::read_text(log).find("Another start asked for the window") != std::string::npos; }));

    first.send(SIGTERM);
    EXPECT_EQ(first.wait(std::chrono::seconds(20)), 0);
}

TEST_F(VelmoraProcess, ASecondStartThatCannotReachTheFirstExplainsAndExitsZero)
{
    // Whatever holds the folder's lock without answering: an app still starting, or one that hangs.
    fs::create_directories(home());
    // A flock belongs to the open file description. O_CLOEXEC keeps the descriptor out of the app
    // started below, so the lock is held by this test alone until it closes it.
    const int holder = ::open((home() / "velmora.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    test::ChildProcess second({VELMORA_APP_BINARY}, env());
    const auto status = second.wait(std::chrono::seconds(20));
    if (!status)
    {
        second.send(SIGKILL);
    }
    ::close(holder);
    ASSERT_TRUE(status.has_value()) << "the second app started beside whatever holds the lock";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(second.err().find("Velmora is already running for " + home().string()), std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find("Quit it first"), std::string::npos) << second.err();
    // The refused start must not have written the state file that belongs to the lock's holder.
    EXPECT_FALSE(fs::exists(home() / "runtime.json"));
}

// Without TARNLINK_HOME on Linux: the XDG folders, and an earlier build's folder moved into them once.
TEST_F(VelmoraProcess, OnLinuxTheFirstStartMovesTheEarlierFolderIntoTheXdgFoldersAndLogsIt)
{
    const fs::path user = dir_ / "user";
    const fs::path legacy = user / "Library/Application Support/Velmora";
    // Each case pairs an environment with the state and config folders the app must then use:
    // first the defaults under HOME, then two separate folders in the temp directory.
    const struct
    {
        std::map<std::string, std::string> xdg;
        fs::path state;
        fs::path config;
    } cases[] = {
        {{{"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}}, user / ".local/state/velmora", user / ".config/velmora"},
        {{{"XDG_STATE_HOME", (dir_ / "xs").string()}, {"XDG_CONFIG_HOME", (dir_ / "xc").string()}},
         dir_ / "xs/velmora",
         dir_ / "xc/velmora"},
    };
    for (const auto& c : cases)
    {
        std::map<std::string, std::string> environment = c.xdg;
        environment.insert({{"HOME", user.string()}, {"TARNLINK_HOME", ""}, {"QT_QPA_PLATFORM", "offscreen"}});
        // Written anew in each round, because a successful move removes the earlier folder.
        test::write_text(legacy / "config.json", "{\"version\": 2}");
        test::write_text(legacy / "history.json", "{}");
        test::write_text(legacy / "logs/velmora.log", "2024-01-01 00:00:00 INFO    tarnlink.app: earlier\n");
        if (c.state == dir_ / "xs/velmora")
        {
            // First while an earlier build holds its folder, into folders of their own: nothing moves.
            std::map<std::string, std::string> elsewhere = environment;
            // Only the state home differs, so this run's log lands under busy while the config
            // home is the one the real run uses afterwards.
            elsewhere["XDG_STATE_HOME"] = (dir_ / "busy").string();
            // The lock file stays behind after the close, so in this case the move must also cope
            // with it for the folder to be gone at the end.
            const int holder = ::open((legacy / "velmora.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
            const auto busy = test::run_process({VELMORA_APP_BINARY, "--reset-config"}, elsewhere);
            ::close(holder);
            EXPECT_EQ(busy.status, 0) << busy.err;
            EXPECT_TRUE(fs::exists(legacy / "config.json"));
            EXPECT_NE(test::read_text(dir_ / "busy/velmora/logs/velmora.log")
                          .find("An earlier Velmora is running on " + legacy.string()),
                      std::string::npos);
        }
        const auto result = test::run_process({VELMORA_APP_BINARY, "--reset-config"}, environment);
        EXPECT_EQ(result.status, 0) << result.err;
        // The configuration moved first, then was reset where it now lives.
        EXPECT_EQ(result.out.rfind("Moved " + (c.config / "config.json").string() + " to " +
                                       (c.config / "config.json.corrupt-").string(),
                                   0),
                  0U)
            << result.out;
        const std::string log = test::read_text(c.state / "logs/velmora.log");
        EXPECT_NE(log.find("tarnlink.app: earlier"), std::string::npos) << "the earlier log came along";
        EXPECT_NE(log.find("entries of the earlier support folder " + legacy.string() + " to " + c.state.string() +
                           " and " + c.config.string()),
                  std::string::npos)
            << log;
        EXPECT_TRUE(fs::exists(c.state / "history.json"));
        EXPECT_FALSE(fs::exists(legacy));
        // An exact comparison: the mode must be 0700, with no access for group or others.
        EXPECT_EQ(fs::status(c.config).permissions(), fs::perms::owner_all);
    }
}

} // namespace
} // namespace velmora
