#pragma once

#include "core/paths.h"

#include <QObject>
#include <QString>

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

// Listens for later starts on the same support folder and passes their request on. Lives on the main thread.
class InstanceServer : public QObject
{
    Q_OBJECT

public:
    explicit InstanceServer(const core::Paths& paths, QObject* parent = nullptr);
    bool listening() const;

Q_SIGNALS:
    void show_requested();

private:
    void on_new_connection();

    QLocalServer* server_;
};

} // namespace velmora::app
