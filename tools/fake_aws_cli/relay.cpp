#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::fake
{

namespace
{

constexpr int LISTEN_BACKLOG = 64;
// Large moves keep the relay well ahead of loopback; 16 KiB copies held a tunnel to half of what a direct
// connection carries.
constexpr std::size_t RELAY_CHUNK_BYTES = std::size_t{256} * 1024;

std::atomic<bool> relays_stalled{false};

// A stalled relay keeps its sockets (the connection is shared with this thread) and never moves again. Only
// the session's exit, which does not wait for these threads, ends it.
void hold_if_stalled()
{
    if (relays_stalled.load())
    {
        sleep_forever();
    }
}

enum class Moved
{
    DONE,        // end of stream or an error: the stream is over
    UNSUPPORTED, // nothing moved; these descriptors cannot splice
};

// Moves bytes through a pipe with splice(), so they never enter user space. splice() has no MSG_NOSIGNAL, but a
// SIGPIPE it raises stays pending on these threads, which block every signal, and the call fails with EPIPE.
Moved splice_all(int from, int to)
{
    std::array<int, 2> pipe_fds{-1, -1};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
    {
        return Moved::UNSUPPORTED;
    }
    const Fd pipe_read(pipe_fds[0]);
    const Fd pipe_write(pipe_fds[1]);
    // A refusal (the per-user pipe limit) leaves the default size, which still works.
    (void)::fcntl(pipe_write.get(), F_SETPIPE_SZ, static_cast<int>(RELAY_CHUNK_BYTES));
    bool moved_any = false;
    for (;;)
    {
        const ssize_t n = ::splice(from, nullptr, pipe_write.get(), nullptr, RELAY_CHUNK_BYTES, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && !moved_any && (errno == EINVAL || errno == ENOSYS))
        {
            return Moved::UNSUPPORTED;
        }
        if (n <= 0)
        {
            return Moved::DONE;
        }
        moved_any = true;
        hold_if_stalled();
        for (auto left = static_cast<std::size_t>(n); left > 0;)
        {
            const ssize_t m = ::splice(pipe_read.get(), nullptr, to, nullptr, left, SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR)
            {
                continue;
            }
            if (m <= 0)
            {
                return Moved::DONE;
            }
            left -= static_cast<std::size_t>(m);
        }
    }
}

void copy_all(int from, int to)
{
    std::vector<char> buffer(RELAY_CHUNK_BYTES);
    for (;;)
    {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return;
        }
        hold_if_stalled();
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n))
        {
            const ssize_t m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR)
            {
                continue;
            }
            if (m <= 0)
            {
                return;
            }
            sent += static_cast<std::size_t>(m);
        }
    }
}

// Relays until end of stream or an error, then passes the end on as a half close.
void pump(int from, int to)
{
    if (splice_all(from, to) == Moved::UNSUPPORTED)
    {
        copy_all(from, to);
    }
    hold_if_stalled();
    ::shutdown(to, SHUT_WR);
}

Fd connect_to(const RelayTarget& target)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found) != 0)
    {
        return Fd();
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next)
    {
        Fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (fd.valid() && ::connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0)
        {
            return fd;
        }
    }
    return Fd();
}

struct Connection
{
    Fd client;
    Fd upstream;
};

template <typename Work> void start_detached(Work work)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try
    {
        std::thread(std::move(work)).detach();
    }
    catch (const std::system_error&)
    {
        // No thread: the connection is dropped, as a refused one would be.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace

std::optional<Listener> listen_on_loopback(int port)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
    {
        return std::nullopt;
    }
    // Like the real plugin's listener: a restart may reuse a port whose old connections linger.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), LISTEN_BACKLOG) != 0)
    {
        return std::nullopt;
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return std::nullopt;
    }
    return Listener{std::move(fd), ntohs(address.sin_port)};
}

void serve_connection(Fd client, const std::optional<RelayTarget>& target)
{
    auto connection = std::make_shared<Connection>();
    connection->client = std::move(client);
    if (!target)
    {
        start_detached([connection] { pump(connection->client.get(), connection->client.get()); });
        return;
    }
    start_detached([connection, where = *target] {
        connection->upstream = connect_to(where);
        hold_if_stalled();
        if (!connection->upstream.valid())
        {
            return;
        }
        // The other direction on a second thread; the last one out closes both sockets.
        start_detached([connection] { pump(connection->upstream.get(), connection->client.get()); });
        pump(connection->client.get(), connection->upstream.get());
    });
}

void stall_relays()
{
    relays_stalled.store(true);
}

} // namespace velmora::fake
