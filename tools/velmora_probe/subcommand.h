#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::probe
{

inline constexpr std::string_view PROGRAM = "velmora-probe";
inline constexpr int EXIT_USAGE = 2;

// A mistake in the command line: main prints it under the subcommand's usage and exits with EXIT_USAGE.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One subcommand. `run` gets the arguments after the subcommand's name, writes its result to `out`,
// answers the exit status, and throws UsageError for a bad command line.
struct Subcommand
{
    std::string_view name;
    std::string_view summary; // one line for the list of subcommands
    std::string_view usage;   // the full help text, starting with the "usage:" line
    int (*run)(const std::vector<std::string>& args, std::ostream& out);
};

// Each is defined in its own <name>_command.cpp and listed in main.cpp.
extern const Subcommand PREFLIGHT_COMMAND;
extern const Subcommand PROFILES_COMMAND;
extern const Subcommand WHOAMI_COMMAND;
extern const Subcommand SIGN_COMMAND;
extern const Subcommand SHELL_SCRIPT_COMMAND;
extern const Subcommand PROFILE_SCRIPT_COMMAND;
extern const Subcommand DISCOVER_COMMAND;
extern const Subcommand ENDPOINTS_COMMAND;
extern const Subcommand TUNNEL_COMMAND;

} // namespace velmora::probe
