/*
 * Walks paged SSM calls through for_each_page with canned transports that answer in place of the
 * fake server, so each test decides the tokens and items of every page. ScriptedPages plays a
 * fixed list and records the request bodies, while EndlessPages always has another page. A walk
 * can end normally, on a repeated token with a warning, or on a limit with an AwsCallError. The
 * callback's return value is the number of items it took, which feeds the item limit. The last
 * test checks array_member, which reads a list out of a response.
 */
#include "aws/paging.h"

#include "aws/aws_errors.h"
#include "core/log.h"
#include "fake_aws_profile.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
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

// The token comes back in a page and goes out in the next request under the same field name.
constexpr PageTokens SSM_TOKENS{"NextToken", "NextToken"};

// Answers every SSM call with the next scripted page and keeps each request's body.
class ScriptedPages : public api::HttpTransport
{
public:
    explicit ScriptedPages(std::vector<Json> pages) : pages_(std::move(pages)) {}

    api::HttpResponse send(const api::HttpRequest& request) override
    {
        // One lock covers the page cursor and the recorded bodies, so a request and the page it
        // gets stay in step even with calls from several threads.
        const std::lock_guard lock(mutex_);
        // Recorded before a page is picked, so a request beyond the end of the script is counted
        // as well.
        bodies_.push_back(core::parse_json_text(request.body));
        // Past the script's end the answer is an empty list without a token. A walk that asks for
        // too much then ends, and the check on the number of bodies reports it.
        const Json page = next_ < pages_.size() ? pages_[next_++] : Json{{"InstanceInformationList", Json::array()}};
        return {200, {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "r"}}, page.dump()};
    }

    // Returns a copy made under the lock, so the caller can index it freely.
    std::vector<Json> bodies()
    {
        const std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    std::mutex mutex_;
    std::vector<Json> pages_;
    std::size_t next_ = 0;
    std::vector<Json> bodies_;
};

// A discarded token means the field is left out altogether. A null token is still written to the
// page as null, which is a separate case for the walk.
Json page_with(const Json& token)
{
    Json page = {{"InstanceInformationList", Json::array()}};
    if (!token.is_discarded())
    {
        page["NextToken"] = token;
    }
    return page;
}

// In the repeated-token case, page three is fetched with "b" and answers "a", which page one
// already gave. That page still reaches the callback, so three pages are seen, and the scripted
// fourth page is never requested.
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
        // Kept as a shared pointer because the test reads the recorded bodies after the clients
        // have used the transport.
        const auto transport = std::make_shared<ScriptedPages>(pages);
        const Clients clients = aws.clients(std::nullopt, transport);
        test::LogCapture capture("tarnlink.test.paging");
        const auto log = core::logger("tarnlink.test.paging");

        std::size_t seen = 0;
        for_each_page(clients.ssm, "DescribeInstanceInformation", Json{{"MaxResults", 50}}, SSM_TOKENS, *log,
                      [&seen](Json&) -> std::size_t {
                          ++seen;
                          // Reports no items, so the item limit plays no part in this test.
                          return 0;
                      });

        EXPECT_EQ(seen, c.pages);
        EXPECT_EQ(capture.warnings(), c.warnings);
        const std::vector<Json> bodies = transport->bodies();
        // Must stop the test on a mismatch, because the lines below index into the bodies.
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

// A service that never stops: every page holds `items_per_page` items and a token never seen before.
class EndlessPages : public api::HttpTransport
{
public:
    explicit EndlessPages(std::size_t items_per_page) : items_per_page_(items_per_page) {}

    api::HttpResponse send(const api::HttpRequest&) override
    {
        const std::lock_guard lock(mutex_);
        // Counting starts at 1, so the tokens run t1, t2, t3 and the repeated-token stop can't end
        // the walk before a limit does.
        const std::size_t number = ++calls_;
        Json page = {{"InstanceInformationList", Json::array()}, {"NextToken", "t" + std::to_string(number)}};
        for (std::size_t i = 0; i < items_per_page_; ++i)
        {
            // The page number times 1000 plus the index keeps ids distinct while a page has at
            // most 1000 items: page 2, index 1 gives 2001, written as 7d1 in hex.
            page["InstanceInformationList"].push_back({{"InstanceId", fmt::format("i-{:017x}", number * 1000 + i)}});
        }
        return {200, {{"Content-Type", "application/x-amz-json-1.1"}, {"x-amzn-RequestId", "r"}}, page.dump()};
    }

    std::size_t calls()
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::size_t items_per_page_;
    std::size_t calls_ = 0;
};

// Each reading is one second later than the one before.
std::function<std::chrono::steady_clock::time_point()> ticking_clock()
{
    // The counter is shared because std::function is copied into the case table and the limits;
    // every copy must advance the same clock.
    auto readings = std::make_shared<int>(0);
    return [readings] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*readings)); };
}

// A limit hit while the service still offers a token must raise an error, since returning normally
// would pass off a cut listing as complete.
TEST(ForEachPage, EndsAListingThatGoesOnBeyondItsLimitsWithAnErrorTheUserCanActOn)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* label;
        std::size_t items_per_page;
        PageLimits limits;
        std::size_t pages;
        std::string cause;
    };
    // The first three cases set one limit each and leave the rest at their defaults. Items are
    // counted by whole pages: with 4 a page and a limit of 10, the totals are 4, 8 and 12, so the
    // walk stops after page three and the message says 12. The time case runs on the ticking clock
    // and needs no real wait. With no limit set, the page limit is the one reached first.
    const std::vector<Case> cases{
        {"pages",
         2,
         {.max_pages = 3},
         3,
         "AWS kept returning more pages of ssm:DescribeInstanceInformation after 3 pages."},
        {"items",
         4,
         {.max_items = 10},
         3,
         "AWS kept returning more items of ssm:DescribeInstanceInformation after 12 items in 3 pages."},
        {"time",
         0,
         {.max_time = 3s, .clock = ticking_clock()},
         3,
         "AWS kept returning more pages of ssm:DescribeInstanceInformation for over 3 seconds (3 pages)."},
        {"the defaults",
         1,
         {},
         MAX_LISTING_PAGES,
         fmt::format("AWS kept returning more pages of ssm:DescribeInstanceInformation after {} pages.",
                     MAX_LISTING_PAGES)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        FakeAwsProfile aws(Json::object());
        const auto transport = std::make_shared<EndlessPages>(c.items_per_page);
        const Clients clients = aws.clients(std::nullopt, transport);
        test::LogCapture capture("tarnlink.test.paging");
        const auto log = core::logger("tarnlink.test.paging");
        std::vector<Json> kept;
        try
        {
            for_each_page(
                clients.ssm, "DescribeInstanceInformation", Json{{"MaxResults", 50}}, SSM_TOKENS, *log,
                [&kept](Json& page) -> std::size_t {
                    Json& list = page["InstanceInformationList"];
                    for (Json& item : list)
                    {
                        // Moving an item out leaves its slot in the array, so the size returned
                        // below still counts it.
                        kept.push_back(std::move(item));
                    }
                    return list.size();
                },
                c.limits);
            // Reached only if the walk returns normally; without it a missing error would go
            // unnoticed.
            ADD_FAILURE() << "the listing ended without an error";
        }
        catch (const AwsCallError& error)
        {
            EXPECT_EQ(error.cause(), c.cause);
            EXPECT_EQ(error.next_action(), "Check the endpoint setting (AWS_ENDPOINT_URL or the profile's "
                                           "endpoint_url), or report this with the log file.");
        }
        // The count of calls shows that no request was sent after the limit was reached.
        EXPECT_EQ(transport->calls(), c.pages);
        // Pages received before the error have already gone to the callback, for example 3 pages
        // of 2 items leave 6 kept.
        EXPECT_EQ(kept.size(), c.pages * c.items_per_page);
        EXPECT_EQ(capture.warnings(),
                  std::vector<std::string>{"Stopped listing ssm:DescribeInstanceInformation: " + c.cause});
    }
}

// Three pages of one reported item meet both limits of 3 exactly, but the last page has no token,
// so the listing is complete and nothing is thrown.
TEST(ForEachPage, AListingThatEndsRightAtItsLimitsIsComplete)
{
    const Json none = Json(Json::value_t::discarded);
    FakeAwsProfile aws(Json::object());
    const auto transport =
        std::make_shared<ScriptedPages>(std::vector<Json>{page_with("a"), page_with("b"), page_with(none)});
    const Clients clients = aws.clients(std::nullopt, transport);
    const auto log = core::logger("tarnlink.test.paging");
    std::size_t seen = 0;
    EXPECT_NO_THROW(for_each_page(clients.ssm, "DescribeInstanceInformation", Json::object(), SSM_TOKENS, *log,
                                  [&seen](Json&) -> std::size_t {
                                      ++seen;
                                      // The scripted lists are empty; the callback claims one item
                                      // a page to bring the total to max_items.
                                      return 1;
                                  },
                                  {.max_pages = 3, .max_items = 3}));
    EXPECT_EQ(seen, 3U);
}

// A missing key, a null value and a response that isn't an object all give nullptr silently.
TEST(ArrayMember, ReadsAListAndWarnsOnlyAboutAWrongType)
{
    test::LogCapture capture("tarnlink.test.paging");
    const auto log = core::logger("tarnlink.test.paging");
    const Json response = {{"Items", {1, 2}}, {"Null", nullptr}, {"Text", "x"}};

    // An assertion, because the next line dereferences the result.
    ASSERT_NE(array_member(response, "Items", *log), nullptr);
    EXPECT_EQ(array_member(response, "Items", *log)->size(), 2U);
    EXPECT_EQ(array_member(response, "Missing", *log), nullptr);
    EXPECT_EQ(array_member(response, "Null", *log), nullptr);
    EXPECT_EQ(array_member(Json::array(), "Items", *log), nullptr);
    // Checked before the wrong type is tried, so the one warning below can only come from "Text".
    EXPECT_TRUE(capture.warnings().empty());

    EXPECT_EQ(array_member(response, "Text", *log), nullptr);
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{"Ignored \"Text\": a str where a list was expected"});
}

} // namespace
} // namespace velmora::aws
