/*
 * Runs scripted loopback servers, each a poll loop on its own thread. What a client sends is
 * gathered per connection, answered by the branch for the protocol, and queued with a due time
 * instead of being sent at once, so a delayed answer holds up neither the loop nor other clients.
 * The loop sleeps until a socket is ready, the earliest reply falls due, or the destructor writes
 * to the wake pipe. The connection list belongs to the loop thread; a test follows it through two
 * atomic counters.
 */
#include "support/protocol_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::test
{

namespace
{

using Clock = std::chrono::steady_clock;

// A four-byte length and a four-byte request code. Just the count is checked, never the content.
constexpr std::size_t POSTGRES_SSL_REQUEST_BYTES = 8;

struct Reply
{
    Clock::time_point due;
    std::string bytes;
    bool then_close = false;
};

struct Connection
{
    core::UniqueFd fd;
    // Input not consumed yet; a request split over several reads waits here for its rest.
    std::string received;
    std::deque<Reply> replies;
    bool answered_request = false; // POSTGRES and HTTP answer one request per connection
    // Marks the connection for removal at the end of the pass. Erasing it at once would shift the
    // indexes that match the poll list.
    bool done = false;
    bool slow = true; // answer_delay applies
};

// Builds the packet as a three-byte length, a sequence id and the payload. The pieces with zero
// bytes in them pass their length explicitly, because a plain literal would be cut at the first
// zero.
std::string mysql_greeting()
{
    std::string payload = "\x0a";
    payload += MYSQL_SERVER_VERSION;
    payload += std::string("\0\x01\0\0\0", 5);                     // end of the version, connection id 1
    payload += std::string("abcdefgh\0", 9);                       // first part of the scramble, filler
    payload += std::string("\xff\xf7\xff\x02\x00\xff\xdf\x15", 8); // capabilities, charset, status, scramble length
    payload += std::string(10, '\0');                              // reserved
    payload += std::string("ijklmnopqrst\0", 13);                  // rest of the scramble
    payload += std::string("caching_sha2_password\0", 22);         // the default authentication plugin
    std::string packet;
    // Low byte first: the payload is 74 bytes here, so the length goes out as 4a 00 00.
    packet.push_back(static_cast<char>(payload.size() & 0xffU));
    packet.push_back(static_cast<char>((payload.size() >> 8U) & 0xffU));
    packet.push_back(static_cast<char>((payload.size() >> 16U) & 0xffU));
    packet.push_back('\0'); // sequence id
    return packet + payload;
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Takes one complete line out of `buffer`, without its line end.
std::optional<std::string> take_line(std::string& buffer)
{
    // An unfinished line stays in the buffer. A blank line comes back as an empty string, not as
    // nullopt, so callers looping over lines do not stop at it.
    const auto end = buffer.find('\n');
    if (end == std::string::npos)
    {
        return std::nullopt;
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
    {
        line.pop_back();
    }
    return line;
}

// The delay is the same for all replies of one connection, so the queue stays in due order and
// looking at its front is enough.
void queue_reply(const ProtocolOptions& options, Connection& connection, std::string bytes, bool then_close = false)
{
    const auto delay = connection.slow ? options.answer_delay : std::chrono::milliseconds(0);
    connection.replies.push_back({Clock::now() + delay, std::move(bytes), then_close});
}

// The servers that speak first say their piece on accept.
void greet(Protocol protocol, const ProtocolOptions& options, Connection& connection)
{
    if (protocol == Protocol::MYSQL)
    {
        queue_reply(options, connection, mysql_greeting());
    }
    else if (protocol == Protocol::GREETING)
    {
        queue_reply(options, connection, std::string(SSH_BANNER) + "\r\n");
    }
}

void answer_requests(Protocol protocol, const ProtocolOptions& options, Connection& connection)
{
    switch (protocol)
    {
    case Protocol::POSTGRES:
        // At least, not exactly, eight bytes: TCP may deliver them in parts or with more behind.
        // They are not consumed, so the flag is what prevents a second answer on the next read.
        if (!connection.answered_request && connection.received.size() >= POSTGRES_SSL_REQUEST_BYTES)
        {
            connection.answered_request = true;
            queue_reply(options, connection, "N");
        }
        break;
    case Protocol::HTTP:
        if (!connection.answered_request && connection.received.find("\r\n\r\n") != std::string::npos)
        {
            connection.answered_request = true;
            queue_reply(options, connection, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true);
        }
        break;
    case Protocol::REDIS:
        // One read may hold several commands; each gets its reply, in order.
        while (const auto line = take_line(connection.received))
        {
            const bool ping = lower(*line) == "ping";
            queue_reply(options, connection,
                        !ping                   ? "-ERR unknown command\r\n"
                        : options.requires_auth ? "-NOAUTH Authentication required.\r\n"
                                                : "+PONG\r\n");
        }
        break;
    case Protocol::MEMCACHED:
        while (const auto line = take_line(connection.received))
        {
            queue_reply(options, connection, *line == "version" ? "VERSION 1.6.21\r\n" : "ERROR\r\n");
        }
        break;
    default:
        connection.received.clear(); // the silent server, and those that speak first, ignore what they get
        break;
    }
}

void send_due_replies(Connection& connection)
{
    // Testing done first keeps replies queued behind a closing one from going out.
    while (!connection.done && !connection.replies.empty() && connection.replies.front().due <= Clock::now())
    {
        // A reference into the queue, so it must be used before pop_front destroys it.
        // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE that would
        // end the test process.
        const Reply& next = connection.replies.front();
        // Answers are a few bytes: a fresh socket's buffer always takes them whole.
        const bool sent = ::send(connection.fd.get(), next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(next.bytes.size());
        connection.done = !sent || next.then_close;
        connection.replies.pop_front();
    }
}

// Until the first reply falls due; -1 (no limit) when none is queued.
int next_wait_ms(const std::vector<Connection>& connections)
{
    std::optional<Clock::time_point> first;
    for (const auto& connection : connections)
    {
        if (!connection.replies.empty() && (!first || connection.replies.front().due < *first))
        {
            first = connection.replies.front().due;
        }
    }
    if (!first)
    {
        return -1;
    }
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the reply is due. An
    // overdue reply gives a negative number, which poll would take as no limit, so it is raised to
    // 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reads once per pass; poll reports the socket again if more is waiting.
void read_from(Protocol protocol, const ProtocolOptions& options, Connection& connection)
{
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0)
    {
        // Zero means the client closed its side. EAGAIN and EINTR only mean there was nothing to
        // read this time.
        connection.done = n == 0 || (errno != EAGAIN && errno != EINTR);
        return;
    }
    connection.received.append(buffer.data(), static_cast<std::size_t>(n));
    answer_requests(protocol, options, connection);
}

// Takes every waiting connection; answers how many there were.
int accept_all(int listener, Protocol protocol, const ProtocolOptions& options, std::vector<Connection>& connections,
               int accepted_before)
{
    // Ends at the first failed accept, which is why the listener has to be non-blocking.
    for (int accepted = 0;; ++accepted)
    {
        core::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid())
        {
            return accepted;
        }
        // The connection still counts as accepted, since continue runs the increment.
        if (protocol == Protocol::CLOSING)
        {
            continue; // closed as it goes out of scope
        }
        Connection& connection = connections.emplace_back();
        connection.fd = std::move(client);
        // With slow_connections 1, the first connection gives 0 < 1 and is slow, the second 1 < 1
        // and is not. This has to be set before greet, which already queues with the delay.
        connection.slow = options.slow_connections == 0 || accepted_before + accepted < options.slow_connections;
        greet(protocol, options, connection);
    }
}

} // namespace

ProtocolServer::ProtocolServer(Protocol protocol, ProtocolOptions options)
    : protocol_(protocol), options_(options),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    // The port stays 0, so the system picks a free one and getsockname reads it back into the same
    // struct. The pipe comes last in the chain: whichever step fails, no raw descriptor is left
    // open.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::array<int, 2> wake{-1, -1};
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    {
        throw std::runtime_error("cannot start a protocol server");
    }
    port_ = ntohs(address.sin_port);
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // Started last, since the loop uses the listener and the wake pipe from its first pass.
    thread_ = std::thread([this] { serve(); });
}

// The join comes before the members are destroyed, so the loop never polls a closed descriptor.
ProtocolServer::~ProtocolServer()
{
    const char stop = 's';
    (void)!::write(wake_write_.get(), &stop, 1);
    thread_.join();
}

void ProtocolServer::serve()
{
    std::vector<Connection> connections;
    for (;;)
    {
        // Rebuilt on each pass: slot 0 is the wake pipe, slot 1 the listener, and connection i
        // sits at i + 2.
        std::vector<pollfd> polled{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const auto& connection : connections)
        {
            polled.push_back({connection.fd.get(), POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), next_wait_ms(connections)) < 0 && errno != EINTR)
        {
            return;
        }
        if (polled[0].revents != 0)
        {
            return; // the connections close with `connections`
        }
        // Reading comes before accepting, because new connections have no slot in this pass's poll
        // list.
        for (std::size_t i = 0; i < connections.size(); ++i)
        {
            if (polled[i + 2].revents != 0)
            {
                read_from(protocol_, options_, connections[i]);
            }
        }
        if (polled[1].revents != 0)
        {
            accepted_ += accept_all(listener_.get(), protocol_, options_, connections, accepted_.load());
        }
        // Goes over all connections, not just the ready ones: a reply may be due through the
        // timeout alone, and one without delay leaves in the pass that queued it.
        for (auto& connection : connections)
        {
            send_due_replies(connection);
        }
        std::erase_if(connections, [](const Connection& connection) { return connection.done; });
        // Stored after accepted_, so a test can briefly see a new accept that is not yet counted
        // as open.
        open_ = static_cast<int>(connections.size());
    }
}

// There is no listen() call, and that is what makes the system refuse connects.
RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket_.valid() || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

// The directory being listed is itself open and counted, so compare two results instead of relying
// on one as an absolute number.
std::size_t open_descriptor_count()
{
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

} // namespace velmora::test
