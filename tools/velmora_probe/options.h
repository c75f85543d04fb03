#pragma once

#include <map>
#include <optional>
#include <set>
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
    std::set<std::string> flags;                           // each of `flag_options` given

    // The value of a single-valued option, or absent when it was not given.
    std::optional<std::string> value(std::string_view name) const;
    // The values of a repeatable option in command-line order; empty when it was not given.
    std::vector<std::string> list(std::string_view name) const;
    bool has_flag(std::string_view name) const { return flags.contains(std::string(name)); }
};

// Reads "-h", "--help", "--name VALUE" or "--name=VALUE" for each of `value_options` (e.g. "--aws-binary")
// and `repeated_options` (e.g. "--bin-dir"), and "--name" alone for each of `flag_options` (e.g.
// "--no-document"). The value after "--name" is taken whatever it looks like. Anything else, or an option
// without its value, throws UsageError.
Options parse_options(const std::vector<std::string>& args, std::span<const std::string_view> value_options,
                      std::span<const std::string_view> repeated_options = {},
                      std::span<const std::string_view> flag_options = {});

} // namespace velmora::probe
