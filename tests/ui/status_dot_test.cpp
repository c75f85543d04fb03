/*
 * Checks the status dot by painting it and reading pixels back, then comparing its tooltip,
 * accessible name and stored error with the state it was given. Each test builds its own dot and
 * drives it through set_state or set_prod_edge. The edge test also puts a style sheet on the
 * QApplication that the tests share, so it has to take the sheet off again before it ends.
 */
#include "ui/widgets/status_dot.h"

#include "ui/theme.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

using sessions::SessionState;

// The colour at the middle of where the dot is drawn, as a user would see it.
QColor painted_centre(StatusDot& dot)
{
    // The size must be set before contentsRect is read, because the rectangle follows the widget's
    // size. The grab renders the dot without it ever being shown.
    dot.resize(30, 30);
    const QRect where = dot.contentsRect();
    return dot.grab().toImage().pixelColor(where.center());
}

TEST(StatusDot, ShowsEachStateInItsColourWithItsWord)
{
    struct Case
    {
        SessionState state;
        const char* colour;
        const char* label;
    };
    for (const auto& [state, colour, label] : {
             Case{SessionState::RUNNING, "#1a7f37", "Running"},
             Case{SessionState::STARTING, "#b8860b", "Starting"},
             Case{SessionState::STOPPING, "#b8860b", "Stopping"},
             Case{SessionState::IDLE, "#6a737d", "Stopped"},
             Case{SessionState::FAILED, "#cf222e", "Failed"},
         })
    {
        StatusDot dot;
        dot.set_state(state);
        EXPECT_EQ(dot.state(), state);
        EXPECT_EQ(dot.label(), label);
        // The glyph is the same in every state, so only the colour and the words tell states
        // apart. STARTING and STOPPING share a colour too, which leaves the label as their only
        // difference.
        EXPECT_EQ(dot.text(), "●");
        EXPECT_EQ(painted_centre(dot), QColor(colour)) << label;
        EXPECT_EQ(dot.toolTip(), label);
        EXPECT_EQ(dot.accessibleName(), QStringLiteral("Tunnel status: %1").arg(label));
    }
}

TEST(StatusDot, StartsStoppedAndCentred)
{
    const StatusDot dot;
    EXPECT_EQ(dot.state(), SessionState::IDLE);
    EXPECT_EQ(dot.toolTip(), "Stopped");
    EXPECT_EQ(dot.alignment(), Qt::AlignCenter);
}

TEST(StatusDot, AFailedDotTellsWhyItFailed)
{
    StatusDot dot;
    dot.set_state(SessionState::FAILED, "Port 15432 is already in use on 127.0.0.1.");
    EXPECT_EQ(dot.toolTip(), "Port 15432 is already in use on 127.0.0.1.");
    EXPECT_EQ(dot.accessibleName(), "Tunnel status: Failed — Port 15432 is already in use on 127.0.0.1.");

    // Going from FAILED to FAILED without a text must still drop the old one, so an equal state
    // cannot be treated as nothing to do.
    dot.set_state(SessionState::FAILED);
    EXPECT_EQ(dot.toolTip(), "Failed");
    EXPECT_EQ(dot.accessibleName(), "Tunnel status: Failed");
    EXPECT_EQ(dot.error(), std::nullopt);
}

TEST(StatusDot, KeepsAnErrorOnlyWhileFailed)
{
    StatusDot dot;
    dot.set_state(SessionState::FAILED, "boom");
    // An error handed over with any state but FAILED is discarded, not kept for later.
    dot.set_state(SessionState::RUNNING, "stale error");
    EXPECT_EQ(dot.toolTip(), "Running");
    EXPECT_EQ(dot.accessibleName(), "Tunnel status: Running");
    EXPECT_EQ(dot.error(), std::nullopt);
}

TEST(StatusDot, AProductionEdgeComesAndGoesOnAShownDotWhichStaysCentredBesideIt)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    application->setStyleSheet(stylesheet(LIGHT));
    StatusDot dot;
    dot.set_state(SessionState::RUNNING);
    dot.resize(40, 30);
    dot.show();
    QCoreApplication::processEvents();
    const int plain_width = dot.sizeHint().width();

    dot.set_prod_edge(true);
    const QImage edged = dot.grab().toImage();
    // x = 1 falls inside the strip on the left and y = 15 is half of the 30 px height, clear of
    // the corners.
    EXPECT_EQ(edged.pixelColor(1, 15), token_color(current_tokens().prod));
    EXPECT_EQ(edged.pixelColor(dot.contentsRect().center()), QColor("#1a7f37"));
    EXPECT_EQ(dot.contentsRect().left(), StatusDot::EDGE_WIDTH);
    // The hint grows by the strip's width, so the edge takes no room from the glyph.
    EXPECT_EQ(dot.sizeHint().width(), plain_width + StatusDot::EDGE_WIDTH);

    dot.set_prod_edge(false);
    const QImage plain = dot.grab().toImage();
    application->setStyleSheet(QString());
    EXPECT_NE(plain.pixelColor(1, 15), token_color(current_tokens().prod));
    EXPECT_EQ(dot.contentsRect().left(), 0);
}

} // namespace
} // namespace velmora::ui
