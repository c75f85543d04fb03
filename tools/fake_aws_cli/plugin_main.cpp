// Stand-in for `session-manager-plugin` in tests, demos and benchmarks.
//
// `--version` prints a version line; with no arguments it prints the real plugin's greeting; started by
// the stand-in `aws` (response JSON, region, "StartSession", profile, request JSON, endpoint) it serves a
// port-forwarding session (session.h). Environment switches of its own:
//
//   FAKE_PLUGIN_ARGV_FILE         append each invocation's argv as one JSON array line to this file
//   FAKE_PLUGIN_VERSION_TEXT      --version line (default "1.2.553.0"; empty: print nothing)
//   FAKE_PLUGIN_VERSION_STREAM    stdout (default) or stderr
//   FAKE_PLUGIN_VERSION_EXIT      --version exit status (default 0)
//   FAKE_PLUGIN_VERSION_HANG=1    --version never returns
//   FAKE_PLUGIN_TARGET            host:port to relay each connection to (default: echo)
//   FAKE_PLUGIN_OUTLIVE_PARENT=1  keep running when the `aws` that started us dies (by default we die
//                                 with it, so a test that kills only `aws` leaves nothing behind)

#include "fake_common.h"
#include "session.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::fake
{

namespace
{

constexpr const char* DEFAULT_VERSION = "1.2.553.0";
constexpr std::size_t SESSION_ARG_COUNT = 7;

void die_with_parent()
{
    if (env_flag("FAKE_PLUGIN_OUTLIVE_PARENT"))
    {
        return;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto parent = env_number("FAKE_PLUGIN_PARENT_PID");
    if (parent && ::getppid() != static_cast<pid_t>(*parent))
    {
        quit(1); // it died before the guard was in place
    }
}

int local_port_of(const nlohmann::json& request)
{
    const auto parameters = request.find("Parameters");
    if (parameters == request.end() || !parameters->is_object())
    {
        return 0;
    }
    const auto port = parameters->find("localPortNumber");
    if (port == parameters->end())
    {
        return 0;
    }
    const nlohmann::json& value = port->is_array() && !port->empty() ? port->front() : *port;
    if (value.is_string())
    {
        return std::stoi(value.get<std::string>());
    }
    return value.is_number_integer() ? value.get<int>() : 0;
}

[[noreturn]] void serve(char** argv)
{
    try
    {
        const nlohmann::json response = nlohmann::json::parse(argv[1]);
        const nlohmann::json request = nlohmann::json::parse(argv[5]);
        const std::string session_id = response.at("SessionId").get<std::string>();
        die_with_parent();
        run_session(SessionSettings::from_environment(session_id, local_port_of(request),
                                                      request.value("Target", std::string())));
    }
    catch (const std::exception& error)
    {
        emit_line(Stream::ERR, std::string("Cannot perform start session: ") + error.what());
        quit(1);
    }
}

} // namespace

} // namespace velmora::fake

int main(int argc, char** argv)
{
    using namespace velmora::fake;
    record_argv("FAKE_PLUGIN_ARGV_FILE", argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--version")
    {
        return run_version("FAKE_PLUGIN", DEFAULT_VERSION);
    }
    if (argc == 1)
    {
        emit_line(Stream::OUT, "");
        emit_line(Stream::OUT,
                  "The Session Manager plugin was installed successfully. Use the AWS CLI to start a session.");
        emit_line(Stream::OUT, "");
        return 0;
    }
    if (static_cast<std::size_t>(argc) >= SESSION_ARG_COUNT && std::string(argv[3]) == "StartSession")
    {
        serve(argv);
    }
    emit_line(Stream::ERR, "Unknown operation or invalid arguments for the session-manager-plugin stand-in.");
    return 1;
}
