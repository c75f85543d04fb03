/*
 * Tests the page walk and the array lookup used to read AWS responses. A scripted transport takes
 * the place of HTTP: it hands out prepared pages and records the request bodies, so a test can
 * check both how many pages the callback saw and which token each request sent. Warnings are read
 * from a capture on the logger passed to the functions.
 */
#include "aws/paging.h"

#include "core/log.h"
#include "fake_aws_profile.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::aws
{
namespace
{

using core::Json;
using velmora::test::FakeAwsProfile;

constexpr PageTokens SSM_TOKENS{"NextToken", "NextToken"};

// Answers every SSM call with the next scripted page and keeps each request's body.
class ScriptedPages : public api::HttpTransport
{
public:
    explicit ScriptedPages(std::vector<Json> pages) : pages_(std::move(pages)) {}

    api::HttpResponse send(const api::HttpRequest& request) override
    {
        const std::lock_guard lock(mutex_);
        bodies_.push_back(core::parse_json_text(request.body));
        // Past the end of the script the answer is an empty page without a token, so a walk that
        // goes too far still ends and shows up as an extra request.
        const Json page = next_ < pages_.size() ? pages_[next_++] : Json{{"InstanceInformationList", Json::array()}};
        return {200, {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "r"}}, page.dump()};
    }

    std::vector<Json> bodies()
    {
        // Returns a copy made under the lock, so the caller can read it without holding the mutex.
        const std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    std::mutex mutex_;
    std::vector<Json> pages_;
    std::size_t next_ = 0;
    std::vector<Json> bodies_;
};

// A discarded value stands for a page with no NextToken key at all. A JSON null is not discarded,
// so it is written into the page as an explicit null token.
Json page_with(const Json& token)
{
    Json page = {{"InstanceInformationList", Json::array()}};
    if (!token.is_discarded())
    {
        page["NextToken"] = token;
    }
    return page;
}

TEST(ForEachPage, FollowsTokensUntilTheServiceStopsAndNeverLoops)
{
    const Json none = Json(Json::value_t::discarded);
    struct Case
    {
        const char* label;
        std::vector<Json> tokens; // the token each page answers with
        std::size_t pages;
        std::vector<std::string> warnings;
    };
    // In the last case the pages answer a, b and a. The third page is still delivered, but its
    // token has been followed before, so the walk stops with a warning and the page holding "c" is
    // never requested.
    const std::vector<Case> cases{
        {"three pages", {"a", "b", none}, 3, {}},
        {"a null token ends the walk", {"a", nullptr}, 2, {}},
        {"an empty token ends the walk", {""}, 1, {}},
        {"a token seen two pages ago stops after that page",
         {"a", "b", "a", "c"},
         3,
         {"ssm:DescribeInstanceInformation repeated a page token; stopping after 3 page(s)"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::vector<Json> pages;
        for (const Json& token : c.tokens)
        {
            pages.push_back(page_with(token));
        }
        FakeAwsProfile aws(Json::object());
        // The test keeps its own reference so that it can read the recorded requests after the
        // walk.
        const auto transport = std::make_shared<ScriptedPages>(pages);
        const Clients clients = aws.clients(std::nullopt, transport);
        test::LogCapture capture("tarnlink.test.paging");
        const auto log = core::logger("tarnlink.test.paging");

        std::size_t seen = 0;
        for_each_page(clients.ssm, "DescribeInstanceInformation", Json{{"MaxResults", 50}}, SSM_TOKENS, *log,
                      [&seen](Json&) { ++seen; });

        EXPECT_EQ(seen, c.pages);
        EXPECT_EQ(capture.warnings(), c.warnings);
        const std::vector<Json> bodies = transport->bodies();
        // The request count equals the page count, so no request follows the final page. It also
        // guards the access to bodies[0].
        ASSERT_EQ(bodies.size(), c.pages);
        EXPECT_FALSE(bodies[0].contains("NextToken"));
        for (std::size_t i = 1; i < bodies.size(); ++i)
        {
            // Every later request carries the previous page's token beside the caller's own parameters.
            EXPECT_EQ(bodies[i]["NextToken"], c.tokens[i - 1]);
            EXPECT_EQ(bodies[i]["MaxResults"], 50);
        }
    }
}

TEST(ArrayMember, ReadsAListAndWarnsOnlyAboutAWrongType)
{
    test::LogCapture capture("tarnlink.test.paging");
    const auto log = core::logger("tarnlink.test.paging");
    const Json response = {{"Items", {1, 2}}, {"Null", nullptr}, {"Text", "x"}};

    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(array_member(response, "Items", *log), nullptr);
    EXPECT_EQ(array_member(response, "Items", *log)->size(), 2U);
    EXPECT_EQ(array_member(response, "Missing", *log), nullptr);
    EXPECT_EQ(array_member(response, "Null", *log), nullptr);
    EXPECT_EQ(array_member(Json::array(), "Items", *log), nullptr);
    // A missing key, a null value and a response that is not an object all count as no list and
    // stay silent.
    EXPECT_TRUE(capture.warnings().empty());

    EXPECT_EQ(array_member(response, "Text", *log), nullptr);
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{"Ignored \"Text\": a str where a list was expected"});
}

} // namespace
} // namespace velmora::aws
