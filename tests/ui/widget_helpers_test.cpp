/*
 * Checks the widget test helpers against small Qt widgets built on the spot: lookup by object
 * name, clicking, typing, triggering menu actions and bounded waits. Signal spies and the widgets'
 * own state confirm that a helper really acted. Where a helper must report a test failure, the
 * call is wrapped so that the report is expected.
 */
#include "support/widgets.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace velmora::test
{
namespace
{

TEST(WidgetHelpers, FindClickAndTypeIntoChildrenByObjectName)
{
    QWidget root;
    auto* button = new QPushButton("Go", &root);
    button->setObjectName("goButton");
    auto* field = new QLineEdit(&root);
    field->setObjectName("filterField");
    root.show();
    QSignalSpy clicked(button, &QPushButton::clicked);

    EXPECT_EQ(find_child<QPushButton>(root, "goButton"), button);
    EXPECT_TRUE(click_child(root, "goButton"));
    EXPECT_EQ(clicked.size(), 1);
    EXPECT_TRUE(type_into(find_child<QLineEdit>(root, "filterField"), "web-1"));
    EXPECT_EQ(field->text(), "web-1");
}

TEST(WidgetHelpers, AMissingChildIsATestFailureNotACrash)
{
    QWidget root;
    // The macro wants exactly one non-fatal failure containing this text. The helper's own report
    // supplies it, so the inner expectation must hold: a non-null result would add a second
    // failure.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(find_child<QWidget>(root, "nothing"), nullptr), "no child named");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(click_child(root, "nothing")), "no child named");
}

TEST(WidgetHelpers, TriggerMenuActionsByObjectNameOrByText)
{
    QMenu menu;
    auto* refresh = menu.addAction("&Refresh");
    auto* add = menu.addAction("Add Instance by ID…");
    add->setObjectName("addInstanceAction");
    auto* quit = menu.addAction("Quit");
    quit->setEnabled(false);
    QSignalSpy refreshed(refresh, &QAction::triggered);
    QSignalSpy added(add, &QAction::triggered);

    // The action's text is "&Refresh", so this match has to look past the mnemonic marker.
    EXPECT_TRUE(trigger_action(menu, "Refresh"));
    EXPECT_TRUE(trigger_action(menu, "addInstanceAction"));
    EXPECT_EQ(refreshed.size(), 1);
    EXPECT_EQ(added.size(), 1);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(trigger_action(menu, "Quit")), "disabled");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(trigger_action(menu, "Nowhere")), "no action");
}

TEST(WidgetHelpers, WaitForASignalWithinABound)
{
    QTimer timer;
    timer.setSingleShot(true);
    QSignalSpy fired(&timer, &QTimer::timeout);
    timer.start(10);
    EXPECT_TRUE(wait_for_signal(fired));
    // The single-shot timer has already fired its one time, so a count of two is out of reach and
    // the 30 ms bound runs out.
    EXPECT_FALSE(wait_for_signal(fired, 2, std::chrono::milliseconds(30)));

    bool flag = false;
    QTimer::singleShot(10, [&flag] { flag = true; });
    EXPECT_TRUE(wait_until([&flag] { return flag; }));
    EXPECT_FALSE(wait_until([] { return false; }, std::chrono::milliseconds(20)));
}

} // namespace
} // namespace velmora::test
