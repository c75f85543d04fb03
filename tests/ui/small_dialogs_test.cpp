/*
 * Drives the small dialogs as a user would, by typing, clicking and ticking, and then reads their
 * results, hints and signals. Most tests walk through a table of cases that pairs an input with
 * what the dialog must show or return. PreferencesDialog gets its stored values when it is built
 * and hands the edited ones out through its saved signal, so a spy has to be in place before the
 * click. File choosers go through a FakeDialogs object, which is given its answer before the
 * button is clicked. The dialogs for IDs, profile names and MFA codes are checked through their OK
 * button as well as the value they return.
 */
#include "ui/small_dialogs.h"

#include "support/fake_dialogs.h"
#include "support/temp_home.h"
#include "support/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

// The choices offered for the terminal. The order matters: a stored terminal that is not among
// them falls back to the first.
const QStringList TERMINALS{"Terminal", "iTerm2", "Warp"};

// Finds the first push button whose text matches exactly, down to the "…" character where there is
// one. A miss is recorded as a failure and returns null, because the ASSERT macros cannot be used
// in a function that returns a value.
QPushButton* button_named(const QWidget& root, const QString& text)
{
    for (QPushButton* button : root.findChildren<QPushButton*>())
    {
        if (button->text() == text)
        {
            return button;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Clicks `button` and returns the preferences carried by the first saved signal. No signal counts
// as a failure and gives default preferences, so front() is not called on an empty list.
core::Preferences saved_by(PreferencesDialog& dialog, QPushButton* button)
{
    QSignalSpy saved(&dialog, &PreferencesDialog::saved);
    test::click(button);
    EXPECT_EQ(saved.count(), 1);
    return saved.isEmpty() ? core::Preferences{} : saved.front().front().value<core::Preferences>();
}

// Each case builds a dialog from `stored`, applies `edit`, clicks Save and compares the emitted
// preferences as a whole, so a change to an unrelated field also fails.
TEST(PreferencesDialog, ShowsStoredValuesAndSavesWhatTheFormHolds)
{
    struct Case
    {
        const char* title;
        core::Preferences stored;
        std::function<void(PreferencesDialog&)> edit;
        core::Preferences expected;
    };
    // A filled-in set shared by three cases: it must come back unchanged, lose just its two
    // overrides, or be replaced by the defaults on reset.
    core::Preferences custom;
    custom.aws_binary = "/opt/aws/bin/aws";
    custom.plugin_binary = "/opt/smp/session-manager-plugin";
    custom.auto_refresh_seconds = 120;
    custom.confirm_quit_with_active_sessions = false;
    custom.restart_failed_tunnels = true;
    custom.terminal = "Warp";
    custom.tunnel_check_seconds = 15;
    custom.desktop_notifications = false;
    custom.keep_running_in_tray = true;
    custom.start_at_login = true;
    custom.sign_in_no_browser = true;
    custom.sign_in_timeout_seconds = 120;
    // Fields not named in a case keep their defaults in both `stored` and `expected`. The refresh
    // interval is held between 30 and 3600, so 10 becomes 30 and 99999 becomes 3600. The check
    // interval is either 0, meaning off, or at least 5, so 2 and 3 become 5 while 0 stays.
    const std::vector<Case> cases{
        {"unchanged values come back unchanged", custom, [](PreferencesDialog&) {}, custom},
        {"an interval below the range shows and saves as 30 s",
         {.auto_refresh_seconds = 10},
         [](PreferencesDialog&) {},
         {.auto_refresh_seconds = 30}},
        {"an interval above the range shows and saves as 3600 s",
         {.auto_refresh_seconds = 99999},
         [](PreferencesDialog&) {},
         {.auto_refresh_seconds = 3600}},
        {"checks turned off stay off",
         {.tunnel_check_seconds = 0},
         [](PreferencesDialog&) {},
         {.tunnel_check_seconds = 0}},
        {"a check interval below the least shows and saves as 5 s",
         {.tunnel_check_seconds = 2},
         [](PreferencesDialog&) {},
         {.tunnel_check_seconds = 5}},
        {"a check interval typed below the least saves as 5 s",
         {},
         [](PreferencesDialog& d) { d.check_field()->setValue(3); },
         {.tunnel_check_seconds = 5}},
        {"Off in the field turns the checks off",
         {},
         [](PreferencesDialog& d) { d.check_field()->setValue(0); },
         {.tunnel_check_seconds = 0}},
        {"notifications off and keeping running in the tray on, ticked from the keyboard",
         {},
         [](PreferencesDialog& d) {
             // Shown first so that the boxes can take the focus and the key.
             d.show();
             for (QCheckBox* box : {d.notifications_box(), d.keep_running_box()})
             {
                 box->setFocus();
                 // Space flips the box. Notifications start ticked and end off; keeping running in
                 // the tray starts unticked and ends on.
                 QTest::keyClick(box, Qt::Key_Space);
             }
         },
         {.desktop_notifications = false, .keep_running_in_tray = true}},
        {"a cleared override is absent, not empty text", custom,
         [](PreferencesDialog& d) {
             // Blank text is trimmed to nothing, so it must give the same absent value as the
             // cleared field below.
             d.aws_field()->setText("   ");
             d.plugin_field()->clear();
         },
         [&] {
             // A lambda called on the spot, which copies `custom` and empties the two optionals
             // within the initialiser.
             core::Preferences p = custom;
             p.aws_binary.reset();
             p.plugin_binary.reset();
             return p;
         }()},
        {"an override is trimmed",
         {},
         [](PreferencesDialog& d) { d.aws_field()->setText("  /usr/local/bin/aws "); },
         {.aws_binary = "/usr/local/bin/aws"}},
        {"an unknown terminal selects the first and saves it",
         {.terminal = "Hyper"},
         [](PreferencesDialog&) {},
         {.terminal = "Terminal"}},
        {"Reset to Defaults sets every field to the defaults", custom,
         [](PreferencesDialog& d) { test::click(button_named(d, "Reset to Defaults")); }, core::Preferences{}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Fresh for each case, and declared before the dialog that is built with it so that it is
        // destroyed after it.
        test::FakeDialogs dialogs;
        PreferencesDialog dialog(c.stored, TERMINALS, dialogs);
        c.edit(dialog);
        // The button is looked up by its standard role, so the test does not depend on the label
        // the platform gives it.
        EXPECT_EQ(saved_by(dialog, dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)), c.expected);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
}

// Reset changes the form and nothing else until Save is clicked. Cancelling afterwards must
// therefore emit no preferences, while each footer button has sent its own request once.
TEST(PreferencesDialog, ResetThenCancelEmitsNothingAndFooterButtonsOnlyAsk)
{
    test::FakeDialogs dialogs;
    core::Preferences custom;
    custom.auto_refresh_seconds = 600;
    PreferencesDialog dialog(custom, TERMINALS, dialogs);
    QSignalSpy saved(&dialog, &PreferencesDialog::saved);
    QSignalSpy reveal(&dialog, &PreferencesDialog::reveal_config_requested);
    QSignalSpy exported(&dialog, &PreferencesDialog::export_requested);
    QSignalSpy imported(&dialog, &PreferencesDialog::import_requested);
    dialog.show();

    test::click(button_named(dialog, "Reset to Defaults"));
    // 600 was stored, so the default of 300 shows that the click reached the field.
    EXPECT_EQ(dialog.refresh_field()->value(), 300);
    test::click(button_named(dialog, "Reveal Config File"));
    test::click(button_named(dialog, "Export Config…"));
    test::click(button_named(dialog, "Import Config…"));
    // Compared as one list, so a failure prints all three counts together.
    EXPECT_EQ(std::vector({reveal.count(), exported.count(), imported.count()}), std::vector<qsizetype>({1, 1, 1}));
    EXPECT_TRUE(dialog.isVisible()) << "the footer acts while the dialog stays open";

    test::click(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel));
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// Clicks Browse twice, first with a cancelled chooser and then with a chosen file, and reads the
// field after each.
TEST(PreferencesDialog, BrowseStartsAtTheFieldAndACancelledChooserChangesNothing)
{
    test::FakeDialogs dialogs;
    PreferencesDialog dialog({.aws_binary = "/usr/bin/aws"}, TERMINALS, dialogs);
    const auto browse = dialog.findChildren<QPushButton*>();
    QPushButton* aws_browse = nullptr;
    for (QPushButton* button : browse)
    {
        // Looked up by accessible name, which says what the button browses for.
        if (button->accessibleName() == "Browse for the AWS CLI")
        {
            aws_browse = button;
        }
    }
    ASSERT_NE(aws_browse, nullptr);

    // No path stands for a cancelled chooser. The answer has to be set before the click, which
    // asks for it.
    dialogs.choose_file(std::nullopt);
    test::click(aws_browse);
    EXPECT_EQ(dialog.aws_field()->text(), "/usr/bin/aws");
    dialogs.choose_file(std::filesystem::path("/opt/aws-cli/v2/current/bin/aws"));
    test::click(aws_browse);
    EXPECT_EQ(dialog.aws_field()->text(), "/opt/aws-cli/v2/current/bin/aws");

    // The cancelled request is recorded too, hence two. The size is asserted before the entries
    // are read.
    ASSERT_EQ(dialogs.file_requests().size(), 2U);
    EXPECT_EQ(dialogs.file_requests()[0].request.title, "Select Binary");
    // The chooser opened at the path the field held at the time of the first click.
    EXPECT_EQ(dialogs.file_requests()[0].request.start, "/usr/bin/aws");
}

// Each typed ID is checked for validity, for the state of the OK button and for the hint, which
// must be the plain one or the plain one after a complaint that quotes the input.
TEST(AddInstanceDialog, AcceptsOnlyInstanceIdsAndSaysWhatIsWrong)
{
    const QString hint = AddInstanceDialog::HINT;
    struct Case
    {
        QString typed;
        bool valid;
        QString hint;
    };
    // Lengths of 8 and 17 hex digits after "i-" pass, and 7 and 18 fail. Capitals and the "mi-"
    // prefix fail as well. Spaces around the ID are ignored, and an empty field is not valid but
    // draws no complaint.
    const std::vector<Case> cases{
        {"", false, hint},
        {"  i-0123456789abcdef0  ", true, hint},
        {"i-01234567", true, hint},
        {"i-0123456", false, "“i-0123456” is not a valid instance ID. " + hint},
        {"i-0123456789abcdef01", false, "“i-0123456789abcdef01” is not a valid instance ID. " + hint},
        {"I-0123456789ABCDEF0", false, "“I-0123456789ABCDEF0” is not a valid instance ID. " + hint},
        {"mi-0123456789abcdef0", false, "“mi-0123456789abcdef0” is not a valid instance ID. " + hint},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed.toStdString());
        AddInstanceDialog dialog;
        dialog.set_values(c.typed, "  bastion-legacy ");
        EXPECT_EQ(dialog.is_valid(), c.valid);
        EXPECT_EQ(dialog.ok_button()->isEnabled(), c.valid);
        EXPECT_EQ(dialog.hint_text(), c.hint);
        // The ID is read just for valid input; the label below is checked for every case, valid or
        // not.
        if (c.valid)
        {
            EXPECT_EQ(dialog.instance_id(), c.typed.trimmed().toStdString());
        }
        EXPECT_EQ(dialog.label(), "bastion-legacy");
    }
    AddInstanceDialog blank;
    blank.set_values("i-0123456789abcdef0", "   ");
    // A label of spaces alone is absent after trimming, not an empty string.
    EXPECT_EQ(blank.label(), std::nullopt);
}

// Checks new names against a list of existing ones, with the same three signs as for instance IDs:
// validity, the OK button and the hint.
TEST(AddProfileDialog, AcceptsNewUsableNamesOnly)
{
    const QString hint = AddProfileDialog::HINT;
    struct Case
    {
        QString typed;
        bool valid;
        QString hint;
    };
    // "Prod" passes beside "prod" because case counts. Dot, @, hyphen and underscore are allowed
    // inside a name; a space or a slash is not. The longest usable name has 64 characters, so 65
    // fail.
    const std::vector<Case> cases{
        {"", false, hint},
        {"prod", false, "“prod” is already a profile. " + hint},
        {"Prod", true, hint},
        {"  team.ops@corp-1_x  ", true, hint},
        {"my prod", false, "“my prod” is not a usable profile name. " + hint},
        {"team/dev", false, "“team/dev” is not a usable profile name. " + hint},
        {QString(64, 'a'), true, hint},
        {QString(65, 'a'), false, "“" + QString(65, 'a') + "” is not a usable profile name. " + hint},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed.toStdString());
        AddProfileDialog dialog({"default", "prod"});
        test::type_into(dialog.name_field(), c.typed);
        EXPECT_EQ(dialog.is_valid(), c.valid);
        EXPECT_EQ(dialog.ok_button()->isEnabled(), c.valid);
        EXPECT_EQ(dialog.hint_text(), c.hint);
        if (c.valid)
        {
            EXPECT_EQ(dialog.profile_name(), c.typed.trimmed().toStdString());
        }
    }
}

// The field drops what it cannot take as it is typed, and OK needs six digits in what remains.
TEST(MfaCodeDialog, NamesTheProfileAndDeviceAndAcceptsSixDigitsOnly)
{
    MfaCodeDialog dialog(QStringLiteral("admin"), QStringLiteral("arn:aws:iam::1:mfa/dev"));
    EXPECT_EQ(dialog.windowTitle(), "MFA code for admin");
    EXPECT_EQ(dialog.serial_label()->text(), "arn:aws:iam::1:mfa/dev");
    const struct
    {
        const char* typed;
        const char* kept;
        bool ok;
    } cases[] = {
        {"", "", false},
        {"12345", "12345", false},
        {"123456", "123456", true},
        {"1234567", "123456", true},
        {"12a456", "12456", false},
    };
    // The seventh digit of "1234567" is dropped, leaving a full code. In "12a456" the letter is
    // dropped, which leaves five digits and OK disabled.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        // One dialog serves all the cases, so the digits of the previous one have to go first.
        dialog.code_field()->clear();
        // Sent key by key because the filtering applies to typed input.
        QTest::keyClicks(dialog.code_field(), QString::fromLatin1(c.typed));
        EXPECT_EQ(dialog.code(), c.kept);
        EXPECT_EQ(dialog.ok_button()->isEnabled(), c.ok);
    }
}

// Opens the dialog on an empty directory and then on one with both images. Missing files must
// leave null pixmaps, with the icon's space and the dialog's width kept.
TEST(AboutDialog, OpensWithOrWithoutItsImages)
{
    test::TempDir empty;
    AboutDialog bare(empty.path());
    EXPECT_TRUE(bare.logo_label()->pixmap().isNull());
    EXPECT_TRUE(bare.icon_label()->pixmap().isNull());
    EXPECT_EQ(bare.icon_label()->size(), QSize(96, 96)) << "an empty space where the icon goes";
    EXPECT_EQ(bare.width(), 340);

    test::TempDir with_images;
    // The logo is three times as wide as it is high, so at a height of 72 its width must be 300 *
    // 72 / 100 = 216.
    QImage logo(300, 100, QImage::Format_ARGB32);
    logo.fill(Qt::darkCyan);
    ASSERT_TRUE(logo.save(QString::fromStdString((with_images.path() / AboutDialog::MAKER_LOGO_FILE).string())));
    QImage icon(512, 512, QImage::Format_ARGB32);
    icon.fill(Qt::darkBlue);
    const std::filesystem::path icon_file = with_images.path() / AboutDialog::APP_ICON_PNG_FILE;
    // QImage::save() creates no directories, so the icon's parent has to exist before it is saved.
    std::filesystem::create_directories(icon_file.parent_path());
    ASSERT_TRUE(icon.save(QString::fromStdString(icon_file.string())));
    AboutDialog full(with_images.path());
    EXPECT_EQ(full.logo_label()->pixmap().height(), 72);
    EXPECT_EQ(full.logo_label()->pixmap().width(), 216) << "aspect ratio kept";
    EXPECT_EQ(full.icon_label()->pixmap().size(), QSize(96, 96));
    EXPECT_EQ(full.windowTitle(), "About Velmora");
    const auto labels = full.findChildren<QLabel*>();
    // The version is spelled out here, so this text has to change together with the one the dialog
    // shows.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Version 0.3.0"; }));
}

} // namespace
} // namespace velmora::ui
