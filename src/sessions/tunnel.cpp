/*
 * Builds the AWS CLI arguments for a port-forwarding session and recognises, in text from that
 * command, the session id, the ready line and a few known failures. It also deals with local
 * ports: probing one with a real bind, searching upwards for a free one, and finding clashes among
 * saved definitions. These are free functions that share no mutable state. The ports gathered by
 * local_ports_of have the form next_free_port takes as its skip list.
 */
#include "sessions/tunnel.h"

#include "core/json_text.h"
#include "core/text.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace velmora::sessions
{

namespace
{

// The form the orphan scan and the tool both read; a stray byte becomes U+FFFD rather than failing the start.
void append_json_string(std::string& out, std::string_view text)
{
    core::append_json_string(out, core::decode_utf8_lossy(text));
}

// Session Manager document parameters map each name to a list of strings, so even a single port
// number goes out as a quoted string inside an array.
void append_member(std::string& out, std::string_view key, std::string_view value)
{
    append_json_string(out, key);
    out += ": [";
    append_json_string(out, value);
    out += "]";
}

// Remote port 5432 and local port 15432 give {"portNumber": ["5432"], "localPortNumber":
// ["15432"]}. Pass with_host only when remote_host holds a value, since it is dereferenced here
// unchecked.
std::string parameters_text(const TunnelSpec& spec, bool with_host)
{
    std::string out = "{";
    append_member(out, "portNumber", std::to_string(spec.remote_port));
    out += ", ";
    append_member(out, "localPortNumber", std::to_string(spec.local_port));
    if (with_host)
    {
        out += ", ";
        append_member(out, "host", *spec.remote_host);
    }
    out += "}";
    return out;
}

// An empty string counts as absent, so session_args never emits an option with an empty value
// after it.
bool non_empty(const std::optional<std::string>& text)
{
    return text.has_value() && !text->empty();
}

// Unlike std::isspace, this ignores the locale and is defined for negative char values, which
// non-ASCII bytes can produce.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::vector<std::string> session_args(const TunnelSpec& spec)
{
    std::vector<std::string> args = {"ssm", "start-session", "--target", spec.target_instance};
    if (spec.credential_env.empty())
    {
        args.insert(args.end(), {"--profile", spec.profile});
    }
    if (non_empty(spec.region))
    {
        args.insert(args.end(), {"--region", *spec.region});
    }
    // One flag picks both the document and its parameters, so the two cannot disagree about
    // whether a host is given.
    const bool with_host = non_empty(spec.remote_host);
    args.insert(args.end(), {"--document-name", with_host ? DOCUMENT_REMOTE_HOST : DOCUMENT_LOCAL, "--parameters",
                             parameters_text(spec, with_host)});
    return args;
}

// The prefix may stand anywhere in the line, and the id runs to the next white space: "Starting
// session with SessionId: abc-1 x" gives "abc-1".
std::optional<std::string> parse_session_id(std::string_view line)
{
    const std::string_view prefix = SESSION_ID_PREFIX;
    for (std::size_t at = line.find(prefix); at != std::string_view::npos; at = line.find(prefix, at + 1))
    {
        std::size_t begin = at + prefix.size();
        while (begin < line.size() && is_space(line[begin]))
        {
            ++begin;
        }
        std::size_t end = begin;
        while (end < line.size() && !is_space(line[end]))
        {
            ++end;
        }
        // With nothing but white space after the prefix there is no id here, and the search moves
        // on to a later occurrence.
        if (end > begin)
        {
            return std::string(line.substr(begin, end - begin));
        }
    }
    return std::nullopt;
}

bool is_running_marker(std::string_view line)
{
    if (line.find(WAITING_MARKER) != std::string_view::npos)
    {
        return true;
    }
    const std::string_view suffix = RUNNING_MARKER_SUFFIX;
    for (std::size_t at = line.find(suffix); at != std::string_view::npos; at = line.find(suffix, at + 1))
    {
        // Walks back from the suffix over the digits. In "Port 15432 opened for sessionId" the
        // suffix starts at 10, digits stops at 5, and the text before it is "Port ".
        std::size_t digits = at;
        while (digits > 0 && is_digit(line[digits - 1]))
        {
            --digits;
        }
        // At least one digit is required; otherwise "Port  opened for sessionId", with two spaces
        // and no number, would pass.
        if (digits < at && line.substr(0, digits).ends_with("Port "))
        {
            return true;
        }
    }
    return false;
}

std::optional<KnownFailure> friendly_failure(std::string_view output)
{
    // Views of string literals let the table be constexpr; the result gets its own copies.
    struct Row
    {
        std::string_view sought;
        std::string_view cause;
        std::string_view next_action;
    };
    static constexpr std::array<Row, 5> ROWS = {{
        {"SessionManagerPlugin is not found", "The session-manager-plugin binary could not be found.",
         "Re-run the environment check on the setup screen."},
        {"TargetNotConnected", "The SSM agent on this instance isn't reporting.",
         "Is the instance running and does it have the right instance profile?"},
        {"AccessDeniedException", "Your IAM identity can't start sessions on this instance.",
         "Check the IAM policy for this identity \u2014 see the README for the minimum policy."},
        // The sign-in ran out under a running or starting tunnel: a new sign-in starts it again by itself.
        {"ExpiredTokenException", "The profile's sign-in has expired.",
         "Sign in again; the tunnel starts again once you have."},
        {"Error when retrieving token from sso", "The profile's sign-in has expired.",
         "Sign in again; the tunnel starts again once you have."},
    }};
    // Table order decides, not position in the output: text naming AccessDeniedException first and
    // TargetNotConnected later still yields the TargetNotConnected row.
    for (const Row& row : ROWS)
    {
        if (output.find(row.sought) != std::string_view::npos)
        {
            return KnownFailure{std::string(row.cause), std::string(row.next_action)};
        }
    }
    return std::nullopt;
}

// False also covers a malformed host or a failure to create the socket, so it does not prove that
// another program holds the port.
bool local_port_available(std::int64_t port, const std::string& host)
{
    // Checked before the cast to 16 bits, which would wrap 70000 to 4464 and probe the wrong port.
    if (port < 0 || port > MAX_PORT)
    {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    {
        return false;
    }
    // No SO_REUSEADDR: a port in TIME_WAIT must read as taken, like a listening one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    // Binding is enough to learn the answer, without listening; the close that follows gives the
    // port back.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

std::string TunnelSpec::destination() const
{
    return fmt::format("{}:{}", remote_host.value_or(target_instance), remote_port);
}

// From start 8080 with 8081 in skip, 8081 is passed over and 8082 is the first port probed. The
// start port itself is never tried, and a start of 65535 yields nothing.
std::optional<std::int64_t> next_free_port(std::int64_t start, std::span<const std::int64_t> skip, std::int64_t limit,
                                           const std::string& host)
{
    for (std::int64_t candidate = start + 1; candidate <= start + limit && candidate <= MAX_PORT; ++candidate)
    {
        // The skip list is searched first, which saves opening a socket for a port that would be
        // refused anyway.
        if (std::find(skip.begin(), skip.end(), candidate) == skip.end() && local_port_available(candidate, host))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

// Keeps the order of the definitions and any repeated ports; without exclude_id every definition
// contributes.
std::vector<std::int64_t> local_ports_of(std::span<const core::TunnelDef> definitions,
                                         const std::optional<std::string>& exclude_id)
{
    std::vector<std::int64_t> ports;
    ports.reserve(definitions.size());
    for (const core::TunnelDef& definition : definitions)
    {
        if (!exclude_id || definition.id != *exclude_id)
        {
            ports.push_back(definition.local_port);
        }
    }
    return ports;
}

// Compares saved numbers only and does not probe the port. The match is returned as a copy, so it
// does not depend on the span's lifetime.
std::optional<core::TunnelDef> duplicate_local_port(std::span<const core::TunnelDef> existing,
                                                    std::int64_t candidate_port,
                                                    const std::optional<std::string>& exclude_id)
{
    for (const core::TunnelDef& definition : existing)
    {
        // Leaves out the definition being compared, which would otherwise clash with its own saved
        // port.
        if (exclude_id && definition.id == *exclude_id)
        {
            continue;
        }
        if (definition.local_port == candidate_port)
        {
            return definition;
        }
    }
    return std::nullopt;
}

} // namespace velmora::sessions
