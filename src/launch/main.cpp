// velmora-launch: the launch program for terminal emulators away from macOS, where no `open` exists.
//
//   velmora-launch detach [--grace-ms N] -- PROGRAM [ARG...]
//       Starts PROGRAM (an absolute path) in a session of its own, detached from us and from the app, and
//       answers as macOS's `open` does: exit 0 once the emulator is up (still running after the grace period,
//       or ended at once with 0, as a client that hands the window to a server does), else its exit code
//       with its standard error on ours. An emulator that cannot be started gives 127.
//   velmora-launch hold -- PROGRAM [ARG...]
//       Runs PROGRAM inside the terminal and keeps the window open after it ends, so that a failed session
//       stays readable, until the user presses Enter.
//
// Only POSIX calls: it starts before anything of the app is loaded and must not take the app down with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace
{

constexpr int DEFAULT_GRACE_MS = 700;
constexpr int POLL_MS = 20;
constexpr int CANNOT_RUN_EXIT = 127;
constexpr int USAGE_EXIT = 2;
constexpr std::size_t STDERR_TAIL_BYTES = 2000;

void say(std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0)
        {
            if (written < 0 && errno == EINTR)
            {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

int usage()
{
    say("usage: velmora-launch detach [--grace-ms N] -- PROGRAM [ARG...]\n"
        "       velmora-launch hold -- PROGRAM [ARG...]\n");
    return USAGE_EXIT;
}

void sleep_ms(int ms)
{
    timespec pause{0, static_cast<long>(ms) * 1'000'000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {}
}

// The signals an emulator or a shell must start with at their defaults, whatever we inherited or ignore.
void default_signals(posix_spawnattr_t& attr)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
    {
        sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
}

std::string tail_of(int fd)
{
    struct stat info
    {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
    {
        return {};
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t start = size > STDERR_TAIL_BYTES ? size - STDERR_TAIL_BYTES : 0;
    std::string text(size - start, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), static_cast<off_t>(start));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

int detach(int grace_ms, char** program)
{
    // The emulator's standard error goes to a nameless file, read back only if it fails at once: a pipe would
    // break under an emulator that keeps writing warnings after we are gone.
    int err_fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0)
    {
        posix_spawn_file_actions_adddup2(&files, err_fd, STDERR_FILENO);
    }
    else
    {
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    default_signals(attr);
    // Its own session: nothing that ends the app or this program reaches the emulator.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int failure = ::posix_spawn(&pid, program[0], &files, &attr, program, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (failure != 0)
    {
        say(std::string("Could not run ") + program[0] + ": " + std::strerror(failure) + "\n");
        return CANNOT_RUN_EXIT;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            {
                return 0;
            }
            say(tail_of(err_fd));
            if (WIFSIGNALED(status))
            {
                say(std::string("\n") + program[0] + " ended by signal " + std::to_string(WTERMSIG(status)) + "\n");
                return 1;
            }
            return WEXITSTATUS(status);
        }
        if (done < 0 && errno != EINTR)
        {
            return 0; // not ours to watch any more; it started
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return 0; // still up: the window is open, and it is the desktop's now
        }
        sleep_ms(POLL_MS);
    }
}

int hold(char** program)
{
    // The terminal's keys reach the whole foreground group: Ctrl-C belongs to the session, not to us, or the
    // window would close under a running session.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    default_signals(attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int failure = ::posix_spawn(&pid, program[0], nullptr, &attr, program, environ);
    posix_spawnattr_destroy(&attr);

    std::string ending;
    int code = CANNOT_RUN_EXIT;
    if (failure != 0)
    {
        ending = std::string("Could not run ") + program[0] + ": " + std::strerror(failure) + ".";
    }
    else
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {}
        if (WIFSIGNALED(status))
        {
            code = 128 + WTERMSIG(status);
            ending = "The session ended by signal " + std::to_string(WTERMSIG(status)) + ".";
        }
        else
        {
            code = WEXITSTATUS(status);
            ending =
                code == 0 ? "The session ended." : "The session ended with exit code " + std::to_string(code) + ".";
        }
    }
    std::string line = "\n[Velmora] " + ending + " Press Enter to close this window.\n";
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)written;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
    {}
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        return usage();
    }
    const std::string_view mode = argv[1];
    int grace_ms = DEFAULT_GRACE_MS;
    int at = 2;
    if (mode == "detach" && std::string_view(argv[at]) == "--grace-ms" && at + 1 < argc)
    {
        const std::string_view value = argv[at + 1];
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), grace_ms);
        if (error != std::errc() || end != value.data() + value.size() || grace_ms < 0)
        {
            return usage();
        }
        at += 2;
    }
    if (at >= argc || std::string_view(argv[at]) != "--" || at + 1 >= argc || argv[at + 1][0] != '/')
    {
        return usage();
    }
    char** program = argv + at + 1;
    if (mode == "detach")
    {
        return detach(grace_ms, program);
    }
    if (mode == "hold")
    {
        return hold(program);
    }
    return usage();
}
