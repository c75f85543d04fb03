#pragma once

#include "core/paths.h"

#include <QObject>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

class QLocalServer;

namespace velmora::app
{

// How long a second start waits for the running app to answer before it explains and exits instead.
inline constexpr int HANDOVER_TIMEOUT_MS = 5000;

// The local socket name of the app running on this support folder: a hash of the folder and the user, so
// apps on other folders (and other users) never meet.
QString instance_server_name(const core::Paths& paths);

// Asks the app running on `paths` to bring its window forward; true once it acknowledged. Runs before any
// window exists, so it may block for up to `timeout_ms`.
bool ask_running_app_to_show(const core::Paths& paths, int timeout_ms = HANDOVER_TIMEOUT_MS);

// The user id of the process at the other end of a connected local socket; absent when the system cannot say.
std::optional<uid_t> peer_uid(int socket_fd);

struct ControlReplier;

// Listens for later starts on the same support folder and passes their request on: the window request of a
// second start, and the JSON lines of `velmora tunnel …`. Only processes of `allowed_uid` are heard; the socket
// file is the user's alone as well. Lives on the main thread.
class InstanceServer : public QObject
{
    Q_OBJECT

public:
    using ControlHandler = std::function<void(const std::string& line, ControlReplier reply)>;

    explicit InstanceServer(const core::Paths& paths, QObject* parent = nullptr, uid_t allowed_uid = ::geteuid());
    bool listening() const;
    QString full_server_name() const;
    // Where request lines go; without one they are answered as unknown.
    void set_control_handler(ControlHandler handler) { control_ = std::move(handler); }

Q_SIGNALS:
    void show_requested();

private:
    void on_new_connection();

    QLocalServer* server_;
    uid_t allowed_uid_;
    ControlHandler control_;
};

} // namespace velmora::app
