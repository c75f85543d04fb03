/*
 * Checks the JSON reader and its two writers against exact strings. to_json_text indents by two
 * spaces, escapes non-ASCII characters and ends with a line feed, while compact_json_text adds no
 * blanks and leaves such characters as they are. Several tests feed written text back into
 * parse_json_text, so a change to one side has to keep the other in step. The reader reports bad
 * input as JsonParseError, and to_json_text refuses ill-formed strings with std::invalid_argument.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace velmora::core
{
namespace
{

TEST(JsonText, WritesTheStandardPrettyLayoutWithAFinalLineFeed)
{
    Json value = Json::object();
    // The keys go in as b, a, e, l and must come out in that order, so a Json type that sorts its
    // keys would fail here.
    value["b"] = 1;
    value["a"] = Json::array({true, nullptr, "x"});
    value["e"] = Json::object();
    value["l"] = Json::array();
    EXPECT_EQ(to_json_text(value),
              "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"e\": {},\n  \"l\": []\n}\n");
}

TEST(JsonText, EscapesEveryNonAsciiCharacterAndControlCharacters)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    // A character above U+FFFF needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give d83d and lower ten give de00. Byte 0x7f is the exception among control characters
    // and stays as it is.
    const Case cases[] = {
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x80\x94", R"("\u2014")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"a\"b\\c\n\t\x01\x7f", "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(to_json_text(Json(c.in)), c.out + "\n") << c.in;
        EXPECT_EQ(parse_json_text(to_json_text(Json(c.in))).get<std::string>(), c.in);
    }
}

TEST(JsonText, RepeatedKeysKeepTheirLastValue)
{
    // The repeated key takes the new value 3 but keeps its first position, ahead of b.
    EXPECT_EQ(parse_json_text(R"({"a": 1, "b": 2, "a": 3})").dump(), R"({"a":3,"b":2})");
}

TEST(JsonText, DeepValuesAreReadAndWrittenCompactWithoutRecursion)
{
    // An object growing past a deep member once copied that member, recursing once per level.
    const std::size_t depth = 1000000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string text = R"({"deep": )" + deep + R"(, "b": 1, "c": 2, "d": 3, "e": {"f": )" + deep + "}}";
    const Json value = parse_json_text(text);
    ASSERT_EQ(value.size(), 5U);
    EXPECT_EQ(value.at("e").size(), 1U);
    EXPECT_EQ(compact_json_text(value), R"({"deep":)" + deep + R"(,"b":1,"c":2,"d":3,"e":{"f":)" + deep + "}}");
    EXPECT_EQ(compact_json_text(parse_json_text(R"([1, "é", {"a": null}, true, 2.5])")),
              "[1,\"\u00e9\",{\"a\":null},true,2.5]");
}

TEST(JsonText, RejectsTextThatIsNotUtf8JsonWithAReadableReason)
{
    struct Case
    {
        std::string text;
        std::string reason;
    };
    // Offsets count bytes from zero, so the opening quote is 0 and the bad byte is 1. The explicit
    // length 7 keeps the NUL and the text after it, where a plain literal would end at {}.
    const Case cases[] = {
        {"\"\xff\"", "byte 0xff at offset 1 is not valid UTF-8"},
        {"\"\xed\xa0\x80\"", "byte 0xed at offset 1 is not valid UTF-8"},
        {std::string("{}\0junk", 7), "byte 0x00 at offset 2 is not allowed in JSON text"},
        {"", "unexpected end of input"},
        {"{\"a\": }", "syntax error"},
    };
    for (const auto& c : cases)
    {
        try
        {
            parse_json_text(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const JsonParseError& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
        }
    }
}

TEST(JsonText, WritesOnlyTextItsReaderAccepts)
{
    // Each of these would once have been written as lone surrogate escapes that the next start refuses.
    const std::string ill_formed[] = {
        "\xed\xa0\x80",     // a UTF-8 encoded surrogate
        "\xf4\x90\x80\x80", // beyond U+10FFFF
        "\xc0\xaf",         // overlong
        "cut \xe2\x82",     // truncated
    };
    for (const std::string& text : ill_formed)
    {
        SCOPED_TRACE(text);
        EXPECT_THROW(to_json_text(Json{{"name", text}}), std::invalid_argument);
        EXPECT_THROW(to_json_text(Json{{text, 1}}), std::invalid_argument);
    }
    const Json fine = {{"name", "\U0010ffff \u00e9"}};
    EXPECT_EQ(parse_json_text(to_json_text(fine)), fine);
}

TEST(JsonText, TypeNamesAndWholeNumbers)
{
    EXPECT_EQ(json_type_name(Json::array()), "list");
    EXPECT_EQ(json_type_name(Json("s")), "str");
    EXPECT_EQ(json_type_name(Json(3)), "int");
    EXPECT_EQ(json_type_name(Json(3.5)), "float");
    EXPECT_EQ(json_type_name(Json(false)), "bool");
    EXPECT_EQ(json_type_name(Json(nullptr)), "NoneType");
    EXPECT_TRUE(is_whole_number(parse_json_text("5")));
    // 5.0 and 5e0 both equal 5, but the way a number is written decides here, not its value.
    EXPECT_FALSE(is_whole_number(parse_json_text("5.0")));
    EXPECT_FALSE(is_whole_number(parse_json_text("5e0")));
    EXPECT_FALSE(is_whole_number(parse_json_text("true")));
}

} // namespace
} // namespace velmora::core
