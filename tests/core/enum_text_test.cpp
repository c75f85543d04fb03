/*
 * Checks that a table of enum values and texts can be searched both ways, partly at compile time.
 */
#include "core/enum_text.h"

#include <gtest/gtest.h>

namespace velmora::core
{
namespace
{

enum class Colour
{
    RED,
    GREEN,
    BLUE,
};

constexpr EnumTexts<Colour, 2> COLOUR_TEXTS{{{Colour::RED, "red"}, {Colour::GREEN, "green"}}};

TEST(EnumText, ReadsATableBothWaysAndNothingElse)
{
    static_assert(text_of(COLOUR_TEXTS, Colour::GREEN) == "green");
    static_assert(enum_from_text(COLOUR_TEXTS, "red") == Colour::RED);
    EXPECT_EQ(text_of(COLOUR_TEXTS, Colour::BLUE), ""); // not listed
    // Lookup is case-sensitive, and a miss gives nullopt, not a default value.
    EXPECT_EQ(enum_from_text(COLOUR_TEXTS, "Red"), std::nullopt);
    EXPECT_EQ(enum_from_text(COLOUR_TEXTS, ""), std::nullopt);
}

} // namespace
} // namespace velmora::core
