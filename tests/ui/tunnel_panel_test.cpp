/*
 * Drives a real, visible TunnelPanel with mouse clicks, key presses and direct calls, then checks
 * its grouping, sorting, filtering, selection, focus, column widths and uptime text. Rows are
 * built as plain data by tunnel() and in_state(), handed over through set_rows or update_row, and
 * read back from the panel's queries, the table's items and cell widgets, or signal spies. Tests
 * that press keys make the window active first, since Qt reports a focus widget only for an active
 * window. Several tests compare item or widget pointers before and after a change to tell a row
 * filled in place from a rebuilt table.
 */
#include "ui/tunnel_panel.h"

#include "support/widgets.h"
#include "ui/widgets/hover_table.h"
#include "ui/widgets/row_delegate.h"
#include "ui/widgets/status_dot.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using core::Environment;
using sessions::SessionState;
using sessions::TunnelRow;
using namespace std::chrono_literals;

// One fixed instant serves as the current time and as a start time, so expected uptimes are plain
// arithmetic: a start at NOW seen at NOW + 5s reads 00:00:05.
const core::LocalDateTime NOW = *core::parse_local_date_time("2024-05-01T12:00:00");

// The row has no session at all. Without a host its destination is the instance itself, shown as
// "i-0abc:5432". The remote port is 5432 for each row built here, and the filter test depends on
// that.
TunnelRow tunnel(std::string id, std::string name, std::optional<Environment> environment = std::nullopt,
                 std::int64_t local_port = 15000, std::optional<std::string> host = std::nullopt)
{
    TunnelRow row;
    row.definition.id = std::move(id);
    row.definition.name = std::move(name);
    row.definition.target_instance = "i-0abc";
    row.definition.remote_port = 5432;
    row.definition.local_port = local_port;
    row.definition.remote_host = std::move(host);
    row.definition.environment = environment;
    row.profile = "dev";
    return row;
}

// Works on its own copy of the row and replaces any session it had as a whole. With IDLE the row
// still carries a session, unlike a bare tunnel(); the panel has to treat both as idle, and the
// tests use both forms.
TunnelRow in_state(TunnelRow row, SessionState state, std::optional<core::LocalDateTime> started = std::nullopt)
{
    sessions::ActiveSession session;
    session.key = row.definition.id;
    session.profile = row.profile;
    session.state = state;
    session.started_at = started;
    // Just a failed session gets an error text, which the panel shows as the dot's tooltip. The
    // text is fixed and does not follow the row's own local port.
    if (state == SessionState::FAILED)
    {
        session.last_error = "Port 15000 is already in use on 127.0.0.1.";
    }
    row.session = session;
    return row;
}

class TunnelPanelTest : public ::testing::Test
{
protected:
    // The clock lambda reads clock_now at each call, so a test moves time by assigning that field.
    // The 30 ms save delay lets the column width test outwait it with a 60 ms pause.
    TunnelPanelTest()
        : panel(nullptr, {.width_save_delay_ms = 30, .uptime_tick_ms = 0, .clock = [this] { return clock_now; }})
    {
        // The size decides how many rows are in view, which matters to the tests with 40 and 90
        // tunnels, where widgets exist for only part of the rows.
        panel.resize(900, 600);
        panel.show();
        // Google Test's ASSERT macros cannot be used in a constructor, so a window that fails to
        // appear is recorded here and the test body still runs.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&panel));
    }

    HoverTable& table() { return *panel.table(); }

    // The row number counts group headers too: with one group, row 0 is its header and row 1 its
    // first tunnel.
    void click_row(int row, int column = TunnelPanel::COLUMN_SOURCE)
    {
        const QModelIndex index = table().model()->index(row, column);
        // visualRect is in viewport coordinates, so without scrolling first the click on a row out
        // of view would land outside the viewport.
        table().scrollTo(index);
        QTest::mouseClick(table().viewport(), Qt::LeftButton, Qt::NoModifier, table().visualRect(index).center());
    }

    // Returns null when the tunnel is not listed, for example when a filter hides it, or when its
    // row holds no toggle. The call may scroll the table, so a test that depends on the scroll
    // position has to allow for that.
    QPushButton* toggle_of(const std::string& id)
    {
        const auto row = panel.visual_row_for(id);
        if (!row)
        {
            return nullptr;
        }
        // Rows out of view may have no cell widgets; bringing the row into view gets them made
        // before the lookup.
        table().scrollTo(table().model()->index(*row, TunnelPanel::COLUMN_ACTIONS));
        QWidget* cell = table().cellWidget(*row, TunnelPanel::COLUMN_ACTIONS);
        return cell != nullptr ? cell->findChild<QPushButton*>("toggleButton") : nullptr;
    }

    // Joins the segments stored on the name item into one string, such as "via i-0abc · up
    // 00:00:05". The tunnel must be listed at the time of the call, because its row is
    // dereferenced directly.
    QString second_line(const std::string& id)
    {
        const QTableWidgetItem* name = table().item(*panel.visual_row_for(id), TunnelPanel::COLUMN_NAME);
        QString text;
        for (const auto& segment : name->data(SECONDARY_ROLE).value<Segments>())
        {
            text += segment.text;
        }
        return text;
    }

    // Must stay declared ahead of panel: members are constructed in declaration order, and the
    // panel's clock reads this one.
    core::LocalDateTime clock_now = NOW;
    TunnelPanel panel;
};

TEST_F(TunnelPanelTest, GroupsActiveFirstThenIdleTunnelsByEnvironmentAndAFailedOneOffersRetry)
{
    // With headers counted, the rows come out as 0 Active, 1 t-failed, 2 t-stopping, 3 Production,
    // 4 t-prod and so on. Failed and stopping tunnels belong to Active, while t-idle, whose
    // session is IDLE, stays under Staging. Within a group the order handed in is kept.
    panel.set_rows({tunnel("t-local", "local-api", Environment::LOCAL),
                    in_state(tunnel("t-failed", "reports-db", Environment::PROD), SessionState::FAILED),
                    tunnel("t-none", "scratch"), tunnel("t-prod", "orders-db", Environment::PROD),
                    in_state(tunnel("t-stopping", "grafana", Environment::DEV), SessionState::STOPPING),
                    tunnel("t-dev", "metrics", Environment::DEV), tunnel("t-staging", "search", Environment::STAGING),
                    in_state(tunnel("t-idle", "cache", Environment::STAGING), SessionState::IDLE)},
                   NOW);
    EXPECT_EQ(panel.group_headers(), (QStringList{"Active · 2", "Production · 1", "Staging · 2", "Dev · 1", "Local · 1",
                                                  "No environment · 1"}));
    EXPECT_EQ(panel.tunnel_ids(), (std::vector<std::string>{"t-failed", "t-stopping", "t-prod", "t-staging", "t-idle",
                                                            "t-dev", "t-local", "t-none"}));
    EXPECT_EQ(panel.visual_row_for("t-failed"), 1) << "past the Active header";
    EXPECT_EQ(panel.visual_row_for("t-prod"), 4);
    EXPECT_FALSE(panel.visual_row_for("t-unknown"));

    QPushButton* retry = toggle_of("t-failed");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), "Retry");
    EXPECT_TRUE(retry->isEnabled());
    QPushButton* stopping = toggle_of("t-stopping");
    ASSERT_NE(stopping, nullptr);
    EXPECT_EQ(stopping->text(), "Stop");
    // A stopping tunnel keeps the "Stop" label but cannot be asked to stop again.
    EXPECT_FALSE(stopping->isEnabled());

    const auto* dot = qobject_cast<StatusDot*>(table().cellWidget(1, TunnelPanel::COLUMN_DOT));
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->state(), SessionState::FAILED);
    EXPECT_EQ(dot->toolTip(), "Port 15000 is already in use on 127.0.0.1.");
    EXPECT_TRUE(dot->prod_edge());
    // Row 2 is the Dev tunnel in the same Active group, so the edge follows the tunnel's
    // environment and not its group.
    EXPECT_FALSE(qobject_cast<StatusDot*>(table().cellWidget(2, TunnelPanel::COLUMN_DOT))->prod_edge());

    const QTableWidgetItem* header = table().item(0, TunnelPanel::COLUMN_DOT);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->data(Qt::AccessibleTextRole).toString(), "Group: Active · 2");
    EXPECT_FALSE(header->flags().testFlag(Qt::ItemIsSelectable));
    // The header's cell covers all columns, which is also how a later test tells header rows from
    // tunnel rows.
    EXPECT_EQ(table().columnSpan(0, 0), TunnelPanel::COLUMN_COUNT);
    EXPECT_EQ(table().rowHeight(0), TunnelPanel::GROUP_ROW_HEIGHT);
    EXPECT_EQ(table().rowHeight(1), ROW_HEIGHT);
    const QTableWidgetItem* name = table().item(4, TunnelPanel::COLUMN_NAME);
    EXPECT_EQ(name->data(Qt::AccessibleTextRole).toString(), "orders-db, prod");
    EXPECT_EQ(name->toolTip(), "Environment: prod");
    EXPECT_FALSE(name->icon().isNull()) << "the environment tag";
    EXPECT_EQ(table().item(4, TunnelPanel::COLUMN_DESTINATION)->toolTip(), "i-0abc:5432");
}

TEST_F(TunnelPanelTest, HeaderClicksSortWithinGroupsNeverAcrossThem)
{
    // The values would expose a sort across groups: "mike" falls between "alpha" and "zulu", and
    // port 1000 is the lowest, so c would leave first place by name and come last by descending
    // port.
    panel.set_rows({tunnel("a", "zulu", Environment::DEV, 3000), tunnel("b", "alpha", Environment::DEV, 9000),
                    in_state(tunnel("c", "mike", Environment::DEV, 1000), SessionState::RUNNING, NOW)},
                   NOW);
    QHeaderView* header = table().horizontalHeader();
    // Aims at the middle of the section. sectionViewportPosition already allows for horizontal
    // scrolling, but the section's middle must be in view for the click to reach it.
    const auto click_header = [&](int column) {
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2));
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "a", "b"}));
    click_header(TunnelPanel::COLUMN_NAME);
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "b", "a"}));
    click_header(TunnelPanel::COLUMN_NAME);
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "a", "b"}));
    click_header(TunnelPanel::COLUMN_SOURCE);
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "a", "b"})) << "port ascending, Active still first";
    click_header(TunnelPanel::COLUMN_SOURCE);
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "b", "a"}));
    click_header(TunnelPanel::COLUMN_DESTINATION);
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "b", "a"})) << "Destination does not sort";
    EXPECT_EQ(header->sortIndicatorSection(), TunnelPanel::COLUMN_SOURCE);
    // This is the third click that counts on Source: ascending, descending, then unsorted. The
    // Destination click in between neither sorted nor restarted that cycle.
    click_header(TunnelPanel::COLUMN_SOURCE);
    EXPECT_FALSE(header->isSortIndicatorShown());
    EXPECT_EQ(panel.tunnel_ids(), (Ids{"c", "a", "b"})) << "the order handed in";
}

TEST_F(TunnelPanelTest, UpdateRowOnARowTheFilterHidesChangesNothingOnScreen)
{
    // The filter "orders" leaves t-db alone on screen, at row 1 under the Dev header, while t-web
    // stays stored in the panel.
    panel.set_rows({tunnel("t-web", "web", Environment::DEV), tunnel("t-db", "orders-db", Environment::DEV)}, NOW);
    panel.set_filter("orders");
    ASSERT_EQ(panel.tunnel_ids(), (std::vector<std::string>{"t-db"}));
    // These pointers stand for the row as drawn now. A rebuild would put new objects in their
    // place, so finding the same ones later shows that the row was left alone.
    const QTableWidgetItem* shown_name = table().item(1, TunnelPanel::COLUMN_NAME);
    const QWidget* shown_dot = table().cellWidget(1, TunnelPanel::COLUMN_DOT);
    QSignalSpy rows_changed(&panel, &TunnelPanel::rows_changed);

    // Same group, no status sort: the hidden row is stored and not rendered.
    panel.update_row("t-web", in_state(tunnel("t-web", "web", Environment::DEV), SessionState::IDLE), NOW);
    // The signal speaks for the stored rows, not the visible ones, so it is sent even though
    // nothing on screen moved.
    EXPECT_EQ(rows_changed.count(), 1);
    EXPECT_EQ(panel.row_at("t-web")->state(), SessionState::IDLE);
    EXPECT_TRUE(panel.row_at("t-web")->session.has_value());
    EXPECT_EQ(table().item(1, TunnelPanel::COLUMN_NAME), shown_name) << "no rebuild";
    EXPECT_EQ(table().cellWidget(1, TunnelPanel::COLUMN_DOT), shown_dot);
    EXPECT_EQ(panel.group_headers(), (QStringList{"Dev · 1"}));

    // Into Active: a rebuild, which still hides it.
    panel.update_row("t-web", in_state(tunnel("t-web", "web", Environment::DEV), SessionState::STARTING), NOW);
    EXPECT_EQ(rows_changed.count(), 2);
    EXPECT_EQ(panel.tunnel_ids(), (std::vector<std::string>{"t-db"}));
    // A group is headed and counted by its visible tunnels. t-web is in Active now, but the filter
    // hides it, so the Active header appears only after clear_filter.
    EXPECT_EQ(panel.group_headers(), (QStringList{"Dev · 1"}));
    panel.clear_filter();
    EXPECT_EQ(panel.group_headers(), (QStringList{"Active · 1", "Dev · 1"}));

    panel.update_row("t-unknown", tunnel("t-unknown", "ghost"), NOW);
    EXPECT_EQ(rows_changed.count(), 2) << "a tunnel the panel does not list is ignored";
    EXPECT_FALSE(panel.row_at("t-unknown"));
}

TEST_F(TunnelPanelTest, StartingMovesATunnelToActiveAndKeepsItSelectedWithoutASelectionSignal)
{
    panel.set_rows({tunnel("t-a", "api", Environment::STAGING), tunnel("t-b", "billing", Environment::STAGING)}, NOW);
    // Row 0 is the Staging header and row 1 is t-a, so row 2 is t-b.
    click_row(2);
    ASSERT_EQ(panel.selected_tunnel_id(), "t-b");
    QSignalSpy selection(&panel, &TunnelPanel::selection_changed);
    QPushButton* before = toggle_of("t-b");

    panel.update_row("t-b", in_state(tunnel("t-b", "billing", Environment::STAGING), SessionState::STARTING), NOW);
    EXPECT_EQ(panel.group_headers(), (QStringList{"Active · 1", "Staging · 1"}));
    EXPECT_EQ(panel.visual_row_for("t-b"), 1);
    EXPECT_EQ(panel.selected_tunnel_id(), "t-b");
    // The row number went from 2 to 1, but the selected tunnel is the same one, so listeners hear
    // nothing.
    EXPECT_EQ(selection.count(), 0);
    // Objects passed to deleteLater normally go once control returns to the event loop. Sending
    // the deferred deletes here destroys them now, so the lookups below meet the current widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(toggle_of("t-b"), before);
    EXPECT_EQ(toggle_of("t-b")->text(), "Stop");

    // Same group, no status sort: only that row is filled again.
    const QTableWidgetItem* other = table().item(*panel.visual_row_for("t-a"), TunnelPanel::COLUMN_NAME);
    panel.update_row("t-b", in_state(tunnel("t-b", "billing", Environment::STAGING), SessionState::RUNNING, NOW),
                     NOW + 5s);
    // t-a's item is still the same object, so updating t-b did not rebuild the table around it.
    EXPECT_EQ(table().item(*panel.visual_row_for("t-a"), TunnelPanel::COLUMN_NAME), other);
    EXPECT_EQ(second_line("t-b"), "via i-0abc · up 00:00:05");

    // With the status sort, any state change rebuilds: a stopping tunnel now sorts after a running one.
    panel.update_row("t-a", in_state(tunnel("t-a", "api", Environment::STAGING), SessionState::RUNNING, NOW), NOW);
    EXPECT_EQ(panel.tunnel_ids(), (std::vector<std::string>{"t-a", "t-b"})) << "the order handed in";
    QHeaderView* header = table().horizontalHeader();
    // Section 0 is the status column. Both tunnels are in Active at this point, so the reordering
    // that follows happens inside one group, from t-a, t-b to t-b, t-a.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(0) + header->sectionSize(0) / 2, header->height() / 2));
    panel.update_row("t-a", in_state(tunnel("t-a", "api", Environment::STAGING), SessionState::STOPPING), NOW);
    EXPECT_EQ(panel.tunnel_ids(), (std::vector<std::string>{"t-b", "t-a"}));
    EXPECT_EQ(panel.selected_tunnel_id(), "t-b");
    EXPECT_EQ(selection.count(), 0);
}

// What the table shows, row by row: group headers by text; tunnel rows in view by ID, dot, toggle and what a
// click on the toggle asks for, since rows keep their widgets as tunnels move through them.
constexpr const char* NOT_FILLED = "(not filled)";

// Turns a table into strings so that two tables can be compared row by row. It presses the toggles
// as it goes, so it sends real toggle_requested signals from the panel it is given.
std::vector<std::string> table_picture(TunnelPanel& panel)
{
    HoverTable& table = *panel.table();
    QSignalSpy toggled(&panel, &TunnelPanel::toggle_requested);
    std::vector<std::string> picture;
    for (int row = 0; row < table.rowCount(); ++row)
    {
        // An item in the dot column marks a group header here; a tunnel row holds a StatusDot
        // widget in that place instead.
        const QTableWidgetItem* header = table.item(row, TunnelPanel::COLUMN_DOT);
        const QTableWidgetItem* name = table.item(row, TunnelPanel::COLUMN_NAME);
        const auto* dot = qobject_cast<StatusDot*>(table.cellWidget(row, TunnelPanel::COLUMN_DOT));
        const QWidget* cell = table.cellWidget(row, TunnelPanel::COLUMN_ACTIONS);
        auto* toggle = cell != nullptr ? cell->findChild<QPushButton*>("toggleButton") : nullptr;
        if (header != nullptr)
        {
            picture.push_back("# " + header->text().toStdString());
        }
        else if (name != nullptr && dot != nullptr && toggle != nullptr)
        {
            // click() does nothing on a disabled button, so a stopping tunnel ends with nothing
            // after the arrow.
            toggle->click();
            // Taking the record out of the spy keeps the next row from reading this row's request
            // when its own button sends none.
            const QString asked = toggled.isEmpty() ? QString() : toggled.takeLast().at(0).toString();
            // For a running t-04 the line ends in "Stop tunnel-04 enabled → t-04". A toggle still
            // wired to the tunnel that used its row before would show up as a different ID after
            // the arrow.
            picture.push_back(QStringLiteral("%1 %2%3 | %4 %5 → %6")
                                  .arg(name->data(Qt::UserRole).toString(), dot->accessibleName(),
                                       dot->prod_edge() ? " [edge]" : "", toggle->accessibleName(),
                                       toggle->isEnabled() ? "enabled" : "disabled", asked)
                                  .toStdString());
        }
        else
        {
            // Covers a row that lacks its name item, its dot or its toggle.
            picture.emplace_back(NOT_FILLED);
        }
    }
    return picture;
}

TEST_F(TunnelPanelTest, AStateChangeThatMovesARowLeavesTheTableAsARebuildWould)
{
    // 40 idle tunnels, some under each environment, so rows run past the bottom of the view.
    const std::array<std::optional<Environment>, 3> environments = {Environment::PROD, Environment::DEV, std::nullopt};
    std::vector<TunnelRow> rows;
    for (int n = 0; n < 40; ++n)
    {
        // n % 3 spreads the tunnels over the groups: 14 in Production (0, 3, ... 39), 13 in Dev
        // and 13 with no environment.
        rows.push_back(tunnel(fmt::format("t-{:02}", n), fmt::format("tunnel-{:02}", n),
                              environments[static_cast<std::size_t>(n % 3)], 15000 + n));
    }
    // The tunnel field is an index into rows. The changes build on each other, so their order
    // matters: tunnel 4 can stay in Active on failing because an earlier change put it there.
    struct Change
    {
        int tunnel;
        SessionState state;
    };
    const std::vector<Change> changes = {
        {4, SessionState::STARTING},  // the Active group appears above everything
        {4, SessionState::RUNNING},   // same place
        {30, SessionState::STARTING}, // from below the view into Active
        {4, SessionState::FAILED},    // stays in Active
        {30, SessionState::IDLE},     // back down, out of view
        {4, SessionState::IDLE},      // Active empties and goes
        {0, SessionState::STARTING},  // the first row of the first group
    };
    panel.set_rows(rows, NOW);
    // Row 12 is the twelfth tunnel under Production, n = 33. None of the changes touches t-33, so
    // its selection has to survive them all while rows shift around it.
    click_row(12);
    const auto selected = panel.selected_tunnel_id();
    ASSERT_TRUE(selected);
    QSignalSpy selection(&panel, &TunnelPanel::selection_changed);

    // The reference panel: it gets the complete rows through set_rows after each change, while the
    // fixture's panel gets just the one changed row through update_row.
    TunnelPanel fresh(nullptr, {.width_save_delay_ms = 30, .uptime_tick_ms = 0, .clock = [] { return NOW; }});
    fresh.resize(panel.size());
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    for (const Change& change : changes)
    {
        auto& row = rows[static_cast<std::size_t>(change.tunnel)];
        SCOPED_TRACE(row.definition.id + " → " + std::to_string(static_cast<int>(change.state)));
        // Going idle drops the session altogether by building a bare row again, whereas the other
        // states replace the session and keep the definition. Storing the result in rows gives
        // both panels the same data.
        row = change.state == SessionState::IDLE ? tunnel(row.definition.id, row.definition.name,
                                                          row.definition.environment, row.definition.local_port)
                                                 : in_state(row, change.state, NOW);
        panel.update_row(row.definition.id, row, NOW);
        fresh.set_rows(rows, NOW);
        // Rows are filled according to what is in view, so both tables must stand at the same
        // scroll position before they are compared.
        fresh.table()->verticalScrollBar()->setValue(table().verticalScrollBar()->value());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        EXPECT_EQ(panel.group_headers(), fresh.group_headers());
        EXPECT_EQ(panel.tunnel_ids(), fresh.tunnel_ids());
        // A row just out of view may stay filled after a change where a rebuild leaves it empty.
        auto changed = table_picture(panel);
        auto rebuilt = table_picture(fresh);
        ASSERT_EQ(changed.size(), rebuilt.size());
        // rowAt takes a viewport height position and gives -1 where there is no row. A negative
        // last row therefore means the rows end above the bottom edge, and all from the first one
        // down count as in view.
        const int first_in_view = table().rowAt(0);
        const int last_in_view = table().rowAt(table().viewport()->height() - 1);
        for (std::size_t r = 0; r < changed.size(); ++r)
        {
            const int at = static_cast<int>(r);
            const bool in_view = at >= first_in_view && (last_in_view < 0 || at <= last_in_view);
            EXPECT_FALSE(in_view && changed[r] == NOT_FILLED) << "row " << r;
            // When either table left this row empty, both entries are blanked so that they compare
            // equal. An out of view row that both tables filled is still compared in full.
            if (!in_view && (changed[r] == NOT_FILLED || rebuilt[r] == NOT_FILLED))
            {
                changed[r] = rebuilt[r] = NOT_FILLED;
            }
        }
        EXPECT_EQ(changed, rebuilt);
        EXPECT_EQ(panel.selected_tunnel_id(), selected);
        for (int r = 0; r < table().rowCount(); ++r)
        {
            // A span wider than one column marks a header. Spans and heights belong to row
            // positions rather than items, so a move that forgot them would leave a tunnel row
            // stretched or a header at the wrong height.
            const bool header = !panel.group_headers().isEmpty() && table().columnSpan(r, 0) > 1;
            EXPECT_EQ(header, fresh.table()->columnSpan(r, 0) > 1) << "row " << r;
            EXPECT_EQ(table().rowHeight(r), fresh.table()->rowHeight(r)) << "row " << r;
        }
    }
    EXPECT_EQ(selection.count(), 0);

    // The keyboard still finds the buttons of rows that moved down and up under the changes.
    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    table().setFocus(Qt::OtherFocusReason);
    // Tab leads from the table to the toggle of the current row, which is the selected t-33.
    QTest::keyClick(&table(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), toggle_of(*selected));
    EXPECT_EQ(panel.selected_tunnel_id(), selected) << "a focused button makes its own row the current one";
}

TEST_F(TunnelPanelTest, TheKeyboardStaysWithAFocusedToggleWhoseTunnelChanges)
{
    panel.set_rows({tunnel("t-a", "api", Environment::DEV), tunnel("t-b", "billing", Environment::DEV),
                    tunnel("t-c", "cache", Environment::DEV)},
                   NOW);
    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    // Selects the tunnel's row, focuses the table and presses Tab, which should land on that row's
    // toggle. It returns whatever widget has the focus then, so the caller can check it.
    const auto focus_toggle_of = [&](const std::string& id) {
        table().selectRow(*panel.visual_row_for(id));
        table().setFocus(Qt::OtherFocusReason);
        QTest::keyClick(&table(), Qt::Key_Tab);
        return QApplication::focusWidget();
    };
    ASSERT_EQ(focus_toggle_of("t-c"), toggle_of("t-c"));

    // Into Active: the row, and its focus, move up past the others.
    panel.update_row("t-c", in_state(tunnel("t-c", "cache", Environment::DEV), SessionState::STARTING), NOW);
    // From row 3, below t-a and t-b, to row 1 under the new Active header.
    EXPECT_EQ(panel.visual_row_for("t-c"), 1);
    EXPECT_EQ(QApplication::focusWidget(), toggle_of("t-c"));
    EXPECT_EQ(toggle_of("t-c")->text(), "Stop");

    // Stopping disables the toggle where it stands: the keyboard stays in the table.
    panel.update_row("t-c", in_state(tunnel("t-c", "cache", Environment::DEV), SessionState::STOPPING), NOW);
    EXPECT_FALSE(toggle_of("t-c")->isEnabled());
    // Qt takes the focus away from a widget when it is disabled. It should land on the table, so
    // that arrow keys go on working there.
    EXPECT_EQ(QApplication::focusWidget(), &table());
}

// New rows (a profile switch) may be fewer and in another order: what was selected or focused is found again by
// ID in them, never by its old place.
TEST_F(TunnelPanelTest, NewRowsKeepTheSelectionAndFocusByIdAcrossAnyChangeOfRows)
{
    // Grouped, t-e comes first at row 1 under Production, then t-a and t-c under Dev, then t-b and
    // t-d with no environment.
    const std::vector<TunnelRow> five = {tunnel("t-a", "api", Environment::DEV), tunnel("t-b", "billing"),
                                         tunnel("t-c", "cache", Environment::DEV), tunnel("t-d", "docs"),
                                         tunnel("t-e", "events", Environment::PROD)};
    struct Case
    {
        const char* what;
        std::string selected;
        std::vector<TunnelRow> next;
        std::optional<std::string> still_selected;
    };
    // In the first case x-1 lands on row 1, just where t-e was, so a selection kept by row number
    // would wrongly pick x-1. In the last case t-e goes from last to first in the list handed in
    // and loses its environment, yet must still be found.
    const std::vector<Case> cases = {
        {"another profile's single tunnel", "t-e", {tunnel("x-1", "other")}, std::nullopt},
        {"no tunnels at all", "t-d", {}, std::nullopt},
        {"the selected one kept, at another place", "t-e", {tunnel("t-e", "events"), tunnel("x-1", "other")}, "t-e"},
    };
    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts again from the same five rows, whatever the one before it left.
        panel.set_rows(five, NOW);
        table().selectRow(*panel.visual_row_for(c.selected));
        table().setFocus(Qt::OtherFocusReason);
        QTest::keyClick(&table(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), toggle_of(c.selected));

        panel.set_rows(c.next, NOW);
        EXPECT_EQ(panel.selected_tunnel_id(), c.still_selected);
        if (c.still_selected)
        {
            EXPECT_EQ(QApplication::focusWidget(), toggle_of(*c.still_selected));
        }
    }
}

TEST_F(TunnelPanelTest, FilterLooksAtPortAndEnvironmentAndDropsEmptyGroups)
{
    panel.set_rows({tunnel("t-1", "orders-db", Environment::PROD, 15432, "orders.rds.amazonaws.com"),
                    tunnel("t-2", "prod-mirror", Environment::DEV, 16000),
                    tunnel("t-3", "cache", Environment::STAGING, 16379, "cache.local")},
                   NOW);
    struct Case
    {
        QString filter;
        std::vector<std::string> shown;
        QStringList headers;
    };
    // "PROD" finds t-1 by its environment and t-2 by its name, ignoring case. "5432" finds t-1
    // through local port 15432; all three tunnels have remote port 5432, so showing just one
    // proves that the remote port is not searched. "CACHE.local" matches a remote host.
    for (const auto& c : std::vector<Case>{
             {"16379", {"t-3"}, {"Staging · 1"}},
             {"PROD", {"t-1", "t-2"}, {"Production · 1", "Dev · 1"}},
             {"5432", {"t-1"}, {"Production · 1"}},
             {"CACHE.local", {"t-3"}, {"Staging · 1"}},
         })
    {
        panel.set_filter(c.filter);
        EXPECT_EQ(panel.tunnel_ids(), c.shown) << c.filter.toStdString();
        EXPECT_EQ(panel.group_headers(), c.headers) << c.filter.toStdString();
    }
    panel.set_filter("6378");
    EXPECT_TRUE(panel.showing_empty_state());
    EXPECT_EQ(panel.empty_message(), "No tunnels match this filter.");
    // The filter "6378" is still set here, but with no tunnels at all the message about the empty
    // profile takes precedence over the one about the filter.
    panel.set_rows({}, NOW);
    EXPECT_EQ(panel.empty_message(), "No tunnels yet for this profile.\n\nClick “+ New Tunnel” to add one.");
}

TEST_F(TunnelPanelTest, GroupHeadersCannotBeSelectedByMouseOrKeyboard)
{
    // Rows are 0 Production, 1 t-1, 2 Dev, 3 t-2, so each tunnel has a header directly above it.
    panel.set_rows({tunnel("t-1", "one", Environment::PROD), tunnel("t-2", "two", Environment::DEV)}, NOW);
    QSignalSpy sheet(&panel, &TunnelPanel::sheet_requested);
    click_row(0, TunnelPanel::COLUMN_NAME);
    EXPECT_FALSE(panel.selected_tunnel_id());
    EXPECT_EQ(sheet.count(), 0);

    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    panel.focus_filter();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(panel.selected_tunnel_id(), "t-1") << "the first tunnel, past its header";
    QTest::keyClick(&table(), Qt::Key_Down);
    EXPECT_EQ(panel.selected_tunnel_id(), "t-2") << "over the Dev header";
    QTest::keyClick(&table(), Qt::Key_Up);
    // The first Up goes from t-2 over the Dev header to t-1; the second has just the Production
    // header above it and must leave the selection where it is.
    QTest::keyClick(&table(), Qt::Key_Up);
    EXPECT_EQ(panel.selected_tunnel_id(), "t-1") << "nothing to select above the first header";
    QTest::keyClick(&table(), Qt::Key_Return);
    ASSERT_EQ(sheet.count(), 1);
    EXPECT_EQ(sheet.front().front().toString(), "t-1");
}

TEST_F(TunnelPanelTest, UptimeTicksWithoutRebuildingTheTable)
{
    // Needs a panel of its own with a 5 ms tick, since the fixture's panel is built with a tick of
    // 0. It shares the fixture's clock_now.
    TunnelPanel ticking(nullptr,
                        {.width_save_delay_ms = 30, .uptime_tick_ms = 5, .clock = [this] { return clock_now; }});
    ticking.resize(800, 400);
    ticking.show();
    ticking.set_rows({in_state(tunnel("t-up", "orders-db"), SessionState::RUNNING, NOW - 59s),
                      in_state(tunnel("t-nostart", "search"), SessionState::RUNNING), tunnel("t-idle", "admin")},
                     NOW);
    HoverTable& table = *ticking.table();
    const auto line = [&](const std::string& id) {
        QString text;
        const auto* item = table.item(*ticking.visual_row_for(id), TunnelPanel::COLUMN_NAME);
        for (const auto& segment : item->data(SECONDARY_ROLE).value<Segments>())
        {
            text += segment.text;
        }
        return text;
    };
    EXPECT_EQ(line("t-up"), "via i-0abc · up 00:00:59");
    EXPECT_EQ(line("t-nostart"), "via i-0abc") << "no start time, no uptime";
    const QTableWidgetItem* item = table.item(*ticking.visual_row_for("t-up"), TunnelPanel::COLUMN_NAME);
    const QWidget* dot = table.cellWidget(*ticking.visual_row_for("t-up"), TunnelPanel::COLUMN_DOT);

    // t-up started 59 seconds before NOW, so 3661 + 59 = 3720 seconds, shown as 01:02:00. No row
    // is handed in again; the tick alone has to pick up the new time.
    clock_now = NOW + 3661s;
    ASSERT_TRUE(test::wait_until([&] { return line("t-up") == "via i-0abc · up 01:02:00"; }));
    EXPECT_EQ(table.item(*ticking.visual_row_for("t-up"), TunnelPanel::COLUMN_NAME), item) << "the same item";
    EXPECT_EQ(table.cellWidget(*ticking.visual_row_for("t-up"), TunnelPanel::COLUMN_DOT), dot) << "the same dot";
    EXPECT_EQ(line("t-idle"), "via i-0abc");
}

TEST_F(TunnelPanelTest, ASavedDestinationWidthIsRestoredAndNotRefitted)
{
    QSignalSpy saved(&panel, &TunnelPanel::column_widths_changed);
    // The width is restored before any rows arrive. The 90-character host that follows would
    // otherwise make the column fit itself to its content.
    panel.restore_column_widths({{"destination", 222}});
    panel.set_rows({tunnel("t-1", "db", std::nullopt, 15000, std::string(90, 'h'))}, NOW);
    EXPECT_EQ(table().columnWidth(TunnelPanel::COLUMN_DESTINATION), 222);
    // Neither restoring a width nor filling the table counts as a change to save.
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(table().columnWidth(TunnelPanel::COLUMN_SOURCE), panel.source_width());

    // Resizing from code stands in for a drag and leaves a save waiting on the 30 ms delay, which
    // the flush then sends at once.
    table().setColumnWidth(TunnelPanel::COLUMN_DESTINATION, 260);
    panel.flush_column_widths();
    EXPECT_EQ(saved.count(), 1) << "a drag just before quitting";
    EXPECT_EQ(panel.column_widths(), (core::ColumnWidths{{"destination", 260}}));
    // Twice the save delay: a timer still pending after the flush would have fired by now and
    // raised the count to 2.
    QTest::qWait(60);
    EXPECT_EQ(saved.count(), 1);

    // Wide enough that Destination need not give way to keep the buttons in view.
    TunnelPanel fresh;
    fresh.resize(1400, 600);
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
    // This panel has no restored width, so the same long host makes Destination fit itself, and
    // the result stops at the cap.
    fresh.set_rows({tunnel("t-1", "db", std::nullopt, 15000, std::string(90, 'h'))}, NOW);
    EXPECT_TRUE(test::wait_until([&] {
        return fresh.table()->columnWidth(TunnelPanel::COLUMN_DESTINATION) == TunnelPanel::DESTINATION_FIT_CAP;
    })) << "fitted once, up to the cap";
}

TEST_F(TunnelPanelTest, EveryRowsToggleSaysWhatItDoesAndActsByMouseAndByKeyboard)
{
    constexpr int TUNNELS = 90;
    const std::array<SessionState, 5> states = {SessionState::IDLE, SessionState::STARTING, SessionState::RUNNING,
                                                SessionState::STOPPING, SessionState::FAILED};
    const std::array<std::optional<Environment>, 5> environments = {Environment::PROD, Environment::STAGING,
                                                                    Environment::DEV, Environment::LOCAL, std::nullopt};
    std::vector<TunnelRow> rows;
    for (int n = 0; n < TUNNELS; ++n)
    {
        // The state changes with each tunnel and the environment with each block of five, so n = 0
        // to 24 already pairs each state with each environment. For example, n = 7 is running in
        // Staging.
        rows.push_back(in_state(tunnel(fmt::format("t-{:03}", n), fmt::format("tunnel-{:03}", n),
                                       environments[static_cast<std::size_t>(n / 5 % 5)], 15000 + n),
                                states[static_cast<std::size_t>(n % 5)], NOW));
    }
    panel.set_rows(rows, NOW);
    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    QSignalSpy toggled(&panel, &TunnelPanel::toggle_requested);
    QSignalSpy sheet(&panel, &TunnelPanel::sheet_requested);
    int expected_toggles = 0;
    for (int n = 0; n < TUNNELS; ++n)
    {
        const std::string id = fmt::format("t-{:03}", n);
        SCOPED_TRACE(id);
        const SessionState state = states[static_cast<std::size_t>(n % 5)];
        const QString label = state == SessionState::FAILED ? "Retry" : state == SessionState::IDLE ? "Start" : "Stop";
        const bool enabled = state != SessionState::STOPPING;

        QPushButton* toggle = toggle_of(id);
        ASSERT_NE(toggle, nullptr);
        EXPECT_EQ(toggle->text(), label);
        EXPECT_EQ(toggle->isEnabled(), enabled);
        EXPECT_EQ(toggle->accessibleName(), label + QString::fromStdString(fmt::format(" tunnel-{:03}", n)));

        test::click(toggle);
        // A click on a stopping tunnel's toggle must send nothing, so the expected count stays put
        // for those rows.
        expected_toggles += enabled ? 1 : 0;
        ASSERT_EQ(toggled.count(), expected_toggles);
        if (enabled)
        {
            EXPECT_EQ(toggled.back().front().toString(), QString::fromStdString(id));
        }

        // The same toggle is now reached by keyboard: select the row, focus the table, then Tab.
        table().selectRow(*panel.visual_row_for(id));
        table().setFocus(Qt::OtherFocusReason);
        QTest::keyClick(&table(), Qt::Key_Tab);
        if (enabled)
        {
            ASSERT_EQ(QApplication::focusWidget(), toggle_of(id));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            // Google Test evaluates each argument once, so the increment inside the macro is
            // counted once. An enabled row adds two requests in all, one by mouse and one by
            // Space.
            ASSERT_EQ(toggled.count(), ++expected_toggles);
            EXPECT_EQ(toggled.back().front().toString(), QString::fromStdString(id));
        }
        else
        {
            EXPECT_FALSE(table().isAncestorOf(QApplication::focusWidget())) << "a disabled toggle is passed over";
        }
    }
    // Pressing a toggle must not also count as opening its row, by mouse or by key.
    EXPECT_EQ(sheet.count(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // findChildren searches the whole table, so buttons left behind by rows that were scrolled
    // past would count too. Visiting all 90 rows must not pile them up.
    EXPECT_LT(table().findChildren<QPushButton*>().size(), 40) << "buttons for the rows in view only";
}

} // namespace
} // namespace velmora::ui
