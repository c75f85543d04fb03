/*
 * Drives a TunnelDialog through its own widgets and compares the definition it returns, its button
 * states and its messages with what each edit should lead to. Many tests begin with a complete
 * form or a saved definition and then change one thing, so that this one thing decides the
 * outcome. For endpoint lists the test plays the application: the dialog emits a request for a
 * kind, and the test hands the list in when it suits the case. Local ports are tried against real
 * loopback sockets. After an edit the port check waits for a timer, so a test has to let that
 * timer run out before it reads the verdict.
 */
#include "ui/tunnel_dialog.h"

#include "aws/model/endpoints.h"
#include "sessions/tunnel.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::ui
{
namespace
{

using core::Environment;
using core::RemoteKind;
using core::TunnelDef;
using namespace std::chrono_literals;

// The domains of these two hosts decide which kind an edited tunnel opens with: RDS for the first,
// ElastiCache for the second.
constexpr const char* RDS_HOST = "orders.cluster-abc123.eu-west-1.rds.amazonaws.com";
constexpr const char* CACHE_HOST = "sessions.abc123.ng.0001.euw1.cache.amazonaws.com";

// A listening socket on 127.0.0.1, closed with the object.
class Listener
{
public:
    // SOCK_CLOEXEC keeps the descriptor out of programs started from this process; an inherited
    // copy would go on holding the port after the destructor has closed this one.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Listener() { ::close(fd_); }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // may belong to another socket.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // 0: an ephemeral port. False when the port is taken.
    bool listen_on(std::int64_t port)
    {
        // Zeroed first, so that the fields not set below don't reach bind with leftover stack
        // contents.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order. The cast keeps 16 bits, so
        // callers have to pass a value from 0 to 65535.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Listening is tried only after a successful bind, and a failure of either gives false. A
        // bound socket can't be bound again, so each object serves for one port.
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 4) == 0;
    }

    // Asks the kernel for the number, because after a bind to port 0 that is where the chosen port
    // is known. It makes sense only after listen_on has returned true.
    std::int64_t port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

private:
    int fd_;
};

// The first of `count` neighbouring ports that nothing holds right now: after an ephemeral port, or below the
// ephemeral range, which parallel test runs can crowd with connections in TIME_WAIT that a long run never misses.
std::int64_t free_ports(int count = 1)
{
    // Tests the range before any socket is tried: with a count of 3, a first port of 65534 would
    // end at 65536 and is turned down. The loop stops at the first port that is held.
    const auto all_free = [count](std::int64_t first) {
        bool free = first > 0 && first + count - 1 <= sessions::MAX_PORT;
        for (std::int64_t port = first; free && port < first + count; ++port)
        {
            free = sessions::local_port_available(port);
        }
        return free;
    };
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        std::int64_t first = 0;
        {
            // Lives in a block of its own so that the socket is closed before all_free looks at
            // the port. Still open, it would make its own port count as taken and each attempt
            // would fail.
            Listener probe;
            if (!probe.listen_on(0))
            {
                continue;
            }
            first = probe.port();
        }
        if (all_free(first))
        {
            return first;
        }
    }
    constexpr std::int64_t BELOW_EPHEMERAL_FROM = 20000;
    constexpr std::int64_t EPHEMERAL_FROM = 32768;
    // Moves on by whole blocks, so no port is tried twice: a count of 3 tries 20000, 20003, 20006
    // and so on. The bound keeps the last port of a block below 32768.
    for (std::int64_t first = BELOW_EPHEMERAL_FROM; first + count <= EPHEMERAL_FROM; first += count)
    {
        if (all_free(first))
        {
            return first;
        }
    }
    // Marks the running test as failed without leaving it; the caller goes on with port 0.
    ADD_FAILURE() << "no " << count << " neighbouring free ports found";
    return 0;
}

aws::Instance instance(std::string id, std::optional<std::string> name)
{
    aws::Instance made;
    made.instance_id = std::move(id);
    made.name = std::move(name);
    return made;
}

// The third instance has no name, which covers the entry where the target field has to show the id
// in place of the name.
std::vector<aws::Instance> instances()
{
    return {instance("i-0aaa", "web-1"), instance("i-0bbb", "db-bastion"), instance("i-0ccc", std::nullopt)};
}

// Targets the second instance of the list above. A dialog that ignored the saved target would stay
// on the first, i-0aaa, and the comparison of whole definitions would notice.
TunnelDef definition(std::string id, std::string name, std::int64_t local_port,
                     std::optional<std::string> host = std::nullopt)
{
    TunnelDef made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.target_instance = "i-0bbb";
    made.remote_port = 5432;
    made.local_port = local_port;
    made.remote_host = std::move(host);
    return made;
}

// Three endpoints that differ in what they tell about the database: a MySQL engine on 3306, a
// PostgreSQL one on 5432, and one without an engine on port 6000, which points to no particular
// protocol.
std::vector<OfferedEndpoint> rds_endpoints()
{
    return {
        {"db1.abc123.eu-west-1.rds.amazonaws.com", 3306, "db1.abc123.eu-west-1.rds.amazonaws.com:3306 — db1", "mysql"},
        {"db2.abc123.eu-west-1.rds.amazonaws.com", 5432, "db2.abc123.eu-west-1.rds.amazonaws.com:5432 — db2",
         "aurora-postgresql"},
        {"db3.abc123.eu-west-1.rds.amazonaws.com", 6000, "db3.abc123.eu-west-1.rds.amazonaws.com:6000 — db3"}};
}

QStringList item_texts(const QComboBox& combo)
{
    QStringList texts;
    for (int row = 0; row < combo.count(); ++row)
    {
        texts << combo.itemText(row);
    }
    return texts;
}

// These are the texts the list offers, with host, port and label. A picked entry leaves just the
// host in the field, so the two must not be compared with each other.
QStringList texts_of(const std::vector<OfferedEndpoint>& endpoints)
{
    QStringList texts;
    for (const OfferedEndpoint& endpoint : endpoints)
    {
        texts << QString::fromStdString(endpoint.text);
    }
    return texts;
}

// An empty result means that no hint is showing, whatever text the label still holds. isVisibleTo
// asks whether the label would appear if the dialog were shown, so this also works for the tests
// that never show it.
QString hint(const TunnelDialog& dialog)
{
    return dialog.hint_label()->isVisibleTo(&dialog) ? dialog.hint_label()->text() : QString();
}

// A click on the round indicator: a mode button spans the form's width, and a click far right of its text
// does not count.
void click_radio(QRadioButton* button)
{
    ASSERT_NE(button, nullptr);
    // Half the height serves for both coordinates: a button 20 pixels high is clicked at (10, 10),
    // which lies on the indicator at its left end however wide the button is.
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(button->height() / 2, button->height() / 2));
}

// A suggestion chosen with the arrow keys, as a user picks one from the field (the offscreen platform opens no
// popup to click in).
void pick_host(TunnelDialog& dialog, int row)
{
    QComboBox& host = *dialog.host_field();
    // An ASSERT in a helper returns from the helper alone. The test goes on, already marked as
    // failed.
    ASSERT_LT(row, host.count());
    // Moves one row per key press, so that the dialog receives the same changes as from a user.
    // Starting with no selection (-1), row 1 takes two presses of Down. The step limit ends the
    // loop if a key moves nothing, and the check after it then reports the failure.
    for (int step = 0; step < host.count() + 1 && host.currentIndex() != row; ++step)
    {
        QTest::keyClick(&host, row > host.currentIndex() ? Qt::Key_Down : Qt::Key_Up);
    }
    ASSERT_EQ(host.currentIndex(), row);
}

// A dialog whose form is complete and whose local port is free, so that only the edit under test decides.
struct ValidDialog
{
    // Fills in name, host and local port after construction, so these also replace the values of a
    // definition passed in as the one being edited. Target, environment and the rest stay as the
    // dialog set them.
    explicit ValidDialog(TunnelDialogOptions options = {}, std::vector<aws::Instance> offered = instances(),
                         std::vector<TunnelDef> existing = {})
        : dialog(std::move(offered), std::move(existing), with_no_pause(std::move(options)))
    {
        dialog.show();
        dialog.name_field()->setText("orders db");
        dialog.host_field()->setEditText(RDS_HOST);
        // Usually a change of value, which puts the verdict back to "checking…"; without the wait
        // that follows, the form would still count as invalid when the test starts.
        dialog.local_port_field()->setValue(static_cast<int>(free_ports()));
        check_now();
    }

    // Supplies a pause of zero unless the test chose one. Even then the check runs from the event
    // loop and not inside setValue, so check_now is needed after a change of the port.
    static TunnelDialogOptions with_no_pause(TunnelDialogOptions options)
    {
        options.port_check_delay = options.port_check_delay.value_or(0ms);
        return options;
    }

    // Lets the pending local-port check run.
    void check_now()
    {
        // Takes the first timer found under the dialog, which relies on the port check's timer
        // being that one.
        QTimer* timer = dialog.findChild<QTimer*>();
        ASSERT_NE(timer, nullptr);
        // Once the timer is no longer active, its check has had its turn and the label holds a
        // verdict.
        ASSERT_TRUE(test::wait_until([&] { return !timer->isActive(); }));
    }

    TunnelDialog dialog;
};

TEST(TunnelDialog, NewDialogShowsTheBlankForm)
{
    TunnelDialog dialog(instances(), {});
    EXPECT_EQ(dialog.windowTitle(), "New tunnel");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumWidth(), TunnelDialog::MIN_DIALOG_WIDTH);
    // 36 characters are 32 hex digits and 4 hyphens, so the id carries no braces.
    // QUuid::fromString accepts both spellings, which is why the length is checked separately.
    // Random is version 4.
    EXPECT_EQ(dialog.tunnel_id().size(), 36U);
    EXPECT_FALSE(QUuid::fromString(QString::fromStdString(dialog.tunnel_id())).isNull());
    EXPECT_EQ(QUuid::fromString(QString::fromStdString(dialog.tunnel_id())).version(), QUuid::Random);

    EXPECT_EQ(dialog.name_field()->text(), "");
    QComboBox& environment = *dialog.environment_field();
    EXPECT_EQ(item_texts(environment), QStringList({"Prod", "Staging", "Dev", "Local", "None"}));
    EXPECT_EQ(environment.currentText(), "None");
    EXPECT_EQ(environment.toolTip(), "Prod tunnels are red and ask before every start");
    EXPECT_EQ(dialog.environment(), std::nullopt);

    QComboBox& target = *dialog.target_field();
    // Each entry joins id and name; the instance without a name repeats its id after the dash.
    EXPECT_EQ(item_texts(target), QStringList({"i-0aaa — web-1", "i-0bbb — db-bastion", "i-0ccc — i-0ccc"}));
    EXPECT_EQ(target.currentIndex(), 0);

    EXPECT_TRUE(dialog.remote_mode_button()->isChecked());
    EXPECT_EQ(dialog.remote_mode_button()->text(), "Remote host through the instance");
    EXPECT_FALSE(dialog.instance_mode_button()->isChecked());
    EXPECT_EQ(dialog.instance_mode_button()->text(), "Port on the instance itself");
    EXPECT_EQ(dialog.kind(), RemoteKind::RDS);
    EXPECT_TRUE(dialog.kind_button(RemoteKind::RDS)->isChecked());
    EXPECT_EQ(dialog.kind_button(RemoteKind::ELASTICACHE)->text(), "ElastiCache");
    EXPECT_EQ(dialog.kind_button(RemoteKind::CUSTOM)->text(), "Custom");

    QComboBox& host = *dialog.host_field();
    EXPECT_TRUE(host.isEditable());
    EXPECT_EQ(host.currentText(), "");
    EXPECT_EQ(host.lineEdit()->placeholderText(), "Pick an RDS endpoint, or type a host");
    EXPECT_EQ(host.minimumContentsLength(), TunnelDialog::HOST_MIN_CONTENTS_LENGTH);
    EXPECT_EQ(host.view()->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(hint(dialog), "");

    for (QSpinBox* port : {dialog.remote_port_field(), dialog.local_port_field()})
    {
        EXPECT_EQ(port->minimum(), 1);
        EXPECT_EQ(port->maximum(), 65535);
    }
    // 3306 goes with RDS, the kind chosen at the start; a click on ElastiCache would set 6379.
    EXPECT_EQ(dialog.remote_port_field()->value(), 3306);
    EXPECT_EQ(dialog.local_port_field()->value(), 8001);
    EXPECT_FALSE(dialog.autostart_box()->isChecked());
    EXPECT_EQ(dialog.autostart_box()->text(), "Start automatically when this profile loads");

    EXPECT_EQ(dialog.cancel_button()->text(), "Cancel");
    EXPECT_EQ(dialog.save_button()->text(), "Save");
    // Doubled, the ampersand is shown rather than taken as a mnemonic marker.
    EXPECT_EQ(dialog.save_and_start_button()->text(), "Save && Start");
    EXPECT_TRUE(dialog.save_and_start_button()->isDefault());
    // Name and host are still blank, so neither way of saving is open although Save & Start is
    // already the default button.
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    EXPECT_FALSE(dialog.save_and_start_button()->isEnabled());
}

TEST(TunnelDialog, PrefilledTargetIsSelectedWhenListed)
{
    struct Case
    {
        std::optional<std::string> prefill;
        QString selected;
    };
    // An id that is not in the list, i-0zzz, behaves like no wish at all: the first instance stays
    // selected.
    for (const Case& c : std::vector<Case>{{"i-0bbb", "i-0bbb"}, {"i-0zzz", "i-0aaa"}, {std::nullopt, "i-0aaa"}})
    {
        SCOPED_TRACE(c.prefill.value_or("(none)"));
        TunnelDialog dialog(instances(), {}, {.prefill_target_instance = c.prefill});
        EXPECT_EQ(dialog.target_field()->currentData().toString(), c.selected);
    }
}

TEST(TunnelDialog, ListIsRequestedOncePerKindAndTheHintFollowsWhatArrived)
{
    struct Case
    {
        RemoteKind kind;
        QString value;
        QString loading;
        QString empty;
    };
    const std::vector<Case> cases{
        {RemoteKind::RDS, "rds", "Loading RDS endpoints…",
         "No RDS endpoints found — none exist in this region, or your IAM identity can't call "
         "rds:DescribeDBClusters / rds:DescribeDBInstances. Choose Custom to type a host."},
        {RemoteKind::ELASTICACHE, "elasticache", "Loading ElastiCache endpoints…",
         "No ElastiCache endpoints found — none exist in this region, or your IAM identity can't call "
         "elasticache:DescribeReplicationGroups / DescribeCacheClusters / DescribeServerlessCaches. Choose Custom "
         "to type a host."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value.toStdString());
        TunnelDialog dialog(instances(), {});
        dialog.show();
        // Has to be attached before the first begin_discovery, or that request would go uncounted.
        QSignalSpy requested(&dialog, &TunnelDialog::endpoints_requested);
        EXPECT_EQ(hint(dialog), "") << "nothing is asked before begin_discovery";
        dialog.begin_discovery();
        if (c.kind != RemoteKind::RDS)
        {
            test::click(dialog.kind_button(c.kind));
        }
        // Repeats the call after the request is out and expects nothing new from it. RDS therefore
        // ends with one request. ElastiCache ends with two, because the first call still asked for
        // RDS before the click changed the kind.
        dialog.begin_discovery();
        ASSERT_EQ(requested.count(), c.kind == RemoteKind::RDS ? 1 : 2);
        EXPECT_EQ(requested.back().front().toString(), c.value);
        EXPECT_EQ(hint(dialog), c.loading);

        // The element type is spelled out because set_endpoints also takes the records of the two
        // AWS services, and empty braces would not say which is meant. An empty list is an answer
        // too: the hint changes from loading to an explanation.
        dialog.set_endpoints(c.kind, std::vector<OfferedEndpoint>{});
        EXPECT_EQ(hint(dialog), c.empty);
        EXPECT_TRUE(dialog.hint_label()->wordWrap());
        dialog.set_endpoints(c.kind, rds_endpoints());
        EXPECT_EQ(hint(dialog), "") << "a later, non-empty answer replaces the empty one";
        EXPECT_EQ(item_texts(*dialog.host_field()), texts_of(rds_endpoints()));
    }
}

TEST(TunnelDialog, ArrivingListKeepsWhatWasTyped)
{
    // The blank field is a case of its own. A QComboBox makes the first item current when items
    // are added to an empty one, so without care in the dialog the arriving list would fill in a
    // host nobody chose.
    for (const QString& typed : {QString(), QStringLiteral("my-own-host.internal")})
    {
        SCOPED_TRACE(typed.toStdString());
        TunnelDialog dialog(instances(), {});
        dialog.begin_discovery();
        dialog.host_field()->setEditText(typed);
        dialog.set_endpoints(RemoteKind::RDS, rds_endpoints());
        EXPECT_EQ(dialog.host_field()->currentText(), typed);
        EXPECT_EQ(item_texts(*dialog.host_field()), texts_of(rds_endpoints()));
        EXPECT_EQ(dialog.remote_port_field()->value(), 3306);
    }
}

TEST(TunnelDialog, AcceptsTheRecordsOfBothEndpointServices)
{
    TunnelDialog dialog(instances(), {});
    dialog.show();
    // Belongs to the kind chosen at this moment; after the click on ElastiCache its entry must be
    // gone from the field.
    dialog.set_endpoints(RemoteKind::RDS, std::vector<aws::RdsEndpoint>{{"db1.example", 3306, "db1"}});
    test::click(dialog.kind_button(RemoteKind::ELASTICACHE));
    dialog.set_endpoints(RemoteKind::ELASTICACHE, std::vector<aws::ElastiCacheEndpoint>{
                                                      {"cache1.example", 6380, "redis", "cache1 (redis, node)"}});
    // The text is put together from the record's host, port and label, while the pick below leaves
    // only the host in the field and moves the port to its own.
    EXPECT_EQ(item_texts(*dialog.host_field()), QStringList({"cache1.example:6380 — cache1 (redis, node)"}));
    pick_host(dialog, 0);
    EXPECT_EQ(dialog.host_field()->currentText(), "cache1.example");
    EXPECT_EQ(dialog.remote_port_field()->value(), 6380);
}

TEST(TunnelDialog, PickingAnEndpointFillsItsHostAloneAndItsPort)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    dialog.set_endpoints(RemoteKind::RDS, rds_endpoints());
    // Row 1 comes first because its port 5432 differs from the 3306 the form opened with; row 0
    // then has to bring 3306 back.
    for (int row : {1, 0})
    {
        SCOPED_TRACE(row);
        pick_host(dialog, row);
        const OfferedEndpoint picked = rds_endpoints().at(static_cast<std::size_t>(row));
        EXPECT_EQ(dialog.host_field()->currentText().toStdString(), picked.host);
        EXPECT_EQ(dialog.remote_port_field()->value(), picked.port);
        EXPECT_EQ(dialog.result_definition().remote_host, picked.host);
    }
}

TEST(TunnelDialog, APickedEndpointsEngineIsSavedWithItsHostUntilAnotherHostIsTypedOrPicked)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    dialog.set_endpoints(RemoteKind::RDS, rds_endpoints());
    const QString db2 = QString::fromStdString(rds_endpoints().at(1).host);
    // Entry 0 of the check field is the automatic choice, and its text names the check it would
    // run at present.
    const auto automatic = [&] { return dialog.check_field()->itemText(0); };

    pick_host(dialog, 1);
    EXPECT_EQ(dialog.result_definition().engine, "aurora-postgresql");
    // Moves the port to one that suggests no protocol. If PostgreSQL is still named afterwards,
    // the engine must be the source, which port 5432 would have hidden.
    dialog.remote_port_field()->setValue(6000);
    EXPECT_EQ(dialog.result_definition().engine, "aurora-postgresql") << "the endpoint is still that database";
    EXPECT_EQ(automatic(), "Automatic (PostgreSQL)") << "the engine names the check, not the port";

    struct Step
    {
        const char* title;
        std::function<void()> act;
        std::optional<std::string> engine;
    };
    // The steps run in this order on one dialog, each from the state the previous one left, so
    // they can't be moved around freely. Typing the picked host again brings its engine back: the
    // engine belongs to the host text and not to the act of picking. Instance mode saves no engine
    // but leaves the host in its field, so the way back finds it again.
    const std::vector<Step> steps = {
        {"a host typed by hand", [&] { dialog.host_field()->setEditText("db2.example.internal"); }, std::nullopt},
        {"the picked host typed again", [&] { dialog.host_field()->setEditText(db2); }, "aurora-postgresql"},
        {"the port on the instance", [&] { click_radio(dialog.instance_mode_button()); }, std::nullopt},
        {"back to the remote host", [&] { click_radio(dialog.remote_mode_button()); }, "aurora-postgresql"},
        {"Custom keeps the pick", [&] { test::click(dialog.kind_button(RemoteKind::CUSTOM)); }, "aurora-postgresql"},
        {"a pick of another engine",
         [&] {
             test::click(dialog.kind_button(RemoteKind::RDS));
             pick_host(dialog, 0);
         },
         "mysql"},
        {"a pick without an engine", [&] { pick_host(dialog, 2); }, std::nullopt},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.title);
        step.act();
        EXPECT_EQ(dialog.result_definition().engine, step.engine);
    }
    // The last pick set port 6000 and has no engine, so neither source names a protocol and a
    // plain connection is all that remains.
    EXPECT_EQ(automatic(), "Automatic (TCP connection)") << "without an engine, port 6000 says nothing more";
}

TEST(TunnelDialog, AnEditedOrDuplicatedTunnelKeepsItsEngineWhileItsHostStays)
{
    TunnelDef saved = definition("t-pg", "orders", free_ports(), "orders.cluster-abc.eu-west-1.rds.amazonaws.com");
    // A port that suggests no protocol, so that the PostgreSQL label below has to come from the
    // saved engine.
    saved.remote_port = 6000;
    saved.engine = "postgres";
    {
        TunnelDialog dialog(instances(), {saved}, {.editing = saved});
        EXPECT_EQ(dialog.result_definition(), saved);
        EXPECT_EQ(dialog.check_field()->itemText(0), "Automatic (PostgreSQL)");
        // The new host has no known engine. Keeping the old one would save a claim about a
        // different server.
        dialog.host_field()->setEditText("10.0.0.12");
        EXPECT_EQ(dialog.result_definition().engine, std::nullopt);
    }
    TunnelDialog copy(instances(), {saved});
    // The duplicate gets a new id and name but the same host, so the engine still applies and is
    // carried over.
    copy.duplicate_from(saved);
    EXPECT_EQ(copy.result_definition().engine, "postgres");
}

TEST(TunnelDialog, EachKindIsRequestedOnceAndItsListKeptForTheReturn)
{
    TunnelDialog dialog(instances(), {});
    dialog.show();
    QSignalSpy requested(&dialog, &TunnelDialog::endpoints_requested);
    dialog.begin_discovery();
    const std::vector<OfferedEndpoint> caches{{"c1.example", 6379, "c1.example:6379 — c1 (redis, primary)"}};

    test::click(dialog.kind_button(RemoteKind::ELASTICACHE));
    // The RDS answer arrives after the user has moved on. It has to be stored for its own kind
    // without touching the list or the hint on display.
    dialog.set_endpoints(RemoteKind::RDS, rds_endpoints());
    EXPECT_EQ(dialog.host_field()->count(), 0) << "the RDS list does not show while ElastiCache is chosen";
    EXPECT_EQ(hint(dialog), "Loading ElastiCache endpoints…");
    // The stored answer appears at once and no second request goes out.
    test::click(dialog.kind_button(RemoteKind::RDS));
    EXPECT_EQ(item_texts(*dialog.host_field()), texts_of(rds_endpoints()));
    // The same the other way round: a late ElastiCache answer must not replace the RDS entries now
    // showing.
    dialog.set_endpoints(RemoteKind::ELASTICACHE, caches);
    EXPECT_EQ(item_texts(*dialog.host_field()), texts_of(rds_endpoints()));
    test::click(dialog.kind_button(RemoteKind::ELASTICACHE));
    test::click(dialog.kind_button(RemoteKind::CUSTOM));
    EXPECT_EQ(dialog.host_field()->count(), 0);
    test::click(dialog.kind_button(RemoteKind::ELASTICACHE));

    EXPECT_EQ(item_texts(*dialog.host_field()), texts_of(caches));
    EXPECT_EQ(hint(dialog), "");
    // Five clicks on kinds, but just two requests: one for RDS from begin_discovery and one for
    // the first visit to ElastiCache. Custom has no list and asks for nothing.
    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(0).front().toString(), "rds");
    EXPECT_EQ(requested.at(1).front().toString(), "elasticache");
}

TEST(TunnelDialog, ClickedKindStartsCleanExceptCustom)
{
    struct Case
    {
        const char* title;
        // Brings the form into the state the click starts from. It runs after the RDS list has
        // arrived, so it can pick from that list.
        std::function<void(TunnelDialog&)> before;
        RemoteKind clicked;
        QString host;
        int port;
        QString placeholder;
    };
    // The clicked kind decides the port: 5432 left over from a custom host becomes 3306 for RDS,
    // and ElastiCache gets 6379. Custom keeps both fields, so a pick can serve as the start for a
    // host typed by hand. A click on the kind already chosen must not count as a change, or it
    // would wipe typed text.
    const std::vector<Case> cases{
        {"Custom keeps a picked endpoint's host and port", [](TunnelDialog& d) { pick_host(d, 1); }, RemoteKind::CUSTOM,
         "db2.abc123.eu-west-1.rds.amazonaws.com", 5432, TunnelDialog::CUSTOM_PLACEHOLDER},
        {"RDS after a custom host clears it and sets 3306",
         [](TunnelDialog& d) {
             test::click(d.kind_button(RemoteKind::CUSTOM));
             d.host_field()->setEditText("10.0.1.5");
             d.remote_port_field()->setValue(5432);
         },
         RemoteKind::RDS, "", 3306, "Pick an RDS endpoint, or type a host"},
        {"ElastiCache after an RDS pick clears it and sets 6379", [](TunnelDialog& d) { pick_host(d, 0); },
         RemoteKind::ELASTICACHE, "", 6379, "Pick an ElastiCache endpoint, or type a host"},
        {"a click on the kind already chosen changes nothing",
         [](TunnelDialog& d) {
             d.host_field()->setEditText("typed.example");
             d.remote_port_field()->setValue(5432);
         },
         RemoteKind::RDS, "typed.example", 5432, "Pick an RDS endpoint, or type a host"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        TunnelDialog dialog(instances(), {});
        dialog.show();
        dialog.begin_discovery();
        dialog.set_endpoints(RemoteKind::RDS, rds_endpoints());
        c.before(dialog);
        test::click(dialog.kind_button(c.clicked));
        EXPECT_EQ(dialog.kind(), c.clicked);
        EXPECT_TRUE(dialog.kind_button(c.clicked)->isChecked());
        EXPECT_EQ(dialog.host_field()->currentText(), c.host);
        EXPECT_EQ(dialog.remote_port_field()->value(), c.port);
        EXPECT_EQ(dialog.host_field()->lineEdit()->placeholderText(), c.placeholder);
    }
}

TEST(TunnelDialog, EditedTunnelOpensWithTheKindItsHostBelongsTo)
{
    struct Case
    {
        std::optional<std::string> host;
        RemoteKind kind;
        QStringList requested;
    };
    // The last host has "db" in its name and is still Custom, because it lies outside the AWS
    // domains.
    const std::vector<Case> cases{
        {RDS_HOST, RemoteKind::RDS, {"rds"}},
        {CACHE_HOST, RemoteKind::ELASTICACHE, {"elasticache"}},
        {"10.0.1.5", RemoteKind::CUSTOM, {}},
        {"reporting-db.corp.internal", RemoteKind::CUSTOM, {}},
    };
    const std::int64_t port = free_ports();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host.value_or("(none)"));
        TunnelDef saved = definition("7d3c6a52-0a3e-4a43-9a55-1f1f7f0b9a01", "orders", port, c.host);
        // The three settings differ from what a new form holds, so a field that was not loaded
        // would show up when the result is compared with the saved definition.
        saved.autostart = true;
        saved.environment = Environment::STAGING;
        saved.check = core::CheckKind::REDIS;
        // The definition is both in the list of existing tunnels and the one being edited. Its own
        // local port must therefore not be reported as used by another tunnel, or the untouched
        // form would be invalid.
        TunnelDialog dialog(instances(), {saved}, {.editing = saved});
        QSignalSpy requested(&dialog, &TunnelDialog::endpoints_requested);
        EXPECT_EQ(dialog.windowTitle(), "Edit tunnel");
        EXPECT_EQ(dialog.kind(), c.kind);
        EXPECT_TRUE(dialog.kind_button(c.kind)->isChecked());
        EXPECT_EQ(dialog.host_field()->currentText().toStdString(), *c.host);
        EXPECT_EQ(dialog.remote_port_field()->value(), 5432);
        EXPECT_EQ(dialog.environment_field()->currentText(), "Staging");
        EXPECT_EQ(requested.count(), 0) << "loading asks for nothing";
        // Discovery asks for the kind the host led to, not for RDS first; a custom host leads to
        // no request.
        dialog.begin_discovery();
        QStringList asked;
        for (const QList<QVariant>& request : requested)
        {
            asked << request.front().toString();
        }
        EXPECT_EQ(asked, c.requested);
        EXPECT_TRUE(dialog.is_valid()) << dialog.port_status_label()->text().toStdString();
        EXPECT_EQ(dialog.result_definition(), saved) << "an untouched edit gives the saved definition back";
    }
}

TEST(TunnelDialog, TunnelWithoutRemoteHostOpensInInstanceMode)
{
    // No remote host is what marks a tunnel to a port on the instance itself; the definition has
    // no separate field for the mode.
    const TunnelDef saved = definition("id-1", "ssh", free_ports());
    TunnelDialog dialog(instances(), {}, {.editing = saved});
    dialog.show();
    EXPECT_TRUE(dialog.instance_mode_button()->isChecked());
    EXPECT_FALSE(dialog.host_field()->isEnabled());
    EXPECT_FALSE(dialog.hint_label()->isEnabled());
    for (const RemoteKind kind : {RemoteKind::RDS, RemoteKind::ELASTICACHE, RemoteKind::CUSTOM})
    {
        EXPECT_FALSE(dialog.kind_button(kind)->isEnabled());
    }
    EXPECT_EQ(dialog.result_definition(), saved);

    // Saved without a host, the tunnel has an empty host field, so the switch opens the fields and
    // at the same time makes the form invalid.
    click_radio(dialog.remote_mode_button());
    EXPECT_TRUE(dialog.host_field()->isEnabled());
    EXPECT_TRUE(dialog.kind_button(RemoteKind::CUSTOM)->isEnabled());
    EXPECT_FALSE(dialog.is_valid()) << "the remote mode needs a host";
}

TEST(TunnelDialog, EditedTargetThatIsNotListedLeavesTheFirstSelected)
{
    TunnelDef saved = definition("id-1", "ssh", free_ports());
    // An instance that is no longer listed. The field can offer only what the list holds, so the
    // first one is selected and would be saved unless the user chooses again.
    saved.target_instance = "i-0gone";
    TunnelDialog dialog(instances(), {}, {.editing = saved});
    EXPECT_EQ(dialog.target_field()->currentData().toString(), "i-0aaa");
}

TEST(TunnelDialog, QuickLocalPortChangesRunOneCheckAfterTheLastOne)
{
    Listener taken;
    ASSERT_TRUE(taken.listen_on(0));
    // Long enough for the three changes below to fall within one pause, and short enough to wait
    // out.
    TunnelDialog dialog(instances(), {}, {.port_check_delay = 150ms});
    dialog.name_field()->setText("orders");
    dialog.host_field()->setEditText(RDS_HOST);
    QTimer* timer = dialog.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 150);
    EXPECT_FALSE(timer->isActive()) << "the first check runs at once";
    QSignalSpy fired(timer, &QTimer::timeout);

    const auto free = free_ports();
    // The taken port comes last because only the last value is checked. Whether free + 1 is really
    // free doesn't matter; it is replaced before its check would run.
    for (std::int64_t port : {free, free + 1, taken.port()})
    {
        dialog.local_port_field()->setValue(static_cast<int>(port));
        // The old verdict is withdrawn at once and both save buttons go with it, so an unchecked
        // port can't be saved during the pause.
        EXPECT_EQ(dialog.port_status_label()->text(), "checking…");
        EXPECT_FALSE(dialog.save_button()->isEnabled());
        EXPECT_FALSE(dialog.save_and_start_button()->isEnabled());
    }
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(test::wait_for_signal(fired));
    // Twice the interval of 150 ms. A check still waiting from one of the earlier changes would
    // fire in this time and raise the count.
    QTest::qWait(300);
    EXPECT_EQ(fired.count(), 1);
    // Compares just the beginning, since the label may go on to suggest a free port that the test
    // doesn't work out.
    EXPECT_TRUE(
        dialog.port_status_label()->text().startsWith(QStringLiteral("✗ port %1 is already in use").arg(taken.port())))
        << dialog.port_status_label()->text().toStdString();
    EXPECT_FALSE(dialog.is_valid());

    dialog.local_port_field()->setValue(static_cast<int>(free));
    ASSERT_TRUE(test::wait_until([&] { return dialog.port_status_label()->text() == "✓ free"; }));
    EXPECT_TRUE(dialog.save_and_start_button()->isEnabled());
}

TEST(TunnelDialog, DefaultPauseBeforeThePortCheckIs400Ms)
{
    // No delay is given in the options, so the timer has to fall back to the dialog's constant.
    TunnelDialog dialog(instances(), {});
    EXPECT_EQ(dialog.findChild<QTimer*>()->interval(), TunnelDialog::PORT_CHECK_DELAY_MS);
    EXPECT_EQ(TunnelDialog::PORT_CHECK_DELAY_MS, 400);
}

TEST(TunnelDialog, LocalPortVerdicts)
{
    Listener taken;
    ASSERT_TRUE(taken.listen_on(0));
    const std::int64_t taken_port = taken.port();
    // Holds the highest port for the case in which no higher one is left to suggest.
    Listener top;
    // Something else may hold 65535 already; taken either way.
    top.listen_on(sessions::MAX_PORT);
    ASSERT_FALSE(sessions::local_port_available(sessions::MAX_PORT));
    // Two neighbours: the edited tunnel's own port must be free too.
    const std::int64_t unused = free_ports(2);
    // Nothing listens on this port. It is taken by being saved in another tunnel, so the verdict
    // names that tunnel and can't come from a socket.
    const TunnelDef other = definition("other-id", "billing-db", unused);
    const TunnelDef own = definition("own-id", "orders", unused + 1);
    // Never a port a saved tunnel uses, should the free ones lie just above the taken one.
    const std::optional<std::int64_t> suggestion =
        sessions::next_free_port(taken_port, std::vector<std::int64_t>{unused, unused + 1});
    // The expected texts below dereference the suggestion, so the test can't go on without one.
    ASSERT_TRUE(suggestion);

    struct Case
    {
        const char* title;
        std::optional<TunnelDef> editing;
        std::int64_t port;
        QString status;
        std::optional<std::int64_t> own_port_in_use{}; // held by the edited tunnel's running session
    };
    // The edited tunnel's running session holds its own port, which would normally read as in use;
    // with own_port_in_use given, the dialog accepts it. The last case gives the same port without
    // a tunnel being edited, and then it counts as taken like any other.
    const std::vector<Case> cases{
        {"another tunnel's port, nothing listening", std::nullopt, unused,
         QStringLiteral("✗ already used by “billing-db”")},
        {"another tunnel's port while editing", own, unused, QStringLiteral("✗ already used by “billing-db”")},
        {"the edited tunnel's own port", own, unused + 1, QStringLiteral("✓ free")},
        {"a listening port, with the next free one", std::nullopt, taken_port,
         QStringLiteral("✗ port %1 is already in use — %2 is free").arg(taken_port).arg(*suggestion)},
        {"the last port: nothing above to suggest", std::nullopt, sessions::MAX_PORT,
         QStringLiteral("✗ port 65535 is already in use")},
        {"a running tunnel's own listening port while editing it", own, taken_port,
         QStringLiteral("✓ held by this tunnel"), taken_port},
        {"a live session's port says nothing about a new tunnel", std::nullopt, taken_port,
         QStringLiteral("✗ port %1 is already in use — %2 is free").arg(taken_port).arg(*suggestion), taken_port},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Both definitions are passed as existing in each case, and the form starts out valid, so
        // a form that can't be saved afterwards is due to the port set on the next line.
        ValidDialog form({.editing = c.editing, .own_port_in_use = c.own_port_in_use}, instances(), {other, own});
        form.dialog.local_port_field()->setValue(static_cast<int>(c.port));
        form.check_now();
        EXPECT_EQ(form.dialog.port_status_label()->text(), c.status);
        // The two good verdicts, free and held by this tunnel, begin with the same mark. It
        // decides what validity and both buttons are expected to be.
        const bool free = c.status.startsWith(QStringLiteral("✓"));
        EXPECT_EQ(form.dialog.is_valid(), free);
        EXPECT_EQ(form.dialog.save_button()->isEnabled(), free);
        EXPECT_EQ(form.dialog.save_and_start_button()->isEnabled(), free);
    }
}

TEST(TunnelDialog, DuplicateTakesTheNextPortNoOneUses)
{
    const std::int64_t port = free_ports(3);
    TunnelDef original = definition("orig-id", "orders", port, RDS_HOST);
    original.remote_port = 3307;
    original.autostart = true;
    original.environment = Environment::PROD;
    // Takes port + 1 by being saved there, although nothing listens on it. The copy therefore has
    // to skip both the original's port and this one and land on port + 2.
    const TunnelDef neighbour = definition("next-id", "reports", port + 1);

    TunnelDialog dialog(instances(), {original, neighbour});
    QSignalSpy requested(&dialog, &TunnelDialog::endpoints_requested);
    dialog.duplicate_from(original);

    EXPECT_EQ(dialog.windowTitle(), "New tunnel");
    EXPECT_EQ(dialog.local_port_field()->value(), port + 2);
    // Read without waiting: the check for the port a duplicate proposes has already run when
    // duplicate_from returns.
    EXPECT_EQ(dialog.port_status_label()->text(), "✓ free");
    EXPECT_EQ(requested.count(), 0);
    EXPECT_EQ(dialog.kind(), RemoteKind::RDS);
    const TunnelDef copy = dialog.result_definition();
    EXPECT_NE(copy.id, original.id);
    EXPECT_EQ(copy.id, dialog.tunnel_id());
    // Starts from the whole original and changes three fields, so remote port, autostart,
    // environment and any other field have to be copied unchanged.
    TunnelDef expected = original;
    expected.id = copy.id;
    expected.name = "orders copy";
    expected.local_port = port + 2;
    EXPECT_EQ(copy, expected);
    EXPECT_TRUE(dialog.save_and_start_button()->isEnabled());
}

// With every port after the original's held by something, the copy still never takes a port another saved
// tunnel uses (the original's own included): their next starts would collide.
TEST(TunnelDialog, ADuplicateWithNoFreePortNearbyTakesNoSavedTunnelsPort)
{
    constexpr int held_count = 100;
    // Reserves two more than are held: port and port + 1 for the saved tunnels, then port + 2 to
    // port + 101 for the 100 listeners.
    const std::int64_t port = free_ports(held_count + 2);
    std::vector<std::unique_ptr<Listener>> held;
    for (std::int64_t taken = port + 2; taken <= port + held_count + 1; ++taken)
    {
        held.push_back(std::make_unique<Listener>());
        // free_ports keeps nothing open, so something else may have taken a port since; the test
        // then stops here instead of going on with a gap.
        ASSERT_TRUE(held.back()->listen_on(taken));
    }
    const TunnelDef original = definition("orig-id", "orders", port, RDS_HOST);
    const TunnelDef neighbour = definition("next-id", "reports", port + 1);
    TunnelDialog dialog(instances(), {original, neighbour});
    dialog.duplicate_from(original);
    // When the search finds nothing free, the first port that no saved tunnel uses is proposed
    // although a listener holds it. The status then has to say so, and the user must choose
    // another.
    EXPECT_EQ(dialog.local_port_field()->value(), port + 2);
    EXPECT_NE(dialog.port_status_label()->text(), "✓ free");
}

TEST(TunnelDialog, IsValidOnlyWithNameTargetHostAndFreePort)
{
    struct Case
    {
        const char* title;
        std::vector<aws::Instance> offered;
        std::function<void(TunnelDialog&)> edit;
        bool valid;
    };
    // None of these edits touches the local port, so the good verdict from the setup still stands
    // and needs no new wait. The instance mode is valid without a host because it doesn't use that
    // field.
    const std::vector<Case> cases{
        {"complete", instances(), [](TunnelDialog&) {}, true},
        {"no instances listed", {}, [](TunnelDialog&) {}, false},
        {"a name of blanks", instances(), [](TunnelDialog& d) { d.name_field()->setText(" \t "); }, false},
        {"a host of blanks", instances(), [](TunnelDialog& d) { d.host_field()->setEditText("   "); }, false},
        {"no host in the instance mode", instances(),
         [](TunnelDialog& d) {
             d.host_field()->setEditText("");
             click_radio(d.instance_mode_button());
         },
         true},
        {"a remote port of its own", instances(), [](TunnelDialog& d) { d.remote_port_field()->setValue(1); }, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The case without instances has to pass its empty list at construction, because the
        // target field is filled from it.
        ValidDialog form({}, c.offered);
        c.edit(form.dialog);
        EXPECT_EQ(form.dialog.is_valid(), c.valid);
        EXPECT_EQ(form.dialog.save_button()->isEnabled(), c.valid);
        EXPECT_EQ(form.dialog.save_and_start_button()->isEnabled(), c.valid);
    }
}

TEST(TunnelDialog, ResultHoldsTheFormTrimmed)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    dialog.name_field()->setText("  orders db  ");
    dialog.target_field()->setCurrentIndex(1);
    dialog.host_field()->setEditText("  " + QString::fromUtf8(RDS_HOST) + " ");
    dialog.remote_port_field()->setValue(3307);
    dialog.autostart_box()->setChecked(true);
    dialog.environment_field()->setCurrentIndex(dialog.environment_field()->findText("Dev"));

    // Engine and check are left at their defaults: a typed host has no known engine, and an
    // untouched check stays automatic.
    TunnelDef expected;
    expected.id = dialog.tunnel_id();
    expected.name = "orders db";
    expected.target_instance = "i-0bbb";
    expected.remote_port = 3307;
    expected.local_port = dialog.local_port_field()->value();
    expected.remote_host = RDS_HOST;
    expected.autostart = true;
    expected.environment = Environment::DEV;
    EXPECT_EQ(dialog.result_definition(), expected);

    click_radio(dialog.instance_mode_button());
    // Just the host goes. The remote port and the other fields are saved in instance mode as well.
    expected.remote_host.reset();
    EXPECT_EQ(dialog.result_definition(), expected) << "the instance mode saves no host, whatever the field holds";
}

TEST(TunnelDialog, EnvironmentChoicesCarryTheirValues)
{
    TunnelDialog dialog(instances(), {});
    const std::vector<std::optional<Environment>> expected{Environment::PROD, Environment::STAGING, Environment::DEV,
                                                           Environment::LOCAL, std::nullopt};
    for (int row = 0; row < dialog.environment_field()->count(); ++row)
    {
        // Goes through the rows by index, so that order and stored value are checked together; a
        // row beyond the expected five would make at() throw.
        dialog.environment_field()->setCurrentIndex(row);
        EXPECT_EQ(dialog.environment(), expected.at(static_cast<std::size_t>(row))) << row;
    }
}

TEST(TunnelDialog, ButtonsAndKeysCloseTheDialog)
{
    struct Case
    {
        const char* title;
        std::function<void(TunnelDialog&)> act;
        QDialog::DialogCode result;
        bool start;
    };
    // Enter in a field acts like a click on the default button, Save & Start, so it also asks for
    // a start. Save is the way to accept without one.
    const std::vector<Case> cases{
        {"Save", [](TunnelDialog& d) { test::click(d.save_button()); }, QDialog::Accepted, false},
        {"Save & Start", [](TunnelDialog& d) { test::click(d.save_and_start_button()); }, QDialog::Accepted, true},
        {"Cancel", [](TunnelDialog& d) { test::click(d.cancel_button()); }, QDialog::Rejected, false},
        {"Enter in the name", [](TunnelDialog& d) { QTest::keyClick(d.name_field(), Qt::Key_Return); },
         QDialog::Accepted, true},
        {"Enter in the host", [](TunnelDialog& d) { QTest::keyClick(d.host_field()->lineEdit(), Qt::Key_Return); },
         QDialog::Accepted, true},
        {"Esc", [](TunnelDialog& d) { QTest::keyClick(d.name_field(), Qt::Key_Escape); }, QDialog::Rejected, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // A new form for each case, since each of them closes its dialog. No dialogs object is
        // passed, and Cancel and Esc are expected to close without a question although the form
        // has been filled in.
        ValidDialog form;
        TunnelDialog& dialog = form.dialog;
        QSignalSpy finished(&dialog, &QDialog::finished);
        c.act(dialog);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(dialog.result(), c.result);
        EXPECT_EQ(dialog.start_requested(), c.start);
        // An editable QComboBox adds the typed text to its items on Enter by default, so this
        // fails if the insert policy is left as it comes.
        EXPECT_EQ(dialog.host_field()->count(), 0) << "Enter must not add the typed host to the list";
    }
}

// Esc, Cancel and the close button throw a form away: with changes in it, only once the user says so.
TEST(TunnelDialog, ChangesAreDiscardedOnlyAfterAsking)
{
    struct Case
    {
        const char* title;
        std::function<void(TunnelDialog&)> change; // none: the form as it opened
        std::optional<QString> answer;             // the button clicked in the question; absent: none asked
        bool closes;
    };
    // The saved tunnel is called "orders", so this name is a real change, and setting "orders"
    // again in a later case is none. Whether to ask depends on how the form compares with its
    // opening state, not on whether it was ever edited.
    const auto rename = [](TunnelDialog& d) { d.name_field()->setText("renamed"); };
    const std::vector<Case> cases{
        {"unchanged", nullptr, std::nullopt, true},
        {"changed, Discard", rename, "Discard", true},
        {"changed, Keep Editing", rename, "Keep Editing", false},
        {"changed back", [](TunnelDialog& d) { d.name_field()->setText("orders"); }, std::nullopt, true},
        {"another local port, Discard", [](TunnelDialog& d) { d.local_port_field()->setValue(1); }, "Discard", true},
    };
    // The three ways out have to lead through the same question. Each case runs with each of them
    // on a new dialog, which makes 15 runs.
    const std::vector<std::function<void(TunnelDialog&)>> closers{
        [](TunnelDialog& d) { QTest::keyClick(d.name_field(), Qt::Key_Escape); },
        [](TunnelDialog& d) { test::click(d.cancel_button()); },
        [](TunnelDialog& d) { d.close(); },
    };
    const TunnelDef saved = definition("t1", "orders", free_ports());
    for (const Case& c : cases)
    {
        for (std::size_t closer = 0; closer < closers.size(); ++closer)
        {
            SCOPED_TRACE(std::string(c.title) + ", way " + std::to_string(closer));
            // Declared before the dialog, which holds a pointer to it, so that it is destroyed
            // after the dialog.
            test::FakeDialogs dialogs;
            TunnelDialog dialog(instances(), {saved}, {.editing = saved, .port_check_delay = 0ms, .dialogs = &dialogs});
            dialog.show();
            if (c.change)
            {
                c.change(dialog);
            }
            if (c.answer)
            {
                // The answer is set up first, because the question is asked and answered within
                // the closing call below.
                dialogs.click(*c.answer);
            }
            QSignalSpy finished(&dialog, &QDialog::finished);
            closers[closer](dialog);
            // Without an expected answer there must be no message at all; with one there is
            // exactly one, so a single attempt to close doesn't ask twice.
            EXPECT_EQ(dialogs.messages().size(), c.answer ? 1U : 0U);
            EXPECT_EQ(finished.count(), c.closes ? 1 : 0);
            EXPECT_EQ(dialog.isVisible(), !c.closes);
            if (c.answer)
            {
                EXPECT_EQ(dialogs.messages().at(0).title, "Discard changes?");
            }
        }
    }
}

TEST(TunnelDialog, EnterDoesNothingWhileTheFormIsIncomplete)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    // A blank name disables both save buttons, and with them the default button that Enter would
    // press.
    dialog.name_field()->clear();
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::keyClick(dialog.name_field(), Qt::Key_Return);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dialog.isVisible());
}

TEST(TunnelDialog, TabVisitsTheFieldsTopToBottom)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    dialog.activateWindow();
    // Qt reports a focus widget only for an active window; without this wait the lines below could
    // dereference a null pointer.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.name_field()->setFocus();
    QStringList visited{QApplication::focusWidget()->objectName()};
    // 13 steps visit each stop once and return to the name, so the list has 14 entries. Tab passes
    // over disabled widgets, which is why the form has to be valid: otherwise the two save buttons
    // would be missing. Of each group of radio buttons, only the checked one is a stop.
    for (int step = 0; step < 13; ++step)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, QStringList({"tunnelName", "tunnelEnvironment", "tunnelTarget", "remoteMode", "kind_rds",
                                    "remoteHost", "remotePort", "localPort", "checkKind", "autostart", "cancelButton",
                                    "saveButton", "saveAndStartButton", "tunnelName"}));
}

TEST(TunnelDialog, TheCheckIsAutomaticByDefaultNamingWhatTheRemotePortPicks)
{
    ValidDialog form;
    TunnelDialog& dialog = form.dialog;
    QComboBox& check = *dialog.check_field();
    EXPECT_EQ(check.currentData().toString(), "auto");
    struct Case
    {
        int remote_port;
        QString automatic;
    };
    // The host was typed and has no engine, so the port alone decides what is named. 27017 is tied
    // to none of the protocols and falls back to a plain connection. The first entry's text has to
    // follow each change at once.
    for (const Case& c : {Case{5432, "Automatic (PostgreSQL)"}, Case{6380, "Automatic (Redis or Valkey)"},
                          Case{8080, "Automatic (HTTP)"}, Case{22, "Automatic (Server speaks first (SSH, SMTP…))"},
                          Case{27017, "Automatic (TCP connection)"}})
    {
        dialog.remote_port_field()->setValue(c.remote_port);
        EXPECT_EQ(check.itemText(0), c.automatic);
    }
    EXPECT_EQ(dialog.result_definition().check, core::CheckKind::AUTO) << "auto is saved as auto, not as its pick";
    // Selected by its stored value and not by its row, so the order of the entries can change
    // without breaking this.
    check.setCurrentIndex(check.findData(QStringLiteral("none")));
    EXPECT_EQ(dialog.result_definition().check, core::CheckKind::NONE);
    EXPECT_TRUE(check.toolTip().contains("idle timeout"));
    EXPECT_EQ(check.count(), 9);
}

} // namespace
} // namespace velmora::ui
