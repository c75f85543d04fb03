/*
 * Checks the action sheets of instances and tunnels through their widgets: which buttons they
 * offer, where these sit, what state they show, and what a click or key press emits. Two builders
 * supply the data, and small helpers turn a sheet into values that can be compared. Tests that
 * only read a sheet keep it on the stack and never show it. Tests that open one allocate it and
 * watch it through a QPointer, because a sheet that closes destroys itself; where nothing closes
 * it, the test has to.
 */
#include "ui/action_sheet.h"

#include "support/widgets.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using sessions::SessionState;
using sessions::TunnelRow;

// A running, reachable instance; its id and name come back literally in the expected texts below.
// The flag changes nothing but the source, which is what brings the remove button.
aws::Instance instance(bool manual = false)
{
    aws::Instance made;
    made.instance_id = "i-0a1b2c3d4e5f60718";
    made.name = "web-1";
    made.state = "running";
    made.ssm_status = "Online";
    if (manual)
    {
        made.source = aws::InstanceSource::MANUAL;
    }
    return made;
}

// Without a state the row has no session at all, and the sheet calls that idle. With one, the
// session shares the definition's id, profile and local port, so a test that needs them to differ
// has to change the row itself.
TunnelRow tunnel(std::optional<SessionState> state = std::nullopt, std::string profile = "dev")
{
    TunnelRow row;
    row.definition.id = "t-orders";
    row.definition.name = "orders-db";
    row.definition.target_instance = "i-0c3d4e5f607182930";
    row.definition.remote_port = 5432;
    row.definition.local_port = 15432;
    row.definition.remote_host = "orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com";
    row.definition.environment = core::Environment::PROD;
    row.profile = std::move(profile);
    if (state)
    {
        sessions::ActiveSession session;
        session.key = row.definition.id;
        // Taken from the row, since the parameter was moved from above.
        session.profile = row.profile;
        session.state = *state;
        session.local_port = 15432;
        row.session = session;
    }
    return row;
}

// Keeps the order of the sheet's buttons, so comparing the result catches a reordered action as
// well as a missing one.
std::vector<QString> keys(const ActionSheet& sheet)
{
    std::vector<QString> out;
    for (const auto& [key, button] : sheet.buttons())
    {
        out.push_back(key);
    }
    return out;
}

std::vector<QString> texts(const ActionSheet& sheet)
{
    std::vector<QString> out;
    for (const auto& [key, button] : sheet.buttons())
    {
        out.push_back(button->text());
    }
    return out;
}

// Row and column of a button in the actions grid, and how many columns it spans.
struct Cell
{
    int row;
    int column;
    int span;
    bool operator==(const Cell&) const = default;
};

// A button that is not in the grid has index -1, for which getItemPosition leaves the zeros alone.
// The resulting span of 0 matches none of the expected cells, so the comparison fails instead of
// passing by accident.
Cell cell_of(const ActionSheet& sheet, const char* key)
{
    auto* grid = sheet.findChild<QGridLayout*>();
    int row = 0;
    int column = 0;
    // The call needs somewhere to put the row span, but the tests do not compare it.
    int rows = 0;
    int span = 0;
    grid->getItemPosition(grid->indexOf(sheet.button(key)), &row, &column, &rows, &span);
    return {row, column, span};
}

// Edge pixels of a drawn glyph are partly transparent, so the most opaque one shows the colour it
// was painted in. For alphas 0, 120, 255, 255 the third pixel wins, as an equal one does not
// replace it. An image with nothing drawn answers 0, fully transparent.
QRgb strongest_pixel(const QImage& image)
{
    QRgb strongest = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            if (qAlpha(image.pixel(x, y)) > qAlpha(strongest))
            {
                strongest = image.pixel(x, y);
            }
        }
    }
    return strongest;
}

// Opens the sheet as the main view does, without blocking, and keeps it alive for the test's checks.
template <typename Sheet> void open(Sheet& sheet)
{
    sheet.open();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    // The tests send keys to QApplication::focusWidget(), which is null while no window is active.
    // Activation is therefore requested, and its events processed, before the caller types
    // anything.
    sheet.activateWindow();
    QApplication::processEvents();
}

// The second sheet differs from the first in two ways, manual source and already a favorite, so it
// shows both the extra button and the reversed favorite label.
TEST(InstanceSheet, ADiscoveredInstanceHasSevenActionsAndAManualOneAddsRemoveAsDanger)
{
    InstanceSheet discovered(instance(), false, "aws ssm start-session …", "ssh …", "Host web-1 …");
    EXPECT_EQ(keys(discovered), (std::vector<QString>{"launch", "new_tunnel", "favorite", "copy_id", "copy_command",
                                                      "copy_ssh", "copy_ssh_config"}));
    EXPECT_EQ(
        texts(discovered),
        (std::vector<QString>{"Open shell in Terminal", "New tunnel from here…", "Add to favorites", "Copy instance ID",
                              "Copy start-session command", "Copy SSH command", "Copy SSH config entry"}));

    InstanceSheet manual(instance(true), true, "start", "ssh", "Host legacy");
    // An assertion that stops the test, because back() on an empty list would be undefined.
    ASSERT_EQ(manual.buttons().size(), 8U);
    EXPECT_EQ(manual.buttons().back().first, "remove");
    EXPECT_EQ(manual.button("remove")->text(), "Remove");
    EXPECT_EQ(manual.button("remove")->property("role").toString(), "danger");
    EXPECT_EQ(manual.button("launch")->property("role").toString(), "primary");
    // A property that was never set also reads as an empty string, so this holds whether the role
    // is blank or absent.
    EXPECT_EQ(manual.button("copy_id")->property("role").toString(), "");
    EXPECT_EQ(manual.button("favorite")->text(), "Remove from favorites");
}

TEST(InstanceSheet, ShowsTheNameAndTheIdWithItsReachability)
{
    struct Case
    {
        std::optional<std::string> ping;
        std::optional<std::string> state;
        const char* subtitle;
    };
    // ConnectionLost reads as Offline although the instance is running, so the word follows the
    // ping status and not the machine's state. With neither value known it must say Unknown rather
    // than Offline.
    const std::vector<Case> cases = {
        {"Online", "running", "i-0a1b2c3d4e5f60718 · Online"},
        {"ConnectionLost", "running", "i-0a1b2c3d4e5f60718 · Offline"},
        {std::nullopt, std::nullopt, "i-0a1b2c3d4e5f60718 · Unknown"},
    };
    for (const Case& c : cases)
    {
        aws::Instance subject = instance();
        subject.ssm_status = c.ping;
        subject.state = c.state;
        const InstanceSheet sheet(subject, false, "", "", "");
        EXPECT_EQ(sheet.subtitle_label()->text(), c.subtitle);
        EXPECT_EQ(sheet.title_label()->text(), "web-1");
        EXPECT_EQ(sheet.windowTitle(), "web-1");
        EXPECT_EQ(sheet.objectName(), "actionSheet");
        // A lower bound only; a sheet may ask for more room.
        EXPECT_GE(sheet.minimumWidth(), SHEET_WIDTH);
    }
}

// After the first row, the action at position n, counting launch as 0, belongs in row (n - 1) / 2
// + 1 and column (n - 1) % 2. For copy_ssh, n is 5, which gives row 3, column 0.
TEST(InstanceSheet, LaysThePrimaryActionAloneOnTheFirstRowThenTwoPerRow)
{
    InstanceSheet sheet(instance(true), false, "", "", "");
    EXPECT_EQ(cell_of(sheet, "launch"), (Cell{0, 0, 2}));
    EXPECT_EQ(cell_of(sheet, "new_tunnel"), (Cell{1, 0, 1}));
    EXPECT_EQ(cell_of(sheet, "favorite"), (Cell{1, 1, 1}));
    EXPECT_EQ(cell_of(sheet, "copy_id"), (Cell{2, 0, 1}));
    EXPECT_EQ(cell_of(sheet, "copy_command"), (Cell{2, 1, 1}));
    EXPECT_EQ(cell_of(sheet, "copy_ssh"), (Cell{3, 0, 1}));
    EXPECT_EQ(cell_of(sheet, "copy_ssh_config"), (Cell{3, 1, 1}));
    // The odd one out keeps a single column; it is not stretched over the empty cell beside it.
    EXPECT_EQ(cell_of(sheet, "remove"), (Cell{4, 0, 1}));
    EXPECT_TRUE(sheet.button("launch")->isDefault());
    EXPECT_EQ(sheet.button("launch")->toolTip(), "Open an interactive shell in Terminal");
    EXPECT_EQ(sheet.button("copy_ssh")->toolTip(), "Uses AWS-StartSSHSession — paste and run in your own terminal");
}

// The order matters to whoever receives the signal: a handler that opens another window must not
// find the sheet still in front of it.
TEST(InstanceSheet, EveryActionClosesTheSheetBeforeItEmitsWithTheRightText)
{
    struct Case
    {
        const char* key;
        // A label handed to record() below, not the name of the Qt signal.
        const char* signal;
        QString argument;
    };
    // The four copy actions share one signal, so only the argument tells them apart; that is why
    // the sheet gets a different text for each.
    const std::vector<Case> cases = {
        {"launch", "launch", "i-0a1b2c3d4e5f60718"},
        {"new_tunnel", "tunnel", "i-0a1b2c3d4e5f60718"},
        {"favorite", "favorite", "i-0a1b2c3d4e5f60718"},
        {"copy_id", "copy", "i-0a1b2c3d4e5f60718"},
        {"copy_command", "copy", "aws ssm start-session --target i-0a1b2c3d4e5f60718"},
        {"copy_ssh", "copy", "ssh ec2-user@i-0a1b2c3d4e5f60718"},
        {"copy_ssh_config", "copy", "Host web-1\n    HostName i-0a1b2c3d4e5f60718\n"},
        {"remove", "remove", "i-0a1b2c3d4e5f60718"},
    };
    for (const Case& c : cases)
    {
        // A new sheet for each case, as the action destroys the one it ran on.
        QPointer<InstanceSheet> sheet =
            new InstanceSheet(instance(true), false, "aws ssm start-session --target i-0a1b2c3d4e5f60718",
                              "ssh ec2-user@i-0a1b2c3d4e5f60718", "Host web-1\n    HostName i-0a1b2c3d4e5f60718\n");
        open(*sheet);
        std::vector<std::pair<std::string, QString>> seen;
        // Starts as true, so the check below can only pass if a handler ran and found the sheet
        // hidden.
        bool visible_at_emit = true;
        // Makes a handler that notes which signal arrived. The name is captured by value because
        // the outer lambda's parameter is gone when the signal fires; the rest is by reference, to
        // locals that live until the sheet is destroyed at the end of the pass.
        const auto record = [&](const char* name) {
            return [&, name](const QString& text) {
                visible_at_emit = sheet->isVisible();
                seen.emplace_back(name, text);
            };
        };
        QObject::connect(sheet, &InstanceSheet::launch_requested, record("launch"));
        QObject::connect(sheet, &InstanceSheet::tunnel_requested, record("tunnel"));
        QObject::connect(sheet, &InstanceSheet::favorite_toggled, record("favorite"));
        QObject::connect(sheet, &InstanceSheet::remove_requested, record("remove"));
        QObject::connect(sheet, &ActionSheet::copy_requested, record("copy"));

        ASSERT_TRUE(test::click(sheet->button(c.key))) << c.key;
        // Exactly one signal: a second one, of whatever kind, would fail here too. It also guards
        // the index below.
        ASSERT_EQ(seen.size(), 1U) << c.key;
        EXPECT_EQ(seen[0].first, c.signal) << c.key;
        EXPECT_EQ(seen[0].second, c.argument) << c.key;
        EXPECT_FALSE(visible_at_emit) << c.key << ": the sheet must close before its action";
        // Destruction happens later, from the event loop, so it has to be waited for.
        EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); })) << c.key << ": destroyed when closed";
    }
}

// Keys go to whichever widget has focus, without the test choosing one, so this also covers where
// focus starts.
TEST(InstanceSheet, ReturnOnAFreshSheetOpensTheShellAndEscClosesWithoutAction)
{
    QPointer<InstanceSheet> sheet = new InstanceSheet(instance(), false, "", "", "");
    open(*sheet);
    QSignalSpy launched(sheet.data(), &InstanceSheet::launch_requested);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(launched.count(), 1);
    // Read before events run again, while the closed dialog still exists. Opening the second sheet
    // processes events and may destroy the first, so its checks have to come before that.
    EXPECT_EQ(sheet->result(), QDialog::Accepted);

    QPointer<InstanceSheet> other = new InstanceSheet(instance(), false, "", "", "");
    open(*other);
    QSignalSpy launched_other(other.data(), &InstanceSheet::launch_requested);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(launched_other.count(), 0);
    EXPECT_EQ(other->result(), QDialog::Rejected);
    EXPECT_FALSE(other->isVisible());
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull() && other.isNull(); }));
}

// Uses the manual instance because its eighth button stands alone in the last row, which gives the
// arrows an uneven edge to deal with.
TEST(InstanceSheet, ArrowsMoveAcrossTheGridAndReturnRunsTheFocusedAction)
{
    QPointer<InstanceSheet> sheet = new InstanceSheet(instance(true), false, "", "", "");
    open(*sheet);
    QSignalSpy copied(sheet.data(), &ActionSheet::copy_requested);
    ASSERT_TRUE(sheet->button("launch")->hasFocus());
    struct Step
    {
        Qt::Key key;
        const char* lands_on;
    };
    // Each step starts where the one before ended. Right on favorite stays, as there is no third
    // column. Down from copy_ssh_config in column 1 falls to remove in column 0, the only button
    // of that row, and Up from there goes to copy_ssh: the former column is not remembered.
    const std::vector<Step> steps = {
        {Qt::Key_Down, "new_tunnel"},   {Qt::Key_Right, "favorite"},        {Qt::Key_Right, "favorite"},
        {Qt::Key_Down, "copy_command"}, {Qt::Key_Down, "copy_ssh_config"},  {Qt::Key_Down, "remove"},
        {Qt::Key_Up, "copy_ssh"},       {Qt::Key_Right, "copy_ssh_config"}, {Qt::Key_Left, "copy_ssh"},
        {Qt::Key_Up, "copy_id"},        {Qt::Key_Up, "new_tunnel"},         {Qt::Key_Up, "launch"},
        {Qt::Key_Down, "new_tunnel"},   {Qt::Key_Down, "copy_id"},
    };
    for (const Step& step : steps)
    {
        QTest::keyClick(QApplication::focusWidget(), step.key);
        EXPECT_TRUE(sheet->button(step.lands_on)->hasFocus()) << step.lands_on;
    }
    // The walk ended on copy_id, so Return has to copy the id and not run launch, the default
    // button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_EQ(copied.count(), 1);
    EXPECT_EQ(copied.at(0).at(0).toString(), "i-0a1b2c3d4e5f60718");
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));
}

// Launch is the default button of the dialog, so a Return that the close button did not handle
// itself would open a shell.
TEST(InstanceSheet, ReturnOnTheFocusedCloseButtonClosesInsteadOfRunningTheFirstAction)
{
    QPointer<InstanceSheet> sheet = new InstanceSheet(instance(), false, "", "", "");
    open(*sheet);
    QSignalSpy launched(sheet.data(), &InstanceSheet::launch_requested);
    auto* close = test::find_child<QPushButton>(*sheet, "sheetClose");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->isDefault());
    // The reason given is the one a real Tab press would carry.
    close->setFocus(Qt::TabFocusReason);
    QTest::keyClick(close, Qt::Key_Return);
    EXPECT_EQ(launched.count(), 0);
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));
}

TEST(InstanceSheet, GlyphsArePaintedIntoIconsInTheirRoleColour)
{
    const InstanceSheet sheet(instance(true), false, "", "", "");
    const TokenTable& tokens = current_tokens();
    struct Case
    {
        const char* key;
        QColor colour;
    };
    // One action for each role: primary, danger and plain.
    const std::vector<Case> cases = {
        {"launch", QColor("#ffffff")},
        {"remove", token_color(tokens.prod)},
        {"copy_id", token_color(tokens.muted)},
    };
    for (const Case& c : cases)
    {
        const QIcon icon = sheet.button(c.key)->icon();
        ASSERT_FALSE(icon.isNull()) << c.key;
        // Rendered at a device pixel ratio of 2, so the 32 pixels expected below mean a GLYPH_SIZE
        // of 16.
        const QImage image = icon.pixmap(QSize(GLYPH_SIZE, GLYPH_SIZE), 2.0).toImage();
        EXPECT_EQ(image.size(), QSize(32, 32)) << c.key;
        // The most opaque pixel is the glyph's own colour; the corners stay transparent.
        const QRgb strongest = strongest_pixel(image);
        // Full opacity comes first: the colour read from a half-covered pixel may be off through
        // rounding.
        EXPECT_EQ(qAlpha(strongest), 255) << c.key;
        EXPECT_EQ(QColor(strongest).rgb(), c.colour.rgb()) << c.key;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << c.key;
        EXPECT_TRUE(sheet.button(c.key)->text().indexOf(u'⧉') < 0) << "the label stays free of the glyph";
    }
}

// The state goes in through the constructor alone, so a new sheet must be right without a later
// call to refresh().
TEST(TunnelSheet, RefreshRendersEachStateAsTheUserShouldSeeIt)
{
    struct Case
    {
        std::optional<SessionState> state;
        QString toggle;
        bool toggle_enabled;
        bool copy_enabled;
        QString copy_tip;
        bool remove_enabled;
        QString remove_tip;
        QString state_word;
    };
    const QString stop_first = "Stop the tunnel before removing it";
    // Failed counts as not active: it can be removed, just like idle. Starting can already be
    // stopped but has no endpoint worth copying yet, and stopping is the one state in which the
    // toggle is disabled.
    const std::vector<Case> cases = {
        {std::nullopt, "Start", true, false, "Start the tunnel first", true, "", "idle"},
        {SessionState::STARTING, "Stop", true, false, "Start the tunnel first", false, stop_first, "starting"},
        {SessionState::RUNNING, "Stop", true, true, "", false, stop_first, "running"},
        {SessionState::STOPPING, "Stop", false, false, "Start the tunnel first", false, stop_first, "stopping"},
        {SessionState::FAILED, "Retry", true, false, "Start the tunnel first", true, "", "failed"},
    };
    for (const Case& c : cases)
    {
        const TunnelSheet sheet(tunnel(c.state), std::string("dev"));
        // Ends with the state word, so a failure message tells which case it came from.
        const std::string label = sheet.subtitle_label()->text().toStdString();
        EXPECT_EQ(sheet.title_label()->text(), "orders-db");
        EXPECT_EQ(sheet.subtitle_label()->text(),
                  "127.0.0.1:15432 → orders.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com:5432 · " + c.state_word);
        EXPECT_EQ(sheet.button("toggle")->text(), c.toggle) << label;
        EXPECT_EQ(sheet.button("toggle")->isEnabled(), c.toggle_enabled) << label;
        EXPECT_EQ(sheet.button("copy_endpoint")->text(), "Copy 127.0.0.1:15432") << label;
        EXPECT_EQ(sheet.button("copy_endpoint")->isEnabled(), c.copy_enabled) << label;
        EXPECT_EQ(sheet.button("copy_endpoint")->toolTip(), c.copy_tip) << label;
        EXPECT_EQ(sheet.button("remove")->isEnabled(), c.remove_enabled) << label;
        EXPECT_EQ(sheet.button("remove")->toolTip(), c.remove_tip) << label;
        // Editing and duplicating depend on the profile, not the state; it matches here, so they
        // are enabled in all five cases.
        EXPECT_TRUE(sheet.button("edit")->isEnabled()) << label;
        EXPECT_TRUE(sheet.button("duplicate")->isEnabled()) << label;
        EXPECT_EQ(sheet.button("edit")->toolTip(), "") << label;
    }
}

// Goes from idle to running on one sheet, so the icon must be replaced by refresh() and not just
// chosen at construction.
TEST(TunnelSheet, TheToggleGlyphIsAStopSquareOnlyWhileActive)
{
    TunnelSheet sheet(tunnel(), std::string("dev"));
    const QImage start = sheet.button("toggle")->icon().pixmap(QSize(16, 16), 2.0).toImage();
    sheet.refresh(tunnel(SessionState::RUNNING));
    const QImage stop = sheet.button("toggle")->icon().pixmap(QSize(16, 16), 2.0).toImage();
    // The reference comes from the same drawing function, so the comparison holds with whatever
    // font the machine has.
    EXPECT_EQ(start, glyph_icon("▶", QColor("#ffffff")).pixmap(QSize(16, 16), 2.0).toImage());
    EXPECT_EQ(stop, glyph_icon("■", QColor("#ffffff")).pixmap(QSize(16, 16), 2.0).toImage());
    // Without this, the test would also pass if both glyphs came out as the same picture.
    EXPECT_NE(start, stop);
}

// A glyph no font has is drawn as the font's empty box, the same for every missing character: each glyph of the
// sheets must look like something else.
TEST(TunnelSheet, EveryGlyphIsDrawnNotAMissingCharacterBox)
{
    const auto image = [](const QString& glyph) {
        return glyph_icon(glyph, QColor("#000000")).pixmap(QSize(16, 16), 2.0).toImage();
    };
    // The last private-use code point, which fonts normally leave without a glyph, so it yields
    // the box to compare with.
    const QImage missing = image(QString::fromUcs4(U"\U0010FFFD"));
    for (const char* glyph : {COPY_GLYPH, START_GLYPH, STOP_GLYPH, BROWSE_GLYPH})
    {
        SCOPED_TRACE(glyph);
        const QImage drawn = image(QString::fromUtf8(glyph));
        EXPECT_NE(drawn, missing);
        // A glyph that draws nothing differs from the box as well, so the blank image needs a
        // check of its own.
        EXPECT_NE(drawn, image(QString())) << "nothing drawn";
    }
}

TEST(TunnelSheet, ADisabledActionsGlyphTakesTheColourOfItsDisabledText)
{
    // Stopping is the state that disables both the toggle and remove, so one sheet serves both
    // checks.
    const TunnelSheet sheet(tunnel(SessionState::STOPPING), std::string("dev"));
    const TokenTable& tokens = current_tokens();
    // Asks for the icon's disabled rendering by name, so the result does not depend on how the
    // button would paint itself. The alpha is dropped and only the colour compared.
    const auto disabled_glyph = [&sheet](const char* key) {
        const QImage image =
            sheet.button(key)->icon().pixmap(QSize(GLYPH_SIZE, GLYPH_SIZE), 2.0, QIcon::Disabled).toImage();
        return QColor(strongest_pixel(image)).rgb();
    };
    EXPECT_EQ(disabled_glyph("toggle"), token_color(tokens.muted).rgb()) << "white would vanish on the soft accent";
    EXPECT_EQ(disabled_glyph("remove"), token_color(tokens.faint).rgb());
}

TEST(TunnelSheet, AnotherProfilesTunnelCannotBeEditedDuplicatedOrRemovedFromHere)
{
    const QString tip = "Switch to the prod-admin profile to edit this tunnel";
    EXPECT_EQ(foreign_profile_tip("prod-admin"), tip);
    struct Case
    {
        std::optional<std::string> current;
        std::optional<SessionState> state;
    };
    // The last case has no current profile at all, which must count as foreign too and not as a
    // match.
    for (const Case& c : std::vector<Case>{{std::string("dev"), SessionState::RUNNING},
                                           {std::string("dev"), std::nullopt},
                                           {std::nullopt, SessionState::RUNNING}})
    {
        const TunnelSheet sheet(tunnel(c.state, "prod-admin"), c.current);
        for (const char* key : {"edit", "duplicate"})
        {
            EXPECT_FALSE(sheet.button(key)->isEnabled()) << key;
            EXPECT_EQ(sheet.button(key)->toolTip(), tip) << key;
        }
        // While the tunnel runs, its state blocks removal as well. The tip is therefore checked on
        // the idle tunnel below, where the profile is the only reason left.
        EXPECT_FALSE(sheet.button("remove")->isEnabled());
        EXPECT_EQ(sheet.button("toggle")->isEnabled(), true) << "starting and stopping it stays possible";
    }
    const TunnelSheet idle(tunnel(std::nullopt, "prod-admin"), std::string("dev"));
    EXPECT_EQ(idle.button("remove")->toolTip(), tip);
}

// Guards against an endpoint remembered from when the sheet was built, which would put a stale
// port on the clipboard.
TEST(TunnelSheet, CopyOnARunningTunnelClosesTheSheetAndCopiesTheEndpointOfThatMoment)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(SessionState::RUNNING), std::string("dev"));
    open(*sheet);
    TunnelRow moved = tunnel(SessionState::RUNNING);
    // Only the session's port moves; the definition still says 15432. Expecting 15500 shows that
    // the live port wins over the configured one.
    moved.session->local_port = 15500;
    sheet->refresh(moved);
    QSignalSpy copied(sheet.data(), &ActionSheet::copy_requested);
    ASSERT_TRUE(test::click(sheet->button("copy_endpoint")));
    ASSERT_EQ(copied.count(), 1);
    EXPECT_EQ(copied.at(0).at(0).toString(), "127.0.0.1:15500");
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));
}

TEST(TunnelSheet, EachActionEmitsTheTunnelIdAfterClosing)
{
    // Keeps a pointer to the member signal, which works because all four have the same signature.
    struct Case
    {
        const char* key;
        void (TunnelSheet::*signal)(const QString&);
    };
    const std::vector<Case> cases = {
        {"toggle", &TunnelSheet::toggle_requested},
        {"edit", &TunnelSheet::edit_requested},
        {"duplicate", &TunnelSheet::duplicate_requested},
        {"remove", &TunnelSheet::remove_requested},
    };
    for (const Case& c : cases)
    {
        // Idle, because removal is disabled while a tunnel is active and the click on it would
        // then do nothing.
        QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
        open(*sheet);
        bool visible_at_emit = true;
        QStringList ids;
        QObject::connect(sheet, c.signal, [&](const QString& id) {
            visible_at_emit = sheet->isVisible();
            ids << id;
        });
        ASSERT_TRUE(test::click(sheet->button(c.key))) << c.key;
        EXPECT_EQ(ids, QStringList{"t-orders"}) << c.key;
        EXPECT_FALSE(visible_at_emit) << c.key;
        EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); })) << c.key;
    }
}

TEST(TunnelSheet, StopRetryingIsOfferedOnlyWhileARestartWaitsAndTheArrowsNeverReachItHidden)
{
    // The failed state alone does not bring the button; the flag for a waiting restart does.
    sessions::TunnelRow waiting = tunnel(SessionState::FAILED);
    waiting.restart_pending = true;
    QPointer<TunnelSheet> sheet = new TunnelSheet(waiting, std::string("dev"));
    open(*sheet);
    ASSERT_FALSE(sheet->button("stop_retrying")->isHidden());
    QSignalSpy stopped(sheet.data(), &TunnelSheet::stop_requested);
    ASSERT_TRUE(test::click(sheet->button("stop_retrying")));
    ASSERT_EQ(stopped.count(), 1);
    EXPECT_EQ(stopped.at(0).at(0).toString(), "t-orders");
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));

    // Shown, laid out, then hidden by a refresh (the restart began): its old place is no target.
    QPointer<TunnelSheet> plain = new TunnelSheet(waiting, std::string("dev"));
    open(*plain);
    // This row is failed too but does not set the flag, so the flag is the one difference between
    // the two refreshes.
    plain->refresh(tunnel(SessionState::FAILED));
    EXPECT_TRUE(plain->button("stop_retrying")->isHidden());
    // Set by hand, so the walk starts from a known button instead of wherever the refresh left the
    // focus.
    plain->button("remove")->setFocus(Qt::TabFocusReason);
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Left, Qt::Key_Down})
    {
        QTest::keyClick(QApplication::focusWidget(), key);
        // Where the focus goes instead is left open; it just must not land on a hidden button,
        // where Return would act on something the user cannot see.
        EXPECT_NE(QApplication::focusWidget(), plain->button("stop_retrying"));
    }
    plain->reject();
}

// The destination's own client, by the engine it was picked with or else by the remote port, only while running.
TEST(TunnelSheet, ARunningTunnelOffersItsDestinationsCommandNextToTheEndpointCopy)
{
    struct Case
    {
        std::optional<SessionState> state;
        std::optional<std::string> engine;
        std::int64_t remote_port;
        QString text; // empty: not offered
        QString tooltip;
    };
    // A given engine beats the port: aurora-mysql on 5432 gets mysql, not psql, and valkey is
    // recognised on 7000. Tooltips carry the local port 15432, which is the one a client connects
    // to. The last four rows repeat the port that gave psql, so only their state can be what
    // withholds the command.
    const std::vector<Case> cases = {
        {SessionState::RUNNING, std::nullopt, 5432, "Copy psql command",
         R"(psql "host=127.0.0.1 port=15432 dbname=postgres")"},
        {SessionState::RUNNING, "aurora-mysql", 5432, "Copy mysql command", "mysql -h 127.0.0.1 -P 15432"},
        {SessionState::RUNNING, "valkey", 7000, "Copy redis-cli command", "redis-cli -p 15432"},
        {SessionState::RUNNING, std::nullopt, 9200, "Open in browser", "http://127.0.0.1:15432/"},
        {SessionState::RUNNING, "memcached", 11211, "", ""},
        {SessionState::RUNNING, std::nullopt, 27017, "", ""},
        {std::nullopt, std::nullopt, 5432, "", ""},
        {SessionState::STARTING, std::nullopt, 5432, "", ""},
        {SessionState::STOPPING, std::nullopt, 5432, "", ""},
        {SessionState::FAILED, std::nullopt, 5432, "", ""},
    };
    for (const Case& c : cases)
    {
        TunnelRow row = tunnel(c.state);
        row.definition.engine = c.engine;
        row.definition.remote_port = c.remote_port;
        const TunnelSheet sheet(row, std::string("dev"));
        SCOPED_TRACE(sheet.subtitle_label()->text().toStdString() + " " + c.engine.value_or("-"));
        QPushButton* connect = sheet.button("connect");
        ASSERT_NE(connect, nullptr);
        // isHidden() rather than isVisible(): the sheet is never shown, so isVisible() would be
        // false for each of its buttons.
        EXPECT_EQ(!connect->isHidden(), !c.text.isEmpty());
        if (!c.text.isEmpty())
        {
            EXPECT_EQ(connect->text(), c.text);
            EXPECT_EQ(connect->toolTip(), c.tooltip) << "the command itself, before it is copied";
            // With the command beside the endpoint copy, edit moves from row 1 to the start of row
            // 2.
            EXPECT_EQ(cell_of(sheet, "copy_endpoint"), (Cell{1, 0, 1}));
            EXPECT_EQ(cell_of(sheet, "connect"), (Cell{1, 1, 1}));
            EXPECT_EQ(cell_of(sheet, "edit"), (Cell{2, 0, 1}));
        }
    }
}

TEST(TunnelSheet, TheCommandComesAndGoesWithTheRunningStateAndTheGridClosesUpAroundIt)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
    open(*sheet);
    // Evaluated anew on each call, so it shows the grid after the latest refresh. Hidden buttons
    // are left out, since the layouts compared below list just what the user sees.
    const auto cells = [&] {
        std::vector<std::pair<QString, Cell>> out;
        for (const char* key : {"toggle", "copy_endpoint", "connect", "edit", "duplicate", "remove"})
        {
            if (!sheet->button(key)->isHidden())
            {
                out.emplace_back(key, cell_of(*sheet, key));
            }
        }
        return out;
    };
    // Without connect, the later buttons each move up one cell: edit goes from (2, 0) to (1, 1)
    // and remove from (3, 0) to (2, 1), leaving no gap.
    const std::vector<std::pair<QString, Cell>> stopped = {{"toggle", {0, 0, 2}},
                                                           {"copy_endpoint", {1, 0, 1}},
                                                           {"edit", {1, 1, 1}},
                                                           {"duplicate", {2, 0, 1}},
                                                           {"remove", {2, 1, 1}}};
    const std::vector<std::pair<QString, Cell>> running = {{"toggle", {0, 0, 2}},    {"copy_endpoint", {1, 0, 1}},
                                                           {"connect", {1, 1, 1}},   {"edit", {2, 0, 1}},
                                                           {"duplicate", {2, 1, 1}}, {"remove", {3, 0, 1}}};
    EXPECT_EQ(cells(), stopped);
    sheet->refresh(tunnel(SessionState::RUNNING));
    EXPECT_EQ(cells(), running);

    // Keyboard alone: Tab walks the actions in reading order, the arrows reach the command, Return runs it.
    sheet->button("toggle")->setFocus(Qt::TabFocusReason);
    // Connect was hidden when the sheet opened, so this also shows that the tab order is right
    // after a button appears.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), sheet->button("copy_endpoint"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), sheet->button("connect"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), sheet->button("edit"));
    // Edit is at (2, 0), so Up leads to copy_endpoint at (1, 0) and Right from there to connect at
    // (1, 1).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), sheet->button("copy_endpoint"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(QApplication::focusWidget(), sheet->button("connect"));

    // Hides the command while it has the focus, then brings it back, so the final Return runs a
    // button that has been through the whole cycle.
    sheet->refresh(tunnel(SessionState::STOPPING));
    EXPECT_EQ(cells(), stopped);
    sheet->refresh(tunnel(SessionState::RUNNING));
    bool visible_at_emit = true;
    QStringList requested;
    QObject::connect(sheet, &TunnelSheet::connection_requested, [&](const QString& id) {
        visible_at_emit = sheet->isVisible();
        requested << id;
    });
    sheet->button("connect")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(requested, QStringList{"t-orders"});
    EXPECT_FALSE(visible_at_emit) << "closed before it acts, like every action";
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));
}

// Unlike an action, picking a tag leaves the sheet open.
TEST(TunnelSheet, ThePickerChecksTheTagAndEmitsOnlyAChangeWhileStayingOpen)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
    open(*sheet);
    std::vector<QString> labels;
    for (const auto& [value, button] : sheet->environment_buttons())
    {
        labels.push_back(button->text() + "=" + value);
        // Push buttons in a dialog are autoDefault unless told otherwise, and a focused one would
        // then take over as the default from the toggle.
        EXPECT_FALSE(button->autoDefault());
        EXPECT_EQ(button->accessibleName(), "Environment: " + button->text());
    }
    // None is a choice of its own with an empty value, so clearing the tag takes the same path as
    // setting one.
    EXPECT_EQ(labels, (std::vector<QString>{"Prod=prod", "Staging=staging", "Dev=dev", "Local=local", "None="}));
    EXPECT_TRUE(sheet->environment_button("prod")->isChecked());

    QSignalSpy changed(sheet.data(), &TunnelSheet::environment_changed);
    // The builder tags the tunnel prod, so this click changes nothing and must not cause a save.
    ASSERT_TRUE(test::click(sheet->environment_button("prod")));
    EXPECT_EQ(changed.count(), 0) << "picking the tag already set";
    ASSERT_TRUE(test::click(sheet->environment_button("")));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), "t-orders");
    EXPECT_EQ(changed.at(0).at(1).toString(), "");
    EXPECT_TRUE(sheet->isVisible());

    // The controller saved the tag: the next refresh shows it.
    TunnelRow untagged = tunnel();
    // An absent environment in the row has to select the button with the empty value.
    untagged.definition.environment.reset();
    sheet->refresh(untagged);
    EXPECT_TRUE(sheet->environment_button("")->isChecked());
    // Nothing closed the sheet, so it did not destroy itself and the test has to.
    delete sheet.data();
}

// Covers a tunnel that starts while the user has its sheet open: text and enabled buttons must
// follow without a reopening.
TEST(TunnelSheet, AStateChangeWhileOpenUpdatesTheSheetWithoutClosingIt)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
    open(*sheet);
    sheet->refresh(tunnel(SessionState::RUNNING));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->subtitle_label()->text().endsWith("· running"));
    EXPECT_EQ(sheet->button("toggle")->text(), "Stop");
    EXPECT_TRUE(sheet->button("copy_endpoint")->isEnabled());
    EXPECT_FALSE(sheet->button("remove")->isEnabled());
    delete sheet.data();
}

// The picker's buttons are in the same dialog, so the second spy makes sure that Return did not
// also change the tag.
TEST(TunnelSheet, ReturnOnAFreshSheetTogglesAndNotThePicker)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
    open(*sheet);
    EXPECT_TRUE(sheet->button("toggle")->hasFocus());
    QSignalSpy toggled(sheet.data(), &TunnelSheet::toggle_requested);
    QSignalSpy changed(sheet.data(), &TunnelSheet::environment_changed);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(test::wait_until([&] { return sheet.isNull(); }));
}

// The reverse of the test above: once a picker button has the focus, Return belongs to it and the
// default button must stay out of it.
TEST(TunnelSheet, ReturnOnAFocusedPickerButtonPicksItInsteadOfTogglingTheTunnel)
{
    QPointer<TunnelSheet> sheet = new TunnelSheet(tunnel(), std::string("dev"));
    open(*sheet);
    QSignalSpy toggled(sheet.data(), &TunnelSheet::toggle_requested);
    QSignalSpy changed(sheet.data(), &TunnelSheet::environment_changed);
    // Differs from the prod tag already set; picking that one again would emit nothing and prove
    // nothing.
    QPushButton* dev = sheet->environment_button("dev");
    dev->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dev, Qt::Key_Return);
    EXPECT_EQ(toggled.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    // Argument 0 is the tunnel id, argument 1 the chosen value.
    EXPECT_EQ(changed.at(0).at(1).toString(), "dev");
    EXPECT_TRUE(sheet->isVisible());
    delete sheet.data();
}

} // namespace
} // namespace velmora::ui
