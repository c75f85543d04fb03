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
    std::map<std::string, std::vector<std::string>> lists; // each of `repeated_options` given, in command-line order
};

// Reads "-h", "--help", and "--name VALUE" or "--name=VALUE" for each of `value_options` (e.g. "--aws-binary")
// and `repeated_options` (e.g. "--bin-dir"). The value after "--name" is taken whatever it looks like.
// Anything else, or an option without its value, throws UsageError.
Options parse_options(const std::vector<std::string>& args, std::span<const std::string_view> value_options,
                      std::span<const std::string_view> repeated_options = {});

} // namespace velmora::probe
