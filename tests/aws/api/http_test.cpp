/*
 * Tests the curl transport over real sockets on 127.0.0.1. A small HTTP server echoes requests for
 * the cases that get an answer, and a socket that never accepts serves those for refusal, time
 * limit and cancelling. The echo handler runs on the server's threads and notes each client port
 * under a mutex, from which the tests count connections. HTTP statuses come back as responses,
 * while failures to get one are exceptions of different types.
 */
#include "aws/api/http.h"

#include "aws/api/errors.h"
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

namespace velmora::aws::api
{
namespace
{

using test::LoopbackServer;
using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 that is bound, and listening when asked, but never accepts.
class SilentSocket
{
public:
    // Port 0 lets the kernel pick a free port, and getsockname then reads which one it was.
    // Without listening the port stays reserved but connections to it are refused.
    explicit SilentSocket(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Goes in as the size of the buffer, and getsockname writes the used size back, hence a
        // variable and not a constant.
        socklen_t size = sizeof(address);
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(fd_, generic, size), 0);
        EXPECT_EQ(::getsockname(fd_, generic, &size), 0);
        port_ = ntohs(address.sin_port);
        if (listening)
        {
            // From here on the kernel completes handshakes by itself. A client can connect and
            // send, but no answer ever comes.
            EXPECT_EQ(::listen(fd_, 4), 0);
        }
    }
    ~SilentSocket() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after it had been given to
    // something else.
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // True once a connection waits to be accepted (the kernel has completed its handshake).
    bool wait_for_connection(std::chrono::milliseconds limit) const
    {
        pollfd entry{fd_, POLLIN, 0};
        // A time-out (0) and an error (-1) both become false.
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Short limits, so a broken transport fails a test within seconds. Tests about a limit override
// it.
HttpOptions fast_options()
{
    HttpOptions options;
    options.connect_timeout = 2000ms;
    options.request_timeout = 2000ms;
    return options;
}

class CurlTransportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const auto echo = [this](const httplib::Request& request, httplib::Response& response) {
            {
                const std::lock_guard lock(mutex_);
                // A connection keeps its client port for life, so a reused one adds nothing to the
                // set and a new one adds an entry.
                client_ports_.insert(request.remote_port);
            }
            // A missing parameter reads as an empty string, which std::stoi would reject with an
            // exception, so it is replaced by 200 first.
            response.status =
                std::stoi(request.get_param_value("status").empty() ? "200" : request.get_param_value("status"));
            response.set_header("X-Method", request.method);
            response.set_header("X-Echo-Header", request.get_header_value("X-Test"));
            response.set_header("X-Content-Type", request.get_header_value("Content-Type"));
            response.set_content(request.body, "text/plain");
        };
        server_.server().Get("/echo", echo);
        server_.server().Post("/echo", echo);
        server_.server().Delete("/echo", echo);
        // This handler and the one for /bytes do not note the client port, so connections_seen()
        // covers /echo only.
        server_.server().Get(
            "/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/echo"); });
        server_.server().Get("/bytes", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.get_param_value("n")), 'x'), "text/plain");
        });
        // Started last, when all routes are in place, so no request can meet a half-filled table.
        server_.start();
    }

    std::size_t connections_seen()
    {
        // Handlers on the server's threads may be inserting at the same time.
        const std::lock_guard lock(mutex_);
        return client_ports_.size();
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::set<int> client_ports_;
};

// The 400 and 503 rows must come back as ordinary responses with their bodies, not as exceptions.
// What the server received is sent back in headers, so one response shows both directions.
TEST_F(CurlTransportTest, SendsMethodHeadersAndBodyAndReturnsEveryStatusAsAResponse)
{
    const auto transport = make_curl_transport(fast_options());
    const struct
    {
        std::string method;
        std::string query;
        std::string body;
        int status;
    } cases[] = {
        {"GET", "", "", 200},
        {"POST", "", "Action=GetCallerIdentity&Version=2011-06-15", 200},
        {"POST", "?status=400", R"({"a":"ü"})", 400},
        {"POST", "?status=503", "", 503},
        {"DELETE", "", "", 200},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + c.query);
        const HttpResponse response = transport->send(
            {c.method, server_.url("/echo" + c.query), {{"X-Test", "v1"}, {"Content-Type", "a/b"}}, c.body});
        EXPECT_EQ(response.status, c.status);
        // One body contains a non-ASCII letter, so a length counted in characters instead of bytes
        // would cut it short.
        EXPECT_EQ(response.body, c.body);
        // Checked before the pointers below are followed. The varying spelling shows that header
        // lookup ignores case.
        ASSERT_NE(response.header("x-method"), nullptr);
        EXPECT_EQ(*response.header("X-METHOD"), c.method);
        EXPECT_EQ(*response.header("x-echo-header"), "v1");
        EXPECT_EQ(*response.header("x-content-type"), "a/b");
        EXPECT_EQ(response.header("x-not-sent"), nullptr);
    }
}

TEST_F(CurlTransportTest, ReusesOneConnectionAcrossRequests)
{
    const auto transport = make_curl_transport(fast_options());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(transport->send({"POST", server_.url("/echo"), {}, "x"}).status, 200);
    }
    // Four requests from one client port mean that the connection was kept open and reused.
    EXPECT_EQ(connections_seen(), 1U);

    // A second transport is a second pool.
    EXPECT_EQ(make_curl_transport(fast_options())->send({"GET", server_.url("/echo"), {}, ""}).status, 200);
    EXPECT_EQ(connections_seen(), 2U);
}

TEST_F(CurlTransportTest, DoesNotFollowRedirects)
{
    const HttpResponse response = make_curl_transport(fast_options())->send({"GET", server_.url("/redirect"), {}, ""});
    EXPECT_EQ(response.status, 302);
    // Only /echo notes ports, so zero means that the redirect target was never requested.
    EXPECT_EQ(connections_seen(), 0U);
}

// The limit is inclusive: 100000 bytes pass and 100001 fail. The 5000000 byte body is far too
// large to arrive in one piece, so the limit must also hold across pieces. The last request shows
// that an aborted transfer does not spoil the next one.
TEST_F(CurlTransportTest, BodyOverTheLimitIsAParseErrorAndTheTransportStaysUsable)
{
    HttpOptions options = fast_options();
    options.max_response_bytes = 100000;
    const auto transport = make_curl_transport(options);
    EXPECT_EQ(transport->send({"GET", server_.url("/bytes?n=100000"), {}, ""}).body.size(), 100000U);
    EXPECT_THROW(transport->send({"GET", server_.url("/bytes?n=100001"), {}, ""}), ResponseParseError);
    EXPECT_THROW(transport->send({"GET", server_.url("/bytes?n=5000000"), {}, ""}), ResponseParseError);
    EXPECT_EQ(transport->send({"GET", server_.url("/bytes?n=10"), {}, ""}).body, std::string(10, 'x'));
}

TEST_F(CurlTransportTest, TlsIsVerifiedEvenAgainstALocalServer)
{
    // The server speaks plain HTTP, so the handshake fails: a connection failure, never a silent fallback.
    const std::string https = "https://127.0.0.1:" + std::to_string(server_.port()) + "/echo";
    EXPECT_THROW(make_curl_transport(fast_options())->send({"GET", https, {}, ""}), EndpointConnectionError);
}

TEST(CurlTransport, RefusedConnectionIsAnEndpointConnectionErrorNamingTheHost)
{
    // Stays open for the whole test and so holds the port. If it were closed, another process
    // could take the port and answer.
    const SilentSocket closed(false);
    try
    {
        make_curl_transport(fast_options())->send({"POST", closed.url(), {{"Authorization", "secret-sig"}}, "body"});
        FAIL() << "no error";
    }
    catch (const EndpointConnectionError& error)
    {
        const std::string text = error.what();
        // The message should help to find the host, but must repeat neither the Authorization
        // header nor the body.
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-sig"), std::string::npos) << text;
        EXPECT_EQ(text.find("body"), std::string::npos) << text;
    }
}

// The handshake succeeds, so the connect limit does not come into play and the 100 ms request
// limit has to end the wait.
TEST(CurlTransport, UnansweredRequestTimesOutAsATransportError)
{
    const SilentSocket silent(true);
    HttpOptions options = fast_options();
    options.request_timeout = 100ms;
    EXPECT_THROW(make_curl_transport(options)->send({"POST", silent.url(), {}, "x"}), TransportError);
}

TEST(CurlTransport, ACancelFromAnotherThreadEndsARequestThatIsNeverAnsweredAndRefusesTheNext)
{
    const SilentSocket silent(true);
    core::CancelSource source;
    HttpOptions options = fast_options();
    // Far above the 2 s checked below, so an early end can only come from the cancel.
    options.request_timeout = 60s;
    options.cancel = source.token();
    const auto transport = make_curl_transport(options);
    std::thread canceller([&] {
        // Waits until the connection stands, so the cancel hits a request under way and not one
        // that has yet to start.
        EXPECT_TRUE(silent.wait_for_connection(10s));
        source.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(transport->send({"POST", silent.url(), {}, "x"}), core::CancelledError);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Must be reached on every path, since destroying a joinable std::thread ends the program.
    // EXPECT_THROW catches whatever send throws, so it is.
    canceller.join();
    EXPECT_LT(elapsed, 2s) << "not the 60 s request limit";
    ::testing::Test::RecordProperty(
        "cancelled_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // The token stays cancelled, so the same transport must refuse further requests as well.
    EXPECT_THROW(transport->send({"POST", silent.url(), {}, "x"}), core::CancelledError);
}

// The top-level name "invalid" is reserved and never resolves, so this does not depend on
// somebody's real domain.
TEST(CurlTransport, UnresolvableHostIsAnEndpointConnectionError)
{
    EXPECT_THROW(make_curl_transport(fast_options())->send({"GET", "http://host.invalid/", {}, ""}),
                 EndpointConnectionError);
}

// libcurl itself can handle ftp and file URLs, so the transport has to turn them down. An unusable
// URL is a caller's mistake and therefore std::invalid_argument, not a connection error.
TEST(CurlTransport, RejectsUrlsItCannotSend)
{
    const auto transport = make_curl_transport(fast_options());
    for (const char* url : {"", "/relative", "ftp://example.com/", "file:///etc/passwd"})
    {
        EXPECT_THROW(transport->send({"GET", url, {}, ""}), std::invalid_argument) << url;
    }
}

} // namespace
} // namespace velmora::aws::api
