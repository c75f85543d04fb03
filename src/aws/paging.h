#pragma once

#include "aws/api/session.h"
#include "core/json_members.h"
#include "core/json_text.h"

#include <spdlog/logger.h>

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

// Calls `operation` once per page, handing each response to `on_page`, until the service returns no token.
// A token the service already returned means it would loop forever: the walk stops after that page with a
// warning on `log`. Failures of the client propagate untouched.
void for_each_page(const api::Client& client, std::string_view operation, core::Json params, PageTokens tokens,
                   spdlog::logger& log, const std::function<void(core::Json& page)>& on_page);

// The array member `key` of `object`; nullptr when missing or null, and a warning on `log` when it is there
// but not an array (what a confused service or proxy might send).
const core::Json* array_member(const core::Json& object, std::string_view key, spdlog::logger& log);
// The same, for a response whose items the caller moves out.
core::Json* array_member(core::Json& object, std::string_view key, spdlog::logger& log);

// Text and port members of responses read the same way as the app's own files.
using core::positive_integer_member;
using core::text_member;

} // namespace velmora::aws
