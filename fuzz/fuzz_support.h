#pragma once

// Shared by the fuzz targets: the input as text, and a failed property as a crash libFuzzer reports.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::fuzz
{

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A property the code promises did not hold: abort, so the input is kept as a crash.
[[noreturn]] inline void property_failed(const char* what)
{
    std::fprintf(stderr, "velmora fuzz property failed: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what)
{
    if (!holds)
    {
        property_failed(what);
    }
}

// The text before and after the first `separator`; all of it and nothing when there is none.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, std::string_view separator)
{
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos)
    {
        return {text, {}};
    }
    return {text.substr(0, at), text.substr(at + separator.size())};
}

} // namespace velmora::fuzz
