// fake-aws-endpoint --scenario FILE [--port N] [--request-log FILE]
// Serves the scenario on 127.0.0.1, prints {"port": N} once listening, and stops on SIGTERM or SIGINT.

#include "fake_aws_server.h"

#include "core/atomic_file.h"
#include "core/json_text.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace
{

// Lets the starter tell wrong arguments from a failure while loading or serving, which exits with
// 1.
constexpr int USAGE_EXIT = 2;

struct Arguments
{
    std::string scenario;
    int port = 0;
    std::optional<std::string> request_log;
};

// A type of its own, so main can answer bad arguments with the usage text and leave other
// exceptions to its second handler.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void usage(const std::string& problem)
{
    throw UsageError(problem);
}

// Reads options strictly in pairs of name and value. When an option is repeated the last value
// wins.
Arguments parse_arguments(int argc, char** argv)
{
    Arguments arguments;
    bool have_scenario = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        // Checked before the name is looked at, because every option takes a value; the ++i below
        // can then not run past argv.
        if (i + 1 >= argc)
        {
            usage(option + " needs a value");
        }
        const std::string value = argv[++i];
        if (option == "--scenario")
        {
            arguments.scenario = value;
            have_scenario = true;
        }
        else if (option == "--port")
        {
            // from_chars must consume the whole text: "80x" stops at the x and is refused, as are
            // an empty value and a number too large for int. "-1" parses and is then caught by the
            // range test.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), arguments.port);
            if (error != std::errc() || end != value.data() + value.size() || arguments.port < 0 ||
                arguments.port > 65535)
            {
                usage("--port expects 0..65535");
            }
        }
        else if (option == "--request-log")
        {
            arguments.request_log = value;
        }
        else
        {
            usage("unknown option " + option);
        }
    }
    // A flag, not a test for empty text, so an explicitly empty value counts as given.
    if (!have_scenario)
    {
        usage("--scenario is required");
    }
    return arguments;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    try
    {
        arguments = parse_arguments(argc, argv);
    }
    catch (const UsageError& error)
    {
        fmt::print(stderr,
                   "fake-aws-endpoint: {}\nusage: fake-aws-endpoint --scenario FILE [--port N] [--request-log FILE]\n",
                   error.what());
        return USAGE_EXIT;
    }
    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // sigwait needs the signals blocked; otherwise their default action would end the process
    // before server.stop() runs. Threads created later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try
    {
        const auto scenario = velmora::core::parse_json_text(velmora::core::read_file(arguments.scenario));
        velmora::fake_aws::ServerOptions options;
        if (arguments.request_log)
        {
            options.request_log = *arguments.request_log;
        }
        velmora::fake_aws::FakeAwsServer server(scenario, options);
        const int port = server.start(arguments.port);
        // The starter reads the port from this line; without it there is nothing to serve.
        if (std::printf("{\"port\": %d}\n", port) < 0 || std::fflush(stdout) != 0)
        {
            return 1;
        }
        int received = 0;
        // The main thread sleeps here while the server's own thread answers requests. A stop
        // signal that arrived during start-up stays pending and is picked up at once, so it is not
        // lost.
        sigwait(&stop_signals, &received);
        server.stop();
    }
    catch (const std::exception& error)
    {
        static_cast<void>(std::fprintf(stderr, "fake-aws-endpoint: %s\n", error.what()));
        return 1;
    }
    return 0;
}
