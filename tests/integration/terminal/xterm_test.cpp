// A shell handed to Debian's xterm through the real launcher and velmora-launch, on an X server of the test's
// own, with the stand-in aws: the launcher script must run to its end and be removed after the clean-up delay.

#include "sessions/terminal.h"

#include "support/process.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

extern char** environ;

namespace velmora::sessions
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the pieces between colons in order and returns the first executable match. An empty piece
// is passed over: "/a::/b" tries /a, skips the gap at 3 and tries /b; the next start, 7, is beyond
// the 6 characters and ends the loop. An unset PATH acts as an empty one.
std::optional<fs::path> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= dirs.size();)
    {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Xvfb on a display number it picks itself (-displayfd), so parallel runs never race for one; it writes the
// number once it accepts clients. Stopped with the object.
class XServer
{
public:
    // A failure at any step leaves display() empty, which the test checks; nothing is reported
    // from here.
    explicit XServer(const fs::path& xvfb)
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec, but the copy made here is not, so descriptor 3, the
        // one named after -displayfd, survives into Xvfb.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{xvfb.string(), "-displayfd",  "3",         "-screen",
                                      "0",           "1024x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        // The write end is closed next in this process, leaving Xvfb as its holder: a server that
        // dies early then shows as end of file instead of using up the 20 seconds.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0)
        {
            // After a failed spawn the pid has no defined value, so it is reset to keep the
            // destructor from signalling some other process.
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && ::poll(&ready, 1, 100) >= 0)
        {
            char c = 0;
            if ((ready.revents & (POLLIN | POLLHUP)) == 0)
            {
                continue;
            }
            // Read byte by byte up to the line feed, so "99\n" becomes ":99"; end of file or an
            // error ends the loop as well.
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
            {
                break;
            }
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty())
        {
            display_ = ":" + number;
        }
    }

    // waitpid reaps the server and returns only when it has gone, so it doesn't stay behind as a
    // zombie.
    ~XServer()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::optional<std::string>& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> display_;
};

// The launcher's signals and timers are delivered by the Qt event loop, so waiting has to turn
// that loop rather than sleep. The condition is tested before the clock, so one that came true in
// the last turn still counts.
template <typename Predicate> bool process_until(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Xterm : testing::Test
{
    void SetUp() override
    {
        xterm = on_path("xterm");
        xvfb = on_path("Xvfb");
        if (!xterm || !xvfb)
        {
            // Skipping here keeps the test body from running, so the tests may use xterm and xvfb
            // without checking them.
            GTEST_SKIP() << "needs xterm and Xvfb on PATH (apt-get install xterm xvfb)";
        }
    }

    std::unique_ptr<TerminalLauncher> launcher(std::chrono::milliseconds cleanup_delay)
    {
        LauncherSettings settings{
            .cleanup_delay = cleanup_delay, .launch_helper = VELMORA_LAUNCH_HELPER, .launch_grace = 300ms};
        auto made = std::make_unique<TerminalLauncher>(scratch, nullptr, EmulatorName::XTERM, settings);
        // The handlers write into this fixture, so the launcher must not outlive it; each test
        // holds it as a local.
        QObject::connect(made.get(), &TerminalLauncher::launched,
                         [this](const QString&, const QString& message) { launched.push_back(message); });
        QObject::connect(made.get(), &TerminalLauncher::failed,
                         [this](const QString&, const QString& message) { failed.push_back(message); });
        return made;
    }

    ShellSpec shell() const
    {
        ShellSpec spec;
        spec.instance_id = "i-0123456789abcdef0";
        spec.profile = "demo";
        spec.region = "eu-west-1";
        spec.aws_binary = fs::path(VELMORA_FAKE_BIN_DIR) / "aws";
        spec.bin_dirs = {VELMORA_FAKE_BIN_DIR};
        spec.display_name = "web-1";
        return spec;
    }

    // TERMINAL is emptied and PATH starts with the directory xterm was found in. The shell input
    // is split at the semicolons into the three commands the marker later lists.
    core::EnvMap env(const std::string& display) const
    {
        return {{"DISPLAY", display},
                {"TERMINAL", ""},
                {"PATH", xterm->parent_path().string() + ":/usr/bin:/bin"},
                {"FAKE_AWS_SHELL_INPUT", "hostname;whoami;exit"},
                {"FAKE_AWS_SHELL_MARKER", marker.string()}};
    }

    // The directory may not exist before the first launch, which counts as no scripts.
    std::size_t scripts() const
    {
        std::size_t count = 0;
        if (fs::exists(scratch))
        {
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch))
            {
                ++count;
            }
        }
        return count;
    }

    std::optional<fs::path> xterm;
    std::optional<fs::path> xvfb;
    test::TempDir temp;
    // Built from temp, which must therefore be declared first; the same holds for marker.
    fs::path scratch = temp.path() / "tmp";
    fs::path marker = temp.path() / "session-ended.json";
    std::vector<QString> launched;
    std::vector<QString> failed;
};

TEST_F(Xterm, RunsTheLauncherScriptToItsEndAndTheScriptGoesAfterTheDelay)
{
    const XServer server(*xvfb);
    ASSERT_TRUE(server.display().has_value()) << "Xvfb did not start";
    constexpr auto cleanup_delay = 3s;
    auto terminal = launcher(cleanup_delay);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal->launch(shell(), env(*server.display())));
    // Waits for either outcome, so a failure ends the wait at once and is shown with its message.
    ASSERT_TRUE(process_until([&] { return !launched.empty() || !failed.empty(); }, 20s));
    ASSERT_TRUE(failed.empty()) << failed.front().toStdString();
    EXPECT_EQ(launched.front(), "Launched in xterm");

    // The stand-in writes the marker as the session ends: the script ran inside xterm, to its last line.
    ASSERT_TRUE(process_until([&] { return fs::exists(marker) && !read_text(marker).empty(); }, 20s));
    // A marker that exists but is still empty is waited out above, since an empty text is no JSON.
    const auto record = nlohmann::json::parse(read_text(marker));
    EXPECT_EQ(record["target"], "i-0123456789abcdef0");
    EXPECT_EQ(record["commands"], nlohmann::json::array({"hostname", "whoami", "exit"}));
    const auto ended = std::chrono::steady_clock::now();
    // A slow run may have used up the delay already, and then the script may rightly be gone; the
    // check is made only while the 3 seconds from the start are not over.
    if (ended - start < cleanup_delay)
    {
        EXPECT_EQ(scripts(), 1U); // still there for the emulator until the delay is over
    }

    ASSERT_TRUE(process_until([&] { return scripts() == 0; }, cleanup_delay + 10s));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, cleanup_delay * 95 / 100);
    EXPECT_EQ(terminal->pending_cleanups(), 0U);
}

TEST_F(Xterm, AnXtermThatCannotOpenItsDisplayIsAFailureWithItsOwnWords)
{
    auto terminal = launcher(30s);
    // A display nobody serves: xterm gives up at once, within the helper's grace period.
    ASSERT_TRUE(terminal->launch(shell(), env(":9876")));
    // launch() has already returned true: that the display cannot be opened comes later, through
    // the failed signal.
    ASSERT_TRUE(process_until([&] { return !launched.empty() || !failed.empty(); }, 20s));
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_TRUE(launched.empty());
    const std::string message = failed.front().toStdString();
    // rfind from position 0 is a test of the prefix; the exit code after it is left open.
    EXPECT_EQ(message.rfind("xterm could not be opened (exit code ", 0), 0U) << message;
    // As root xterm withholds the display's name from its message, so only the words are checked.
    EXPECT_NE(message.find("Can't open display"), std::string::npos) << message;
    EXPECT_NE(message.find("Install a terminal emulator such as xterm, or set $TERMINAL."), std::string::npos);
    // No marker, so the script never got as far as a session that ended.
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
} // namespace velmora::sessions
