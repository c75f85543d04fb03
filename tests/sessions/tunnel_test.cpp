/*
 * Exercises the free functions behind tunnel sessions in four groups: building the argument list
 * from a spec, reading output lines, probing for a free local port, and finding a definition that
 * already uses a port. Most groups run a table of cases in a loop, with SCOPED_TRACE naming the
 * row that failed. The port tests instead bind real loopback sockets through the Socket helper, so
 * the order in which they listen, connect and close decides what the probe sees. Leaks are checked
 * by counting entries in /proc/self/fd, which ties that test to a system with such a directory.
 */
#include "sessions/tunnel.h"

#include "sessions/tunnel_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace velmora::sessions
{
namespace
{

using core::Environment;
using core::TunnelDef;
using namespace velmora::sessions::fixtures;

// --- argument list ---

TunnelSpec base_spec()
{
    // Region and remote host are left unset, so each test adds only what it varies. The two ports
    // differ so that swapping them in the parameters would show.
    TunnelSpec spec;
    spec.tunnel_id = "t1";
    spec.name = "db";
    spec.profile = "dev";
    spec.aws_binary = "/usr/local/bin/aws";
    spec.target_instance = "i-0123456789abcdef0";
    spec.local_port = 15432;
    spec.remote_port = 5432;
    return spec;
}

TEST(TunnelSessionArgs, BuildsTheExactArgumentListForEveryKindOfTunnel)
{
    // Compared as text, not as parsed JSON: the ports are strings inside arrays, and even the
    // spaces after colons and commas count.
    const std::string local_params = R"({"portNumber": ["5432"], "localPortNumber": ["15432"]})";
    const auto host_params = [](const std::string& escaped_host) {
        return R"({"portNumber": ["5432"], "localPortNumber": ["15432"], "host": [")" + escaped_host + R"("]})";
    };
    const std::vector<std::string> head = {"ssm", "start-session", "--target", "i-0123456789abcdef0", "--profile",
                                           "dev"};
    const auto with_head = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = head;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    struct Case
    {
        const char* label;
        std::optional<std::string> region;
        std::optional<std::string> remote_host;
        std::vector<std::string> expected;
    };
    // Empty region and empty host must act like unset ones: no --region flag, and the document
    // without a remote host. For the astral case, U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D give d83d and its low ten bits 0x200 give de00.
    const Case cases[] = {
        {"no region, no host", std::nullopt, std::nullopt,
         with_head({"--document-name", "AWS-StartPortForwardingSession", "--parameters", local_params})},
        {"region", "eu-west-1", std::nullopt,
         with_head({"--region", "eu-west-1", "--document-name", "AWS-StartPortForwardingSession", "--parameters",
                    local_params})},
        {"empty region is left out", "", std::nullopt,
         with_head({"--document-name", "AWS-StartPortForwardingSession", "--parameters", local_params})},
        {"remote host comes last", "us-east-1", "db.example.internal",
         with_head({"--region", "us-east-1", "--document-name", "AWS-StartPortForwardingSessionToRemoteHost",
                    "--parameters", host_params("db.example.internal")})},
        {"empty host forwards to the instance", std::nullopt, "",
         with_head({"--document-name", "AWS-StartPortForwardingSession", "--parameters", local_params})},
        {"non-ASCII host as \\u escapes", std::nullopt, "d\u00e9j\u00e0.example",
         with_head({"--document-name", "AWS-StartPortForwardingSessionToRemoteHost", "--parameters",
                    host_params(R"(d\u00e9j\u00e0.example)")})},
        {"astral character as a surrogate pair", std::nullopt, "\U0001F600",
         with_head({"--document-name", "AWS-StartPortForwardingSessionToRemoteHost", "--parameters",
                    host_params(R"(\ud83d\ude00)")})},
        {"quote, backslash and control characters", std::nullopt, "a\"b\\c\n\x01",
         with_head({"--document-name", "AWS-StartPortForwardingSessionToRemoteHost", "--parameters",
                    host_params(R"(a\"b\\c\n\u0001)")})},
        {"invalid UTF-8 becomes the replacement character", std::nullopt, "x\xFFy",
         with_head({"--document-name", "AWS-StartPortForwardingSessionToRemoteHost", "--parameters",
                    host_params(R"(x\ufffdy)")})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TunnelSpec spec = base_spec();
        spec.region = c.region;
        spec.remote_host = c.remote_host;
        EXPECT_EQ(session_args(spec), c.expected);
    }
}

TEST(TunnelSessionArgs, PassesNamesThroughAsSingleArgumentsWithoutQuoting)
{
    TunnelSpec spec = base_spec();
    spec.profile = "my profile; rm -rf ~";
    spec.target_instance = "i-0aaaaaaaaaaaaaaaa";
    spec.region = "Ré gion";
    const std::vector<std::string> args = session_args(spec);
    // Six leading arguments, then two each for region, document name and parameters. It has to be
    // an ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(args.size(), 12U);
    EXPECT_EQ(args[3], "i-0aaaaaaaaaaaaaaaa");
    EXPECT_EQ(args[5], "my profile; rm -rf ~");
    EXPECT_EQ(args[7], "Ré gion");
}

// --- output lines ---

TEST(TunnelOutput, ReadsTheSessionIdUpToTheFirstWhiteSpace)
{
    struct Case
    {
        std::string line;
        std::optional<std::string> expected;
    };
    // Long enough to show that the id is not cut at some fixed length.
    const std::string long_id(200'000, 'x');
    // The marker may sit anywhere in the line but must match in case, and the blanks after its
    // colon are optional. A marker followed by nothing but blanks gives no id rather than an empty
    // one.
    const Case cases[] = {
        {"Starting session with SessionId: alice-0a1b2c3d4e5f", "alice-0a1b2c3d4e5f"},
        {"Starting session with SessionId:alice-0a1b2c3d4e5f", "alice-0a1b2c3d4e5f"},
        {"Starting session with SessionId:\t alice-1 and more text", "alice-1"},
        {"prefix noise Starting session with SessionId: bob-2\r", "bob-2"},
        {"Starting session with SessionId:   ", std::nullopt},
        {"Starting session with SessionId:", std::nullopt},
        {"starting session with sessionid: carol-3", std::nullopt},
        {"Port 15432 opened for sessionId dave-4.", std::nullopt},
        {"Starting session with SessionId: " + long_id, long_id},
    };
    for (const Case& c : cases)
    {
        // Keeps the 200,000-character row from flooding the trace.
        SCOPED_TRACE(c.line.substr(0, 80));
        EXPECT_EQ(parse_session_id(c.line), c.expected);
    }
}

TEST(TunnelOutput, RecognisesOnlyTheTwoReadyMarkers)
{
    struct Case
    {
        const char* line;
        bool ready;
    };
    // The port marker needs one or more digits with exactly one space on each side, but it may
    // start in the middle of a word, as "xPort 1" shows.
    const Case cases[] = {
        {"Waiting for connections...", true},
        {"Port 15432 opened for sessionId alice-0a1b2c3d4e5f.", true},
        {"xPort 1 opened for sessionId", true},
        {"Port opened for sessionId alice-0a1b2c3d4e5f.", false},
        {"Port  opened for sessionId alice", false},
        {"Port 12a opened for sessionId alice", false},
        {"Port 15432  opened for sessionId alice", false},
        {"port 15432 opened for sessionId alice", false},
        {"Starting session with SessionId: alice-1", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_running_marker(c.line), c.ready);
    }
}

TEST(TunnelOutput, MapsKnownFailuresToCauseAndNextActionFirstRowWins)
{
    const KnownFailure plugin{"The session-manager-plugin binary could not be found.",
                              "Re-run the environment check on the setup screen."};
    const KnownFailure not_connected{"The SSM agent on this instance isn't reporting.",
                                     "Is the instance running and does it have the right instance profile?"};
    const KnownFailure denied{"Your IAM identity can't start sessions on this instance.",
                              "Check the IAM policy for this identity \u2014 see the README for the minimum policy."};
    const KnownFailure expired{"The profile's sign-in has expired.",
                               "Sign in again; the tunnel starts again once you have."};
    struct Case
    {
        const char* output;
        std::optional<KnownFailure> expected;
    };
    // When two markers occur, the order of the known failures decides, not their position in the
    // text: AccessDeniedException comes first in one row, yet TargetNotConnected wins, and the
    // missing plugin beats that in turn. Matching respects case, and text without a marker gives
    // nothing.
    const Case cases[] = {
        {"An error occurred (ExpiredTokenException) when calling the StartSession operation: The security token "
         "included in the request is expired",
         expired},
        {"Error when retrieving token from sso: Token has expired and refresh failed", expired},
        {"SessionManagerPlugin is not found. Please refer to SessionManager Documentation", plugin},
        {"An error occurred (TargetNotConnected) when calling the StartSession operation", not_connected},
        {"line one\nAn error occurred (AccessDeniedException) when calling StartSession\nline three", denied},
        {"AccessDeniedException first\nthen TargetNotConnected", not_connected},
        {"TargetNotConnected and SessionManagerPlugin is not found", plugin},
        {"targetnotconnected", std::nullopt},
        {"Exiting session with sessionId: alice-1.", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(friendly_failure(c.output), c.expected);
    }
}

// --- port probe ---

// A TCP socket of ours on 127.0.0.1, closed on destruction.
class Socket
{
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { close(); }
    // The source is left with -1, so its destructor doesn't close the descriptor that now belongs
    // to the new object.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;

    // Takes over a descriptor that is already open; a failed accept's -1 is tolerated, since
    // close() skips negative values.
    explicit Socket(int fd) : fd_(fd) {}

    // Binds and listens on `port` (0: an ephemeral one); false when the port is taken.
    bool listen_on(std::uint16_t port, bool reuse_address = false)
    {
        const int on = reuse_address ? 1 : 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = loopback(port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0;
    }

    // The kernel completes the handshake from the listen backlog, so this returns before
    // accept_one() runs and one thread can play both ends.
    bool connect_to(std::uint16_t port)
    {
        sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    // Blocks until a connection is waiting, so call it after connect_to().
    Socket accept_one() const { return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

    // Asks the kernel, since a socket bound to port 0 learns its real number only at bind.
    std::uint16_t port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    void close()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
            // Makes a second close() harmless; otherwise the destructor could close an unrelated
            // descriptor that had since received the same number.
            fd_ = -1;
        }
    }

private:
    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    int fd_;
};

std::size_t open_descriptor_count()
{
    // The listing includes the descriptor that the iteration itself holds open, so only the
    // difference between two calls means anything.
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Two listeners on neighbouring ports: first.port() + 1 == second.port().
std::pair<Socket, Socket> listen_on_two_adjacent_ports()
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        Socket first;
        Socket second;
        // Without the upper bound, 65535 + 1 would narrow to 0 and bind the second socket to an
        // ephemeral port instead of a neighbour.
        if (first.listen_on(0) && first.port() < MAX_PORT &&
            second.listen_on(static_cast<std::uint16_t>(first.port() + 1)))
        {
            return {std::move(first), std::move(second)};
        }
    }
    ADD_FAILURE() << "no two adjacent free ports found";
    return {};
}

TEST(TunnelPortProbe, ReadsAListenedPortAsTakenAndTheFreedPortAsAvailable)
{
    Socket listener;
    ASSERT_TRUE(listener.listen_on(0));
    const std::uint16_t port = listener.port();
    // Taken while the listener is open: its close accounts for the one fewer expected at the end,
    // and a socket left over from either probe would raise the count.
    const std::size_t descriptors = open_descriptor_count();

    EXPECT_FALSE(local_port_available(port));
    listener.close();
    EXPECT_TRUE(local_port_available(port));
    EXPECT_EQ(open_descriptor_count(), descriptors - 1) << "the probe must close its socket";
}

TEST(TunnelPortProbe, ReadsAPortHeldByAJustClosedConnectionAsTaken)
{
    // A server that sets SO_REUSEADDR, as most do: its closed connection would not block a probe that set it too.
    Socket listener;
    ASSERT_TRUE(listener.listen_on(0, true));
    const std::uint16_t port = listener.port();
    Socket client;
    ASSERT_TRUE(client.connect_to(port));
    Socket served = listener.accept_one();
    // Closing the served side first leaves it in TIME_WAIT on the listened port.
    served.close();
    client.close();
    // With the listener gone too, the port is held by nothing but the closed connection, so a
    // "taken" reading can't come from a listening socket.
    listener.close();

    EXPECT_FALSE(local_port_available(port));
}

TEST(TunnelPortProbe, RefusesPortsOutsideTheRangeAndUnusableHosts)
{
    // Narrowed to 16 bits, 65536 would become 0 and -1 would become 65535, both usable in a bind,
    // so the range has to be checked on the wide value.
    EXPECT_FALSE(local_port_available(65536));
    EXPECT_FALSE(local_port_available(-1));
    EXPECT_FALSE(local_port_available(1'000'000));
    EXPECT_FALSE(local_port_available(15432, "not-an-address"));
}

TEST(TunnelPortProbe, NextFreePortSkipsTakenPortsAndGivesUpAtTheLimit)
{
    auto [first, second] = listen_on_two_adjacent_ports();
    // The search begins one above the given port. With listeners on 40000 and 40001, start is
    // 39999: a limit of 2 tries just those two and finds nothing, while the default limit must
    // give something from 40002 to 40099.
    const std::int64_t start = first.port() - 1;
    const std::int64_t second_port = second.port();

    EXPECT_EQ(next_free_port(start, {}, 2), std::nullopt);
    const std::optional<std::int64_t> free_port = next_free_port(start);
    ASSERT_TRUE(free_port.has_value());
    EXPECT_GT(*free_port, second_port);
    EXPECT_LE(*free_port, start + 100);

    second.close();
    // The first listener still holds its port, so the freed neighbour is the nearest candidate and
    // the result is exact.
    EXPECT_EQ(next_free_port(start), second_port);
    // Free now, but another saved tunnel's port: never the suggestion.
    const std::vector<std::int64_t> saved = {second_port};
    const std::optional<std::int64_t> past_saved = next_free_port(start, saved);
    ASSERT_TRUE(past_saved.has_value());
    EXPECT_GT(*past_saved, second_port);
}

TEST(TunnelPortProbe, NextFreePortNeverOffersAPortAbove65535)
{
    EXPECT_EQ(next_free_port(65535), std::nullopt);
    // Leaves 65535 as the sole candidate. Another process may hold it, so finding nothing is
    // accepted too.
    const std::optional<std::int64_t> near_top = next_free_port(65534);
    EXPECT_TRUE(!near_top || *near_top == 65535);
}

// --- duplicate ports ---

TEST(TunnelDuplicatePort, FindsTheFirstOtherDefinitionUsingThePort)
{
    // "a" and "c" share a port so that list order and exclusion can be told apart: "a" is found
    // first, and "c" only once "a" is excluded.
    const std::vector<TunnelDef> existing = {make_def("a", "A", 15432), make_def("b", "B", 16379),
                                             make_def("c", "C", 15432)};
    struct Case
    {
        const char* label;
        std::int64_t port;
        std::optional<std::string> exclude_id;
        std::optional<std::string> expected_id;
    };
    const Case cases[] = {
        {"first of two users", 15432, std::nullopt, "a"},
        {"the edited one is skipped", 15432, "a", "c"},
        {"excluding another id changes nothing", 15432, "b", "a"},
        {"only user is the edited one", 16379, "b", std::nullopt},
        {"unused port", 3306, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::optional<TunnelDef> found = duplicate_local_port(existing, c.port, c.exclude_id);
        // Reduces the result to its id, so a missing definition and an expected nullopt compare
        // equal.
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.expected_id);
    }
    EXPECT_EQ(duplicate_local_port({}, 15432), std::nullopt);
}

} // namespace
} // namespace velmora::sessions
