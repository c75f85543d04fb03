/*
 * Checks that one flexible column shrinks when the table narrows, so the fixed button column stays
 * in view, and returns to its preferred width when there is room. Programmatic resizing must not
 * be reported as a user's drag, while a real section resize sets a new preferred width.
 */
#include "ui/widgets/narrow_fit.h"

#include "ui/widgets/column_width_keeper.h"

#include <QHeaderView>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace velmora::ui
{
namespace
{

// Star 60, name (flexible, fitted to 280), a stretching column and 170 px of buttons, as the Instances page.
class NarrowFitTest : public ::testing::Test
{
protected:
    // The keeper is built before the fit, which takes it as an argument.
    NarrowFitTest() : table(3, 4)
    {
        QHeaderView& header = *table.horizontalHeader();
        header.setStretchLastSection(false);
        header.setMinimumSectionSize(56);
        header.setSectionResizeMode(2, QHeaderView::Stretch);
        header.setSectionResizeMode(3, QHeaderView::Fixed);
        table.setColumnWidth(0, 60);
        table.setColumnWidth(3, 170);
        // A vertical scroll bar would take width from the viewport and disturb the arithmetic in
        // the tests.
        table.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        keeper = new ColumnWidthKeeper(table, {{1, "name"}}, 20);
        fit = new NarrowFit(table, 1, NARROW_MINIMUM_WIDTH, *keeper);
        table.show();
    }

    // Processes pending events so the layout settles, then returns the viewport width, which the
    // vertical header and frame make smaller than the requested width.
    int viewport_width_for(int width)
    {
        table.resize(width, 200);
        QCoreApplication::processEvents();
        return table.viewport()->width();
    }

    QTableWidget table;
    ColumnWidthKeeper* keeper = nullptr;
    NarrowFit* fit = nullptr;
};

TEST_F(NarrowFitTest, TheFlexibleColumnGivesWayToKeepTheButtonsInViewAndComesBack)
{
    viewport_width_for(900);
    keeper->guarded([&] { table.setColumnWidth(1, 280); }); // the one-time fit
    fit->remember_width();
    // Created after the initial fit, so it counts only signals from the resizing below.
    QSignalSpy saved(keeper, &ColumnWidthKeeper::widths_changed);

    struct Case
    {
        int window;
        int expected; // -1: the room left beside the other columns
    };
    for (const Case c : std::vector<Case>{{900, 280}, {500, -1}, {300, NARROW_MINIMUM_WIDTH}, {900, 280}})
    {
        SCOPED_TRACE(c.window);
        const int viewport = viewport_width_for(c.window);
        // The other columns need 60 + 56 + 170 = 286 px, so a 480 px viewport would leave 194.
        const int room = viewport - 60 - 56 - 170;
        EXPECT_EQ(table.columnWidth(1), c.expected < 0 ? room : c.expected);
        // At 300 px at most 14 px remain, less than the 56 px section minimum, so the columns
        // cannot all fit.
        if (c.window >= 500)
        {
            EXPECT_LE(table.columnWidth(0) + table.columnWidth(1) + 56 + table.columnWidth(3), viewport)
                << "nothing beyond the viewport";
        }
    }
    QTest::qWait(40);
    EXPECT_EQ(saved.count(), 0) << "the table's own sizing is not a drag";

    // A drag sets the width to come back to.
    table.horizontalHeader()->resizeSection(1, 200);
    EXPECT_EQ(fit->preferred_width(), 200);
    // At 400 px at most 114 px remain, so the column must shrink before it can return to 200.
    viewport_width_for(400);
    viewport_width_for(900);
    EXPECT_EQ(table.columnWidth(1), 200);
}

} // namespace
} // namespace velmora::ui
