/*
 * Turns the arguments into a decision for the caller: run, reset the configuration, or exit with
 * text and a status. Nothing is printed here, so the caller has to write both texts and return the
 * status. Each argument is matched to a full option name first and acted on second, and leftovers
 * are gathered for one error at the end. Help, version and an ambiguous prefix return from inside
 * the loop, so what follows them is not read.
 */
#include "app/command_line.h"

#include "core/version.h"

#include <fmt/format.h>

#include <array>

namespace velmora::app
{

namespace
{

constexpr std::array<const char*, 3> LONG_OPTIONS = {"--help", "--version", "--reset-config"};

std::string usage_error(const std::string& message)
{
    return usage_text() + fmt::format("{}: error: {}\n", core::PROGRAM_NAME, message);
}

// Answers the full option name for an exact name or a unique prefix; empty when unknown,
// "?" followed by the candidates when ambiguous.
std::string match_long_option(const std::string& arg)
{
    std::vector<std::string> matches;
    for (const char* option : LONG_OPTIONS)
    {
        std::string name(option);
        // An exact name wins at once, so an option stays usable even if it is also the start of a
        // longer one.
        if (name == arg)
        {
            return name;
        }
        // Searching from position 0 only makes this a prefix test: "--ver" finds "--version",
        // while "--config" does not find "--reset-config".
        if (name.rfind(arg, 0) == 0)
        {
            matches.push_back(name);
        }
    }
    if (matches.size() == 1)
    {
        return matches.front();
    }
    if (matches.size() > 1)
    {
        std::string joined;
        for (const auto& m : matches)
        {
            joined += (joined.empty() ? "" : ", ") + m;
        }
        return "?" + joined;
    }
    return {};
}

} // namespace

std::string usage_text()
{
    return fmt::format("usage: {} [-h] [--version] [--reset-config]\n", core::PROGRAM_NAME);
}

std::string help_text()
{
    return usage_text() + "\n"
                          "Velmora \xE2\x80\x94 manage AWS SSM sessions and port-forwarding tunnels.\n"
                          "\n"
                          "options:\n"
                          "  -h, --help      show this help message and exit\n"
                          "  --version       show program's version number and exit\n"
                          "  --reset-config  move config.json aside and start from defaults\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args)
{
    CommandLine result;
    std::vector<std::string> unknown;
    bool only_positionals = false;
    for (const auto& arg : args)
    {
        // The size test comes before front(), which must not be called on an empty string. A lone
        // "-" counts as positional too, and so does a second "--".
        if (only_positionals || arg.size() < 2 || arg.front() != '-' || arg == "--")
        {
            if (arg == "--" && !only_positionals)
            {
                only_positionals = true;
                continue;
            }
            unknown.push_back(arg);
            continue;
        }
        std::string name;
        if (arg == "-h")
        {
            // A long option with "=" matches neither branch and keeps an empty name, so
            // "--version=1" ends up among the unknown arguments.
            name = "--help";
        }
        else if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos)
        {
            name = match_long_option(arg);
        }
        if (!name.empty() && name.front() == '?')
        {
            return {CommandAction::EXIT, "",
                    usage_error(fmt::format("ambiguous option: {} could match {}", arg, name.substr(1))), 2};
        }
        if (name == "--help")
        {
            return {CommandAction::EXIT, help_text(), "", 0};
        }
        if (name == "--version")
        {
            return {CommandAction::EXIT, fmt::format("{} {}\n", core::PROGRAM_NAME, core::PROGRAM_VERSION), "", 0};
        }
        if (name == "--reset-config")
        {
            // Parsing goes on, so a later "--help" still wins and "--reset-config foo" ends with
            // status 2 instead of resetting.
            result.action = CommandAction::RESET_CONFIG;
            continue;
        }
        unknown.push_back(arg);
    }
    if (!unknown.empty())
    {
        std::string joined;
        for (const auto& u : unknown)
        {
            joined += (joined.empty() ? "" : " ") + u;
        }
        return {CommandAction::EXIT, "", usage_error("unrecognized arguments: " + joined), 2};
    }
    return result;
}

} // namespace velmora::app
