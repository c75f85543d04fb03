/*
 * Checks a toast that lives inside a parent widget: how long a message lasts, how it looks, where
 * it sits and how it ends. The fixture builds one toast in an 800 x 500 view, and tests drive it
 * through show_message, expire and reposition. Tests of layout and of explicit expiry do not wait
 * for the timer; those that do wait use a second fixture with much shorter durations.
 */
#include "ui/widgets/toast.h"

#include "support/widgets.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

// Long enough to need more than two lines in a toast 320 px wide, which the wrapping test relies
// on.
const QString LONG_TEXT = "Could not start orders-db: port 5432 is already in use on 127.0.0.1. Pick another local "
                          "port in the tunnel's settings.";

class ToastTest : public ::testing::Test
{
protected:
    // The toast is a child of view_, which deletes it, so the fixture has no destructor. The
    // durations are a parameter so that a derived fixture can shorten them.
    explicit ToastTest(ToastDurations durations = {}) : toast_(new Toast(&view_, durations))
    {
        view_.resize(800, 500);
        view_.show();
    }

    // Must stay declared before toast_: members are initialised in this order, and the toast's
    // constructor receives the address of the view.
    QWidget view_;
    Toast* toast_;
};

TEST_F(ToastTest, IsIdleAndHiddenAtFirst)
{
    EXPECT_FALSE(toast_->showing());
    EXPECT_FALSE(toast_->isVisible());
    EXPECT_FALSE(toast_->isWindow());
    EXPECT_EQ(toast_->level(), ToastLevel::INFO);
    EXPECT_EQ(toast_->cursor().shape(), Qt::PointingHandCursor);
    // -1 stands for no message on show, and expiring brings it back.
    EXPECT_EQ(toast_->duration_ms(), -1);
}

TEST_F(ToastTest, LastsByLevelUnlessToldOtherwise)
{
    toast_->show_message("The AWS CLI has not been located yet.", ToastLevel::ERROR);
    EXPECT_EQ(toast_->duration_ms(), 8000);
    toast_->show_message("Copied i-0a1b2c3d4e5f60718");
    EXPECT_EQ(toast_->duration_ms(), 4000);
    toast_->show_message("Copied", ToastLevel::INFO, 1500);
    EXPECT_EQ(toast_->duration_ms(), 1500);
    // A duration given by the caller beats the level: 1500 ms, not the 8000 ms an error would get.
    toast_->show_message("Copied", ToastLevel::ERROR, 1500);
    EXPECT_EQ(toast_->duration_ms(), 1500);
}

TEST_F(ToastTest, NamesItsLevelTintsItsFrameAndFloatsAboveItsSiblings)
{
    // Added after the toast, this label starts out above it in the stacking order, so show_message
    // itself has to raise the toast.
    auto* sibling = new QLabel("page", &view_);
    sibling->show();
    toast_->show_message("The AWS CLI has not been located yet.", ToastLevel::ERROR);
    EXPECT_TRUE(toast_->isVisible());
    EXPECT_EQ(toast_->accessibleName(), "Error: The AWS CLI has not been located yet.");
    EXPECT_TRUE(toast_->styleSheet().contains("background: rgba(150,36,36,0.94);"));
    EXPECT_TRUE(toast_->styleSheet().contains("border-radius: 8px;"));
    EXPECT_EQ(view_.children().last(), toast_) << "raised above the page";

    toast_->show_message("Copied");
    EXPECT_EQ(toast_->accessibleName(), "Info: Copied");
    // The same toast is reused, so the tint must be set anew with each message or the error's red
    // would remain.
    EXPECT_TRUE(toast_->styleSheet().contains("background: rgba(40,44,52,0.92);"));
}

TEST_F(ToastTest, ExpiringTwiceSignalsOnceAndExpiringWhileIdleNotAtAll)
{
    QSignalSpy expired(toast_, &Toast::expired);
    toast_->expire();
    EXPECT_EQ(expired.size(), 0);
    toast_->show_message("Copied");
    toast_->expire();
    // The second call finds the toast idle and must stay silent, as did the one made before any
    // message.
    toast_->expire();
    EXPECT_EQ(expired.size(), 1);
    EXPECT_FALSE(toast_->showing());
    EXPECT_FALSE(toast_->isVisible());
    EXPECT_TRUE(toast_->message().isEmpty());
    EXPECT_EQ(toast_->duration_ms(), -1);
}

TEST_F(ToastTest, AClickEndsIt)
{
    QSignalSpy expired(toast_, &Toast::expired);
    toast_->show_message("Copied");
    ASSERT_TRUE(test::click(toast_));
    EXPECT_EQ(expired.size(), 1);
    EXPECT_FALSE(toast_->showing());
}

TEST_F(ToastTest, ShortMessagesStayOnOneLineCentredAboveTheBottom)
{
    toast_->show_message("Copied i-0a1b2c3d4e5f60718");
    auto* label = toast_->findChild<QLabel*>();
    EXPECT_EQ(label->height(), label->heightForWidth(label->width()));
    // Less than two line heights means that the text was not wrapped.
    EXPECT_LT(label->height(), 2 * label->fontMetrics().height());
    EXPECT_EQ(toast_->x(), (800 - toast_->width()) / 2);
    EXPECT_EQ(toast_->y(), 500 - toast_->height() - BOTTOM_MARGIN);
}

TEST_F(ToastTest, LongMessagesWrapWithinTheViewWithoutBeingCut)
{
    // The view is resized first because the toast takes its width from it when the message is
    // shown.
    view_.resize(400, 300);
    toast_->show_message(LONG_TEXT);
    auto* label = toast_->findChild<QLabel*>();
    // A long text leaves 80 px of the view free, 40 on each side once centred.
    EXPECT_EQ(toast_->width(), 400 - 80);
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GT(label->height(), 2 * label->fontMetrics().height());
}

TEST_F(ToastTest, InAViewNarrowerThanItselfItSitsAtTheLeftEdge)
{
    view_.resize(200, 300);
    toast_->show_message(LONG_TEXT);
    EXPECT_LE(toast_->width(), 240);
    // Keeping 80 px free would leave only 120 here, yet the toast stays wider than the view.
    // Centring one of 240 px would give (200 - 240) / 2 = -20, so x is held at 0.
    EXPECT_GT(toast_->width(), 200);
    EXPECT_EQ(toast_->x(), 0);
    EXPECT_EQ(toast_->y(), 300 - toast_->height() - BOTTOM_MARGIN);

    view_.resize(200, 40);
    toast_->reposition();
    // A 40 px view has no room for both toast and margin, so y would turn negative without the
    // lower bound.
    EXPECT_EQ(toast_->y(), 0) << "never off the top";
}

TEST_F(ToastTest, RepositioningFollowsTheParentsSize)
{
    toast_->show_message("Copied");
    view_.resize(1000, 700);
    toast_->reposition();
    EXPECT_EQ(toast_->x(), (1000 - toast_->width()) / 2);
    EXPECT_EQ(toast_->y(), 700 - toast_->height() - BOTTOM_MARGIN);
}

class ShortToastTest : public ToastTest
{
protected:
    // Short enough to wait for, yet far enough apart to tell which level's timer is running.
    ShortToastTest() : ToastTest({.info_ms = 150, .error_ms = 400}) {}
};

TEST_F(ShortToastTest, ExpiresByItselfAfterItsDuration)
{
    QSignalSpy expired(toast_, &Toast::expired);
    toast_->show_message("Copied");
    ASSERT_TRUE(test::wait_for_signal(expired));
    EXPECT_EQ(expired.size(), 1);
    EXPECT_FALSE(toast_->isVisible());
}

TEST_F(ShortToastTest, AReplacingMessageGetsItsOwnFullTime)
{
    QSignalSpy expired(toast_, &Toast::expired);
    toast_->show_message("The AWS CLI has not been located yet.", ToastLevel::ERROR);
    // Stops at 300 ms of the error's 400, so its timer is still pending when the next message
    // arrives.
    QTest::qWait(300);
    toast_->show_message("Copied");
    EXPECT_EQ(toast_->level(), ToastLevel::INFO);
    EXPECT_EQ(toast_->message(), "Copied");
    EXPECT_EQ(toast_->duration_ms(), 150);
    // The error's timer, had it kept running, would end the toast about 100 ms from here.
    QTest::qWait(100);
    // About 400 ms after the start, the new message has used 100 of its 150 ms and is due at about
    // 450.
    EXPECT_EQ(expired.size(), 0);
    EXPECT_TRUE(toast_->showing());
    ASSERT_TRUE(test::wait_for_signal(expired));
    // One signal for two messages: being replaced does not count as expiring.
    EXPECT_EQ(expired.size(), 1);
}

} // namespace
} // namespace velmora::ui
