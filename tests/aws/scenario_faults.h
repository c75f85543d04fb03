/*
 * Joins expected lists in the order given and builds the scenario entries that tell the fake
 * endpoint which operation fails and from which page on.
 */
#pragma once

// Fault entries for the fake endpoint's scenarios, and joining expected lists.

#include "core/json_text.h"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace velmora::test
{

template <typename T> std::vector<T> joined(std::initializer_list<const std::vector<T>*> parts)
{
    std::vector<T> all;
    for (const auto* part : parts)
    {
        all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

inline core::Json fault(const char* operation, const char* kind, int from_page = 1)
{
    core::Json f = {{"operation", operation}, {"from_page", from_page}};
    // deny and throttle are kinds of their own. Other text is sent as an error code with status
    // 400, for example InvalidParameterCombination.
    if (std::string_view(kind) == "deny" || std::string_view(kind) == "throttle")
    {
        f["kind"] = kind;
    }
    else
    {
        f["code"] = kind;
        f["status"] = 400;
    }
    return f;
}

} // namespace velmora::test
