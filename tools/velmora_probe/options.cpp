/*
 * Sorts command-line arguments into single values, repeated values, flags and help, according to
 * the option names each subcommand passes in. It checks form only: whether an option is required
 * or its value makes sense is left to the caller.
 */
#include "options.h"

#include "subcommand.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::probe
{

std::optional<std::string> Options::value(std::string_view name) const
{
    // The map compares std::string keys only, so the view has to be copied for the lookup.
    const auto it = values.find(std::string(name));
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::vector<std::string> Options::list(std::string_view name) const
{
    const auto it = lists.find(std::string(name));
    return it == lists.end() ? std::vector<std::string>{} : it->second;
}

Options parse_options(const std::vector<std::string>& args, std::span<const std::string_view> value_options,
                      std::span<const std::string_view> repeated_options,
                      std::span<const std::string_view> flag_options)
{
    const auto repeats = [&](std::string_view name) {
        return std::find(repeated_options.begin(), repeated_options.end(), name) != repeated_options.end();
    };
    const auto takes_value = [&](std::string_view name) {
        return std::find(value_options.begin(), value_options.end(), name) != value_options.end() || repeats(name);
    };
    Options options;
    const auto store = [&](const std::string& name, const std::string& value) {
        if (repeats(name))
        {
            options.lists[name].push_back(value);
        }
        else
        {
            options.values[name] = value;
        }
    };
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // Help does not end the parse, so "--help --bogus" still throws for the second argument.
        if (arg == "-h" || arg == "--help")
        {
            options.help = true;
            continue;
        }
        if (std::find(flag_options.begin(), flag_options.end(), arg) != flag_options.end())
        {
            options.flags.insert(arg);
            continue;
        }
        // Only the first "=" splits, so "--command=a=b" stores "a=b" under "--command", and
        // "--region=" stores an empty value. An unknown name, or a flag written with a value,
        // falls through to the error at the end.
        if (const auto eq = arg.find('=');
            arg.starts_with("--") && eq != std::string::npos && takes_value(arg.substr(0, eq)))
        {
            store(arg.substr(0, eq), arg.substr(eq + 1));
            continue;
        }
        if (takes_value(arg))
        {
            if (i + 1 >= args.size())
            {
                throw UsageError(fmt::format("argument {}: expected one argument", arg));
            }
            // Advancing i consumes the value, so the loop never reads it as an option: "--profile
            // --help" stores "--help" as the profile and does not ask for help.
            store(arg, args[++i]);
            continue;
        }
        throw UsageError(fmt::format("unrecognized arguments: {}", arg));
    }
    return options;
}

} // namespace velmora::probe
