#pragma once

#include <string>
#include <vector>

namespace velmora::app
{

enum class CommandAction
{
    RUN,          // start the application
    RESET_CONFIG, // move config.json aside and stop
    EXIT,         // help, version or a usage error: print and stop
};

struct CommandLine
{
    CommandAction action = CommandAction::RUN;
    std::string out;   // text for standard output
    std::string err;   // text for standard error
    int exit_code = 0; // meaningful for Exit
};

// Parses the arguments after the program name, the way a standard argument parser does:
// unique prefixes of long options are accepted, and help or version end parsing at once.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string help_text();

} // namespace velmora::app
