/*
 * Walks a paged AWS listing one request at a time and reads list members out of the responses. A
 * page goes to the caller's handler before its token is looked at, so the page in hand is
 * delivered even when the walk then stops at a limit. A new token must pass the repeat check and
 * then the limits before it goes into the next request.
 */
#include "aws/paging.h"

#include "aws/aws_errors.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

namespace velmora::aws
{

namespace
{

constexpr std::string_view LIMIT_NEXT_ACTION =
    "Check the endpoint setting (AWS_ENDPOINT_URL or the profile's endpoint_url), or report this with the log file.";

// Picks the largest unit that divides the duration evenly: 600000 ms gives "10 minutes", 90000 ms
// gives "90 seconds" and 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    if (ms >= 60000 && ms % 60000 == 0)
    {
        return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
    }
    if (ms >= 1000 && ms % 1000 == 0)
    {
        return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
    }
    return fmt::format("{} ms", ms);
}

// The cause when another page is offered beyond a limit; absent while the walk is within them all.
std::optional<std::string> limit_reached(const std::string& name, std::size_t pages, std::size_t items,
                                         std::chrono::steady_clock::duration elapsed, const PageLimits& limits)
{
    // Asked only once a further token is in hand, so equality already counts as beyond: with
    // max_pages at 1000, a listing that ends on page 1000 succeeds and one that offers page 1001
    // fails.
    if (pages >= limits.max_pages)
    {
        return fmt::format("AWS kept returning more pages of {} after {} pages.", name, pages);
    }
    if (items >= limits.max_items)
    {
        return fmt::format("AWS kept returning more items of {} after {} items in {} pages.", name, items, pages);
    }
    if (elapsed >= limits.max_time)
    {
        return fmt::format("AWS kept returning more pages of {} for over {} ({} pages).", name,
                           duration_text(limits.max_time), pages);
    }
    return std::nullopt;
}

} // namespace

void for_each_page(const api::Client& client, std::string_view operation, core::Json params, PageTokens tokens,
                   spdlog::logger& log, const PageHandler& on_page, const PageLimits& limits)
{
    const auto now = [&limits] { return limits.clock ? limits.clock() : std::chrono::steady_clock::now(); };
    const auto started = now();
    const std::string name = fmt::format("{}:{}", client.service(), operation);
    std::unordered_set<std::string> seen;
    std::size_t items = 0;
    for (std::size_t pages = 1;; ++pages)
    {
        core::Json page = client.call(operation, params);
        items += on_page(page);
        const auto next = page.find(tokens.response);
        if (next == page.end() || next->is_null())
        {
            return;
        }
        if (!next->is_string())
        {
            log.warn("{}:{} answered a page token that is not text; stopping after {} page(s)", client.service(),
                     operation, pages);
            return;
        }
        std::string token = next->get<std::string>();
        if (token.empty())
        {
            return;
        }
        // Tested before the limits, so a looping service ends the walk normally with the items
        // gathered so far instead of throwing. The insert copies the token, which is still needed
        // for the next request.
        if (!seen.insert(token).second)
        {
            log.warn("{}:{} repeated a page token; stopping after {} page(s)", client.service(), operation, pages);
            return;
        }
        if (auto cause = limit_reached(name, pages, items, now() - started, limits))
        {
            log.warn("Stopped listing {}: {}", name, *cause);
            throw AwsCallError(std::move(*cause), std::string(LIMIT_NEXT_ACTION));
        }
        params[std::string(tokens.request)] = std::move(token);
    }
}

core::Json* array_member(core::Json& object, std::string_view key, spdlog::logger& log)
{
    // as_const selects the const overload; without it this function would call itself endlessly.
    // Casting const away again is allowed because the object came in as non-const.
    return const_cast<core::Json*>(array_member(std::as_const(object), key, log));
}

const core::Json* array_member(const core::Json& object, std::string_view key, spdlog::logger& log)
{
    const core::Json* value = core::find_member(object, key);
    if (value == nullptr || value->is_null())
    {
        return nullptr;
    }
    if (!value->is_array())
    {
        log.warn("Ignored \"{}\": a {} where a list was expected", key, core::json_type_name(*value));
        return nullptr;
    }
    return value;
}

} // namespace velmora::aws
