// The app's local socket as `velmora tunnel …` meets it: who may talk to it, and what reaches the handler.

#include "app/control_protocol.h"
#include "app/control_requests.h"
#include "app/single_instance.h"
#include "core/unique_fd.h"
#include "support/temp_home.h"
#include "support/widgets.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

// Returns an invalid descriptor when the connection fails, which the last test reads as being kept
// out. The socket becomes non-blocking only after connecting, so the connect itself gives a plain
// yes or no while later reads return at once.
core::UniqueFd connect_to(const std::string& path)
{
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and the structure starts zeroed, so the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    return fd;
}

// Sends `text` and reads until the server closes, running the event loop meanwhile (the server is ours).
std::optional<std::string> talk(const std::string& path, const std::string& text)
{
    const core::UniqueFd fd = connect_to(path);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program. A partial send counts as failure.
    if (!fd.valid() || ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    {
        return std::nullopt;
    }
    std::string reply;
    bool closed = false;
    // Each round reads at most one buffer. A positive count is kept, 0 means that the server
    // closed, and -1 mostly means nothing has arrived yet, so the wait goes on.
    test::wait_until([&] {
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0)
        {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        closed = n == 0;
        return closed;
    });
    // A reply cut off by the wait running out is dropped, so callers can tell it from a finished
    // empty one.
    return closed ? std::optional(reply) : std::nullopt;
}

class ControlSocket : public ::testing::Test
{
protected:
    // Declared before paths_, which is built from it.
    test::TempDir dir_;
    core::Paths paths_{dir_ / "support"};
};

TEST_F(ControlSocket, APeerOfAnotherUserIsRefusedBeforeItsRequestIsRead)
{
    // Expecting the next user id makes this very process the foreign peer, so the refusal can be
    // tested without a second account.
    InstanceServer server(paths_, nullptr, ::geteuid() + 1);
    ASSERT_TRUE(server.listening());
    int handled = 0;
    server.set_control_handler([&](const std::string&, ControlReplier) { ++handled; });
    QSignalSpy shown(&server, &InstanceServer::show_requested);
    // Both kinds of request are tried, as the window request must not slip past the user check
    // either.
    for (const std::string& request :
         {control::request_line({.command = control::Command::TUNNEL_LIST}), std::string("show\n")})
    {
        const auto reply = talk(server.full_server_name().toStdString(), request);
        ASSERT_TRUE(reply) << request;
        const control::Reply answer = control::parse_reply(*reply);
        ASSERT_TRUE(std::holds_alternative<control::Answer>(answer)) << *reply;
        EXPECT_EQ(std::get<control::Answer>(answer).outcome, control::Outcome::REFUSED);
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(shown.count(), 0);
}

TEST_F(ControlSocket, TheOwnUsersRequestLineReachesTheHandlerAndTheWindowRequestStillWorks)
{
    InstanceServer server(paths_);
    std::vector<std::string> lines;
    // send leaves the connection open for more and finish ends it, which is what lets talk return.
    server.set_control_handler([&](const std::string& line, ControlReplier reply) {
        lines.push_back(line);
        reply.send("event\n");
        reply.finish("answer\n");
    });
    const std::string path = server.full_server_name().toStdString();
    // The handler gets the first line without its newline, and the rest of the text is dropped.
    EXPECT_EQ(talk(path, "{\"version\": 1}\nignored after the first line\n"), "event\nanswer\n");
    EXPECT_EQ(lines, std::vector<std::string>{"{\"version\": 1}"});
    QSignalSpy shown(&server, &InstanceServer::show_requested);
    EXPECT_EQ(talk(path, "show\n"), "shown\n");
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(ControlSocket, ARequestLongerThanTheLimitIsAnsweredWithoutReachingTheHandler)
{
    InstanceServer server(paths_);
    int handled = 0;
    server.set_control_handler([&](const std::string&, ControlReplier) { ++handled; });
    // The text has no newline, so the answer has to come from the length alone and not from a
    // finished line.
    const auto reply =
        talk(server.full_server_name().toStdString(), std::string(control::MAX_REQUEST_BYTES + 4096, 'x'));
    ASSERT_TRUE(reply);
    const control::Reply answer = control::parse_reply(*reply);
    ASSERT_TRUE(std::holds_alternative<control::Answer>(answer)) << reply->substr(0, 200);
    EXPECT_EQ(std::get<control::Answer>(answer).outcome, control::Outcome::BAD_REQUEST);
    EXPECT_EQ(handled, 0);
}

TEST_F(ControlSocket, TheSocketFileIsTheUsersAloneAndAnotherUserCannotEvenConnect)
{
    InstanceServer server(paths_);
    const std::string path = server.full_server_name().toStdString();
    struct stat info
    {};
    // lstat looks at the path itself, so a symbolic link to a socket would not pass as one.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The mask 077 covers all group and other permission bits, so none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0U) << std::oct << info.st_mode;
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "only root can become another user to try";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it runs neither the remaining tests nor the parent's
    // cleanup. Groups and group id are dropped before the user id, because without root they could
    // no longer be changed.
    if (child == 0)
    {
        // nobody, with no supplementary groups of root's.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        {
            ::_exit(2);
        }
        ::_exit(connect_to(path).valid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 1 means that the connection was refused, 0 that it succeeded, and 2 that the child
    // could not change user, which fails the test as well.
    EXPECT_EQ(WEXITSTATUS(status), 1) << "another user connected to the socket";
}

} // namespace
} // namespace velmora::app
