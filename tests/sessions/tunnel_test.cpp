#include "sessions/tunnel.h"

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

TunnelDef make_def(std::string id, std::string name, std::int64_t local_port = 15432,
                   std::optional<Environment> environment = std::nullopt)
{
    TunnelDef definition;
    definition.id = std::move(id);
    definition.name = std::move(name);
    definition.target_instance = "i-0123456789abcdef0";
    definition.remote_port = 5432;
    definition.local_port = local_port;
    definition.environment = environment;
    return definition;
}

ActiveSession make_session(std::string key, std::string profile, SessionState state,
                           std::optional<std::int64_t> local_port = std::nullopt)
{
    ActiveSession session;
    session.key = std::move(key);
    session.profile = std::move(profile);
    session.state = state;
    session.local_port = local_port;
    return session;
}

TunnelRow make_row(TunnelDef definition, std::optional<SessionState> state = std::nullopt)
{
    TunnelRow row{std::move(definition), "dev", std::nullopt};
    if (state)
    {
        row.session = make_session(row.definition.id, "dev", *state);
    }
    return row;
}

std::vector<std::string> ids_of(const std::vector<TunnelRow>& rows)
{
    std::vector<std::string> ids;
    for (const TunnelRow& row : rows)
    {
        ids.push_back(row.definition.id);
    }
    return ids;
}

// --- argument list ---

TunnelSpec base_spec()
{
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
    const std::string long_id(200'000, 'x');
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
    struct Case
    {
        const char* output;
        std::optional<KnownFailure> expected;
    };
    const Case cases[] = {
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
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&&) = delete;

    explicit Socket(int fd) : fd_(fd) {}

    // Binds and listens on `port` (0: an ephemeral one); false when the port is taken.
    bool listen_on(std::uint16_t port, bool reuse_address = false)
    {
        const int on = reuse_address ? 1 : 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = loopback(port);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0;
    }

    bool connect_to(std::uint16_t port)
    {
        sockaddr_in address = loopback(port);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    Socket accept_one() const { return Socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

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
    listener.close();

    EXPECT_FALSE(local_port_available(port));
}

TEST(TunnelPortProbe, RefusesPortsOutsideTheRangeAndUnusableHosts)
{
    EXPECT_FALSE(local_port_available(65536));
    EXPECT_FALSE(local_port_available(-1));
    EXPECT_FALSE(local_port_available(1'000'000));
    EXPECT_FALSE(local_port_available(15432, "not-an-address"));
}

TEST(TunnelPortProbe, NextFreePortSkipsTakenPortsAndGivesUpAtTheLimit)
{
    auto [first, second] = listen_on_two_adjacent_ports();
    const std::int64_t start = first.port() - 1;
    const std::int64_t second_port = second.port();

    EXPECT_EQ(next_free_port(start, 2), std::nullopt);
    const std::optional<std::int64_t> free_port = next_free_port(start);
    ASSERT_TRUE(free_port.has_value());
    EXPECT_GT(*free_port, second_port);
    EXPECT_LE(*free_port, start + 100);

    second.close();
    EXPECT_EQ(next_free_port(start), second_port);
}

TEST(TunnelPortProbe, NextFreePortNeverOffersAPortAbove65535)
{
    EXPECT_EQ(next_free_port(65535), std::nullopt);
    const std::optional<std::int64_t> near_top = next_free_port(65534);
    EXPECT_TRUE(!near_top || *near_top == 65535);
}

// --- duplicate ports ---

TEST(TunnelDuplicatePort, FindsTheFirstOtherDefinitionUsingThePort)
{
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
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.expected_id);
    }
    EXPECT_EQ(duplicate_local_port({}, 15432), std::nullopt);
}

// --- session map and log ring ---

TEST(TunnelSessionMap, ReplacesASessionInPlaceAndKeepsFirstCreationOrder)
{
    SessionMap sessions;
    sessions.insert_or_assign(make_session("b", "dev", SessionState::RUNNING));
    const ActiveSession& a = sessions.insert_or_assign(make_session("a", "dev", SessionState::STARTING));
    for (int i = 0; i < 100; ++i)
    {
        sessions.insert_or_assign(make_session("x" + std::to_string(i), "dev", SessionState::IDLE));
    }
    sessions.insert_or_assign(make_session("b", "prod", SessionState::FAILED));

    ASSERT_EQ(sessions.size(), 102U);
    EXPECT_EQ(sessions.begin()->key, "b");
    EXPECT_EQ(sessions.begin()->profile, "prod");
    EXPECT_EQ(&a, sessions.find("a")) << "earlier sessions stay where they are";
    EXPECT_EQ(sessions.find("missing"), nullptr);
}

TEST(TunnelLogBuffer, DropsTheOldestLineWhenAppendingBeyondCapacity)
{
    ActiveSession session;
    for (int i = 1; i <= 501; ++i)
    {
        session.log_buffer.append("line " + std::to_string(i));
    }
    EXPECT_EQ(session.log_buffer.size(), 500U);
    EXPECT_EQ(*session.log_buffer.begin(), "line 2");
    EXPECT_EQ(session.log_buffer.back(), "line 501");
    EXPECT_EQ(session.log_buffer.tail(2), (std::vector<std::string>{"line 500", "line 501"}));
    EXPECT_EQ(LineRing(3).tail(20), std::vector<std::string>{});
}

TEST(TunnelLogBuffer, ACopyKeepsItsLinesWhileTheOriginalGoesOnAppending)
{
    LineRing original(2);
    original.append("one");
    const LineRing snapshot = original;
    original.append("two");
    original.append("three");
    LineRing second_copy = snapshot;
    second_copy.append("own");

    EXPECT_EQ(std::vector<std::string>(snapshot.begin(), snapshot.end()), std::vector<std::string>{"one"});
    EXPECT_EQ(std::vector<std::string>(original.begin(), original.end()),
              (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(std::vector<std::string>(second_copy.begin(), second_copy.end()),
              (std::vector<std::string>{"one", "own"}));
}

// --- rows ---

TEST(TunnelRow, DerivesStateToggleAndEndpointFromTheSession)
{
    struct Case
    {
        const char* label;
        std::optional<SessionState> state; // absent: no session
        std::optional<std::int64_t> session_port;
        SessionState expected_state;
        bool active;
        const char* toggle;
        bool can_toggle;
        const char* endpoint;
    };
    const Case cases[] = {
        {"no session", std::nullopt, std::nullopt, SessionState::IDLE, false, "Start", true, "127.0.0.1:15432"},
        {"idle", SessionState::IDLE, 16000, SessionState::IDLE, false, "Start", true, "127.0.0.1:16000"},
        {"starting", SessionState::STARTING, 16000, SessionState::STARTING, true, "Stop", true, "127.0.0.1:16000"},
        {"running", SessionState::RUNNING, 16000, SessionState::RUNNING, true, "Stop", true, "127.0.0.1:16000"},
        {"stopping", SessionState::STOPPING, 16000, SessionState::STOPPING, true, "Stop", false, "127.0.0.1:16000"},
        {"failed", SessionState::FAILED, std::nullopt, SessionState::FAILED, false, "Retry", true,
         "127.0.0.1:15432"},
        {"session port zero", SessionState::RUNNING, 0, SessionState::RUNNING, true, "Stop", true,
         "127.0.0.1:15432"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TunnelRow row = make_row(make_def("t", "T", 15432), c.state);
        if (row.session)
        {
            row.session->local_port = c.session_port;
        }
        EXPECT_EQ(row.state(), c.expected_state);
        EXPECT_EQ(row.is_active(), c.active);
        EXPECT_EQ(row.toggle_label(), c.toggle);
        EXPECT_EQ(row.can_toggle(), c.can_toggle);
        EXPECT_EQ(row.endpoint(), c.endpoint);
    }
}

// --- visibility ---

class TunnelVisibility : public ::testing::Test
{
protected:
    TunnelVisibility()
    {
        profiles_["dev"].tunnels = {make_def("d1", "Dev db"), make_def("d2", "Dev cache")};
        profiles_["prod"].tunnels = {make_def("p1", "Prod db"), make_def("p2", "Prod cache"),
                                     make_def("p3", "Prod search")};
    }

    core::ProfileMap profiles_;
    SessionMap sessions_;
};

TEST_F(TunnelVisibility, ListsTheCurrentProfileInSavedOrderWithItsSessions)
{
    sessions_.insert_or_assign(make_session("d2", "dev", SessionState::RUNNING, 16000));
    sessions_.insert_or_assign(make_session("gone", "dev", SessionState::RUNNING));

    const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions_);

    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(rows[0].profile, "dev");
    EXPECT_FALSE(rows[0].session.has_value());
    EXPECT_EQ(rows[0].toggle_label(), "Start");
    EXPECT_EQ(rows[0].endpoint(), "127.0.0.1:15432");
    ASSERT_TRUE(rows[1].session.has_value());
    EXPECT_EQ(rows[1].state(), SessionState::RUNNING);
    EXPECT_EQ(rows[1].endpoint(), "127.0.0.1:16000");
}

TEST_F(TunnelVisibility, KeepsOtherProfilesTunnelsOnlyWhileActiveAndStillDefined)
{
    struct Case
    {
        SessionState state;
        bool listed;
    };
    const Case cases[] = {
        {SessionState::STARTING, true}, {SessionState::RUNNING, true}, {SessionState::STOPPING, true},
        {SessionState::IDLE, false},    {SessionState::FAILED, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(state_name(c.state));
        SessionMap sessions;
        sessions.insert_or_assign(make_session("p2", "prod", c.state));
        sessions.insert_or_assign(make_session("deleted", "prod", SessionState::RUNNING));

        const std::vector<TunnelRow> rows = visible_tunnels("dev", profiles_, sessions);

        if (c.listed)
        {
            ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2", "p2"}));
            EXPECT_EQ(rows[2].profile, "prod");
            EXPECT_EQ(rows[2].definition.name, "Prod cache");
            EXPECT_EQ(rows[2].toggle_label(), "Stop");
        }
        else
        {
            EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"d1", "d2"}));
        }
    }
}

TEST_F(TunnelVisibility, AddsOtherProfilesInManagerOrderAndNeverListsAnIdTwice)
{
    sessions_.insert_or_assign(make_session("p3", "prod", SessionState::RUNNING));
    sessions_.insert_or_assign(make_session("d1", "prod", SessionState::RUNNING));
    sessions_.insert_or_assign(make_session("p1", "prod", SessionState::STARTING));
    sessions_.insert_or_assign(make_session("x", "elsewhere", SessionState::RUNNING));

    EXPECT_EQ(ids_of(visible_tunnels("dev", profiles_, sessions_)),
              (std::vector<std::string>{"d1", "d2", "p3", "p1"}));
    EXPECT_EQ(ids_of(visible_tunnels("new-profile", profiles_, sessions_)),
              (std::vector<std::string>{"p3", "p1"}));
}

// --- sorting ---

TEST(TunnelSorting, SortsByNameIgnoringCaseThenIdAndReversesWholly)
{
    const std::vector<TunnelRow> rows = {
        make_row(make_def("b1", "beta")),      make_row(make_def("a2", "Alpha")),
        make_row(make_def("a1", "alpha")),     make_row(make_def("z1", "\u00c9b")),
        make_row(make_def("z2", "\u00e9a")), make_row(make_def("c1", "Zeta")),
    };
    const std::vector<std::string> ascending = {"a1", "a2", "b1", "c1", "z2", "z1"};

    EXPECT_EQ(ids_of(sort_tunnel_rows(rows)), ascending);
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::NAME, true)),
              std::vector<std::string>(ascending.rbegin(), ascending.rend()));
}

TEST(TunnelSorting, SortsByStatusFlippingOnlyTheRankWhenDescending)
{
    const std::vector<TunnelRow> rows = {
        make_row(make_def("i2", "zulu")),
        make_row(make_def("r2", "romeo"), SessionState::RUNNING),
        make_row(make_def("f1", "foxtrot"), SessionState::FAILED),
        make_row(make_def("i1", "India"), SessionState::IDLE),
        make_row(make_def("s1", "sierra"), SessionState::STARTING),
        make_row(make_def("r1", "Alpha"), SessionState::RUNNING),
        make_row(make_def("t1", "tango"), SessionState::STOPPING),
    };

    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::STATUS)),
              (std::vector<std::string>{"r1", "r2", "s1", "t1", "f1", "i1", "i2"}));
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::STATUS, true)),
              (std::vector<std::string>{"i1", "i2", "f1", "t1", "s1", "r1", "r2"}));
}

TEST(TunnelSorting, SortsByTheConfiguredPortNotTheSessionPort)
{
    std::vector<TunnelRow> rows = {
        make_row(make_def("c", "c", 3000)),
        make_row(make_def("b", "b", 2000), SessionState::RUNNING),
        make_row(make_def("a", "a", 3000)),
        make_row(make_def("d", "d", 1000)),
    };
    rows[1].session->local_port = 9000;

    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::PORT)), (std::vector<std::string>{"d", "b", "a", "c"}));
    EXPECT_EQ(ids_of(sort_tunnel_rows(rows, TunnelSortField::PORT, true)),
              (std::vector<std::string>{"a", "c", "b", "d"}));
}

TEST(TunnelSorting, KeepsInputOrderOfFullTiesInBothDirections)
{
    std::vector<TunnelRow> rows;
    for (const char* profile : {"first", "second", "third"})
    {
        TunnelRow row = make_row(make_def("same", "Same", 4000), SessionState::RUNNING);
        row.profile = profile;
        rows.push_back(row);
    }
    for (const TunnelSortField by : {TunnelSortField::NAME, TunnelSortField::STATUS, TunnelSortField::PORT})
    {
        for (const bool descending : {false, true})
        {
            SCOPED_TRACE(std::string(to_text(by)) + (descending ? " descending" : " ascending"));
            const std::vector<TunnelRow> sorted = sort_tunnel_rows(rows, by, descending);
            ASSERT_EQ(sorted.size(), 3U);
            EXPECT_EQ(sorted[0].profile, "first");
            EXPECT_EQ(sorted[1].profile, "second");
            EXPECT_EQ(sorted[2].profile, "third");
        }
    }
}

// --- grouping ---

TEST(TunnelGrouping, PutsEveryNonIdleSessionUnderActiveAndTheRestByEnvironment)
{
    const std::vector<TunnelRow> rows = {
        make_row(make_def("none1", "n", 1, std::nullopt)),
        make_row(make_def("prod-failed", "p", 1, Environment::PROD), SessionState::FAILED),
        make_row(make_def("dev1", "d", 1, Environment::DEV)),
        make_row(make_def("prod1", "p", 1, Environment::PROD), SessionState::IDLE),
        make_row(make_def("dev-running", "d", 1, Environment::DEV), SessionState::RUNNING),
        make_row(make_def("dev2", "d", 1, Environment::DEV)),
        make_row(make_def("staging1", "s", 1, Environment::STAGING)),
    };

    const std::vector<TunnelGroup> groups = group_tunnel_rows(rows);

    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    for (const TunnelGroup& group : groups)
    {
        seen.emplace_back(group.label, ids_of(group.rows));
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Active", {"prod-failed", "dev-running"}},
        {"Production", {"prod1"}},
        {"Staging", {"staging1"}},
        {"Dev", {"dev1", "dev2"}},
        {"No environment", {"none1"}},
    };
    EXPECT_EQ(seen, expected);
}

TEST(TunnelGrouping, ListsNoGroupForNoRows)
{
    EXPECT_TRUE(group_tunnel_rows({}).empty());
    const std::vector<TunnelGroup> local_only =
        group_tunnel_rows({make_row(make_def("l", "l", 1, Environment::LOCAL))});
    ASSERT_EQ(local_only.size(), 1U);
    EXPECT_EQ(local_only[0].label, "Local");
}

} // namespace
} // namespace velmora::sessions
