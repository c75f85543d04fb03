#pragma once

// Small servers that speak just enough of a protocol for a tunnel check to get its answer, on 127.0.0.1 and an
// ephemeral port. Each runs one poll loop on a thread of its own from construction to destruction, serving any
// number of connections at once.

#include "core/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace velmora::test
{

enum class Protocol
{
    POSTGRES,  // 'N' to an SSLRequest
    MYSQL,     // a protocol-10 greeting on accept
    REDIS,     // +PONG to PING (or -NOAUTH), -ERR to anything else
    MEMCACHED, // VERSION 1.6.21 to "version", ERROR to anything else
    HTTP,      // HTTP/1.0 200 OK to a request, then closes
    GREETING,  // an SSH banner on accept
    SILENT,    // accepts and reads, never speaks
    CLOSING,   // accepts and closes at once
};

struct ProtocolOptions
{
    // A slow server: every answer goes out this long after its request (or the accept, when the server speaks
    // first).
    std::chrono::milliseconds answer_delay{0};
    // Only the first this many connections are slow (0: all of them): a server that was slow once.
    int slow_connections = 0;
    // Redis answers PING with "-NOAUTH Authentication required." as a server with a password does.
    bool requires_auth = false;
};

inline constexpr const char* SSH_BANNER = "SSH-2.0-OpenSSH_9.2";
inline constexpr const char* MYSQL_SERVER_VERSION = "8.0.36";

class ProtocolServer
{
public:
    explicit ProtocolServer(Protocol protocol, ProtocolOptions options = {});
    ~ProtocolServer();
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Accepted connections the server still holds: the client has not closed them (CLOSING holds none).
    int open_connections() const { return open_.load(); }

private:
    void serve();

    const Protocol protocol_;
    const ProtocolOptions options_;
    core::UniqueFd listener_;
    core::UniqueFd wake_read_;
    core::UniqueFd wake_write_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

// A port bound on 127.0.0.1 but not listening, held for the object's life: every connect to it is refused, and
// nothing else can take it meanwhile.
class RefusingPort
{
public:
    RefusingPort();
    int port() const { return port_; }

private:
    core::UniqueFd socket_;
    int port_ = 0;
};

// The descriptors this process has open now.
std::size_t open_descriptor_count();

} // namespace velmora::test
