#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::probe
{

struct Options
{
    bool help = false;
    std::map<std::string, std::string> values; // by option name with its dashes; a repeated option keeps the last
};

// Reads "-h", "--help", and "--name VALUE" or "--name=VALUE" for each of `value_options` (e.g. "--aws-binary").
// Anything else, or an option without its value, throws UsageError.
Options parse_options(const std::vector<std::string>& args, std::span<const std::string_view> value_options);

} // namespace velmora::probe
