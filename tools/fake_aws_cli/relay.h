#pragma once

#include "session.h"

#include <optional>

namespace velmora::fake
{

// Owns one descriptor; tools do not link the application's core library, hence this copy.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1:port (0: ephemeral) and the port it got; absent with errno set on failure.
struct Listener
{
    Fd socket;
    int port = 0;
};
std::optional<Listener> listen_on_loopback(int port);

// Serves one accepted client on threads of its own: bytes both ways to `target`, or echoed back
// when there is no target. The threads block every signal, so signals stay with the main loop.
void serve_connection(Fd client, const std::optional<RelayTarget>& target);

} // namespace velmora::fake
