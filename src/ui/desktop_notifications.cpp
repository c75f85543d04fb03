/*
 * Sends a notification to the desktop's D-Bus service and, when that refuses it, passes it to the
 * tray. `show` gives the send function a callback; a false answer leads to `fall_back`, which
 * tries the tray and logs the outcome. The answer may come before the send returns or later from
 * the event loop, so the callback keeps its own copy of the notification. Two flags in the object
 * limit the fallback messages to one log line of each kind.
 */
#include "ui/desktop_notifications.h"

#include "core/log.h"
#include "core/version.h"

#include <QPointer>

#if defined(VELMORA_HAVE_DBUS)
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#endif

#include <utility>

namespace velmora::ui
{

namespace
{

auto log()
{
    static const auto logger = core::logger("tarnlink.ui.notifications");
    return logger;
}

#if defined(VELMORA_HAVE_DBUS)
// Only a bus the session announces: asked for one without, libdbus would start a bus of its own on X11.
bool session_bus_announced()
{
    // An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the second test looks
    // for /run/user/1000/bus; it proves just that the path exists, so the caller still checks the
    // connection.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

QDBusMessage notify_call(const Notification& notification)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QString app_id = QString::fromUtf8(core::APP_ID);
    constexpr uchar NORMAL_URGENCY = 1; // critical ones would stay until dismissed
    // `fromValue` keeps the urgency an unsigned char, which D-Bus sends as a byte; a plain int
    // would go out as a different type than the service expects.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), app_id},
                            {QStringLiteral("urgency"), QVariant::fromValue(NORMAL_URGENCY)}};
    // The arguments streamed below must keep this order and these types, since they form the
    // call's D-Bus signature. `0U` is an unsigned id meaning that no earlier notification is
    // replaced.
    constexpr int SERVER_DEFAULT_EXPIRY = -1;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    call << QString::fromUtf8(core::APP_NAME) << 0U << app_id << notification.title << notification.body
         << QStringList() << hints << SERVER_DEFAULT_EXPIRY;
    return call;
}
#endif

} // namespace

DesktopSend session_bus_notifications(const QString& bus_address, std::chrono::milliseconds timeout)
{
#if defined(VELMORA_HAVE_DBUS)
    // Captured by value, because the returned function outlives this call and its reference
    // parameter.
    return [bus_address, timeout](const Notification& notification, std::function<void(bool)> done) {
        if (bus_address.isEmpty() && !session_bus_announced())
        {
            done(false);
            return;
        }
        // The connection name is fixed, so the first send to a given address opens the connection
        // and later sends get it back by name.
        QDBusConnection bus = bus_address.isEmpty()
                                  ? QDBusConnection::sessionBus()
                                  : QDBusConnection::connectToBus(bus_address, QStringLiteral("velmora-notifications"));
        if (!bus.isConnected())
        {
            done(false);
            return;
        }
        // Asynchronous: a busy or absent service must not hold the window.
        auto* watcher =
            new QDBusPendingCallWatcher(bus.asyncCall(notify_call(notification), static_cast<int>(timeout.count())));
        // The watcher has no parent and must free itself; `deleteLater` is used because its own
        // signal is still being delivered. A reply that misses the timeout also arrives as an
        // error, so silence counts as a refusal.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                             const bool taken = !finished->isError();
                             if (!taken)
                             {
                                 log()->debug("Notify was refused: {}", finished->error().name().toStdString());
                             }
                             finished->deleteLater();
                             done(taken);
                         });
    };
#else
    Q_UNUSED(bus_address);
    Q_UNUSED(timeout);
    return [](const Notification&, std::function<void(bool)> done) { done(false); };
#endif
}

DesktopNotifications::DesktopNotifications(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {}

void DesktopNotifications::show(const Notification& notification)
{
    // The answer can come seconds later, when this object may be gone. The QPointer is then null
    // and the notification is dropped.
    parts_.desktop(notification, [self = QPointer<DesktopNotifications>(this), notification](bool taken) {
        if (self && !taken)
        {
            self->fall_back(notification);
        }
    });
}

void DesktopNotifications::fall_back(const Notification& notification)
{
    // The tray is tried on each refusal; the flags below hold back repeated log lines, not
    // notifications.
    if (parts_.tray(notification))
    {
        if (!fallback_logged_)
        {
            fallback_logged_ = true;
            log()->info("The desktop's notification service is not there; notifications come from the tray icon");
        }
        return;
    }
    if (!unshown_logged_)
    {
        unshown_logged_ = true;
        log()->info("Neither a notification service nor a tray icon; notifications are not shown");
    }
}

} // namespace velmora::ui
