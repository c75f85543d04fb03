// The JSON reader behind every state file and the SSO token cache: any bytes either parse or raise
// JsonParseError, and what parses survives being written in our file form and read back.

#include "fuzz_support.h"

#include "core/json_text.h"
#include "core/text.h"

#include <algorithm>

using velmora::core::Json;

namespace
{

// Our writer recurses; real state files are shallow, so the round trip is only checked where it is cheap.
constexpr std::size_t MAX_ROUND_TRIP_DEPTH = 200;

std::size_t depth_of(const std::string& text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (const char c : text)
    {
        if (c == '[' || c == '{')
        {
            deepest = std::max(deepest, ++depth);
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            --depth;
        }
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace velmora;
    const std::string text(fuzz::as_text(data, size));
    Json value;
    try
    {
        value = core::parse_json_text(text);
    }
    catch (const core::JsonParseError& error)
    {
        fuzz::check(!core::first_invalid_utf8(error.what()).has_value(), "a parse error message is not UTF-8");
        return 0;
    }
    fuzz::check(!core::first_invalid_utf8(text).has_value(), "text with invalid UTF-8 parsed");
    (void)core::json_type_name(value);
    if (depth_of(text) > MAX_ROUND_TRIP_DEPTH)
    {
        return 0;
    }
    const std::string written = core::to_json_text(value);
    fuzz::check(
        std::all_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
        "written JSON is not ASCII");
    fuzz::check(!written.empty() && written.back() == '\n', "written JSON lacks its final line feed");
    Json again;
    try
    {
        again = core::parse_json_text(written);
    }
    catch (const core::JsonParseError&)
    {
        fuzz::property_failed("written JSON does not parse");
    }
    fuzz::check(again == value, "written JSON reads back as another value");
    fuzz::check(core::to_json_text(again) == written, "writing is not stable");
    return 0;
}
