#include "core/config.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>

namespace velmora
{
namespace
{

namespace fs = std::filesystem;

// True once the process has installed a handler for `number` (its SigCgt mask in /proc).
bool catches_signal(int pid, int number)
{
    const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos)
    {
        return false;
    }
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return ((mask >> (number - 1)) & 1ULL) != 0;
}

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
    EXPECT_NE(log.find(" INFO    tarnlink.app: Velmora 0.3.0 starting\n"), std::string::npos) << log;
}

TEST_F(VelmoraProcess, ResetConfigMovesTheFileAsideAndNeverDeletesIt)
{
    test::write_text(home() / "config.json", "{\"version\": 2}\n");
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(home() / "config.json"));
    fs::path backup;
    for (const auto& entry : fs::directory_iterator(home()))
    {
        if (entry.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
        {
            backup = entry.path();
        }
    }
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
            test::write_text(home() / (n == 0 ? base : base + "." + std::to_string(n)) / "occupied", "x");
        }
    }
    const auto result = run({"--reset-config"});
    EXPECT_EQ(result.status, 1);
    const std::string message = "Could not move " + (home() / "config.json").string() + " aside.\n";
    ASSERT_GE(result.err.size(), message.size());
    EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message) << "after the console log copy";
    EXPECT_EQ(test::read_text(home() / "config.json"), "{}");
}

// A support folder another user can change is refused before anything is written in it, the way every
// failed start is reported: on standard error, with status 1.
TEST_F(VelmoraProcess, ASupportFolderOfAnotherUserStopsTheStartNamingIt)
{
    fs::create_directories(home());
    fs::permissions(home(), fs::perms::all);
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
    EXPECT_TRUE(fs::is_empty(home()));
    EXPECT_EQ(fs::status(home()).permissions(), fs::perms::all);
}

TEST_F(VelmoraProcess, StopsCleanlyOnSigintAndSigterm)
{
    for (const int number : {SIGTERM, SIGINT})
    {
        test::ChildProcess app({VELMORA_APP_BINARY}, env());
        const fs::path log = home() / "logs/velmora.log";
        ASSERT_TRUE(test::eventually([&] { return catches_signal(app.pid(), number); }));
        app.send(number);
        const auto status = app.wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "did not quit on signal " << number;
        EXPECT_EQ(*status, 0);
        EXPECT_NE(test::read_text(log).find("Received signal " + std::to_string(number) + "; quitting"),
                  std::string::npos);
    }
}

// A second app on one support folder would rewrite runtime.json with only its own tunnels.
TEST_F(VelmoraProcess, ASecondStartOnTheSameFolderBringsTheFirstForwardAndExitsZero)
{
    test::ChildProcess first({VELMORA_APP_BINARY}, env());
    // Signal handling is installed last, once the app is ready to be reached.
    ASSERT_TRUE(test::eventually([&] { return catches_signal(first.pid(), SIGTERM); }));

    test::ChildProcess second({VELMORA_APP_BINARY}, env());
    const auto status = second.wait(std::chrono::seconds(20));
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
    EXPECT_TRUE(test::eventually(
        [&] { return test::read_text(log).find("Another start asked for the window") != std::string::npos; }));

    first.send(SIGTERM);
    EXPECT_EQ(first.wait(std::chrono::seconds(20)), 0);
}

TEST_F(VelmoraProcess, ASecondStartThatCannotReachTheFirstExplainsAndExitsZero)
{
    // Whatever holds the folder's lock without answering: an app still starting, or one that hangs.
    fs::create_directories(home());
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
    EXPECT_FALSE(fs::exists(home() / "runtime.json"));
}

} // namespace
} // namespace velmora
