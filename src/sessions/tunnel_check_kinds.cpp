// What each kind of tunnel check sends and what counts as its answer; no sockets here.

#include "sessions/tunnel_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::sessions
{

namespace
{

// A line this long without its end still shows that something answered.
constexpr std::size_t LINE_LIMIT_BYTES = 512;
constexpr std::size_t DETAIL_LIMIT_CHARS = 80;
constexpr std::size_t MYSQL_HEADER_BYTES = 4;

// The PostgreSQL SSLRequest: length 8, then the code 80877103, both big-endian. The server answers one byte
// before anything else, and it is the only request a server answers without credentials.
constexpr std::string_view POSTGRES_SSL_REQUEST{"\x00\x00\x00\x08\x04\xd2\x16\x2f", 8};

// Server text made safe for a log line: its first line, printable ASCII only, cut short.
std::string printable(std::string_view text)
{
    text = text.substr(0, std::min(text.find_first_of("\r\n"), DETAIL_LIMIT_CHARS));
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

std::optional<std::string> first_line(std::string_view received)
{
    if (received.find('\n') == std::string_view::npos && received.size() < LINE_LIMIT_BYTES)
    {
        return std::nullopt;
    }
    return "answered: " + printable(received);
}

std::optional<std::string> postgres_answer(std::string_view received)
{
    if (received.empty())
    {
        return std::nullopt;
    }
    switch (received.front())
    {
    case 'S':
        return std::string("answered the SSLRequest: S (TLS offered)");
    case 'N':
        return std::string("answered the SSLRequest: N (no TLS)");
    default:
        // A server too old for the request answers with an error message; it still answered.
        return fmt::format("answered the SSLRequest with byte 0x{:02x}", static_cast<unsigned char>(received.front()));
    }
}

std::optional<std::string> mysql_answer(std::string_view received)
{
    if (received.size() <= MYSQL_HEADER_BYTES)
    {
        return std::nullopt;
    }
    const std::string_view payload = received.substr(MYSQL_HEADER_BYTES);
    const auto type = static_cast<unsigned char>(payload.front());
    if (type == 0x0a)
    {
        const std::size_t end = payload.find('\0', 1);
        if (end == std::string_view::npos)
        {
            return std::string("greeting, protocol 10");
        }
        return "greeting from server " + printable(payload.substr(1, end - 1));
    }
    if (type == 0xff)
    {
        // Sent instead of a greeting, e.g. to a host the server does not let in: the path works.
        return std::string("error packet instead of a greeting");
    }
    return fmt::format("greeting packet of type 0x{:02x}", type);
}

} // namespace

std::string_view check_request(CheckKind kind)
{
    switch (kind)
    {
    case CheckKind::POSTGRES:
        return POSTGRES_SSL_REQUEST;
    case CheckKind::REDIS:
        return "PING\r\n";
    case CheckKind::MEMCACHED:
        return "version\r\n";
    case CheckKind::HTTP:
        return "HEAD / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    default:
        return {};
    }
}

std::optional<std::string> recognise_answer(CheckKind kind, std::string_view received)
{
    switch (kind)
    {
    case CheckKind::POSTGRES:
        return postgres_answer(received);
    case CheckKind::MYSQL:
        return mysql_answer(received);
    case CheckKind::REDIS:
    case CheckKind::MEMCACHED:
    case CheckKind::HTTP:
        return first_line(received);
    case CheckKind::GREETING:
        if (received.empty())
        {
            return std::nullopt;
        }
        return "greeting: " + printable(received);
    default:
        return std::nullopt;
    }
}

} // namespace velmora::sessions
