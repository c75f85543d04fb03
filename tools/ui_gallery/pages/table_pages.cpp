// The two tables' shared machinery: hover tint across a row, two-line cells, the star's gold when
// selected, pill and dot cells, and a narrow column eliding its second line.

#include "gallery.h"

#include "ui/theme.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/reachability_pill.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/status_dot.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

namespace velmora::gallery
{
namespace
{

using aws::Reachability;
using sessions::SessionState;

// Fills two tables with sample rows and registers a page for each. set_up() gives both the same
// behaviour, then instance_table() and tunnel_table() add items and cell widgets row by row and
// set the column widths last. Shots that need a selection or a hover get a step that finds the
// table in the canvas and acts on it. Those steps address rows by number, so they depend on the
// order of the sample data.
struct InstanceRow
{
    bool favorite;
    QString name;
    QString id;
    Reachability reachability;
    QString last_used;
};

// Row numbers are used elsewhere: row 1 gets the "Opening…" button, row 0 is selected for its gold
// star, and rows 1, 2 and 3 are hovered.
const std::vector<InstanceRow> INSTANCES = {
    {true, "web-1", "i-0a1b2c3d4e5f60718", Reachability::ONLINE, "2 min ago"},
    {false, "web-2", "i-0b2c3d4e5f6071829", Reachability::ONLINE, "1 h ago"},
    {true, "bastion-eu", "i-0c3d4e5f607182930", Reachability::OFFLINE, "yesterday"},
    {false, "⚑ legacy-batch", "i-0d4e5f60718293a41", Reachability::UNKNOWN, "—"},
    {false, "analytics-worker-spot-fleet-7", "i-0e5f60718293a4b52", Reachability::ONLINE, "3 days ago"},
};

void set_up(ui::HoverTable& table, const QStringList& headers)
{
    table.setHorizontalHeaderLabels(headers);
    table.verticalHeader()->hide();
    // The hidden header still decides the height of the rows.
    table.verticalHeader()->setDefaultSectionSize(ui::ROW_HEIGHT);
    table.horizontalHeader()->setMinimumSectionSize(ui::MINIMUM_SECTION_SIZE);
    // A stretched last section would ignore the width set for the buttons column.
    table.horizontalHeader()->setStretchLastSection(false);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setSelectionMode(QAbstractItemView::SingleSelection);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    table.setAlternatingRowColors(true);
    // With wrapping off, text too long for its column is elided on its line instead of breaking
    // onto another.
    table.setWordWrap(false);
}

// While opening, the first button changes its label and is disabled; "Tunnel" stays usable.
QWidget* actions_cell(bool opening)
{
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(4);
    auto* shell = new QPushButton(opening ? "Opening…" : "Shell");
    shell->setObjectName("shellButton");
    shell->setEnabled(!opening);
    layout->addWidget(shell);
    layout->addWidget(new QPushButton("Tunnel"));
    layout->addStretch(1);
    return cell;
}

// Pills as cell widgets, as the instance list places them, or painted by the delegate.
ui::HoverTable* instance_table(bool painted_pills)
{
    const auto& tokens = ui::current_tokens();
    auto* table = new ui::HoverTable(static_cast<int>(INSTANCES.size()), 5);
    set_up(*table, {"", "Name", "Reachability", "Last used", ""});
    for (int row = 0; row < table->rowCount(); ++row)
    {
        // The loop counts in int, as Qt's rows do, while the vector is indexed with an unsigned
        // size.
        const auto& instance = INSTANCES[static_cast<std::size_t>(row)];
        auto* star = new QTableWidgetItem(instance.favorite ? "★" : "☆");
        star->setTextAlignment(Qt::AlignCenter);
        star->setForeground(ui::token_color(instance.favorite ? tokens.gold : tokens.faint));
        table->setItem(row, 0, star);
        auto* name = new QTableWidgetItem(instance.name);
        // The id is stored twice: as plain data under UserRole, and below as the single segment of
        // the cell's second line.
        name->setData(Qt::UserRole, instance.id);
        name->setData(ui::SECONDARY_ROLE, QVariant::fromValue(ui::Segments{{instance.id, true}}));
        table->setItem(row, 1, name);
        if (painted_pills)
        {
            auto* pill = new QTableWidgetItem;
            // The state travels as an int in the item, so the delegate can paint the pill without
            // a widget in the cell. The table owns the item, just as it owns the cell widget in
            // the other branch.
            pill->setData(ui::PILL_ROLE, static_cast<int>(instance.reachability));
            table->setItem(row, 2, pill);
        }
        else
        {
            auto* pill = new ui::ReachabilityPill;
            pill->set_state(instance.reachability);
            table->setCellWidget(row, 2, pill);
        }
        table->setItem(row, 3, new QTableWidgetItem(instance.last_used));
        table->setCellWidget(row, 4, actions_cell(row == 1));
    }
    table->setColumnWidth(0, 40);
    // Called once the rows are filled. Columns 1 and 2 are left to it, while the others have fixed
    // widths of 40, 110 and 200, which leaves at most 440 of a 790 pixel wide shot.
    ui::fit_columns_once(*table, {1, 2});
    table->setColumnWidth(3, 110);
    table->setColumnWidth(4, 200);
    return table;
}

// One sample tunnel. The button label is stored with it and not worked out from the state, so the
// two have to be kept in agreement by hand.
struct TunnelRowData
{
    QString name;
    QString target;
    SessionState state;
    std::optional<std::string> error;
    QString port;
    QString destination;
    bool prod;
    QString toggle;
};

// One tunnel for each state used here, and only the failed one has an error. Entry i lands in
// table row i + 1.
const std::vector<TunnelRowData> TUNNELS = {
    {"orders-db", "i-0c3d4e5f607182930", SessionState::RUNNING, std::nullopt, "5432",
     "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com:5432", true, "Stop"},
    {"sessions-cache", "i-0a1b2c3d4e5f60718", SessionState::STARTING, std::nullopt, "6379",
     "sessions.abc123.ng.0001.euw1.cache.amazonaws.com:6379", false, "Stop"},
    {"grafana", "i-0b2c3d4e5f6071829", SessionState::STOPPING, std::nullopt, "3000", "i-0b2c3d4e5f6071829:3000", false,
     "Stop"},
    {"reports-db", "i-0c3d4e5f607182930", SessionState::FAILED, "Port 15432 is already in use on 127.0.0.1.", "15432",
     "reports.c1x2y3z4.eu-west-1.rds.amazonaws.com:5432", true, "Retry"},
    {"admin-ui", "i-0e5f60718293a4b52", SessionState::IDLE, std::nullopt, "8080", "i-0e5f60718293a4b52:80", false,
     "Start"},
};

QWidget* tunnel_table()
{
    // One row more than there are tunnels, for the group header in row 0.
    auto* table = new ui::HoverTable(static_cast<int>(TUNNELS.size()) + 1, 5);
    set_up(*table, {"", "Name", "Source", "Destination", ""});
    auto* header = new QTableWidgetItem("eu-west-1 · dev-admin");
    // Enabled only: the header row's item can be neither selected nor edited.
    header->setFlags(Qt::ItemIsEnabled);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    table->setItem(0, 0, header);
    // One row high and five columns wide, so the title runs across the whole table.
    table->setSpan(0, 0, 1, 5);
    // Overrides the common row height from set_up() for the header alone.
    table->setRowHeight(0, 28);
    for (int i = 0; i < static_cast<int>(TUNNELS.size()); ++i)
    {
        const auto& tunnel = TUNNELS[static_cast<std::size_t>(i)];
        // Skips the header, so orders-db (i = 0) is in row 1 and reports-db (i = 3) in row 4.
        const int row = i + 1;
        auto* dot = new ui::StatusDot;
        dot->set_state(tunnel.state, tunnel.error);
        dot->set_prod_edge(tunnel.prod);
        table->setCellWidget(row, 0, dot);
        auto* name = new QTableWidgetItem(tunnel.name);
        // The flag is true for the instance id and false for the words around it, as with the id
        // in the instance table.
        ui::Segments segments{{"via ", false}, {tunnel.target, true}};
        // Only a running tunnel has an uptime to add, so the others end after the target.
        if (tunnel.state == SessionState::RUNNING)
        {
            segments.append({" · up 02:14:09", false});
        }
        name->setData(ui::SECONDARY_ROLE, QVariant::fromValue(segments));
        table->setItem(row, 1, name);
        table->setItem(row, 2, new QTableWidgetItem(tunnel.port));
        auto* destination = new QTableWidgetItem(tunnel.destination);
        // Keeps the full address within reach when the column is too narrow for it.
        destination->setToolTip(tunnel.destination);
        table->setItem(row, 3, destination);
        auto* cell = new QWidget;
        auto* layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto* toggle = new QPushButton(tunnel.toggle);
        // A tunnel that is already stopping cannot be toggled, so its "Stop" button is disabled.
        toggle->setEnabled(tunnel.state != SessionState::STOPPING);
        layout->addWidget(toggle);
        layout->addStretch(1);
        table->setCellWidget(row, 4, cell);
    }
    table->setColumnWidth(0, 56);
    // Columns 1 and 3 are left to this call; the fixed ones take 56 + 70 + 90 = 216 pixels,
    // leaving at most 644 of the 860 in the shots.
    ui::fit_columns_once(*table, {1, 3});
    table->setColumnWidth(2, 70);
    table->setColumnWidth(4, 90);
    return table;
}

// Searches the whole tree below the canvas and returns the first table, so a shot using it must
// contain one.
ui::HoverTable* table_in(QWidget& canvas)
{
    return canvas.findChild<ui::HoverTable*>();
}

// As the pointer would: a move over the middle of the row's second column.
void hover(QWidget& canvas, int row)
{
    ui::HoverTable* table = table_in(canvas);
    // visualRect() answers in viewport coordinates, which is why the event below goes to the
    // viewport and not to the table.
    const QRect cell = table->visualRect(table->model()->index(row, 1));
    const QPointF at = cell.center();
    // No button is held, so this is a plain hover and not a drag.
    QMouseEvent move(QEvent::MouseMove, at, table->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(table->viewport(), &move);
}

const PageRegistration instance_table_page([] {
    return Page{"instance_table",
                "Instance table",
                {
                    {"plain", [] { return instance_table(false); }, {}, QSize(790, 290)},
                    {"hovered", [] { return instance_table(false); }, [](QWidget& canvas) { hover(canvas, 2); },
                     QSize(790, 290)},
                    {"selected_star", [] { return instance_table(false); },
                     [](QWidget& canvas) {
                         // Selects a favourite, then hovers another row, so selection and hover
                         // tint are seen apart.
                         table_in(canvas)->selectRow(0);
                         hover(canvas, 3);
                     },
                     QSize(790, 290)},
                    {"narrow_name",
                     [] {
                         // The width is set after the table is built, because instance_table()
                         // sizes column 1 itself and would otherwise have the last word.
                         auto* table = instance_table(false);
                         table->setColumnWidth(1, 110);
                         return table;
                     },
                     {},
                     QSize(670, 290)},
                    {"painted_pills", [] { return instance_table(true); }, [](QWidget& canvas) { hover(canvas, 1); },
                     QSize(790, 290)},
                }};
});

// tunnel_table takes no arguments, so it serves as the builder without a lambda. The hovered row 4
// is the failed reports-db, since row 0 is the header.
const PageRegistration tunnel_table_page([] {
    return Page{"tunnel_table",
                "Tunnel table",
                {
                    {"plain", tunnel_table, {}, QSize(860, 300)},
                    {"hovered", tunnel_table, [](QWidget& canvas) { hover(canvas, 4); }, QSize(860, 300)},
                }};
});

} // namespace
} // namespace velmora::gallery
