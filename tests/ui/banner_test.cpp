/*
 * Checks the Banner widget by showing messages on it, clicking its buttons and reading back its
 * labels, signals, style and the clipboard. A message comes with a level and, optionally, a
 * command and an action label; the parts left out stay hidden. Child widgets are looked up by
 * object name, so renaming one in the widget breaks these tests. clear() and the dismiss button
 * both empty and hide the banner, but only the button emits dismissed.
 */
#include "ui/widgets/banner.h"

#include "support/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

using test::click_child;
using test::find_child;

const QString EXPIRED = "The SSO session for profile dev has expired. Sign in again, then retry.";
const QString SIGN_IN = "aws sso login --profile dev";

QString clipboard_text()
{
    return QGuiApplication::clipboard()->text();
}

// isVisibleTo() tells whether the child would be visible if the banner were. It therefore reports
// the child's own hidden state and does not depend on the banner being on screen.
bool shown(const Banner& banner, const char* name)
{
    return find_child<QWidget>(banner, name)->isVisibleTo(&banner);
}

TEST(Banner, IsHiddenUntilAMessageIsShown)
{
    const Banner banner;
    EXPECT_FALSE(banner.isVisible());
    EXPECT_FALSE(banner.showing());
    EXPECT_TRUE(banner.message().isEmpty());
    EXPECT_EQ(find_child<QPushButton>(banner, "bannerCopyDetails")->toolTip(), "Copy the full message");
    EXPECT_EQ(find_child<QPushButton>(banner, "bannerDismiss")->toolTip(), "Dismiss");
    EXPECT_EQ(find_child<QPushButton>(banner, "bannerDismiss")->width(), 28);
}

TEST(Banner, WithoutACommandHidesTheCommandRowAndCopiesTheMessageAlone)
{
    Banner banner;
    banner.show_message("Some instances may be missing.");
    // No show() is called here: show_message() makes the banner visible itself.
    EXPECT_TRUE(banner.isVisible());
    EXPECT_TRUE(banner.showing());
    // The call above names no level, so this pins the default.
    EXPECT_EQ(banner.level(), BannerLevel::WARNING);
    EXPECT_EQ(find_child<QLabel>(banner, "bannerMessage")->text(), "Some instances may be missing.");
    EXPECT_FALSE(shown(banner, "bannerCommand"));
    EXPECT_FALSE(shown(banner, "bannerCopyCommand"));
    EXPECT_FALSE(shown(banner, "bannerAction"));
    ASSERT_TRUE(click_child(banner, "bannerCopyDetails"));
    // Without a command the copied text is the bare message, with no newline at its end.
    EXPECT_EQ(clipboard_text(), "Some instances may be missing.");
}

TEST(Banner, WithACommandShowsItInAFixedWidthFontAndCopiesIt)
{
    Banner banner;
    banner.show_message(EXPIRED, BannerLevel::ERROR, SIGN_IN, QString("Retry"));
    auto* command = find_child<QLabel>(banner, "bannerCommand");
    EXPECT_TRUE(shown(banner, "bannerCommand"));
    EXPECT_TRUE(shown(banner, "bannerCopyCommand"));
    EXPECT_EQ(command->text(), SIGN_IN);
    EXPECT_EQ(command->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    EXPECT_EQ(find_child<QPushButton>(banner, "bannerCopyCommand")->toolTip(), "Copy this command to the clipboard");

    ASSERT_TRUE(click_child(banner, "bannerCopyDetails"));
    // The full details are the message and the command on separate lines, whereas the command's
    // own button copies text that can be pasted straight into a shell.
    EXPECT_EQ(clipboard_text(), EXPIRED + "\n" + SIGN_IN);
    ASSERT_TRUE(click_child(banner, "bannerCopyCommand"));
    EXPECT_EQ(clipboard_text(), SIGN_IN);
}

TEST(Banner, TheActionEmitsItsRequestOnceAndLeavesTheBannerAsItWas)
{
    Banner banner;
    QSignalSpy action(&banner, &Banner::action_requested);
    QSignalSpy dismissed(&banner, &Banner::dismissed);
    banner.show_message(EXPIRED, BannerLevel::ERROR, SIGN_IN, QString("Retry"));
    auto* button = find_child<QPushButton>(banner, "bannerAction");
    EXPECT_TRUE(shown(banner, "bannerAction"));
    EXPECT_EQ(button->text(), "Retry");
    ASSERT_TRUE(test::click(button));
    EXPECT_EQ(action.size(), 1);
    // Running the action does not close the banner. Whoever handles the signal decides whether it
    // goes, so message, command and label must all still be readable afterwards.
    EXPECT_EQ(dismissed.size(), 0);
    EXPECT_TRUE(banner.showing());
    EXPECT_EQ(banner.message(), EXPIRED);
    EXPECT_EQ(banner.command(), SIGN_IN);
    EXPECT_EQ(banner.action_label(), "Retry");
}

TEST(Banner, ClearHidesWithoutASignalWhileDismissSignalsOnce)
{
    Banner banner;
    QSignalSpy dismissed(&banner, &Banner::dismissed);
    banner.show_message(EXPIRED, BannerLevel::ERROR, SIGN_IN, QString("Retry"));
    // clear() is the quiet way for code to take the banner down. Since it leaves the spy at 0, the
    // count of 1 further down can come only from the click on dismiss.
    banner.clear();
    EXPECT_FALSE(banner.isVisible());
    EXPECT_FALSE(banner.showing());
    EXPECT_TRUE(banner.message().isEmpty());
    EXPECT_EQ(banner.command(), std::nullopt);
    EXPECT_EQ(banner.action_label(), std::nullopt);
    EXPECT_EQ(dismissed.size(), 0);

    // Showing a message again also proves that a cleared banner can be reused.
    banner.show_message(EXPIRED, BannerLevel::ERROR, SIGN_IN);
    ASSERT_TRUE(click_child(banner, "bannerDismiss"));
    EXPECT_EQ(dismissed.size(), 1);
    EXPECT_FALSE(banner.isVisible());
    EXPECT_FALSE(banner.showing());
    EXPECT_EQ(banner.command(), std::nullopt);
}

TEST(Banner, ALaterMessageReplacesEverythingAtOnce)
{
    Banner banner;
    banner.show_message(EXPIRED, BannerLevel::ERROR, SIGN_IN, QString("Retry"));
    // The command and the action label are left out here, which must reset them to none. If the
    // old values stayed, the new message would appear beside a sign-in command that belongs to the
    // earlier one.
    banner.show_message("Discovery ran degraded.", BannerLevel::INFO);
    EXPECT_EQ(banner.message(), "Discovery ran degraded.");
    EXPECT_EQ(banner.level(), BannerLevel::INFO);
    EXPECT_FALSE(shown(banner, "bannerCommand"));
    EXPECT_FALSE(shown(banner, "bannerCopyCommand"));
    EXPECT_FALSE(shown(banner, "bannerAction"));
    EXPECT_EQ(banner.command(), std::nullopt);
}

TEST(Banner, NamesItsLevelAndTintsItsFrame)
{
    struct Case
    {
        BannerLevel level;
        const char* name;
        const char* tint;
    };
    for (const auto& [level, name, tint] : {Case{BannerLevel::INFO, "Info", "rgba(106,115,125,0.12)"},
                                            Case{BannerLevel::WARNING, "Warning", "rgba(138,109,31,0.14)"},
                                            Case{BannerLevel::ERROR, "Error", "rgba(191,54,54,0.14)"}})
    {
        Banner banner;
        banner.show_message("Access denied.", level);
        // The level is spelled out in the accessible name because the tint alone tells nothing to
        // someone using a screen reader.
        EXPECT_EQ(banner.accessibleName(), QStringLiteral("%1: Access denied.").arg(name));
        // The style sheet is searched for whole declarations, so its other rules and their order
        // may change without breaking this test.
        EXPECT_TRUE(banner.styleSheet().contains(QStringLiteral("background: %1;").arg(tint)));
        EXPECT_TRUE(banner.styleSheet().contains("border-radius: 6px;"));
    }
}

TEST(Banner, ShowsMarkupAsWritten)
{
    Banner banner;
    banner.show_message("Role <b>Admin</b> denied");
    // A QLabel left at its default format would guess that this text is rich text, swallow the
    // tags and show "Admin" in bold. Plain text keeps messages from outside exactly as they were
    // written.
    EXPECT_EQ(find_child<QLabel>(banner, "bannerMessage")->textFormat(), Qt::PlainText);
}

} // namespace
} // namespace velmora::ui
