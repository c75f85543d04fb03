#pragma once

#include "aws/api/session.h"
#include "core/json_members.h"
#include "core/json_text.h"

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::aws
{

// The request and response members that carry an operation's continuation token.
struct PageTokens
{
    std::string_view request;  // "NextToken", "Marker"
    std::string_view response; // "NextToken", "Marker"
};

// Far above any real account (50,000 SSM nodes at 50 a page, 100,000 EC2 instances), yet a bound: an endpoint
// that hands out a new token on every page would otherwise keep a listing, and its memory, growing for ever.
inline constexpr std::size_t MAX_LISTING_PAGES = 1000;
inline constexpr std::size_t MAX_LISTING_ITEMS = 100000;
inline constexpr std::chrono::milliseconds MAX_LISTING_TIME_MS{std::chrono::minutes(10)};

struct PageLimits
{
    std::size_t max_pages = MAX_LISTING_PAGES;
    std::size_t max_items = MAX_LISTING_ITEMS;
    std::chrono::milliseconds max_time = MAX_LISTING_TIME_MS;
    // steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> clock{};
};

// Answers how many items the page held, for the item limit.
using PageHandler = std::function<std::size_t(core::Json& page)>;

// Calls `operation` once per page, handing each response to `on_page`, until the service returns no token.
// A token the service already returned means it would loop forever: the walk stops after that page with a
// warning on `log`. When the service offers yet another page beyond one of `limits`, the walk ends with an
// AwsCallError saying so. Failures of the client propagate untouched.
void for_each_page(const api::Client& client, std::string_view operation, core::Json params, PageTokens tokens,
                   spdlog::logger& log, const PageHandler& on_page, const PageLimits& limits = {});

// The array member `key` of `object`; nullptr when missing or null, and a warning on `log` when it is there
// but not an array (what a confused service or proxy might send).
const core::Json* array_member(const core::Json& object, std::string_view key, spdlog::logger& log);
// The same, for a response whose items the caller moves out.
core::Json* array_member(core::Json& object, std::string_view key, spdlog::logger& log);

// Text and port members of responses read the same way as the app's own files.
using core::positive_integer_member;
using core::text_member;

} // namespace velmora::aws
