#pragma once

#include "core/cancel.h"
#include "core/paths.h"
#include "core/process_group.h"
#include "core/unique_fd.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::core
{

// The program could not be started, or did not finish within its time limit.
class ProcessError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult
{
    std::optional<int> exit_code; // absent when ended by a signal
    std::optional<int> signal;    // the signal that ended it (both absent when something else reaped it)
    std::string out;
    std::string err;
};

// Runs a program from an argument vector (never a shell), captures both streams, and waits at most
// `timeout`. A bare program name is looked up on PATH of `env`. `env` replaces the environment when
// given. The child gets /dev/null as standard input, runs in its own process group (killed whole on
// timeout), and inherits no other descriptor of ours. Throws ProcessError when it cannot be started
// or times out; the exit status is the caller's to judge. When the program itself has finished but a
// descendant still holds its output open at the deadline, that group is killed and the result stands.
// Once `cancel` is cancelled the group is killed as on a timeout, and CancelledError thrown (also before a
// start). Safe to call from several threads at once.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::optional<EnvMap>& env = std::nullopt, const CancelToken& cancel = {});

enum class ChildInput
{
    DEV_NULL, // /dev/null
    INHERIT,  // our own standard input
};

enum class ChildOutput
{
    PIPES,    // standard output and standard error each on a pipe we read
    DEV_NULL, // both to /dev/null
};

enum class ChildGroup
{
    NEW_GROUP,   // leader of a new process group in our session
    NEW_SESSION, // leader of a new session and process group
};

struct SpawnOptions
{
    ChildInput input = ChildInput::DEV_NULL;
    ChildOutput output = ChildOutput::PIPES;
    ChildGroup group = ChildGroup::NEW_GROUP;
};

struct SpawnedProcess
{
    int pid = -1; // also its process-group id
    UniqueFd out; // read end of its standard output (close-on-exec, blocking); empty with ChildOutput::DEV_NULL
    UniqueFd err; // read end of its standard error
};

// Starts a program from an argument vector the way run_process does, without waiting: no shell, PATH of
// `env` for a bare name, no descriptor of ours beyond 0-2 inherited, signal dispositions reset. The
// caller owns the child and must reap it (reap_group_if_ended, kill_and_reap or a ChildGuard). Throws
// ProcessError with the system's description when it cannot be started.
SpawnedProcess spawn_process(const std::vector<std::string>& argv, const std::optional<EnvMap>& env = std::nullopt,
                             const SpawnOptions& options = {});

// Where execvp would find `name` on the search path `path_value` (absent: the system default), or the
// errno it would fail with. A name containing "/" is returned unchanged.
struct ProgramLookup
{
    std::optional<std::string> path;
    int error = 0;
};
ProgramLookup find_program(const std::string& name, const std::optional<std::string>& path_value);

} // namespace velmora::core
