#pragma once

#include <time.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test
{

// A child process started from an argument vector, with both output streams captured to files.
class ChildProcess
{
public:
    // `env` replaces the environment when given; `extra_env` is added on top of the current one otherwise.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void send(int signal_number) const;
    // Waits for the exit; answers the exit status (128 + signal when killed), or nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

// Fields of /proc/PID/stat after the command name.
struct ProcStat
{
    char state = '?';
    long pgrp = 0;
    long session = 0;
};

// Parses the text of a /proc/PID/stat file; absent when it is not one.
std::optional<ProcStat> parse_proc_stat(const std::string& text);
// The stat of a live or zombie process; absent when it is gone.
std::optional<ProcStat> proc_stat(long pid);

struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};

// Runs to completion (killed after `timeout`).
RunResult run_process(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `predicate` until it holds or `timeout` passes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (predicate())
        {
            return true;
        }
        struct timespec ts
        {
            0, 10'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return predicate();
}

} // namespace velmora::test
