/*
 * Lets one app run per user and support folder. Both sides derive the same local socket name from
 * the folder and user id; a later start connects to it, sends one request line and waits for the
 * acknowledgement, while the running app's server turns that line into a signal and answers. A
 * start that gets no full answer is told false.
 */
#include "app/single_instance.h"

#include "core/log.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

#include <filesystem>

namespace velmora::app
{

namespace
{

// The newline ends the message: the server acts only once a whole line is there.
const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");
const QByteArray SHOWN_REPLY = QByteArrayLiteral("shown\n");

auto log()
{
    static const auto logger = core::logger("tarnlink.app.instance");
    return logger;
}

} // namespace

QString instance_server_name(const core::Paths& paths)
{
    std::error_code ignored;
    // Resolving links and dots gives two spellings of one folder the same name.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(paths.home(), ignored);
    const QByteArray key =
        QByteArray::number(static_cast<qulonglong>(::geteuid())) + '\n' + QByteArray::fromStdString(folder.string());
    // Keeps 96 bits of the hash, so the name stays at 8 + 24 = 32 characters, short enough for a
    // socket path.
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("velmora-") + QString::fromLatin1(digest);
}

bool ask_running_app_to_show(const core::Paths& paths, int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(instance_server_name(paths));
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
    // The reply may come in pieces, so reading goes on until six bytes are in or a wait fails.
    while (reply.size() < SHOWN_REPLY.size() && socket.waitForReadyRead(timeout_ms))
    {
        reply += socket.readAll();
    }
    return reply.startsWith(SHOWN_REPLY);
}

InstanceServer::InstanceServer(const core::Paths& paths, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this))
{
    const QString name = instance_server_name(paths);
    // The access option takes effect only when set before listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the folder's lock, so a socket left under this name can only be a crashed run's.
    QLocalServer::removeServer(name);
    if (!server_->listen(name))
    {
        log()->warn("Cannot listen for later starts: {}", server_->errorString().toStdString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &InstanceServer::on_new_connection);
}

bool InstanceServer::listening() const
{
    return server_->isListening();
}

void InstanceServer::on_new_connection()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection())
    {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Half a line stays buffered until the next readyRead.
            if (!socket->canReadLine())
            {
                return;
            }
            if (socket->readLine() == SHOW_REQUEST)
            {
                log()->info("Another start asked for the window");
                Q_EMIT show_requested();
                socket->write(SHOWN_REPLY);
            }
            // Pending bytes are still written before the socket closes, so the reply gets out.
            // Another request gets no reply, only the disconnect.
            socket->disconnectFromServer();
        });
    }
}

} // namespace velmora::app
