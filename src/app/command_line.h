#pragma once

#include "app/control_protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app
{

enum class CommandAction
{
    RUN,          // start the application
    RESET_CONFIG, // move config.json aside and stop
    EXIT,         // help, version or a usage error: print and stop
    CONTROL,      // `tunnel …` or `instances`: ask the running app and stop
};

// How long a command waits for the app's answer, and a waiting start for its tunnel, unless --timeout says.
inline constexpr std::chrono::milliseconds CONTROL_ANSWER_TIMEOUT_MS{10000};
inline constexpr std::chrono::milliseconds CONTROL_WAIT_TIMEOUT_MS{60000};

struct ControlCommand
{
    control::Request request;
    bool json = false;
    std::chrono::milliseconds timeout = CONTROL_ANSWER_TIMEOUT_MS;
    bool operator==(const ControlCommand&) const = default;
};

struct CommandLine
{
    CommandAction action = CommandAction::RUN;
    std::string out;   // text for standard output
    std::string err;   // text for standard error
    int exit_code = 0; // meaningful for Exit
    std::optional<ControlCommand> control{};
    bool started_at_login = false; // --autostart: the desktop started it at login
};

// Parses the arguments after the program name, the way a standard argument parser does:
// unique prefixes of long options are accepted, and help or version end parsing at once.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string control_help_text();
std::string help_text();

} // namespace velmora::app
