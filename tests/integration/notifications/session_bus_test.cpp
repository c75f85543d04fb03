// Desktop notifications over a real message bus: a private dbus-daemon of the test's own, with a stand-in for the
// desktop's notification service on it, so that nothing reaches the desktop the tests run on.

#include "ui/desktop_notifications.h"

#include "support/process.h"
#include "support/temp_home.h"
#include "support/widgets.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStandardPaths>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::ui
{
namespace
{

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";

// Answers Notify with a fresh id and keeps every call.
class FakeNotificationService : public QDBusVirtualObject
{
public:
    // Qt requires this override. The empty text describes no interface to a client that
    // introspects the object.
    QString introspect(const QString&) const override { return {}; }
    // Returning true tells Qt the call has been dealt with here. On false, Qt answers the caller
    // with a D-Bus error, so a call to any member but Notify fails at once instead of waiting for
    // a reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QStringLiteral("Notify"))
        {
            return false;
        }
        // Stored before the reply is built, because the new size is the id: the first call gets 1
        // and the second 2. Zero is never handed out, as in Notify it stands for "replaces
        // nothing". The cast to uint gives the reply the type the method returns on the wire.
        calls.push_back(message);
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }

    std::vector<QDBusMessage> calls;
};

class SessionBusNotificationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // A skip here leaves out the test body, but TearDown still runs, so it has to cope with a
        // server_ that was never connected.
        if (daemon.isEmpty())
        {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        const std::filesystem::path config = dir_ / "bus.conf";
        // With unix:dir the daemon picks its own socket name inside the temporary directory, so
        // parallel runs cannot collide. The policy lets any client own a name and send to any
        // other. No service directory is listed, so the bus cannot start a notification service by
        // itself.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // Without a fork the daemon stays the direct child that bus_ holds, and it prints its
        // address on standard output, where out() finds it.
        bus_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            daemon.toStdString(), "--config-file=" + config.string(), "--nofork", "--print-address=1"});
        // The newline marks a complete address; reading sooner could yield half of one.
        ASSERT_TRUE(test::wait_until([&] { return bus_->out().find('\n') != std::string::npos; })) << bus_->err();
        address_ = QString::fromStdString(bus_->out()).trimmed();
        server_ = QDBusConnection::connectToBus(address_, QStringLiteral("fake-notification-server"));
        ASSERT_TRUE(server_.isConnected()) << server_.lastError().message().toStdString();
        // The object goes up before the name is claimed, so no call sent to the name can arrive
        // while the path is still empty.
        ASSERT_TRUE(server_.registerVirtualObject(QString::fromUtf8(PATH), &service_));
        ASSERT_TRUE(server_.registerService(QString::fromUtf8(SERVICE)));
    }

    void TearDown() override
    {
        // Closed while the bus still runs, and with no handle left open on either.
        server_.unregisterObject(QString::fromUtf8(PATH));
        // disconnectFromBus only drops Qt's named entry. The connection closes once the last
        // QDBusConnection copy is gone, so this member lets go of its copy first.
        server_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("velmora-notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-server"));
    }

    // Sends one and waits for its answer.
    std::optional<bool> send(const Notification& notification)
    {
        // Empty means that no answer came in time. An empty optional equals neither true nor
        // false, so a timeout fails the callers' comparisons too.
        std::optional<bool> taken;
        session_bus_notifications(address_)(notification, [&](bool t) { taken = t; });
        EXPECT_TRUE(test::wait_until([&] { return taken.has_value(); }));
        return taken;
    }

    // Members are destroyed in reverse order, so the daemon ends before the directory with its
    // socket goes. service_ goes first of all, which is why TearDown takes it off the connection
    // beforehand.
    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> bus_;
    QString address_;
    QDBusConnection server_{QString()};
    FakeNotificationService service_;
};

TEST_F(SessionBusNotificationsTest, NotifyCarriesTheTextsTheApplicationAndNormalUrgency)
{
    EXPECT_EQ(send(failure_notification("orders-db", "Connection refused")), true);
    ASSERT_EQ(service_.calls.size(), 1U);
    const QDBusMessage& call = service_.calls.front();
    EXPECT_EQ(call.interface(), QString::fromUtf8(SERVICE));
    // In order: application name, id to replace, icon, summary, body, action list, hint map and
    // expiry, which makes the eight arguments checked below.
    EXPECT_EQ(call.signature(), "susssasa{sv}i");
    const QList<QVariant> args = call.arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args.at(0).toString(), "Velmora");
    EXPECT_EQ(args.at(1).toUInt(), 0U) << "a new notification, replacing none";
    EXPECT_EQ(args.at(2).toString(), "app.velmora.Velmora");
    EXPECT_EQ(args.at(3).toString(), "Tunnel orders-db failed");
    EXPECT_EQ(args.at(4).toString(), "Connection refused");
    EXPECT_TRUE(args.at(5).toStringList().isEmpty());
    // Qt delivers a{sv} as a still packed QDBusArgument, so it needs qdbus_cast before its keys
    // can be read.
    const QVariantMap hints = qdbus_cast<QVariantMap>(args.at(6));
    EXPECT_EQ(hints.value("desktop-entry").toString(), "app.velmora.Velmora");
    EXPECT_EQ(hints.value("urgency").toUInt(), 1U);
    EXPECT_EQ(args.at(7).toInt(), -1) << "the server's own expiry";
}

TEST_F(SessionBusNotificationsTest, WithNobodyServingNotificationsTheSendIsRefused)
{
    // Only the name is given up. The bus and the object stay, so the refusal comes from a name
    // without an owner and not from a lost connection.
    ASSERT_TRUE(server_.unregisterService(QString::fromUtf8(SERVICE)));
    EXPECT_EQ(send(failure_notification("orders-db", "Connection refused")), false);
    EXPECT_TRUE(service_.calls.empty());
}

} // namespace
} // namespace velmora::ui
