#pragma once

// Helpers for tests that run the stand-in `aws` and `session-manager-plugin` from VELMORA_FAKE_BIN_DIR.

#include "core/paths.h"
#include "core/process.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test
{

inline std::string fake_bin_dir()
{
    return VELMORA_FAKE_BIN_DIR;
}

inline std::string fake_aws()
{
    return fake_bin_dir() + "/aws";
}

inline std::string fake_plugin()
{
    return fake_bin_dir() + "/session-manager-plugin";
}

// Our environment with the stand-ins' directory first on PATH and `extra` on top.
inline core::EnvMap fake_env(const core::EnvMap& extra = {})
{
    core::EnvMap env = core::process_environment();
    env["PATH"] = fake_bin_dir() + ":" + env["PATH"];
    for (const auto& [key, value] : extra)
    {
        env[key] = value;
    }
    return env;
}

// The tunnel command the application runs, for `local_port`, in its exact argument order.
inline std::vector<std::string> tunnel_argv(int local_port, const std::string& profile = "dev",
                                            const std::string& region = "eu-west-1")
{
    return {fake_aws(),
            "ssm",
            "start-session",
            "--target",
            "i-0123456789abcdef0",
            "--profile",
            profile,
            "--region",
            region,
            "--document-name",
            "AWS-StartPortForwardingSession",
            "--parameters",
            R"({"portNumber": ["5432"], "localPortNumber": [")" + std::to_string(local_port) + R"("]})"};
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A bound (optionally listening) socket on 127.0.0.1 and an ephemeral port.
class LoopbackSocket
{
public:
    explicit LoopbackSocket(bool listening = true) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && ::listen(fd_.get(), 16) != 0) ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            throw std::runtime_error("cannot bind a loopback socket");
        }
        port_ = ntohs(address.sin_port);
    }
    int fd() const { return fd_.get(); }
    int port() const { return port_; }

private:
    core::UniqueFd fd_;
    int port_ = 0;
};

// This process's name as the kernel keeps it (at most 15 characters), as a port's holder is named.
inline std::string own_process_name()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A port that was free a moment ago (the stand-in binds it right after).
inline int free_port()
{
    return LoopbackSocket(false).port();
}

inline bool port_bindable(int port)
{
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Connects, sends `text`, half-closes and answers everything read back.
inline std::optional<std::string> exchange(int port, const std::string& text)
{
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    {
        return std::nullopt;
    }
    ::shutdown(fd.get(), SHUT_WR);
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
    {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return n == 0 ? std::optional<std::string>(reply) : std::nullopt;
}

// A loopback server that sends every connection's bytes back until the client half-closes; one
// connection at a time, which is all a test through a tunnel needs.
class EchoServer
{
public:
    EchoServer() : thread_([this] { serve(); }) {}
    ~EchoServer()
    {
        stopping_ = true;
        thread_.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int port() const { return listener_.port(); }

private:
    void serve()
    {
        while (!stopping_)
        {
            pollfd ready{listener_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
            {
                continue;
            }
            core::UniqueFd client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            timeval slice{0, 20'000}; // so a connection left open cannot hold up the destructor
            ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
            char buffer[65536];
            while (client.valid() && !stopping_)
            {
                const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                {
                    continue;
                }
                if (n <= 0 || ::send(client.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                {
                    break;
                }
            }
        }
    }

    LoopbackSocket listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Members of a process group that still run; zombies do not count, since in some sandboxes nobody
// reaps the orphans of a killed group.
inline std::vector<long> live_group_members(long pgid)
{
    std::vector<long> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
    {
        return members;
    }
    while (const dirent* item = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
        {
            continue;
        }
        const auto info = proc_stat(pid);
        if (info && info->pgrp == pgid && info->state != 'Z' && info->state != 'X')
        {
            members.push_back(pid);
        }
    }
    ::closedir(proc);
    return members;
}

// A stand-in tunnel started as the leader of its own session and process group, both output
// streams captured. The whole group is killed and the leader reaped on destruction, whatever happened.
class FakeTunnel
{
public:
    FakeTunnel(const std::vector<std::string>& argv, const core::EnvMap& env)
        : child_(core::spawn_process(argv, env, {.group = core::ChildGroup::NEW_SESSION}))
    {}
    ~FakeTunnel()
    {
        if (!status_)
        {
            ::kill(-child_.pid, SIGKILL);
            ::waitpid(child_.pid, nullptr, 0);
        }
        else
        {
            ::kill(-child_.pid, SIGKILL); // members that outlived their leader
        }
    }
    FakeTunnel(const FakeTunnel&) = delete;
    FakeTunnel& operator=(const FakeTunnel&) = delete;

    int pid() const { return child_.pid; }
    void signal_group(int number) const { ::kill(-child_.pid, number); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until `text` shows up in either stream; false when it does not within `timeout`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return eventually(
            [&] {
                read_available(std::chrono::milliseconds(20));
                return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
            },
            timeout);
    }

    // Reaps the leader and collects what it and its group wrote until then; its exit status, 128 + signal
    // when killed, or absent when it has not ended within `timeout`. A group member that outlives the
    // leader may still hold the streams open, so they are drained, not read to their end.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        eventually(
            [&] {
                read_available(std::chrono::milliseconds(20));
                int raw = 0;
                if (!status_ && ::waitpid(child_.pid, &raw, WNOHANG) == child_.pid)
                {
                    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                }
                return status_.has_value();
            },
            timeout);
        while (read_available(std::chrono::milliseconds(0)))
        {}
        return status_;
    }

    // True once some read ended in the middle of a line.
    bool saw_partial_line() const { return saw_partial_; }

private:
    // True when a stream had something to read (data or its end).
    bool read_available(std::chrono::milliseconds wait)
    {
        pollfd fds[2] = {{child_.out.get(), POLLIN, 0}, {child_.err.get(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0)
        {
            return false;
        }
        const bool out_read = read_one(fds[0], child_.out, out_);
        const bool err_read = read_one(fds[1], child_.err, err_);
        return out_read || err_read;
    }

    bool read_one(const pollfd& polled, core::UniqueFd& fd, std::string& into)
    {
        if (!fd.valid() || polled.revents == 0)
        {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
        {
            fd.reset();
            return true;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        saw_partial_ = saw_partial_ || into.back() != '\n';
        return true;
    }

    core::SpawnedProcess child_;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    bool saw_partial_ = false;
};

} // namespace velmora::test
