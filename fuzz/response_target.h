#pragma once

// One fuzz target per wire format: the first input byte picks an operation, the rest is the body of a 2xx
// answer (parse_response) and of an error answer (parse_error). A body either parses or raises
// ResponseParseError; an error answer never throws. Every text handed on is valid UTF-8, since it ends up
// in labels, log lines and state files whose writers refuse anything else.

#include "fuzz_support.h"

#include "aws/api/errors.h"
#include "aws/api/protocols.h"
#include "aws/api/service_model.h"
#include "core/text.h"

#include <array>
#include <utility>
#include <vector>

namespace velmora::fuzz
{

using Operation = std::pair<const char*, const char*>; // service, operation

inline void check_texts(const core::Json& root)
{
    std::vector<const core::Json*> pending{&root};
    while (!pending.empty())
    {
        const core::Json* value = pending.back();
        pending.pop_back();
        if (value->is_string())
        {
            check(!core::first_invalid_utf8(value->get_ref<const std::string&>()).has_value(),
                  "a response text is not UTF-8");
        }
        else if (value->is_object())
        {
            for (const auto& [key, member] : value->items())
            {
                check(!core::first_invalid_utf8(key).has_value(), "a response key is not UTF-8");
                pending.push_back(&member);
            }
        }
        else if (value->is_array())
        {
            for (const core::Json& member : *value)
            {
                pending.push_back(&member);
            }
        }
    }
}

template <std::size_t N>
int run_response_target(const std::array<Operation, N>& operations, const std::uint8_t* data, std::size_t size)
{
    using namespace velmora::aws::api;
    if (size == 0)
    {
        return 0;
    }
    const auto& [service, operation] = operations[data[0] % N];
    const ServiceModel& model = builtin_service_model(service);
    HttpResponse response{200, {{"x-amzn-RequestId", "fuzz-request"}}, std::string(as_text(data + 1, size - 1))};
    try
    {
        const core::Json out = parse_response(model, operation, response);
        check(out.is_object() && out.contains("ResponseMetadata"), "an answer without ResponseMetadata");
        check_texts(out);
    }
    catch (const ResponseParseError& error)
    {
        check(!core::first_invalid_utf8(error.what()).has_value(), "a parse error message is not UTF-8");
    }
    response.status = 400;
    const ServiceError error = parse_error(model, operation, response);
    check(!core::first_invalid_utf8(error.what()).has_value(), "a service error message is not UTF-8");
    check(!error.code() || !core::first_invalid_utf8(*error.code()).has_value(), "an error code is not UTF-8");
    return 0;
}

} // namespace velmora::fuzz
