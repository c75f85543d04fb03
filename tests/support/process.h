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
        struct timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    return predicate();
}

} // namespace velmora::test
