/*
 * Lets a later start of the program find the running one over a local socket and ask it to show
 * its window. Both sides derive the socket name from the user and the home folder, so separate
 * homes get separate instances. The server checks who is connecting, reads one line per
 * connection, answers a show request itself and passes other lines to the control handler along
 * with a replier. A socket deletes itself once it disconnects, and repliers are built to outlive
 * it.
 */
#include "app/single_instance.h"

#include "app/control_protocol.h"
#include "app/control_requests.h"
#include "core/log.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::app
{

namespace
{

// Client and server compare these bytes exactly, newline included. The newline also ends the
// request: the server waits for a whole line before it acts.
const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");
const QByteArray SHOWN_REPLY = QByteArrayLiteral("shown\n");

auto log()
{
    static const auto logger = core::logger("tarnlink.app.instance");
    return logger;
}

void refuse(QLocalSocket* socket, control::Outcome outcome, const std::string& message)
{
    socket->write(QByteArray::fromStdString(control::answer_line({.outcome = outcome, .message = message})));
    socket->disconnectFromServer();
}

ControlReplier replier_for(QLocalSocket* socket)
{
    // The handler may answer long after the client has left and the socket was deleted. The
    // guarded pointer is null by then, so send and finish do nothing and open gives false.
    const QPointer<QLocalSocket> held(socket);
    return {
        .send =
            [held](const std::string& line) {
                if (held)
                {
                    held->write(QByteArray::fromStdString(line));
                }
            },
        .finish =
            [held](const std::string& line) {
                if (held)
                {
                    held->write(QByteArray::fromStdString(line));
                    // Leaves once what was written has gone.
                    held->disconnectFromServer();
                }
            },
        .open = [held] { return held && held->state() == QLocalSocket::ConnectedState; },
    };
}

} // namespace

std::optional<uid_t> peer_uid(int socket_fd)
{
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(socket_fd, &uid, &gid) != 0)
    {
        return std::nullopt;
    }
    return uid;
#else
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A failed call or a structure of another size gives no uid, which the server treats as a
    // refusal.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    {
        return std::nullopt;
    }
    return credentials.uid;
#endif
}

QString instance_server_name(const core::Paths& paths)
{
    std::error_code ignored;
    // Resolves symbolic links, so two spellings of the same folder lead to one name, and accepts a
    // folder that does not exist yet.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(paths.home(), ignored);
    const QByteArray key =
        QByteArray::number(static_cast<qulonglong>(::geteuid())) + '\n' + QByteArray::fromStdString(folder.string());
    // 24 hex digits keep the name at 32 characters however long the folder's path is, since socket
    // paths have a small length limit. Changing the key or the prefix stops a new build from
    // finding a running older one.
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("velmora-") + QString::fromLatin1(digest);
}

bool ask_running_app_to_show(const core::Paths& paths, int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(instance_server_name(paths));
    // The timeout applies to each wait separately, so the whole call can take several times
    // timeout_ms. False means that no confirmation came, whether nobody listens or the answer was
    // late or different.
    if (!socket.waitForConnected(timeout_ms))
    {
        return false;
    }
    socket.write(SHOW_REQUEST);
    if (!socket.waitForBytesWritten(timeout_ms))
    {
        return false;
    }
    QByteArray reply;
    // The reply may arrive in pieces, such as "sho" and then "wn\n", so reading goes on until 6
    // bytes are there. A timeout or a closed connection ends the loop early.
    while (reply.size() < SHOWN_REPLY.size() && socket.waitForReadyRead(timeout_ms))
    {
        reply += socket.readAll();
    }
    return reply.startsWith(SHOWN_REPLY);
}

InstanceServer::InstanceServer(const core::Paths& paths, QObject* parent, uid_t allowed_uid)
    : QObject(parent), server_(new QLocalServer(this)), allowed_uid_(allowed_uid)
{
    const QString name = instance_server_name(paths);
    // Must be set before listen(), which creates the socket with these permissions.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the folder's lock, so a socket left under this name can only be a crashed run's.
    QLocalServer::removeServer(name);
    if (!server_->listen(name))
    {
        // Failing to listen is not fatal: the object stays usable, listening() gives false and
        // later starts get no answer.
        log()->warn("Cannot listen for later starts: {}", server_->errorString().toStdString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &InstanceServer::on_new_connection);
}

bool InstanceServer::listening() const
{
    return server_->isListening();
}

QString InstanceServer::full_server_name() const
{
    return server_->fullServerName();
}

void InstanceServer::on_new_connection()
{
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QLocalSocket* socket = server_->nextPendingConnection())
    {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The socket file is the user's alone already; this also holds where a file mode is not enough.
        const std::optional<uid_t> uid = peer_uid(static_cast<int>(socket->socketDescriptor()));
        // An unknown uid compares unequal to allowed_uid_ as well, so a peer that cannot be
        // identified is refused.
        if (uid != allowed_uid_)
        {
            log()->warn("Refused a connection from another user (uid {})", uid ? std::to_string(*uid) : "unknown");
            refuse(socket, control::Outcome::REFUSED, "This Velmora belongs to another user.");
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // readyRead can come before the line is complete. The handler then stays connected and
            // waits for more, unless the unfinished line already exceeds the limit.
            if (!socket->canReadLine())
            {
                if (socket->bytesAvailable() > static_cast<qint64>(control::MAX_REQUEST_BYTES))
                {
                    refuse(socket, control::Outcome::BAD_REQUEST, "The request is too long.");
                }
                return;
            }
            // One request per connection: whatever follows its line is not read.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            // The extra byte leaves room for the newline after a request of exactly
            // MAX_REQUEST_BYTES.
            const QByteArray line = socket->readLine(static_cast<qint64>(control::MAX_REQUEST_BYTES) + 1);
            if (line == SHOW_REQUEST)
            {
                log()->info("Another start asked for the window");
                // Directly connected slots have run by the time the reply is written, so the
                // client hears "shown" after them.
                Q_EMIT show_requested();
                socket->write(SHOWN_REPLY);
                socket->disconnectFromServer();
                return;
            }
            if (!control_)
            {
                refuse(socket, control::Outcome::BAD_REQUEST, "This Velmora takes no commands.");
                return;
            }
            // The socket stays open after this call: the handler ends the exchange through finish,
            // at once or later.
            control_(line.trimmed().toStdString(), replier_for(socket));
        });
    }
}

} // namespace velmora::app
