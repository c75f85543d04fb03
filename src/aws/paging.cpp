/*
 * Walks a paged AWS operation and reads list members out of its responses. Each response goes to
 * the callback first; its token is then copied into the parameters of the next call, until a token
 * is missing, null, empty, not text or repeated.
 */
#include "aws/paging.h"

#include <string>
#include <unordered_set>
#include <utility>

namespace velmora::aws
{

void for_each_page(const api::Client& client, std::string_view operation, core::Json params, PageTokens tokens,
                   spdlog::logger& log, const std::function<void(core::Json& page)>& on_page)
{
    std::unordered_set<std::string> seen;
    for (std::size_t pages = 1;; ++pages)
    {
        core::Json page = client.call(operation, params);
        // The callback may move items out of the page, but it must leave the token member alone,
        // because that is read next.
        on_page(page);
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
        // With tokens A, B, A the third page has already been delivered when the walk stops.
        // Checking the whole set also catches cycles longer than one page.
        if (!seen.insert(token).second)
        {
            log.warn("{}:{} repeated a page token; stopping after {} page(s)", client.service(), operation, pages);
            return;
        }
        params[std::string(tokens.request)] = std::move(token);
    }
}

core::Json* array_member(core::Json& object, std::string_view key, spdlog::logger& log)
{
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away is valid because `object` came in as non-const.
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
