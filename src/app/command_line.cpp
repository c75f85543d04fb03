/*
 * Turns the arguments into a CommandLine value; nothing here prints, exits or touches a file, so
 * the caller acts on the action, texts and exit code it gets back. A first argument of "tunnel" or
 * "instances" selects the control grammar, a table of commands with the exact option names each
 * one takes. Other arguments go through the application's own options, where a unique prefix is
 * enough. The control side stops at its first error, while the application side gathers unknown
 * arguments and reports them together.
 */
#include "app/command_line.h"

#include "core/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::app
{

namespace
{

constexpr std::array<const char*, 4> LONG_OPTIONS = {"--help", "--version", "--reset-config", "--autostart"};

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
        if (name == arg)
        {
            return name;
        }
        // Matches at position 0 only: "--v" finds "--version", while "--config" finds nothing.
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
        // The leading "?" can't be mistaken for an option name, since those start with a dash; the
        // caller strips it to get the candidates.
        return "?" + joined;
    }
    return {};
}

std::string control_usage_error(const std::string& message)
{
    return {fmt::format("usage: {0} tunnel {{list,start,stop,port}} ... | {0} instances ...\n"
                        "{0}: error: {1}\n",
                        core::PROGRAM_NAME, message)};
}

CommandLine control_exit(const std::string& message)
{
    return {CommandAction::EXIT, "", control_usage_error(message), control::exit_code_of(control::Outcome::USAGE)};
}

// The options each command takes; any other is a usage error.
struct ControlGrammar
{
    std::string_view words; // "tunnel start"
    control::Command command;
    bool takes_tunnel;
    std::vector<std::string_view> options;
};

// The words must equal what parse_control builds from the arguments, with one space between them.
// An option added to a row also needs its own branch in parse_control, whose last branch treats
// whatever is left as --timeout and reads its value. The help texts are written separately.
const std::array<ControlGrammar, 5> CONTROL_GRAMMAR{{
    {"tunnel list", control::Command::TUNNEL_LIST, false, {"--json", "--profile"}},
    {"tunnel start", control::Command::TUNNEL_START, true, {"--profile", "--wait", "--timeout", "--yes-production"}},
    {"tunnel stop", control::Command::TUNNEL_STOP, true, {"--profile"}},
    {"tunnel port", control::Command::TUNNEL_PORT, true, {"--profile"}},
    {"instances", control::Command::INSTANCES, false, {"--json", "--profile", "--filter"}},
}};

std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text)
{
    try
    {
        std::size_t used = 0;
        const double seconds = std::stod(text, &used);
        // The whole text must be a number from 0 to one day: "1.5" gives 1500 ms, while "5s" fails
        // because only one of its two characters is used. The negated comparison also refuses NaN,
        // which "seconds < 0" would let through. The upper bound keeps the cast below in range.
        if (used != text.size() || !(seconds >= 0) || seconds > 86400)
        {
            return std::nullopt;
        }
        return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

CommandLine parse_control(const std::vector<std::string>& args)
{
    const bool tunnel = args.front() == "tunnel";
    // Help has to be caught before the table lookup, which would otherwise report "tunnel --help"
    // as an unknown command. Help for a full command is handled in the loop below.
    if (tunnel && (args.size() < 2 || args[1] == "-h" || args[1] == "--help"))
    {
        return args.size() < 2 ? control_exit("tunnel needs one of list, start, stop, port")
                               : CommandLine{CommandAction::EXIT, control_help_text(), "", 0};
    }
    const std::string words = tunnel ? "tunnel " + args[1] : args.front();
    const auto grammar = std::find_if(CONTROL_GRAMMAR.begin(), CONTROL_GRAMMAR.end(),
                                      [&](const ControlGrammar& g) { return g.words == words; });
    if (grammar == CONTROL_GRAMMAR.end())
    {
        return control_exit(fmt::format("unknown command: {}", words));
    }
    ControlCommand command;
    command.request.command = grammar->command;
    std::optional<std::chrono::milliseconds> timeout;
    std::vector<std::string> positionals;
    for (std::size_t i = tunnel ? 2 : 1; i < args.size(); ++i)
    {
        std::string arg = args[i];
        std::optional<std::string> value;
        // Splits at the first "=", so "--filter=a=b" has the value "a=b", and "--filter=" an empty
        // value that still counts as given. A tunnel name containing "=" stays whole because it
        // lacks the dashes. The value is copied before arg is cut short.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
        {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (arg == "-h" || arg == "--help")
        {
            return {CommandAction::EXIT, control_help_text(), "", 0};
        }
        if (arg.size() < 2 || arg.front() != '-')
        {
            positionals.push_back(arg);
            continue;
        }
        if (std::find(grammar->options.begin(), grammar->options.end(), arg) == grammar->options.end())
        {
            return control_exit(fmt::format("{} does not take {}", words, arg));
        }
        const bool needs_value = arg == "--profile" || arg == "--timeout" || arg == "--filter";
        if (needs_value && !value)
        {
            if (i + 1 >= args.size())
            {
                return control_exit(fmt::format("{} needs a value", arg));
            }
            // Takes the next argument as it stands, even one that starts with a dash, and moves
            // the index on so that the loop doesn't read it again as an option.
            value = args[++i];
        }
        if (!needs_value && value)
        {
            return control_exit(fmt::format("{} takes no value", arg));
        }
        if (arg == "--json")
        {
            command.json = true;
        }
        else if (arg == "--wait")
        {
            command.request.wait = true;
        }
        else if (arg == "--yes-production")
        {
            command.request.yes_production = true;
        }
        else if (arg == "--profile")
        {
            command.request.profile = *value;
        }
        else if (arg == "--filter")
        {
            command.request.filter = *value;
        }
        else if (timeout = parse_seconds(*value); !timeout)
        {
            // Only --timeout reaches this branch, because the grammar check refused unlisted
            // options and the others are handled above. Its value is set by then, so the
            // dereference holds. When an option is repeated, the last value wins.
            return control_exit(fmt::format("--timeout wants seconds, not {}", *value));
        }
    }
    // The first test wants exactly one name where the command takes a tunnel, but lets two or more
    // pass where it takes none, which the second test catches. In the "unrecognized" case there is
    // therefore at least one positional for front().
    if (grammar->takes_tunnel != (positionals.size() == 1) || positionals.size() > 1)
    {
        return control_exit(grammar->takes_tunnel ? fmt::format("{} needs one tunnel name or id", words)
                                                  : fmt::format("unrecognized arguments: {}", positionals.front()));
    }
    if (!positionals.empty())
    {
        command.request.tunnel = positionals.front();
    }
    if (timeout && !command.request.wait)
    {
        return control_exit("--timeout needs --wait");
    }
    // A given timeout wins, even 0. Without one, a waiting start gets 60 s and everything else 10
    // s.
    command.timeout = timeout.value_or(command.request.wait ? CONTROL_WAIT_TIMEOUT_MS : CONTROL_ANSWER_TIMEOUT_MS);
    CommandLine result;
    result.action = CommandAction::CONTROL;
    result.control = std::move(command);
    return result;
}

} // namespace

std::string usage_text()
{
    return fmt::format("usage: {0} [-h] [--version] [--reset-config] [--autostart]\n"
                       "       {0} tunnel {{list,start,stop,port}} ...\n"
                       "       {0} instances [--json] [--profile P] [--filter TEXT]\n",
                       core::PROGRAM_NAME);
}

std::string control_help_text()
{
    std::string text =
        fmt::format("usage: {0} tunnel list [--json] [--profile P]\n"
                    "       {0} tunnel start NAME|ID [--profile P] [--wait [--timeout S]] [--yes-production]\n"
                    "       {0} tunnel stop NAME|ID [--profile P]\n"
                    "       {0} tunnel port NAME|ID [--profile P]\n"
                    "       {0} instances [--json] [--profile P] [--filter TEXT]\n"
                    "\n"
                    "Asks the Velmora app running for this user; none is started.\n"
                    "\n"
                    "  --wait            return once the tunnel runs (and its check passed) and print 127.0.0.1:PORT\n"
                    "  --timeout S       give up waiting after S seconds (default {1})\n"
                    "  --yes-production  start a tunnel tagged Prod without being asked\n"
                    "\n"
                    "exit status:\n",
                    core::PROGRAM_NAME, CONTROL_WAIT_TIMEOUT_MS.count() / 1000);
    // From the one table both sides use.
    int last = -1;
    for (const control::OutcomeRow& row : control::OUTCOMES)
    {
        // Neighbouring rows with the same exit code give one line of help, so rows that share a
        // code must stay next to each other in the table.
        if (row.exit_code != last)
        {
            text += fmt::format("  {}  {}\n", row.exit_code, control::exit_meaning(row.exit_code));
            last = row.exit_code;
        }
    }
    return text;
}

std::string help_text()
{
    return usage_text() + "\n"
                          "Velmora \xE2\x80\x94 manage AWS SSM sessions and port-forwarding tunnels.\n"
                          "\n"
                          "options:\n"
                          "  -h, --help      show this help message and exit\n"
                          "  --version       show program's version number and exit\n"
                          "  --reset-config  move config.json aside and start from defaults\n"
                          "  --autostart     started at login: stay in the tray when it keeps running there\n"
                          "\n"
                          "Scripts ask the running app with `velmora tunnel --help` and `velmora instances`.\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args)
{
    // The command word counts only in first place: after "--autostart", "tunnel" is an
    // unrecognized argument.
    if (!args.empty() && (args.front() == "tunnel" || args.front() == "instances"))
    {
        return parse_control(args);
    }
    CommandLine result;
    std::vector<std::string> unknown;
    bool only_positionals = false;
    for (const auto& arg : args)
    {
        // The application takes no positionals, so whatever lands here is reported as
        // unrecognized. The exception is the first "--", which is dropped and ends the options:
        // "-- --help" is an error, not a request for help.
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
            name = "--help";
        }
        else if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos)
        {
            // An argument with "=" is not looked up, as no option here takes a value; its name
            // stays empty and it ends up among the unknown ones.
            name = match_long_option(arg);
        }
        if (!name.empty() && name.front() == '?')
        {
            return {CommandAction::EXIT, "",
                    usage_error(fmt::format("ambiguous option: {} could match {}", arg, name.substr(1))), 2};
        }
        if (name == "--help")
        {
            // Returns before the unknown arguments are looked at, so "foo --help" prints the help
            // and exits with 0.
            return {CommandAction::EXIT, help_text(), "", 0};
        }
        if (name == "--version")
        {
            return {CommandAction::EXIT, fmt::format("{} {}\n", core::PROGRAM_NAME, core::PROGRAM_VERSION), "", 0};
        }
        if (name == "--autostart")
        {
            result.started_at_login = true;
            continue;
        }
        if (name == "--reset-config")
        {
            result.action = CommandAction::RESET_CONFIG;
            continue;
        }
        unknown.push_back(arg);
    }
    // Unknown arguments override an action already chosen: "--reset-config foo" exits with 2 and
    // never asks for the reset.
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
