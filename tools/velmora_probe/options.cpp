#include "options.h"

#include "subcommand.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::probe
{

Options parse_options(const std::vector<std::string>& args, std::span<const std::string_view> value_options)
{
    const auto takes_value = [&](std::string_view name) {
        return std::find(value_options.begin(), value_options.end(), name) != value_options.end();
    };
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help")
        {
            options.help = true;
            continue;
        }
        if (const auto eq = arg.find('=');
            arg.starts_with("--") && eq != std::string::npos && takes_value(arg.substr(0, eq)))
        {
            options.values[arg.substr(0, eq)] = arg.substr(eq + 1);
            continue;
        }
        if (takes_value(arg))
        {
            if (i + 1 >= args.size())
            {
                throw UsageError(fmt::format("argument {}: expected one argument", arg));
            }
            options.values[arg] = args[++i];
            continue;
        }
        throw UsageError(fmt::format("unrecognized arguments: {}", arg));
    }
    return options;
}

} // namespace velmora::probe
