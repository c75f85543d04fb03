/*
 * Checks that a reachability pill keeps its state, rich text, plain label, accessible name and
 * tooltip in step, both when new and after set_state().
 */
#include "ui/widgets/reachability_pill.h"

#include "ui/widgets/pill_painter.h"

#include <gtest/gtest.h>

namespace velmora::ui
{
namespace
{

using aws::Reachability;

TEST(ReachabilityPill, ANewPillReadsUnknownWithTheHollowGlyph)
{
    const ReachabilityPill pill;
    EXPECT_EQ(pill.state(), Reachability::UNKNOWN);
    EXPECT_EQ(pill.label(), "Unknown");
    // The non-breaking space keeps the glyph and the word on one line.
    EXPECT_EQ(pill.text(), "<span style=\"color:#8c959f\">○</span>&nbsp;Unknown");
    EXPECT_TRUE(pill.accessibleName().endsWith("Unknown"));
    // Rich text is set explicitly, so the span is rendered as markup without relying on Qt's
    // detection.
    EXPECT_EQ(pill.textFormat(), Qt::RichText);
    EXPECT_EQ(pill.alignment(), Qt::AlignLeft | Qt::AlignVCenter);
}

TEST(ReachabilityPill, ShowsEachVerdictInWordsBesideItsGlyph)
{
    struct Case
    {
        Reachability state;
        const char* text;
        const char* label;
        const char* tooltip;
    };
    // Online and Offline share the filled glyph and differ just in colour, so the word is what
    // tells them apart without colour.
    for (const auto& [state, text, label, tooltip] : {
             Case{Reachability::ONLINE, "<span style=\"color:#1a7f37\">●</span>&nbsp;Online", "Online",
                  "Online. The SSM agent is reporting. A session should succeed."},
             Case{Reachability::OFFLINE, "<span style=\"color:#b8860b\">●</span>&nbsp;Offline", "Offline",
                  "Offline. Instance stopped, or the SSM agent is not reporting."},
             Case{Reachability::UNKNOWN, "<span style=\"color:#8c959f\">○</span>&nbsp;Unknown", "Unknown",
                  "Unknown. Not reporting to SSM, or discovery could not see it. A session may still work."},
         })
    {
        ReachabilityPill pill;
        // A new pill is already UNKNOWN, so going through ONLINE first makes the UNKNOWN case a
        // real change. For the ONLINE case it also shows that setting the same state twice is
        // harmless.
        pill.set_state(Reachability::ONLINE);
        pill.set_state(state);
        EXPECT_EQ(pill.state(), state);
        EXPECT_EQ(pill.text(), text);
        EXPECT_EQ(pill.label(), label);
        EXPECT_EQ(pill.accessibleName(), QStringLiteral("Reachability: %1").arg(label));
        EXPECT_EQ(pill.toolTip(), tooltip);
    }
}

} // namespace
} // namespace velmora::ui
