#include "relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace velmora::fake
{

namespace
{

constexpr int LISTEN_BACKLOG = 64;
constexpr std::size_t RELAY_CHUNK_BYTES = 16384;

// Copies until end of stream or an error, then passes the end on as a half close.
void pump(int from, int to)
{
    std::array<char, RELAY_CHUNK_BYTES> buffer{};
    for (;;)
    {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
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
                ::shutdown(to, SHUT_WR);
                return;
            }
            sent += static_cast<std::size_t>(m);
        }
    }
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
        if (!connection->upstream.valid())
        {
            return;
        }
        // The other direction on a second thread; the last one out closes both sockets.
        start_detached([connection] { pump(connection->upstream.get(), connection->client.get()); });
        pump(connection->client.get(), connection->upstream.get());
    });
}

} // namespace velmora::fake
