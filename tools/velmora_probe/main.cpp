/*
 * Picks a subcommand by the first argument, runs it with the remaining ones and turns the outcome
 * into the exit status. Results go to standard output, while usage errors and uncaught exceptions
 * go to standard error, so a reader of the JSON never meets them. Subcommands throw UsageError for
 * bad arguments, and run() answers with the first line of that command's own usage.
 */
#include "subcommand.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace velmora::probe
{

namespace
{

// A new subcommand is one <name>_command.cpp and one entry here.
const std::array SUBCOMMANDS{&PREFLIGHT_COMMAND, &PROFILES_COMMAND,     &WHOAMI_COMMAND,
                             &SIGN_COMMAND,      &SHELL_SCRIPT_COMMAND, &PROFILE_SCRIPT_COMMAND,
                             &DISCOVER_COMMAND,  &ENDPOINTS_COMMAND,    &TUNNEL_COMMAND};

std::string program_usage()
{
    std::string text =
        fmt::format("usage: {} <command> [options]\n"
                    "\n"
                    "Velmora's tool check and AWS layer from the command line, JSON on standard output.\n"
                    "Run '{} <command> --help' for a command's options.\n"
                    "\n"
                    "commands:\n",
                    PROGRAM, PROGRAM);
    for (const Subcommand* command : SUBCOMMANDS)
    {
        // Names are padded to 16 columns: "profile-script" has 14 characters and so gets two
        // spaces before its summary. A name of 16 or more would run straight into it.
        text += fmt::format("  {:<16}{}\n", command->name, command->summary);
    }
    return text;
}

const Subcommand* find_subcommand(std::string_view name)
{
    for (const Subcommand* command : SUBCOMMANDS)
    {
        if (command->name == name)
        {
            return command;
        }
    }
    return nullptr;
}

// The first line of a usage text, as a reminder above an error.
std::string_view usage_line(std::string_view usage)
{
    // Without a newline, find returns npos and substr yields the whole text.
    return usage.substr(0, usage.find('\n'));
}

int usage_error(std::string_view usage, std::string_view prog, std::string_view message)
{
    std::cerr << usage_line(usage) << '\n' << prog << ": error: " << message << '\n';
    return EXIT_USAGE;
}

int run(const std::vector<std::string>& args)
{
    const std::string usage = program_usage();
    if (args.empty())
    {
        return usage_error(usage, PROGRAM, "a command is required");
    }
    if (args.front() == "-h" || args.front() == "--help")
    {
        std::cout << usage;
        return 0;
    }
    const Subcommand* command = find_subcommand(args.front());
    if (command == nullptr)
    {
        return usage_error(usage, PROGRAM, fmt::format("unknown command: {}", args.front()));
    }
    try
    {
        // The command name is dropped, so a subcommand sees only its own arguments. Only
        // UsageError is caught here; other exceptions travel on to main.
        return command->run({args.begin() + 1, args.end()}, std::cout);
    }
    catch (const UsageError& error)
    {
        return usage_error(command->usage, fmt::format("{} {}", PROGRAM, command->name), error.what());
    }
}

} // namespace

} // namespace velmora::probe

int main(int argc, char** argv)
{
    try
    {
        // With argc 0 both pointers are equal, which gives an empty list and the "a command is
        // required" error instead of a read past argv.
        const int status = velmora::probe::run({argv + (argc > 0 ? 1 : 0), argv + argc});
        // Flushing first brings a failed write, such as one to a full disk, into the stream's
        // state. The status then becomes 1 even if the command returned 0.
        std::cout.flush();
        return std::cout ? status : 1;
    }
    catch (const std::exception& error)
    {
        std::cerr << velmora::probe::PROGRAM << ": error: " << error.what() << '\n';
        return 1;
    }
}
