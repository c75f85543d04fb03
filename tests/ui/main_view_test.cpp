/*
 * Drives the main window as a user or the surrounding program would, through its public methods,
 * signals, mouse and key events, and checks what it then shows or emits. Most tests feed rows,
 * instances or profiles into the view or its panels, trigger an action, and read labels, the
 * toast, the clipboard or a QSignalSpy. Message boxes go to a fake that records each request and
 * plays back scripted answers, so nothing waits for a person. The clipboard belongs to the
 * application and outlives a single test, so a check that nothing was copied has to clear it
 * first. Sheets and the palette are overlays that exclude one another, and new rows can update or
 * close them.
 */
#include "ui/main_view.h"
#include "ui/shortcut_text.h"

#include "main_fixtures.h"
#include "support/fake_dialogs.h"
#include "support/widgets.h"
#include "ui/action_sheet.h"
#include "ui/theme.h"
#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using fixtures::tunnel;
using sessions::SessionState;
using sessions::TunnelRow;

// Gives each test a fresh window with its own fake dialogs, because gtest builds a new fixture
// object per test. Rows, favorites, toasts and unread counts therefore start out empty.
class MainViewTest : public ::testing::Test
{
protected:
    MainViewTest() : view(dialogs, nullptr, fixtures::quick_settings())
    {
        // The window gets a fixed size and is really shown, since the tests check isVisible(),
        // click at item rectangles and grab painted pixels, which all depend on a laid-out,
        // visible widget.
        view.resize(960, 600);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // The destructor body runs before the members are destroyed, so an overlay a test left open is
    // closed while the view and the dialogs still exist.
    ~MainViewTest() override { view.close_overlays(); }

    // Finds the row by id instead of assuming a position in the table. The ASSERT inside a void
    // helper leaves only the helper, so after a missing id the calling test records the failure
    // but carries on.
    void select_tunnel(const std::string& id)
    {
        const auto row = view.tunnels()->visual_row_for(id);
        ASSERT_TRUE(row.has_value());
        view.tunnels()->table()->selectRow(*row);
    }

    void select_instance(int row) { view.instances()->table()->selectRow(row); }

    // Must stay declared before the view: members are built in declaration order and destroyed in
    // reverse, so the dialogs exist before the view receives them and outlive it.
    test::FakeDialogs dialogs;
    MainView view;
};

TEST_F(MainViewTest, StartsOnInstancesSignedOutWithZeroCountsAndBothEmptyLabels)
{
    EXPECT_EQ(view.current_page(), Page::INSTANCES);
    EXPECT_EQ(view.identity_label(), "Not signed in");
    EXPECT_EQ(view.identity_text(), "Not signed in");
    EXPECT_EQ(view.nav_text(Page::INSTANCES), "Instances   0");
    EXPECT_EQ(view.nav_text(Page::TUNNELS), "Tunnels   0");
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   0");
    EXPECT_TRUE(view.running_entries().isEmpty());
    EXPECT_TRUE(view.favorite_entries().isEmpty());
    // Both sidebar lists, running tunnels and favorites, have a label with the same object name,
    // so the search returns the two together. The size check keeps the loop from passing on an
    // empty result.
    const QList<QLabel*> empties = view.findChildren<QLabel*>("sideEmpty");
    ASSERT_EQ(empties.size(), 2);
    for (const QLabel* label : empties)
    {
        EXPECT_TRUE(label->isVisible()) << label->text().toStdString();
    }
    EXPECT_TRUE(view.refresh_button()->isEnabled());
    EXPECT_FALSE(view.modal_open());
}

// The first entry counts as the silent default: a signal is expected only when the remembered name
// leads to a different entry. With dev and prod loaded, remembering "prod" emits once, while "dev"
// or an unknown name stays on dev and emits nothing.
TEST_F(MainViewTest, SetProfilesEmitsOnlyWhenTheChoiceMovesOffTheFirstEntry)
{
    struct Case
    {
        const char* what;
        std::vector<aws::Profile> profiles;
        std::optional<std::string> selected;
        // The names carried by profile_changed during the call, in order; empty means that no
        // signal may be sent.
        std::vector<QString> emitted;
        QString region;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::string("dev"), {}, ""},
        {"remembered second", fixtures::profiles(), std::string("prod"), {"prod"}, "no region set"},
        {"remembered first", fixtures::profiles(), std::string("dev"), {}, "eu-west-1"},
        {"unknown falls back to the first", fixtures::profiles(), std::string("gone"), {}, "eu-west-1"},
    };
    for (const Case& c : cases)
    {
        // Puts the same single profile in place before each case, so that a case does not depend
        // on the selection left by the one before. The spy is created afterwards and so misses
        // whatever this reset emits.
        view.set_profiles({{"old", "us-east-1", false}}, std::nullopt);
        QSignalSpy spy(&view, &MainView::profile_changed);
        view.set_profiles(c.profiles, c.selected);
        std::vector<QString> emitted;
        for (const auto& args : spy)
        {
            emitted.push_back(args.at(0).toString());
        }
        EXPECT_EQ(emitted, c.emitted) << c.what;
        EXPECT_EQ(view.region_text(), c.region) << c.what;
        // Two profiles or more start with "All profiles" and a separator.
        EXPECT_EQ(view.profile_selector()->count(),
                  static_cast<int>(c.profiles.size()) + (c.profiles.size() > 1 ? 2 : 0))
            << c.what;
    }
    // Reads the selector as the last case left it: row 0 is "All profiles", row 1 the separator,
    // row 2 dev and row 3 prod. Reordering the cases can therefore break these checks.
    EXPECT_EQ(view.item_text(0), "All profiles");
    EXPECT_EQ(view.item_text(3), "prod (SSO)");
    // The names leave out the "All profiles" entry and the separator, although both take up rows
    // in the selector.
    EXPECT_EQ(view.profile_names(), (std::vector<std::string>{"dev", "prod"}));
}

TEST_F(MainViewTest, AProfileChangeInTheSelectorEmitsOnceAfterClosingTheOpenSheet)
{
    view.set_profiles(fixtures::profiles(), std::string("dev"));
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    ASSERT_NE(view.open_tunnel_sheet("t1"), nullptr);
    // Records, at the moment of each emission, whether a sheet was still open. Checking after the
    // call would not show whether the sheet closed before or after the signal.
    std::vector<bool> sheet_open_at_emit;
    QObject::connect(&view, &MainView::profile_changed, &view,
                     [&] { sheet_open_at_emit.push_back(view.sheet() != nullptr); });
    QSignalSpy spy(&view, &MainView::profile_changed);

    // Profile rows do not start at 0 when the extra entries are present, so the offset is taken
    // from first_profile_row(). One past it is the second profile, prod.
    view.profile_selector()->setCurrentIndex(view.first_profile_row() + 1);

    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "prod");
    EXPECT_EQ(sheet_open_at_emit, std::vector<bool>{false});
    EXPECT_EQ(view.region_text(), "no region set");
    EXPECT_EQ(view.current_profile(), std::optional<std::string>("prod"));
    view.select_profile("missing");
    view.select_profile("prod");
    EXPECT_EQ(spy.count(), 1) << "an unknown name or the current one changes nothing";
}

// A plain TEST without the fixture, since short_arn is a free function and needs no window.
TEST(MainViewIdentity, ShortFormNamesTheAccountAndTheUser)
{
    struct Case
    {
        QString arn;
        QString shown;
    };
    // The account is the fifth colon-separated field and the name is what follows the last slash,
    // so the assumed-role case drops "Admin". With an empty account only the name is left, as in
    // "root", and a string too short to have an account shows its last field, "iam".
    const std::vector<Case> cases = {
        {"arn:aws:iam::456:user/ops", "456 · ops"},
        {"arn:aws:sts::123456789012:assumed-role/Admin/jane@example.com", "123456789012 · jane@example.com"},
        {"arn:aws:iam:::root", "root"},
        {"arn:aws:iam", "iam"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(short_arn(c.arn), c.shown) << c.arn.toStdString();
    }
}

// identity_label() returns the short text on screen, while identity_text() and the tooltip keep
// the whole ARN.
TEST_F(MainViewTest, IdentityShowsTheShortFormWithTheFullArnAsTooltip)
{
    auto* label = test::find_child<QLabel>(view, "identity");
    view.set_identity(std::string("arn:aws:iam::456:user/ops"));
    EXPECT_EQ(view.identity_label(), "456 · ops");
    EXPECT_EQ(view.identity_text(), "arn:aws:iam::456:user/ops");
    EXPECT_EQ(label->toolTip(), "arn:aws:iam::456:user/ops");
    // An empty string is treated as signed out, and the tooltip must be emptied too or it would
    // still show the previous ARN.
    view.set_identity(std::string());
    EXPECT_EQ(view.identity_label(), "Not signed in");
    EXPECT_EQ(label->toolTip(), "");
}

TEST_F(MainViewTest, CountsAndTheLiveFlagFollowTheRows)
{
    // Reads the item's live flag directly. The item index is the numeric value of the page, so the
    // navigation order has to match the order of the Page enum.
    auto live = [this](Page page) { return view.nav_list()->item(static_cast<int>(page))->data(NAV_LIVE_ROLE); };
    view.set_instances(fixtures::instances());
    // A mix of states that tells the two counts apart: five tunnels are listed, but only t1 and t2
    // are RUNNING, so the starting, failed and idle ones must not appear in the sidebar or in the
    // summary's running count.
    std::vector<TunnelRow> rows = {
        tunnel("t1", "orders-db", SessionState::RUNNING, "dev", 15432),
        tunnel("t2", "reports-db", SessionState::RUNNING, "dev", 15433),
        tunnel("t3", "cache", SessionState::STARTING),
        tunnel("t4", "grafana", SessionState::FAILED),
        tunnel("t5", "idle"),
    };
    view.tunnels()->set_rows(rows);
    EXPECT_EQ(view.nav_text(Page::INSTANCES), "Instances   3");
    EXPECT_EQ(view.nav_text(Page::TUNNELS), "Tunnels   5") << "the tunnels listed, whether or not they run";
    EXPECT_TRUE(live(Page::TUNNELS).toBool());
    EXPECT_EQ(view.running_entries(), (QStringList{"orders-db   :15432", "reports-db   :15433"}));
    EXPECT_EQ(view.summary()->text(), "3 instances · 2 online · 2 tunnels running");

    // Dropping the session turns a row idle without removing it. The listed count must stay at 5
    // while the live flag, the running entries and the running count all fall back.
    for (auto& row : rows)
    {
        row.session.reset();
    }
    view.tunnels()->set_rows(rows);
    EXPECT_EQ(view.nav_text(Page::TUNNELS), "Tunnels   5");
    EXPECT_FALSE(live(Page::TUNNELS).toBool());
    EXPECT_TRUE(view.running_entries().isEmpty());
    EXPECT_EQ(view.summary()->text(), "3 instances · 2 online · 0 tunnels running");

    // The instance count follows the filter; the sidebar's count stays the whole list.
    view.instances()->set_filter("web");
    // Only the first number follows the filter. The online count stays at 2 even when the filter
    // matches nothing, because it is taken over the whole list.
    EXPECT_EQ(view.summary()->text(), "2 of 3 instances · 2 online · 0 tunnels running");
    EXPECT_EQ(view.nav_text(Page::INSTANCES), "Instances   3");
    view.instances()->set_filter("nothing like it");
    EXPECT_EQ(view.summary()->text(), "0 of 3 instances · 2 online · 0 tunnels running");
    view.instances()->clear_filter();
    EXPECT_EQ(view.summary()->text(), "3 instances · 2 online · 0 tunnels running");

    // Both events count as unread because the window is still on the Instances page; on the
    // Activity page the count would stay at 0.
    view.activity()->add_event("one");
    view.activity()->add_event("two");
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   2");
}

// The count is painted by the navigation's own item painter, in the ok colour only while tunnels run.
TEST_F(MainViewTest, TheTunnelsCountIsPaintedInTheOkColourOnlyWhileLive)
{
    const QColor ok = token_color(current_tokens().ok);
    // Counts the pixels near the ok colour in the right half of the Tunnels row, where the count
    // is painted. Starting at half the width keeps the label on the left out of the result.
    auto ok_pixels = [&] {
        QListWidget* nav = view.nav_list();
        const QRect rect = nav->visualItemRect(nav->item(static_cast<int>(Page::TUNNELS)));
        const QImage image = nav->grab(rect).toImage();
        int found = 0;
        for (int y = 0; y < image.height(); ++y)
        {
            for (int x = image.width() / 2; x < image.width(); ++x)
            {
                const QColor pixel = image.pixelColor(x, y);
                // Adds up the differences of the three channels, which tolerates the blended edges
                // of antialiased text. A pixel off by 15 in each channel sums to 45 and counts;
                // one off by 20 in each sums to 60 and does not.
                found += std::abs(pixel.red() - ok.red()) + std::abs(pixel.green() - ok.green()) +
                                     std::abs(pixel.blue() - ok.blue()) <
                                 60
                             ? 1
                             : 0;
            }
        }
        return found;
    };
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::RUNNING)});
    EXPECT_GT(ok_pixels(), 0);
    // The same tunnel without a session still leaves a count in the row, so zero matches here show
    // that the colour changed and not that the text went away.
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    EXPECT_EQ(ok_pixels(), 0);
}

// The favorites are given as i-03, i-01, i-99 but shown as web-1, i-03: the order comes from the
// instance list, an instance without a name shows its id, and an id that is not listed is left
// out.
TEST_F(MainViewTest, FavoritesListNamedInstancesInListOrderAndSkipsUnknownIds)
{
    view.set_instances(fixtures::instances());
    view.instances()->set_favorites({"i-03", "i-01", "i-99"});
    EXPECT_EQ(view.favorite_entries(), (QStringList{"web-1", "i-03"}));
    // The two sidebar lists share an object name and are told apart by position: index 0 holds the
    // running tunnels and index 1 the favorites.
    auto* list = view.findChildren<QListWidget*>("sideList").at(1);
    EXPECT_EQ(list->item(1)->toolTip(), "Open a shell on i-03");

    QSignalSpy launch(view.instances(), &InstanceList::launch_requested);
    const QRect first = list->visualItemRect(list->item(0));
    // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to
    // the list widget itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    ASSERT_EQ(launch.count(), 1);
    EXPECT_EQ(launch.at(0).at(0).toString(), "i-01");

    // A favorite that is not in the instance list leaves the section empty, and then the empty
    // label has to come back.
    view.instances()->set_favorites({"i-99"});
    EXPECT_TRUE(view.favorite_entries().isEmpty());
    EXPECT_TRUE(view.findChildren<QLabel*>("sideEmpty").at(1)->isVisible());
}

TEST_F(MainViewTest, ClickingARunningTunnelCopiesItsAddress)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::RUNNING)});
    auto* list = view.findChildren<QListWidget*>("sideList").at(0);
    ASSERT_TRUE(list->isVisible());
    // Clicks the entry for real, so the whole path from the sidebar item to the clipboard and the
    // toast is covered.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "127.0.0.1:15432");
    EXPECT_EQ(view.toast()->message(), "Copied 127.0.0.1:15432");
}

TEST_F(MainViewTest, ToggleStartsIdleOrFailedStopsActiveAndLeavesStoppingAlone)
{
    struct Case
    {
        // No value stands for a tunnel without a session, that is, an idle one.
        std::optional<SessionState> state;
        int starts;
        int stops;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1, 0},          {SessionState::FAILED, 1, 0},   {SessionState::STARTING, 0, 1},
        {SessionState::RUNNING, 0, 1}, {SessionState::STOPPING, 0, 0},
    };
    for (const Case& c : cases)
    {
        // The spies are made anew for each case, so the counts never carry over from one state to
        // the next.
        view.tunnels()->set_rows({tunnel("t1", "orders-db", c.state)});
        QSignalSpy start(view.tunnels(), &TunnelPanel::start_requested);
        QSignalSpy stop(view.tunnels(), &TunnelPanel::stop_requested);
        view.toggle_tunnel("t1");
        // An unknown id must do nothing. If it started or stopped something, the counts would
        // exceed the expected ones, so this needs no check of its own.
        view.toggle_tunnel("gone");
        EXPECT_EQ(start.count(), c.starts);
        EXPECT_EQ(stop.count(), c.stops);
    }
}

// The row stays idle between the two signals because nothing here hands over new rows, so both
// toggles are start requests and the count reaches 2.
TEST_F(MainViewTest, TheRowButtonAndTheSheetToggleThroughTheSamePath)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    QSignalSpy start(view.tunnels(), &TunnelPanel::start_requested);
    Q_EMIT view.tunnels()->toggle_requested("t1");
    TunnelSheet* sheet = view.open_tunnel_sheet("t1");
    ASSERT_NE(sheet, nullptr);
    Q_EMIT sheet->toggle_requested("t1");
    EXPECT_EQ(start.count(), 2);
}

TEST_F(MainViewTest, CopySelectedCopiesOnlyWhatThePageAndStateAllow)
{
    struct Case
    {
        Page page;
        std::optional<SessionState> state;
        QString toast; // empty: nothing copied, no toast
    };
    const std::vector<Case> cases = {
        {Page::INSTANCES, std::nullopt, "Copied i-01"},
        {Page::TUNNELS, SessionState::RUNNING, "Copied 127.0.0.1:15432"},
        {Page::TUNNELS, SessionState::STARTING, ""},
        {Page::TUNNELS, SessionState::FAILED, ""},
        {Page::ACTIVITY, SessionState::RUNNING, ""},
    };
    view.set_instances(fixtures::instances());
    for (const Case& c : cases)
    {
        // Ends the toast of the previous case; otherwise its message would still be showing and a
        // case that expects none would fail.
        view.toast()->expire();
        view.tunnels()->set_rows({tunnel("t1", "orders-db", c.state)});
        // Both tables get a selection whatever the page, so the result depends on the page shown
        // and not on which table happens to have a selected row. The Activity case proves it: a
        // running tunnel is selected, yet nothing is copied.
        select_tunnel("t1");
        select_instance(0);
        view.show_page(c.page);
        view.copy_selected();
        EXPECT_EQ(view.toast()->showing() ? view.toast()->message() : QString(), c.toast) << static_cast<int>(c.page);
    }
}

TEST_F(MainViewTest, RemovalAsksThroughTheDialogsAndOnlyYesRemoves)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    QSignalSpy removed(view.tunnels(), &TunnelPanel::remove_requested);

    // Scripts the answer for one dialog only. The first call uses up Cancel and the second finds
    // no answer, which counts as closing the box.
    dialogs.click(QMessageBox::Cancel);
    view.remove_tunnel_asking("t1");
    view.remove_tunnel_asking("t1"); // closed without a button
    EXPECT_EQ(removed.count(), 0);
    dialogs.click(QMessageBox::Yes);
    view.remove_tunnel_asking("t1");
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), "t1");
    view.remove_tunnel_asking("gone");

    // Three questions come from the Cancel, the closed box and the Yes; the call for "gone" adds
    // none.
    ASSERT_EQ(dialogs.messages().size(), 3u) << "an unknown tunnel is never asked about";
    const MessageRequest& asked = dialogs.messages().front();
    EXPECT_EQ(asked.icon, QMessageBox::Question);
    EXPECT_EQ(asked.title, "Remove tunnel?");
    EXPECT_EQ(asked.text, "Remove “orders-db”? Its saved settings are deleted.");
    EXPECT_EQ(asked.buttons,
              (std::vector{MessageButton::of(QMessageBox::Cancel), MessageButton::of(QMessageBox::Yes)}));
    // Index 0 is Cancel in the button list above, so confirming the box without choosing does not
    // delete anything. Changing the order of the buttons means changing this index as well.
    EXPECT_EQ(asked.default_button, std::optional<std::size_t>(0));
    EXPECT_EQ(dialogs.parents().front(), &view);
}

TEST_F(MainViewTest, TheSheetsRemoveAsksToo)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    TunnelSheet* sheet = view.open_tunnel_sheet("t1");
    ASSERT_NE(sheet, nullptr);
    QSignalSpy removed(view.tunnels(), &TunnelPanel::remove_requested);
    // No answer is scripted, so the box counts as closed: the question is recorded and the tunnel
    // is kept.
    Q_EMIT sheet->remove_requested("t1");
    EXPECT_EQ(dialogs.messages().size(), 1u);
    EXPECT_EQ(removed.count(), 0);
}

TEST_F(MainViewTest, OneOverlayAtATimeAndEachOpeningAndEndingIsAContextChange)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db")});
    QSignalSpy context(&view, &MainView::context_changed);
    // A QPointer turns null when its object is deleted, so the check after the palette opens works
    // whether the closed sheet was deleted or merely hidden.
    QPointer<TunnelSheet> sheet = view.open_tunnel_sheet("t1");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(context.count(), 1);
    EXPECT_TRUE(view.modal_open());
    EXPECT_EQ(view.sheet(), sheet.data());

    QPointer<CommandPalette> palette = view.open_palette();
    EXPECT_FALSE(sheet && sheet->isVisible()) << "the palette closes the sheet first";
    EXPECT_EQ(view.sheet(), nullptr);
    EXPECT_EQ(view.command_palette(), palette.data());
    EXPECT_EQ(palette->focusWidget(), palette->input());
    // One change for opening the sheet, one for its closing and one for opening the palette make
    // three. The lower bound leaves room for further signals.
    EXPECT_GE(context.count(), 3);

    context.clear();
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::STARTING)});
    EXPECT_EQ(view.command_palette(), nullptr) << "a tunnel state change closes the palette";
    EXPECT_FALSE(view.modal_open());
    EXPECT_GE(context.count(), 1);
    // An unknown id opens nothing and returns null, so callers have to check the result before
    // using the sheet.
    EXPECT_EQ(view.open_instance_sheet("i-none"), nullptr);
    EXPECT_EQ(view.open_tunnel_sheet("gone"), nullptr);
}

// The sheet is updated in place when its row changes, so the same pointer stays valid and only its
// button goes from Start to Stop. It closes once t1 is gone, even though another tunnel is still
// listed.
TEST_F(MainViewTest, AnOpenTunnelSheetFollowsItsRowAndClosesWhenTheRowGoes)
{
    view.tunnels()->set_rows({tunnel("t1", "orders-db"), tunnel("t2", "cache")});
    TunnelSheet* sheet = view.open_tunnel_sheet("t1");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->button("toggle")->text(), "Start");
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::RUNNING), tunnel("t2", "cache")});
    EXPECT_EQ(view.sheet(), sheet);
    EXPECT_EQ(sheet->button("toggle")->text(), "Stop");
    view.tunnels()->set_rows({tunnel("t2", "cache")});
    EXPECT_EQ(view.sheet(), nullptr);
}

TEST_F(MainViewTest, AnInstanceSheetForwardsToTheListAndClosesWhenItsInstanceVanishes)
{
    view.set_instances(fixtures::instances());
    view.instances()->set_favorites({"i-02"});
    InstanceSheet* sheet = view.open_instance_sheet("i-02");
    ASSERT_NE(sheet, nullptr);
    // The spies watch the instance list and not the sheet, because the rest of the program is
    // reached through the list's signals wherever the request began.
    QSignalSpy launch(view.instances(), &InstanceList::launch_requested);
    QSignalSpy tunnel_from(view.instances(), &InstanceList::tunnel_requested);
    Q_EMIT sheet->launch_requested("i-02");
    Q_EMIT sheet->tunnel_requested("i-02");
    EXPECT_EQ(launch.count(), 1);
    EXPECT_EQ(tunnel_from.count(), 1);
    Q_EMIT sheet->copy_requested("i-02");
    EXPECT_EQ(view.toast()->message(), "Copied i-02");

    // Keeps i-02 while replacing the rest of the list, so a refresh alone is no reason to close
    // the sheet; the next call drops i-02 as well.
    view.set_instances({fixtures::instance("i-02", "web-2"), fixtures::instance("i-05", "new")});
    EXPECT_EQ(view.sheet(), sheet) << "an instance sheet stays while its instance is listed";
    view.set_instances({fixtures::instance("i-05", "new")});
    EXPECT_EQ(view.sheet(), nullptr);
}

TEST_F(MainViewTest, TheInstanceSheetCopiesTheSshConfigEntryOfTheListsProfileAndRegion)
{
    view.set_instances(fixtures::instances());
    // The profile name contains a space on purpose: it has to be quoted in the ProxyCommand, or
    // the command would be split into two arguments there.
    view.instances()->set_context(std::string("dev admin"), std::string("eu-west-1"));
    InstanceSheet* sheet = view.open_instance_sheet("i-02");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(test::click(sheet->button("copy_ssh_config")));
    // The alias is the instance's name, while HostName is its id, which ssh puts in place of %h as
    // the target of the session; %p becomes the port.
    const QString entry = "Host web-2\n    HostName i-02\n    ProxyCommand aws ssm start-session --target %h "
                          "--document-name AWS-StartSSHSession --parameters portNumber=%p --profile 'dev admin' "
                          "--region eu-west-1\n";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), entry);
    // The clipboard keeps the final newline so that the entry can be pasted as whole lines;
    // chopped(1) takes that one character off for the toast.
    EXPECT_EQ(view.toast()->message(), "Copied " + entry.chopped(1)) << "no empty last line in the toast";
}

// A tunnel of another profile, listed because it still runs or waits to restart, is named with its profile
// wherever a tunnel is named.
TEST_F(MainViewTest, AnotherProfilesTunnelIsLabelledWithItsProfileInTheSidebarAndThePalette)
{
    view.set_profiles(fixtures::profiles(), std::string("dev"));
    // One tunnel belongs to the selected profile and one to another, so the test also shows that a
    // tunnel of the selected profile gets no label.
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::RUNNING),
                              tunnel("p1", "billing", SessionState::RUNNING, "prod", 15500)});
    EXPECT_EQ(view.running_entries(), (QStringList{"orders-db   :15432", "billing (prod)   :15500"}));
    std::map<QString, QString> details;
    // Keyed by title, so the check does not depend on where the commands stand in the palette.
    for (const Command& command : view.palette_commands())
    {
        details[command.title] = command.detail;
    }
    EXPECT_EQ(details["Stop billing"], "prod · 127.0.0.1:15500");
    EXPECT_EQ(details["Stop orders-db"], "127.0.0.1:15432");
}

TEST_F(MainViewTest, PaletteCommandsListTogglesShellsRefreshNewTunnelAndPages)
{
    TunnelRow tagged = tunnel("t1", "orders-db", SessionState::RUNNING);
    // The environment tag puts "prod" in front of the detail here, although the tunnel's profile
    // is dev; it is not the profile label that tunnels of another profile get.
    tagged.definition.environment = core::Environment::PROD;
    // The stopping tunnel has no entry at all in the expected list, since there is nothing to
    // toggle while it shuts down.
    view.tunnels()->set_rows({tagged, tunnel("t2", "cache", SessionState::STOPPING, "dev", 16379),
                              tunnel("t3", "grafana", {}, "dev", 13000)});
    view.set_instances({fixtures::instance("i-01", "web-1"), fixtures::instance("i-03", std::nullopt)});

    struct Expected
    {
        QString title;
        QString shortcut;
        QString detail;
    };
    // The order matters, as the comparison goes by index: tunnel toggles, connection commands,
    // shells, then the fixed commands. The idle grafana tunnel gets a Start entry but no
    // connection command.
    const std::vector<Expected> expected = {
        {"Stop orders-db", "", "prod · 127.0.0.1:15432"},
        {"Start grafana", "", "127.0.0.1:13000"},
        {"Copy psql command for orders-db", "", R"(psql "host=127.0.0.1 port=15432 dbname=postgres")"},
        {"Shell: web-1", "", "i-01"},
        {"Shell: i-03", "", "i-03"},
        {"Refresh", "⌘R", ""},
        {"New tunnel…", "⌘N", ""},
        {"Go to Instances", "⌘1", ""},
        {"Go to Tunnels", "⌘2", ""},
        {"Go to Activity", "⌘3", ""},
    };
    const std::vector<Command> commands = view.palette_commands();
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(commands[i].title, expected[i].title);
        // The expected shortcut goes through shortcut_text as well, so the table can hold one
        // spelling whatever form that function gives it on the platform.
        EXPECT_EQ(commands[i].shortcut, shortcut_text(expected[i].shortcut)) << expected[i].title.toStdString();
        EXPECT_EQ(commands[i].detail, expected[i].detail) << expected[i].title.toStdString();
    }

    QSignalSpy stop(view.tunnels(), &TunnelPanel::stop_requested);
    QSignalSpy launch(view.instances(), &InstanceList::launch_requested);
    QSignalSpy refresh(&view, &MainView::refresh_requested);
    QSignalSpy new_tunnel(view.tunnels(), &TunnelPanel::new_tunnel_requested);
    // Runs the commands in list order. One Stop and two shells explain the counts below, and the
    // last command is "Go to Activity", which decides the page the view ends on.
    for (const Command& command : commands)
    {
        command.run();
    }
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(launch.count(), 2);
    EXPECT_EQ(refresh.count(), 1);
    EXPECT_EQ(new_tunnel.count(), 1);
    EXPECT_EQ(view.current_page(), Page::ACTIVITY);
}

// Keeps the order of the commands. With the default empty prefix every title passes, since
// startsWith is true for an empty string.
std::vector<QString> titles_of(const std::vector<Command>& commands, const QString& prefix = {})
{
    std::vector<QString> out;
    for (const Command& command : commands)
    {
        if (command.title.startsWith(prefix))
        {
            out.push_back(command.title);
        }
    }
    return out;
}

// Runs the open palette's row with that title, as a click would.
void run_in_palette(CommandPalette& palette, const QString& title)
{
    // Looks the row up among the entries now shown, because run_row takes a position in that list,
    // which typing in the palette can shorten.
    const std::vector<QString> shown = titles_of(palette.shown());
    const auto found = std::find(shown.begin(), shown.end(), title);
    ASSERT_NE(found, shown.end()) << title.toStdString();
    // A title that occurs twice would make the row ambiguous, so the helper fails instead of
    // running the first match.
    ASSERT_EQ(std::count(shown.begin(), shown.end(), title), 1) << title.toStdString();
    palette.run_row(static_cast<int>(found - shown.begin()));
    QCoreApplication::processEvents(); // the command runs on the next turn of the event loop
}

// A running tunnel's connection command: one palette entry each, none for a tunnel that does not run or whose
// destination has no command, and the palette and the sheet end in the same copy or browser request.
TEST_F(MainViewTest, ConnectionCommandsAreOfferedForRunningTunnelsOnlyAndThePaletteAndTheSheetShareTheirPath)
{
    TunnelRow grafana = tunnel("t3", "grafana", SessionState::RUNNING, "dev", 13000);
    // The remote port is what makes this an "Open in browser" entry; the URL itself uses the local
    // port, 13000.
    grafana.definition.remote_port = 3000;
    TunnelRow cache = tunnel("t4", "sessions", SessionState::RUNNING, "dev", 16379);
    // This engine has no connection command, so the tunnel must be missing from the offered
    // entries although it runs.
    cache.definition.engine = "memcached";
    TunnelRow moved = tunnel("t5", "reports-db", SessionState::RUNNING, "dev", 15440);
    moved.definition.local_port = 15439; // bound elsewhere than saved: the bound port is the one to use
    view.tunnels()->set_rows({tunnel("t1", "orders-db", SessionState::RUNNING),
                              tunnel("t2", "stopped-db", std::nullopt, "dev", 15433), grafana, cache,
                              tunnel("t6", "starting-db", SessionState::STARTING, "dev", 15434), moved});
    std::map<QString, QString> offered;
    for (const Command& command : view.palette_commands())
    {
        if (command.title.startsWith("Copy ") || command.title.startsWith("Open "))
        {
            offered[command.title] = command.detail;
        }
    }
    // Comparing the whole map also proves what is absent: the stopped, the starting and the
    // memcached tunnel have no entry. The reports-db command uses the bound port 15440, not the
    // saved 15439.
    EXPECT_EQ(offered, (std::map<QString, QString>{
                           {"Copy psql command for orders-db", R"(psql "host=127.0.0.1 port=15432 dbname=postgres")"},
                           {"Open grafana in browser", "http://127.0.0.1:13000/"},
                           {"Copy psql command for reports-db", R"(psql "host=127.0.0.1 port=15440 dbname=postgres")"},
                       }));

    QSignalSpy browse(&view, &MainView::browse_requested);
    struct Case
    {
        QString tunnel_id;
        QString palette_title;
        QString copied; // empty: a browser request instead
        QString url;
    };
    const std::vector<Case> cases = {
        {"t1", "Copy psql command for orders-db", R"(psql "host=127.0.0.1 port=15432 dbname=postgres")", ""},
        {"t3", "Open grafana in browser", "", "http://127.0.0.1:13000/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.palette_title.toStdString());
        // Each tunnel is used twice, first through the palette and then through the sheet's
        // button, and must give the same result both times.
        for (const bool from_sheet : {false, true})
        {
            // Clears the traces of the previous pass, which expected the same text or URL and
            // could otherwise make this one pass without doing anything.
            QGuiApplication::clipboard()->clear();
            browse.clear();
            if (from_sheet)
            {
                TunnelSheet* sheet = view.open_tunnel_sheet(c.tunnel_id);
                ASSERT_NE(sheet, nullptr);
                ASSERT_TRUE(test::click(sheet->button("connect")));
            }
            else
            {
                CommandPalette* palette = view.open_palette();
                ASSERT_NE(palette, nullptr);
                run_in_palette(*palette, c.palette_title);
            }
            if (c.copied.isEmpty())
            {
                ASSERT_EQ(browse.count(), 1) << "sheet: " << from_sheet;
                EXPECT_EQ(browse.at(0).at(0).toString(), c.url);
                EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
            }
            else
            {
                EXPECT_EQ(browse.count(), 0);
                EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied) << "sheet: " << from_sheet;
                EXPECT_EQ(view.toast()->message(), "Copied " + c.copied);
            }
        }
    }

    // Offered while running, asked for once it no longer does: nothing happens.
    QGuiApplication::clipboard()->clear();
    browse.clear();
    // One id for each way a connection can be unavailable: t2 has no session, t6 is still starting
    // and the last one is not listed.
    view.use_connection("t2");
    view.use_connection("t6");
    view.use_connection("gone");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
    EXPECT_EQ(browse.count(), 0);
}

TEST_F(MainViewTest, PaletteSwitchesToEveryProfileButTheSelectedOneThroughTheSelector)
{
    EXPECT_TRUE(titles_of(view.palette_commands(), "Switch").empty()) << "no profile loaded";

    view.set_profiles({{"dev", "eu-west-1", false}, {"prod", std::nullopt, true}, {"ops", "us-east-2", false}},
                      std::string("prod"));
    // The selected profile, prod, is in the middle of the list, so leaving it out shows that the
    // selection counts and not the position.
    const std::vector<Command> commands = view.palette_commands();
    EXPECT_EQ(titles_of(commands, "Switch"), (std::vector<QString>{"Switch to profile dev", "Switch to profile ops"}));
    EXPECT_EQ(match_commands("us-east-2", commands).size(), 1U) << "the region is the detail";

    QSignalSpy changed(&view, &MainView::profile_changed);
    QPointer<CommandPalette> palette = view.open_palette();
    run_in_palette(*palette, "Switch to profile ops");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), "ops");
    // Two past the first profile row is ops, the third profile. The selector itself has moved, so
    // the region and the signal come from the same path as a choice made by hand.
    EXPECT_EQ(view.profile_selector()->currentIndex(), view.first_profile_row() + 2);
    EXPECT_EQ(view.region_text(), "us-east-2");
    // The commands are built from the present selection: once ops is chosen it drops out and prod
    // takes its place.
    EXPECT_EQ(titles_of(view.palette_commands(), "Switch"),
              (std::vector<QString>{"Switch to profile dev", "Switch to profile prod"}));
}

TEST_F(MainViewTest, PaletteOffersSignInForEverySsoProfileTheSelectedOneToo)
{
    // One profile without SSO and two with it, of which prod is selected. Unlike the Switch
    // entries, the sign-in entry must also appear for the selected profile, as its sign-in may be
    // the one that is needed.
    view.set_profiles({{"dev", "eu-west-1", false}, {"prod", std::nullopt, true}, {"sso-b", "us-east-2", true}},
                      std::string("prod"));
    EXPECT_EQ(titles_of(view.palette_commands(), "Sign in"),
              (std::vector<QString>{"Sign in to prod", "Sign in to sso-b"}));
    QSignalSpy asked(&view, &MainView::sign_in_requested);
    QPointer<CommandPalette> palette = view.open_palette();
    run_in_palette(*palette, "Sign in to sso-b");
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toString(), "sso-b");
    // Asking to sign in to sso-b only sends the signal; the selection stays on prod.
    EXPECT_EQ(view.current_profile(), "prod") << "signing in selects nothing";
}

TEST_F(MainViewTest, PaletteFindsATunnelByItsRemoteHostAndPortAsWellAsItsLocalPort)
{
    // The two tunnels differ in host, ports and state, so each query can only match one of them.
    // Having no remote host, the cache tunnel is found by its target instance instead.
    TunnelRow database = tunnel("t1", "orders-db", {}, "dev", 15000);
    database.definition.remote_host = "orders.cluster-c1x2.eu-west-1.rds.amazonaws.com";
    TunnelRow cache = tunnel("t2", "cache", SessionState::RUNNING, "dev", 16000);
    cache.definition.target_instance = "i-0cache";
    cache.definition.remote_port = 6379;
    cache.session->local_port = 16001; // bound elsewhere than saved
    view.tunnels()->set_rows({database, cache});

    struct Case
    {
        const char* query;
        std::vector<QString> expected;
    };
    const std::vector<Case> cases = {
        {"rds.amazonaws", {"Start orders-db"}}, // remote host
        {"5432", {"Start orders-db"}},          // remote port
        {"15000", {"Start orders-db"}},         // local port
        {"i-0cache", {"Stop cache"}},           // no remote host: the target is the host
        {"i-0cache:6379", {"Stop cache"}},      // host and port as the row shows them
        {"16001", {"Stop cache"}},              // the bound port
        {"16000", {"Stop cache"}},              // the saved port
        {"rds 6379", {}},                       // every word in one tunnel
    };
    const std::vector<Command> commands = view.palette_commands();
    for (const Case& c : cases)
    {
        // The prefix "St" keeps the Start and Stop entries and drops others, such as a connection
        // command for the same tunnel, which may match the same query.
        EXPECT_EQ(titles_of(match_commands(QString::fromUtf8(c.query), commands), "St"), c.expected) << c.query;
    }

    QPointer<CommandPalette> palette = view.open_palette();
    ASSERT_TRUE(test::type_into(palette->input(), "5432"));
    EXPECT_EQ(titles_of(palette->shown()), std::vector<QString>{"Start orders-db"});
    // The remote host and port help the search but are not displayed: the row found by typing 5432
    // still shows only the local address.
    EXPECT_EQ(palette->list()->model()->index(0, 0).data(Qt::ToolTipRole).toString(), "127.0.0.1:15000")
        << "the detail as before";
}

TEST_F(MainViewTest, SlashTypesInAFieldAndFocusesTheFilterElsewhereAndEscClearsIt)
{
    view.set_instances(fixtures::instances());
    // A widget has keyboard focus only in the active window, so without this wait focusWidget()
    // could be null and the typed keys would have no target.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* filter = view.instances()->findChild<QLineEdit*>();
    ASSERT_NE(filter, nullptr);

    view.focus_filter();
    // Types into whatever has the focus, which also proves that focus_filter() moved it. Inside
    // the field the slash is an ordinary character and must end up in the text.
    QTest::keyClicks(QApplication::focusWidget(), "a/b");
    EXPECT_EQ(filter->text(), "a/b");
    QTest::keyClick(filter, Qt::Key_Escape);
    EXPECT_EQ(filter->text(), "");

    filter->setText("web");
    view.instances()->focus_first_row();
    ASSERT_EQ(QApplication::focusWidget(), view.instances()->table());
    // From the table the slash acts as a shortcut: it moves the focus to the filter without being
    // typed, and selects the old text so that the next key replaces it.
    QTest::keyClick(view.instances()->table(), Qt::Key_Slash);
    EXPECT_EQ(QApplication::focusWidget(), filter);
    EXPECT_EQ(filter->text(), "web");
    EXPECT_EQ(filter->selectedText(), "web");
}

// The number in the navigation counts unread entries, not all of them. Showing the page resets it
// to 0, and entries arriving while the page is open do not raise it.
TEST_F(MainViewTest, TheActivityCountIsWhatArrivedSinceThePageWasLastShown)
{
    ActivityView& page = *view.activity();
    page.add_event("Refreshed dev: 3 instances");
    page.add_tunnel_line("t-1", "orders-db", "Waiting for connections...");
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   2");

    view.show_page(Page::ACTIVITY);
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   0");
    page.add_tunnel_line("t-1", "orders-db", "Connection accepted");
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   0") << "read as it arrives";

    view.show_page(Page::TUNNELS);
    // A toast is also written to the activity log, so with another page showing it becomes the one
    // unread entry.
    view.show_toast("Copied 127.0.0.1:15432");
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   1");
    // Two entries before the page was shown, one while it was open and one from the toast;
    // resetting the unread count removes none of them.
    EXPECT_EQ(page.entry_count(), 4U);
}

TEST_F(MainViewTest, BusyDisablesRefreshAndToastsAreKeptOnTheActivityPage)
{
    view.set_busy(true);
    EXPECT_TRUE(view.is_busy());
    EXPECT_EQ(view.refresh_button()->text(), "Refreshing…");
    view.set_busy(false);
    EXPECT_EQ(view.refresh_button()->text(), "Refresh");

    // The second argument marks the message as an error. It has to reach the log as well, because
    // the toast disappears and the log is then the only place left to read it.
    view.show_toast("Could not open a shell", true);
    EXPECT_EQ(view.toast()->level(), ToastLevel::ERROR);
    EXPECT_TRUE(view.activity()->text().contains("Could not open a shell"));
    EXPECT_EQ(view.nav_text(Page::ACTIVITY), "Activity   1");
}

} // namespace
} // namespace velmora::ui
