/*
 * Checks the setup page that reports whether the AWS CLI, the Session Manager plugin and the AWS
 * profiles are usable, and the row widget that shows one such result. Small factories build
 * preflight results, and a table pairs them with the state, headline and fix expected on the page;
 * one loop feeds each case to a new SetupView. Rows come back in a fixed order: CLI, plugin,
 * profiles. Child widgets are looked up by object name, so renaming one breaks these tests. The
 * remaining tests use a CheckRow alone for clipboard, note and text handling, or click the page's
 * buttons and count the signals.
 */
#include "ui/setup_view.h"

#include "support/widgets.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::ui
{
namespace
{

using core::BinaryStatus;
using core::Origin;
using core::PreflightResult;
using test::find_child;

// Leaves problem, version_ok and bad_override at their defaults, which the page has to read as a
// pass. Failing variants are made by copying this value and changing fields.
BinaryStatus aws_ok()
{
    return {.name = "aws", .path = "/opt/homebrew/bin/aws", .origin = Origin::PROBE, .version = "2.36.14"};
}

BinaryStatus plugin_ok()
{
    return {.name = "session-manager-plugin",
            .path = "/usr/local/sessionmanagerplugin/bin/session-manager-plugin",
            .origin = Origin::PROBE,
            .version = "1.2.835.0"};
}

// Sets no path, origin or version. The problem text is expected back unchanged as the row's
// headline.
BinaryStatus missing(const std::string& name)
{
    return {.name = name, .problem = name + " was not found."};
}

// Takes the first count names in order, so 2 gives default and dev, and 0 gives an empty list. A
// count above six makes at() throw, so a new case with more profiles needs more names here.
std::vector<aws::Profile> profiles(int count)
{
    const std::vector<std::string> names{"default", "dev", "staging", "prod", "sandbox", "audit"};
    std::vector<aws::Profile> out;
    for (int i = 0; i < count; ++i)
    {
        aws::Profile profile;
        profile.name = names.at(static_cast<std::size_t>(i));
        out.push_back(profile);
    }
    return out;
}

// This text and the next go into the page as a problem or profile error and are expected back word
// for word as the headline.
const QString BAD_OVERRIDE = "config.json points aws at a path that does not exist or is not executable: "
                             "/home/me/bin/aws. Use Reveal config file to correct or remove it.";
const QString UNREADABLE = "Your AWS config could not be read — it may have a syntax error. Check ~/.aws/config, "
                           "or run `aws configure` to recreate it.";

// What one row must show. An empty fix means that the fix line is hidden; note may be left out of
// an initializer and is then empty, meaning that no note is shown.
struct Expected
{
    CheckState state;
    QString headline;
    std::optional<QString> fix;
    std::optional<QString> note{};
};

// What each desktop offers to fix a tool; the page shows the host's own.
struct PlatformFixes
{
    core::Platform platform;
    QString aws;
    QString aws_outdated;
    // Set where the fix is a web address rather than a command: the note is the sentence that
    // introduces the address.
    std::optional<QString> aws_outdated_note;
    QString plugin;
    std::optional<QString> plugin_note;
};

// Picks the entry for the platform the tests were built for, so the expected fixes match what the
// page offers there. For an outdated CLI, macOS expects the same brew command as for a missing
// one, while Linux expects a documentation address with a note. A platform without an entry
// throws, so the table test cannot go on with wrong expectations. The array is static, so the
// returned reference stays valid.
const PlatformFixes& host_fixes()
{
    static const PlatformFixes FIXES[] = {
        {core::Platform::MACOS, "brew install awscli", "brew install awscli", std::nullopt,
         "brew install --cask session-manager-plugin", std::nullopt},
        {core::Platform::LINUX, "sudo apt-get install awscli",
         "https://docs.aws.amazon.com/cli/latest/userguide/getting-started-install.html",
         "Install version 2 as AWS describes on this page:",
         "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html",
         "Debian and Ubuntu do not package it. Install it as AWS describes on this page:"},
    };
    for (const PlatformFixes& fixes : FIXES)
    {
        if (fixes.platform == core::HOST_PLATFORM)
        {
            return fixes;
        }
    }
    throw std::logic_error("no fixes for this platform");
}

// One preflight outcome with what the page must make of it. The first fields are the input to
// update_results(); ok is the verdict for the whole page, true in the cases where the three rows
// pass.
struct ResultCase
{
    const char* name;
    PreflightResult result;
    int profile_count;
    std::optional<QString> profile_error;
    Expected aws;
    Expected plugin;
    Expected profiles;
    bool ok;
};

// The versions and paths here repeat those in aws_ok() and plugin_ok(), so a change to one side
// needs the same change on the other.
const Expected AWS_PASS{CheckState::PASS, "AWS CLI v2.36.14 found (/opt/homebrew/bin/aws)", std::nullopt};
const Expected PLUGIN_PASS{
    CheckState::PASS,
    "Session Manager plugin v1.2.835.0 found (/usr/local/sessionmanagerplugin/bin/session-manager-plugin)",
    std::nullopt};
const Expected ONE_PROFILE{CheckState::PASS, "1 profile found (default)", std::nullopt};

std::vector<ResultCase> result_cases()
{
    const PlatformFixes& fixes = host_fixes();
    // An override that points at a bad path fails without an install command: installing the tool
    // would not change the configured path, and the problem text already says what to do.
    BinaryStatus bad_override{.name = "aws", .problem = BAD_OVERRIDE.toStdString(), .bad_override = true};
    // The tool is found here, but version_ok is false. The row must fail and offer the fix for an
    // outdated CLI, which can differ from the one for a missing CLI.
    BinaryStatus aws_v1 = aws_ok();
    aws_v1.version = "1.29.0";
    aws_v1.version_ok = false;
    aws_v1.problem = "AWS CLI v1.29.0 found, but v2 is required.";
    BinaryStatus unversioned = aws_ok();
    // A tool whose version could not be told still passes; its headline goes from "AWS CLI
    // v2.36.14 found" to "AWS CLI found".
    unversioned.version.reset();
    // A failing status without problem text still says what is missing.
    BinaryStatus silent_missing{.name = "session-manager-plugin"};

    // Each entry gives the name, the CLI and plugin statuses, the number of profiles and the
    // profile error, then the three expected rows and the page's verdict. Four profiles are named
    // in full; six show the first four and count the rest, 6 - 4 = 2 more. A profile error takes
    // the place of the count in the headline and fails the row even when profiles were listed.
    return {
        {"all_pass", {aws_ok(), plugin_ok()}, 1, std::nullopt, AWS_PASS, PLUGIN_PASS, ONE_PROFILE, true},
        {"missing_plugin",
         {aws_ok(), missing("session-manager-plugin")},
         1,
         std::nullopt,
         AWS_PASS,
         {CheckState::FAIL, "session-manager-plugin was not found.", fixes.plugin, fixes.plugin_note},
         ONE_PROFILE,
         false},
        {"missing_aws",
         {missing("aws"), plugin_ok()},
         1,
         std::nullopt,
         {CheckState::FAIL, "aws was not found.", fixes.aws},
         PLUGIN_PASS,
         ONE_PROFILE,
         false},
        {"bad_override_offers_no_install",
         {bad_override, plugin_ok()},
         1,
         std::nullopt,
         {CheckState::FAIL, BAD_OVERRIDE, std::nullopt},
         PLUGIN_PASS,
         ONE_PROFILE,
         false},
        {"aws_v1",
         {aws_v1, plugin_ok()},
         1,
         std::nullopt,
         {CheckState::FAIL, "AWS CLI v1.29.0 found, but v2 is required.", fixes.aws_outdated, fixes.aws_outdated_note},
         PLUGIN_PASS,
         ONE_PROFILE,
         false},
        {"no_problem_text",
         {aws_ok(), silent_missing},
         1,
         std::nullopt,
         AWS_PASS,
         {CheckState::FAIL, "session-manager-plugin was not found.", fixes.plugin, fixes.plugin_note},
         ONE_PROFILE,
         false},
        {"unknown_version_leaves_it_out",
         {unversioned, plugin_ok()},
         1,
         std::nullopt,
         {CheckState::PASS, "AWS CLI found (/opt/homebrew/bin/aws)", std::nullopt},
         PLUGIN_PASS,
         ONE_PROFILE,
         true},
        {"four_profiles_named_in_full",
         {aws_ok(), plugin_ok()},
         4,
         std::nullopt,
         AWS_PASS,
         PLUGIN_PASS,
         {CheckState::PASS, "4 profiles found (default, dev, staging, prod)", std::nullopt},
         true},
        {"six_profiles",
         {aws_ok(), plugin_ok()},
         6,
         std::nullopt,
         AWS_PASS,
         PLUGIN_PASS,
         {CheckState::PASS, "6 profiles found (default, dev, staging, prod and 2 more)", std::nullopt},
         true},
        {"no_profiles",
         {aws_ok(), plugin_ok()},
         0,
         std::nullopt,
         AWS_PASS,
         PLUGIN_PASS,
         {CheckState::FAIL, "No AWS profiles configured.", "aws configure --profile <name>"},
         false},
        {"unreadable_aws_config",
         {aws_ok(), plugin_ok()},
         0,
         UNREADABLE,
         AWS_PASS,
         PLUGIN_PASS,
         {CheckState::FAIL, UNREADABLE, "aws configure --profile <name>"},
         false},
        // Profiles listed before the failure must not make the page pass.
        {"profile_error_with_profiles",
         {aws_ok(), plugin_ok()},
         2,
         UNREADABLE,
         AWS_PASS,
         PLUGIN_PASS,
         {CheckState::FAIL, UNREADABLE, "aws configure --profile <name>"},
         false},
    };
}

// isVisibleTo asks whether the line would be visible if the row were shown. Plain isVisible()
// would be false here in tests that never show the row.
bool fix_line_shown(const CheckRow& row)
{
    return find_child<QWidget>(row, "checkFixLine")->isVisibleTo(&row);
}

// Compares the row's accessors and also the labels on screen, so that the two cannot drift apart.
// The command and note labels are checked just when a fix is expected, because the line holding
// them is hidden otherwise.
void expect_row(const CheckRow& row, const Expected& expected, const char* which)
{
    SCOPED_TRACE(which);
    EXPECT_EQ(row.state(), expected.state);
    EXPECT_EQ(row.headline(), expected.headline);
    EXPECT_EQ(find_child<QLabel>(row, "checkHeadline")->text(), expected.headline);
    EXPECT_EQ(find_child<QLabel>(row, "checkGlyph")->text(), QString::fromUtf8(glyph(expected.state).data()));
    EXPECT_EQ(row.fix_command(), expected.fix);
    EXPECT_EQ(row.fix_note(), expected.note);
    EXPECT_EQ(fix_line_shown(row), expected.fix.has_value());
    if (expected.fix)
    {
        EXPECT_EQ(find_child<QLabel>(row, "checkCommand")->text(), *expected.fix);
        auto* note = find_child<QLabel>(row, "checkFixNote");
        EXPECT_EQ(note->isVisibleTo(&row), expected.note.has_value());
        // A null QString equals an empty one, so without a note the label must hold no text left
        // from an earlier state.
        EXPECT_EQ(note->text(), expected.note.value_or(QString()));
    }
    EXPECT_EQ(row.toolTip(), expected.headline);
}

TEST(SetupView, ShowsEachResultOnItsRowWithTheFixThatApplies)
{
    for (const ResultCase& c : result_cases())
    {
        SCOPED_TRACE(c.name);
        // A new page for each case, so no result can lean on what an earlier case left behind.
        SetupView view;
        view.update_results(c.result, profiles(c.profile_count), c.profile_error);
        const auto rows = view.rows();
        expect_row(*rows[0], c.aws, "aws");
        expect_row(*rows[1], c.plugin, "plugin");
        expect_row(*rows[2], c.profiles, "profiles");
        EXPECT_EQ(view.ok(), c.ok);
        EXPECT_EQ(view.subheading(),
                  c.ok ? "Everything is ready." : "Velmora needs the following before it can start.");
        EXPECT_EQ(find_child<QLabel>(view, "setupSubheading")->text(), view.subheading());
    }
}

TEST(SetupView, StartsAndReturnsToCheckingWithEveryRowPending)
{
    SetupView view;
    // Fetches the rows anew and checks that nothing of an earlier result remains: no fix, no note,
    // no verdict. It runs on a new page, after a failure and after a pass.
    const auto expect_checking = [&view] {
        const auto rows = view.rows();
        expect_row(*rows[0], {CheckState::CHECKING, "Checking AWS CLI…", std::nullopt}, "aws");
        expect_row(*rows[1], {CheckState::CHECKING, "Checking Session Manager plugin…", std::nullopt}, "plugin");
        expect_row(*rows[2], {CheckState::CHECKING, "Checking AWS profiles…", std::nullopt}, "profiles");
        EXPECT_EQ(find_child<QLabel>(*rows[0], "checkGlyph")->text(), "…");
        EXPECT_FALSE(view.ok());
        EXPECT_EQ(view.subheading(), "Checking your environment…");
    };
    {
        SCOPED_TRACE("new page");
        expect_checking();
    }
    // The missing plugin puts a fix line on the second row, which set_checking() then has to hide
    // again.
    view.update_results({aws_ok(), missing("session-manager-plugin")}, profiles(1));
    view.set_checking();
    {
        SCOPED_TRACE("after a failure");
        expect_checking();
    }
    view.update_results({aws_ok(), plugin_ok()}, profiles(2));
    // Without a real pass first, the check that ok() goes back to false would prove nothing.
    ASSERT_TRUE(view.ok());
    view.set_checking();
    {
        SCOPED_TRACE("after a pass");
        expect_checking();
    }
}

// The accessible name is built as title, state word and headline, as in "AWS CLI: Problem. aws was
// not found." The words for the three states are Checking, OK and Problem.
TEST(SetupView, RowsCarryTheirStateInTheAccessibleNameNotInColour)
{
    SetupView view;
    // Fetched once and used after update_results(), so the page has to update its rows in place
    // and not replace them.
    const auto rows = view.rows();
    EXPECT_EQ(rows[0]->accessibleName(), "AWS CLI: Checking. Checking AWS CLI…");

    view.update_results({missing("aws"), plugin_ok()}, profiles(1));
    EXPECT_EQ(rows[0]->accessibleName(), "AWS CLI: Problem. aws was not found.");
    EXPECT_EQ(rows[1]->accessibleName(), "Session Manager plugin: OK. Session Manager plugin v1.2.835.0 found "
                                         "(/usr/local/sessionmanagerplugin/bin/session-manager-plugin)");
    EXPECT_EQ(rows[2]->accessibleName(), "AWS profiles: OK. 1 profile found (default)");
    // The glyph is the only mark of the state on screen: nothing tints it or the headline.
    for (CheckRow* row : rows)
    {
        EXPECT_TRUE(row->styleSheet().isEmpty());
        EXPECT_TRUE(find_child<QLabel>(*row, "checkGlyph")->styleSheet().isEmpty());
        EXPECT_TRUE(find_child<QLabel>(*row, "checkHeadline")->styleSheet().isEmpty());
    }
}

TEST(CheckRow, CopyPutsExactlyTheShownCommandOnTheClipboard)
{
    CheckRow row("Session Manager plugin");
    // Puts other text on the clipboard first, so that a copy button that does nothing is noticed.
    QGuiApplication::clipboard()->setText("something else");
    row.set_state(CheckState::FAIL, "session-manager-plugin was not found.",
                  QString("brew install --cask session-manager-plugin"));
    auto* command = find_child<QLabel>(row, "checkCommand");
    // The command is shown in the system's fixed-width font.
    EXPECT_EQ(command->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    auto* copy = find_child<QPushButton>(row, "checkCopy");
    EXPECT_EQ(copy->toolTip(), "Copy this command to the clipboard");
    ASSERT_TRUE(test::click(copy));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command->text());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "brew install --cask session-manager-plugin");
}

TEST(CheckRow, AWebPageComesWithItsNoteAndCopyTakesTheAddressAlone)
{
    CheckRow row("Session Manager plugin");
    const QString page =
        "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html";
    row.set_state(CheckState::FAIL, "session-manager-plugin was not found.", page,
                  QString("Debian and Ubuntu do not package it. Install it as AWS describes on this page:"));
    EXPECT_TRUE(find_child<QLabel>(row, "checkFixNote")->isVisibleTo(&row));
    auto* copy = find_child<QPushButton>(row, "checkCopy");
    // The tooltip tells the two kinds of fix apart: "address" for a web page and "command" for
    // something to run.
    EXPECT_EQ(copy->toolTip(), "Copy this address to the clipboard");
    QGuiApplication::clipboard()->setText("something else");
    ASSERT_TRUE(test::click(copy));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page);

    // A note without a command has nothing to introduce.
    row.set_state(CheckState::FAIL, "aws was not found.", std::nullopt, QString("a stray note"));
    EXPECT_EQ(row.fix_note(), std::nullopt);
    // Going from an address with a note to a plain command must hide the note and change the
    // tooltip back.
    row.set_state(CheckState::FAIL, "aws was not found.", QString("brew install awscli"));
    EXPECT_FALSE(find_child<QLabel>(row, "checkFixNote")->isVisibleTo(&row));
    EXPECT_EQ(copy->toolTip(), "Copy this command to the clipboard");
}

// The row keeps the full address apart from the text in the label. On a narrow row the label gets
// an ellipsis and the tooltip holds the whole address, while fix_command() and the copy button
// still give the full one. When the row is wide enough, the label shows everything and the tooltip
// is cleared.
TEST(CheckRow, AnAddressWiderThanItsBoxIsShortenedOnScreenButCopiedWhole)
{
    CheckRow row("Session Manager plugin");
    const QString page =
        "https://docs.aws.amazon.com/systems-manager/latest/userguide/install-plugin-debian-and-ubuntu.html";
    row.set_state(CheckState::FAIL, "session-manager-plugin was not found.", page, QString("A note."));
    row.resize(360, 120);
    row.show();
    auto* command = find_child<QLabel>(row, "checkCommand");
    // The text is cut once the shown row has been laid out, which takes some event processing, so
    // the test waits for the change instead of reading the label at once.
    ASSERT_TRUE(test::wait_until([&] { return command->text() != page; }));
    EXPECT_TRUE(command->text().contains(QStringLiteral("…")));
    EXPECT_LE(command->width(), row.width());
    EXPECT_EQ(command->toolTip(), page);
    EXPECT_EQ(row.fix_command(), page);
    QGuiApplication::clipboard()->setText("something else");
    ASSERT_TRUE(test::click(find_child<QPushButton>(row, "checkCopy")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page);

    row.resize(1400, 120);
    ASSERT_TRUE(test::wait_until([&] { return command->text() == page; }));
    EXPECT_EQ(command->toolTip(), QString());
}

// An optional that holds an empty string is not the same as std::nullopt, but the row must treat
// both as having no fix. A real command is set first, so the line has to go from shown to hidden.
TEST(CheckRow, AnEmptyCommandCountsAsNone)
{
    CheckRow row("AWS CLI");
    row.set_state(CheckState::FAIL, "aws was not found.", QString("brew install awscli"));
    ASSERT_TRUE(fix_line_shown(row));
    row.set_state(CheckState::FAIL, "aws was not found.", QString());
    EXPECT_EQ(row.fix_command(), std::nullopt);
    EXPECT_FALSE(fix_line_shown(row));
}

TEST(CheckRow, HeadlinesAreShownAsPlainText)
{
    CheckRow row("AWS CLI");
    // With QLabel's default automatic format the <b> tags could be read as markup and vanish from
    // the path; the plain format keeps every character.
    const QString path_like_markup = "Could not run /tmp/<b>x</b>/aws: Permission denied";
    row.set_state(CheckState::FAIL, path_like_markup);
    auto* headline = find_child<QLabel>(row, "checkHeadline");
    EXPECT_EQ(headline->textFormat(), Qt::PlainText);
    EXPECT_EQ(headline->text(), path_like_markup);
}

TEST(SetupView, EachButtonEmitsItsOwnRequest)
{
    SetupView view;
    QSignalSpy recheck(&view, &SetupView::recheck_requested);
    QSignalSpy reveal(&view, &SetupView::reveal_config_requested);
    QSignalSpy add_static(&view, &SetupView::add_static_profile_requested);
    QSignalSpy add_sso(&view, &SetupView::add_sso_profile_requested);
    const std::vector<std::pair<QPushButton*, QSignalSpy*>> cases{
        {view.recheck_button(), &recheck},
        {view.reveal_button(), &reveal},
        {view.add_static_profile_button(), &add_static},
        {view.add_sso_profile_button(), &add_sso},
    };
    // After each click the four spies are all checked: the clicked button's own must hold one
    // signal and the others none. The spy is then cleared, so the next round starts from zero
    // again.
    for (const auto& [button, spy] : cases)
    {
        SCOPED_TRACE(button->text().toStdString());
        ASSERT_TRUE(test::click(button));
        for (const auto& [other_button, other_spy] : cases)
        {
            EXPECT_EQ(other_spy->size(), other_spy == spy ? 1 : 0) << other_button->text().toStdString();
        }
        spy->clear();
    }
    EXPECT_TRUE(view.recheck_button()->isDefault());
    EXPECT_EQ(view.reveal_button()->text(), "Reveal config file");
    EXPECT_EQ(view.add_static_profile_button()->toolTip(),
              "Runs aws configure --profile <name> in a terminal — the app never sees the keys");
}

TEST(SetupView, AddProfileButtonsStayAvailableWhateverTheProfilesRowSays)
{
    SetupView view;
    // The same page goes from a failing profiles row with 0 profiles to passing ones with 1 and 6,
    // and the buttons must stay through these changes.
    for (int count : {0, 1, 6})
    {
        view.update_results({aws_ok(), plugin_ok()}, profiles(count));
        EXPECT_TRUE(view.add_static_profile_button()->isVisibleTo(&view)) << count;
        EXPECT_TRUE(view.add_sso_profile_button()->isVisibleTo(&view)) << count;
        EXPECT_TRUE(view.add_static_profile_button()->isEnabled()) << count;
    }
}

} // namespace
} // namespace velmora::ui
