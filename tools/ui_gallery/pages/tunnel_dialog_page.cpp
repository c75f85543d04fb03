// The tunnel dialog: blank while its list loads, an edit with the RDS endpoints offered (the list open), the
// hint for a kind with no endpoints, the instance mode, and the two verdicts against a local port.

#include "gallery.h"
#include "sample_data.h"

#include "aws/model/endpoints.h"
#include "ui/tunnel_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QRadioButton>
#include <QSpinBox>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::gallery
{
namespace
{

using core::RemoteKind;

constexpr const char* ORDERS_HOST = "orders.cluster-c9x2k1m4p7qz.eu-west-1.rds.amazonaws.com";
// Held by a listener for the life of the shot, so the dialog finds it taken.
constexpr std::int64_t TAKEN_PORT = 15432;

std::vector<aws::RdsEndpoint> rds_endpoints()
{
    return {
        {ORDERS_HOST, 3306, "orders (writer)"},
        {"orders.cluster-ro-c9x2k1m4p7qz.eu-west-1.rds.amazonaws.com", 3306, "orders (reader)"},
        {"billing-postgres-primary.c9x2k1m4p7qz.eu-west-1.rds.amazonaws.com", 5432, "billing-postgres-primary"},
        {"legacy-reports.c9x2k1m4p7qz.eu-west-1.rds.amazonaws.com", 3306, "legacy-reports"},
    };
}

std::vector<core::TunnelDef> saved_tunnels()
{
    core::TunnelDef orders;
    orders.id = "5b0f3c8e-2d6a-4c1e-9f27-8a4d6e1b3c57";
    orders.name = "orders-db (prod)";
    orders.target_instance = "i-0c3d4e5f607182930";
    orders.remote_port = 3306;
    orders.local_port = 13306;
    orders.remote_host = ORDERS_HOST;
    orders.environment = core::Environment::PROD;
    core::TunnelDef grafana;
    grafana.id = "e2a47d90-61b8-4f0c-b6d3-0c5e9a7f2d14";
    grafana.name = "grafana";
    grafana.target_instance = "i-0a1b2c3d4e5f60718";
    grafana.remote_port = 3000;
    grafana.local_port = 3000;
    return {orders, grafana};
}

ui::TunnelDialog* dialog(ui::TunnelDialogOptions options = {})
{
    return new ui::TunnelDialog(sample_inventory(), saved_tunnels(), std::move(options));
}

QWidget* blank_loading()
{
    ui::TunnelDialog* made = dialog({.prefill_target_instance = "i-0c3d4e5f607182930"});
    made->begin_discovery();
    return made;
}

QWidget* edit_with_endpoints()
{
    ui::TunnelDialog* made = dialog({.editing = saved_tunnels().front()});
    made->begin_discovery();
    made->set_endpoints(RemoteKind::RDS, rds_endpoints());
    return made;
}

QWidget* no_elasticache()
{
    ui::TunnelDialog* made = dialog();
    made->name_field()->setText("sessions cache");
    made->begin_discovery();
    made->kind_button(RemoteKind::ELASTICACHE)->click();
    made->set_endpoints(RemoteKind::ELASTICACHE, std::vector<ui::OfferedEndpoint>{});
    return made;
}

QWidget* instance_mode()
{
    return dialog({.editing = saved_tunnels().back()});
}

// The port's listener lives as long as the dialog.
QWidget* port_taken()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(TAKEN_PORT));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind means something else holds the port: taken all the same.
    (void)(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0);
    core::TunnelDef pending;
    pending.id = "0d7e4b1a-93c5-4f28-a6e0-2b8c1d5f7e93";
    pending.name = "billing-postgres";
    pending.target_instance = "i-0c3d4e5f607182930";
    pending.remote_port = 5432;
    pending.local_port = TAKEN_PORT;
    pending.remote_host = "billing-postgres-primary.c9x2k1m4p7qz.eu-west-1.rds.amazonaws.com";
    ui::TunnelDialog* made = dialog({.editing = pending});
    QObject::connect(made, &QObject::destroyed, [fd] { ::close(fd); });
    return made;
}

// A new tunnel typed over the local port a saved one uses; nothing needs to listen there.
QWidget* port_of_another_tunnel()
{
    core::TunnelDef typed;
    typed.id = "7c2e9a14-5b3f-4d80-8e61-a9f0c3d2b457";
    typed.name = "orders-db (staging)";
    typed.target_instance = "i-0b2c3d4e5f6071829";
    typed.remote_port = 3306;
    typed.local_port = saved_tunnels().front().local_port;
    typed.remote_host = "orders.cluster-k3v8n2q5r1tx.eu-west-1.rds.amazonaws.com";
    typed.environment = core::Environment::STAGING;
    return dialog({.editing = typed});
}

// A running tunnel being edited: its port moved, so Save & Restart is offered next to Save.
QWidget* edit_running()
{
    const core::TunnelDef running = saved_tunnels().back();
    ui::TunnelDialog* made =
        dialog({.editing = running, .port_check_delay = std::chrono::milliseconds(0), .running = running});
    made->local_port_field()->setValue(static_cast<int>(running.local_port + 1));
    return made;
}

// A drop-down list is a popup window of its own, which the offscreen platform neither sizes nor places: shown
// as the picture of its list at the field's width, where it opens below the field.
void open_host_list(QWidget& canvas)
{
    auto* made = canvas.findChild<ui::TunnelDialog*>();
    QComboBox* host = made->host_field();
    QAbstractItemView* list = host->view();
    list->setParent(nullptr);
    list->setStyleSheet(QStringLiteral("QListView { border: 1px solid palette(mid); }"));
    list->resize(host->width(), list->sizeHintForRow(0) * host->count() + 2 * list->frameWidth());
    list->setCurrentIndex(host->model()->index(1, 0));
    list->ensurePolished();
    const QPixmap picture = list->grab();
    host->setView(new QListView);
    auto* label = new QLabel(&canvas);
    label->setPixmap(picture);
    label->resize(picture.size() / picture.devicePixelRatio());
    label->move(host->mapTo(&canvas, QPoint(0, host->height())));
    label->show();
    label->raise();
    delete list;
}

const PageRegistration tunnel_dialog_page([] {
    return Page{
        "tunnel_dialog",
        "Tunnel dialog",
        {
            {"new_loading", blank_loading, {}, QSize()},
            {"edit_endpoints_offered", edit_with_endpoints, {}, QSize()},
            {"edit_endpoints_list_open", edit_with_endpoints, open_host_list, QSize()},
            {"elasticache_none_found", no_elasticache, {}, QSize()},
            {"instance_mode", instance_mode, {}, QSize()},
            {"port_taken_with_suggestion", port_taken, {}, QSize()},
            {"port_used_by_another_tunnel", port_of_another_tunnel, {}, QSize()},
            {"edit_running_port_changed", edit_running, [](QWidget&) { QCoreApplication::processEvents(); }, QSize()},
        }};
});

} // namespace
} // namespace velmora::gallery
