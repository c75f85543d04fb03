/*
 * Starts a program with posix_spawn, sends its output to two scratch files and reaps it by
 * polling. A ChildProcess stores its exit status once, in wait(), and its destructor kills and
 * reaps a child that has none yet. run_process goes through that whole life in one call, while the
 * stat functions read the state of any process from /proc.
 */
#include "support/process.h"

#include "support/temp_home.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmora::test
{

namespace
{

std::string scratch_file(const char* kind)
{
    // The process id separates test programs running at once, the counter separates files within
    // one: "velmora-child-4242-0.out", then "velmora-child-4242-1.err".
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() /
            ("velmora-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + kind))
        .string();
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env)
    : out_path_(scratch_file("out")), err_path_(scratch_file("err"))
{
    // A map, so that an entry of extra_env replaces the inherited one instead of standing beside
    // it as a duplicate.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string item(*e);
        const auto eq = item.find('=');
        env[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    for (const auto& [key, value] : extra_env)
    {
        env[key] = value;
    }
    std::vector<std::string> env_items;
    for (const auto& [key, value] : env)
    {
        env_items.push_back(key + "=" + value);
    }
    // The pointers go into the strings of env_items, so that vector must be complete first:
    // growing it would move the strings.
    std::vector<char*> envp;
    for (auto& item : env_items)
    {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv)
    {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // No PATH search takes place, so the first argument must be a path to the program, and argv
    // must not be empty.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        throw std::runtime_error("posix_spawn failed for " + argv.front());
    }
}

ChildProcess::~ChildProcess()
{
    // Once a status is stored the child has been reaped, and its id may belong to another process.
    if (!status_ && pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

void ChildProcess::send(int signal_number) const
{
    ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // A child can be reaped once; a later call must answer from the stored status.
    if (status_)
    {
        return status_;
    }
    eventually(
        [this] {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_)
            {
                // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            }
            return false;
        },
        timeout);
    return status_;
}

std::string ChildProcess::out() const
{
    return read_text(out_path_);
}

std::string ChildProcess::err() const
{
    return read_text(err_path_);
}

std::optional<ProcStat> parse_proc_stat(const std::string& text)
{
    // The command name may hold blanks and parentheses; the fields start after the last ')'.
    const auto close = text.rfind(')');
    // Skips ") ", and rejects a text that ends too early, where substr would throw. "42 (a) b) S 1
    // 42 40" gives state S, group 42, session 40.
    if (close == std::string::npos || close + 2 > text.size())
    {
        return std::nullopt;
    }
    std::istringstream in(text.substr(close + 2));
    ProcStat stat;
    long ppid = 0;
    in >> stat.state >> ppid >> stat.pgrp >> stat.session;
    return in ? std::optional<ProcStat>(stat) : std::nullopt;
}

std::optional<ProcStat> proc_stat(long pid)
{
    // A process that is gone reads as an empty text, which has no ')' and so parses to nullopt.
    return parse_proc_stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
}

RunResult run_process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
                      std::chrono::milliseconds timeout)
{
    ChildProcess child(std::move(argv), std::move(extra_env));
    const auto status = child.wait(timeout);
    RunResult result;
    result.out = child.out();
    result.err = child.err();
    // -1 marks a timeout, as no exit status is negative. The output is then what was written so
    // far, and the child is killed when it goes out of scope here.
    result.status = status.value_or(-1);
    return result;
}

} // namespace velmora::test
