#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::core
{
namespace
{

TEST(Regex, MatchesUnicodeWordsAndReportsGroups)
{
    const Regex word(R"((\w+)-(\d+))");
    const auto match = word.find("host: сервер-42 and more");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->group(0), "сервер-42");
    EXPECT_EQ(match->group(1), "сервер");
    EXPECT_EQ(match->group(2), "42");
    EXPECT_EQ(match->group(3), ""); // no such group
    EXPECT_EQ(match->begin(), std::string("host: ").size());

    EXPECT_FALSE(word.find("сервер-42", 1).has_value() && word.find("сервер-42", 1)->begin() == 0);
    EXPECT_FALSE(word.find("abc", 10).has_value());
}

TEST(Regex, OptionsChangeWhatAPatternAccepts)
{
    struct Case
    {
        const char* label;
        const char* pattern;
        RegexOptions options;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"$ before a final line feed by default", "^abc$", {}, "abc\n", true},
        {"$ only at the very end", "^abc$", {.dollar_end_only = true}, "abc\n", false},
        {"caseless across scripts", "ΣΟΦΙΑ", {.caseless = true}, "σοφια", true},
        {"Unicode digits by default", R"(^\d$)", {}, "\u0662", true},
        {"ASCII digits only without Unicode", R"(^\d$)", {.unicode = false}, "\u0662", false},
        {"invalid UTF-8 never matches",
         "b",
         {},
         "a\xff"
         "b",
         false},
        {"invalid UTF-8 as a barrier",
         "b",
         {.allow_invalid_utf = true},
         "a\xff"
         "b",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Regex(c.pattern, c.options).matches(c.text), c.matches);
    }
}

TEST(Regex, RefusesABrokenPatternAtConstruction)
{
    EXPECT_THROW(Regex("(unclosed"), std::logic_error);
}

TEST(Regex, ReportsAnEngineThatGaveUpInsteadOfNoMatch)
{
    // Nested quantifiers over a long run that cannot match exhaust the match limit.
    const Regex catastrophic("^(a+)+$", {.unicode = false});
    EXPECT_THROW((void)catastrophic.find(std::string(40, 'a') + "!"), RegexLimitError);
}

} // namespace
} // namespace velmora::core
