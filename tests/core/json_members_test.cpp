/*
 * Pins how lookups in a parsed JSON object answer when a member is absent or has the wrong type,
 * and which values count as empty. The typed readers give nullopt in both cases, so only
 * find_member, which returns a pointer, can tell a null member from a missing one.
 */
#include "core/json_members.h"

#include <gtest/gtest.h>

namespace velmora::core
{
namespace
{

TEST(JsonMembers, AMemberOfTheWrongShapeReadsAsAbsent)
{
    const Json object = {{"name", "web"}, {"port", 5432},      {"zero", 0},      {"negative", -1},
                         {"float", 2.5},  {"text_port", "22"}, {"null", nullptr}};
    EXPECT_EQ(text_member(object, "name"), "web");
    EXPECT_EQ(text_member(object, "port"), std::nullopt);
    EXPECT_EQ(text_member(object, "null"), std::nullopt);
    EXPECT_EQ(positive_integer_member(object, "port"), 5432);
    for (const char* key : {"zero", "negative", "float", "text_port", "null", "missing"})
    {
        EXPECT_EQ(positive_integer_member(object, key), std::nullopt) << key;
    }
    EXPECT_NE(find_member(object, "null"), nullptr);
    EXPECT_EQ(find_member(object, "missing"), nullptr);
    // The array holds the very text being looked up, so matching an element instead of a key would
    // be caught.
    for (const Json& not_an_object : {Json::array({"name"}), Json("name"), Json(nullptr)})
    {
        EXPECT_EQ(find_member(not_an_object, "name"), nullptr);
        EXPECT_EQ(text_member(not_an_object, "name"), std::nullopt);
    }
}

TEST(JsonMembers, EmptyLikeValuesAreThoseAReaderTreatsAsNothing)
{
    for (const Json& value : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    {
        EXPECT_TRUE(is_empty_like(value)) << value.dump();
    }
    // Emptiness does not look inside: [0] and {"a": null} hold only empty-like values but still
    // count as something.
    for (const Json& value : {Json(true), Json(1), Json(" "), Json::array({0}), Json{{"a", nullptr}}})
    {
        EXPECT_FALSE(is_empty_like(value)) << value.dump();
    }
}

} // namespace
} // namespace velmora::core
