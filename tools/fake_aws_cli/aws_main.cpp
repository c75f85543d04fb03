// Stand-in for the AWS command-line interface (`aws`, version 2) in tests, demos and benchmarks.
//
// Understands `--version`, `configure ...` (recorded, exit 0), `sso login` (the device prompt, then a token in the
// cache file FAKE_AWS_SSO_TOKEN_FILE names; README.md lists its switches), `ssm start-session` for the two
// port-forwarding documents, and an interactive `ssm start-session` (no document, or a shell document) that
// shows a labelled demo prompt (demo_shell.h); anything else is a parameter error (exit 252, as the real tool).
// A session runs in a `session-manager-plugin` found by name on PATH, started as our child in our
// process group, unless FAKE_AWS_INLINE=1 makes this process serve it. Environment switches:
//
//   FAKE_AWS_ARGV_FILE          append each invocation's argv as one JSON array line to this file
//   FAKE_AWS_VERSION_TEXT       --version line (default "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64";
//                               empty: print nothing)
//   FAKE_AWS_VERSION_STREAM     stdout (default) or stderr
//   FAKE_AWS_VERSION_EXIT       --version exit status (default 0)
//   FAKE_AWS_VERSION_HANG=1     --version never returns
//   FAKE_AWS_FAIL               target-not-connected | access-denied | expired-token | plugin-not-found: print that
//                               failure to stderr instead of starting a session
//   FAKE_AWS_FAIL_EXIT          status for FAKE_AWS_FAIL (default 255)
//   FAKE_AWS_FAIL_DELAY_MS      wait before failing
//   FAKE_AWS_OFFLINE_TARGETS    comma-separated targets whose sessions fail as target-not-connected
//   FAKE_AWS_SESSION_ID         session id (default "velmora-fake-" and 12 random hex digits)
//   FAKE_AWS_INLINE=1           serve the session here, without a plugin child
//   FAKE_AWS_DIE_WITH_PARENT=1  a session ends when the program that started us dies, even by SIGKILL, so a
//                               crashed test leaves no tunnel behind
//   FAKE_AWS_SHELL_INPUT        interactive: command lines typed before the keyboard is read, split at ';'
//   FAKE_AWS_SHELL_MARKER       interactive: file written when the session ends (JSON: id, target, commands)
// Session behaviour (read by whichever process serves the session) is listed in session.h / README.md.

#include "demo_shell.h"
#include "fake_common.h"
#include "session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace velmora::fake
{

namespace
{

constexpr int PARAMETER_ERROR_EXIT = 252;
constexpr int GENERAL_ERROR_EXIT = 255;
constexpr const char* DEFAULT_VERSION = "aws-cli/2.15.0 Python/3.11.6 Linux/6.1 exe/x86_64";
constexpr const char* DOCUMENT_LOCAL = "AWS-StartPortForwardingSession";
constexpr const char* DOCUMENT_REMOTE_HOST = "AWS-StartPortForwardingSessionToRemoteHost";
// Shell sessions: no document (SSM's default shell), or the documents a shell launch names.
const std::set<std::string> SHELL_DOCUMENTS = {"", "AWS-StartInteractiveCommand", "SSM-SessionManagerRunShell"};
constexpr const char* PLUGIN_NOT_FOUND =
    "SessionManagerPlugin is not found. Please refer to SessionManager Documentation here: "
    "http://docs.aws.amazon.com/console/systems-manager/session-manager-plugin-not-found";

const std::set<std::string> VALUE_OPTIONS = {
    "profile", "region", "output", "endpoint-url", "target",           "document-name",       "parameters",
    "reason",  "query",  "color",  "ca-bundle",    "cli-read-timeout", "cli-connect-timeout",
};
const std::set<std::string> FLAG_OPTIONS = {
    "debug",           "no-verify-ssl",   "no-paginate",        "no-cli-pager",
    "no-sign-request", "cli-auto-prompt", "no-cli-auto-prompt", "no-browser",
};

struct Invocation
{
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
};

[[noreturn]] void parameter_error(const std::string& message)
{
    for (const char* line : {"", "usage: aws [options] <command> <subcommand> [<subcommand> ...] [parameters]",
                             "To see help text, you can run:", "", "  aws help", "  aws <command> help",
                             "  aws <command> <subcommand> help", ""})
    {
        emit_line(Stream::ERR, line);
    }
    emit_line(Stream::ERR, "aws: error: " + message);
    quit(PARAMETER_ERROR_EXIT);
}

Invocation parse_invocation(const std::vector<std::string>& args)
{
    Invocation invocation;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg.rfind("--", 0) != 0)
        {
            invocation.words.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos)
        {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (FLAG_OPTIONS.count(name) != 0 && !value)
        {
            invocation.options[name] = "";
            continue;
        }
        if (VALUE_OPTIONS.count(name) == 0)
        {
            parameter_error("Unknown options: " + arg);
        }
        if (!value)
        {
            if (i + 1 >= args.size())
            {
                parameter_error(fmt::format("argument --{}: expected one argument", name));
            }
            value = args[++i];
        }
        invocation.options[name] = *value;
    }
    return invocation;
}

std::optional<std::string> option(const Invocation& invocation, const std::string& name)
{
    const auto it = invocation.options.find(name);
    return it == invocation.options.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string region_of(const Invocation& invocation)
{
    if (auto region = option(invocation, "region"); region && !region->empty())
    {
        return *region;
    }
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    {
        if (auto region = env_text(name); region && !region->empty())
        {
            return *region;
        }
    }
    return "us-east-1";
}

// The local port from {"localPortNumber": ["15432"], ...}; 0 when not given (the plugin then picks one).
int local_port_of(const nlohmann::json& parameters)
{
    const auto it = parameters.find("localPortNumber");
    if (it == parameters.end())
    {
        return 0;
    }
    const nlohmann::json& value = it->is_array() && it->size() == 1 ? it->front() : *it;
    long port = -1;
    if (value.is_string())
    {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        port = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0')
        {
            port = -1;
        }
    }
    else if (value.is_number_integer())
    {
        port = value.get<long>();
    }
    if (port < 0 || port > 65535)
    {
        parameter_error("invalid localPortNumber in --parameters: " + it->dump());
    }
    return static_cast<int>(port);
}

nlohmann::json parse_parameters(const std::string& text)
{
    try
    {
        nlohmann::json parameters = nlohmann::json::parse(text);
        if (parameters.is_object())
        {
            return parameters;
        }
    }
    catch (const nlohmann::json::exception&)
    {}
    emit_line(Stream::ERR, "");
    emit_line(Stream::ERR, "Error parsing parameter '--parameters': Invalid JSON: Expecting value");
    emit_line(Stream::ERR, "JSON received: " + text);
    quit(PARAMETER_ERROR_EXIT);
}

[[noreturn]] void fail_as_asked(const std::string& failure, const std::string& target, const std::string& region)
{
    if (const auto delay = env_ms("FAKE_AWS_FAIL_DELAY_MS"))
    {
        ::usleep(static_cast<useconds_t>(delay->count() * 1000));
    }
    std::string message;
    if (failure == "target-not-connected")
    {
        message = fmt::format("An error occurred (TargetNotConnected) when calling the StartSession operation: "
                              "{} is not connected.",
                              target);
    }
    else if (failure == "access-denied")
    {
        message = fmt::format("An error occurred (AccessDeniedException) when calling the StartSession operation: "
                              "User: arn:aws:sts::123456789012:assumed-role/velmora-fake/tester is not authorized "
                              "to perform: ssm:StartSession on resource: arn:aws:ec2:{}:123456789012:instance/{}",
                              region, target);
    }
    else if (failure == "expired-token")
    {
        message = "An error occurred (ExpiredTokenException) when calling the StartSession operation: The security "
                  "token included in the request is expired";
    }
    else if (failure == "plugin-not-found")
    {
        message = PLUGIN_NOT_FOUND;
    }
    else
    {
        emit_line(Stream::ERR, fmt::format("fake aws: unknown FAKE_AWS_FAIL \"{}\"", failure));
        quit(2);
    }
    emit_line(Stream::ERR, "");
    emit_line(Stream::ERR, message);
    quit(static_cast<int>(env_number("FAKE_AWS_FAIL_EXIT").value_or(GENERAL_ERROR_EXIT)));
}

volatile sig_atomic_t plugin_pid = 0;

// The group signal reaches the plugin already; this covers a signal sent to our pid alone.
void forward_to_plugin(int number)
{
    const int saved = errno;
    if (plugin_pid > 0)
    {
        ::kill(static_cast<pid_t>(plugin_pid), number);
    }
    if (number == SIGTERM)
    {
        (void)::signal(SIGTERM, SIG_DFL);
        (void)::raise(SIGTERM);
    }
    errno = saved;
}

[[noreturn]] void run_with_plugin(const std::vector<std::string>& plugin_args, const SessionSettings& settings)
{
    apply_ignored_signals(settings);
    std::vector<char*> argv;
    argv.reserve(plugin_args.size() + 1);
    for (const auto& arg : plugin_args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Our environment plus our pid, so the plugin can tell whether we are still there (its parent-death guard).
    std::string parent = "FAKE_PLUGIN_PARENT_PID=" + std::to_string(::getpid());
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        if (std::string_view(*entry).rfind("FAKE_PLUGIN_PARENT_PID=", 0) != 0)
        {
            envp.push_back(*entry);
        }
    }
    envp.push_back(parent.data());
    envp.push_back(nullptr);
    // The forwarding handlers go in before the spawn, with both signals held until plugin_pid is set: a
    // group signal that arrives as soon as the plugin has printed its ready lines must not find us with
    // the default action still in place.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &forwarded, &previous);
    for (const int number : {SIGINT, SIGTERM})
    {
        if ((number == SIGINT && !settings.ignore_sigint) || (number == SIGTERM && !settings.ignore_sigterm))
        {
            struct sigaction action = {};
            action.sa_handler = forward_to_plugin;
            sigemptyset(&action.sa_mask);
            sigaction(number, &action, nullptr);
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        emit_line(Stream::ERR, "");
        emit_line(Stream::ERR, rc == ENOENT ? std::string(PLUGIN_NOT_FOUND)
                                            : fmt::format("Could not start session-manager-plugin: {}",
                                                          std::generic_category().message(rc)));
        quit(GENERAL_ERROR_EXIT);
    }
    plugin_pid = pid;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0)
    {
        if (errno != EINTR)
        {
            quit(GENERAL_ERROR_EXIT);
        }
    }
    if (WIFSIGNALED(raw))
    {
        (void)::signal(WTERMSIG(raw), SIG_DFL);
        (void)::raise(WTERMSIG(raw));
        quit(128 + WTERMSIG(raw));
    }
    quit(WEXITSTATUS(raw));
}

std::vector<std::string> split_input(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty())
    {
        const std::size_t end = std::min(text.find(';', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// FAKE_AWS_FAIL for every target, else target-not-connected for an offline one.
std::optional<std::string> failure_for(const std::string& target)
{
    if (const auto failure = env_text("FAKE_AWS_FAIL"); failure && !failure->empty())
    {
        return failure;
    }
    const std::string offline = "," + env_text("FAKE_AWS_OFFLINE_TARGETS").value_or("") + ",";
    if (offline.find("," + target + ",") != std::string::npos)
    {
        return "target-not-connected";
    }
    return std::nullopt;
}

// The shell's command parameter is not read: the demo never runs it.
[[noreturn]] void start_shell(const Invocation& invocation, const std::string& target)
{
    const std::string region = region_of(invocation);
    if (const auto failure = failure_for(target))
    {
        fail_as_asked(*failure, target, region);
    }
    DemoShell shell;
    shell.session_id = env_text("FAKE_AWS_SESSION_ID").value_or("");
    if (shell.session_id.empty())
    {
        shell.session_id = random_session_id();
    }
    shell.target = target;
    shell.region = region;
    shell.profile = option(invocation, "profile").value_or("default");
    shell.scripted_input = split_input(env_text("FAKE_AWS_SHELL_INPUT").value_or(""));
    shell.marker_file = env_text("FAKE_AWS_SHELL_MARKER").value_or("");
    run_demo_shell(shell);
}

[[noreturn]] void start_session(const Invocation& invocation)
{
    const auto target = option(invocation, "target");
    if (!target)
    {
        parameter_error("the following arguments are required: --target");
    }
    const std::string document = option(invocation, "document-name").value_or("");
    if (SHELL_DOCUMENTS.count(document) != 0)
    {
        start_shell(invocation, *target);
    }
    if (document != DOCUMENT_LOCAL && document != DOCUMENT_REMOTE_HOST)
    {
        parameter_error(fmt::format("this stand-in only forwards ports (--document-name {} or {})", DOCUMENT_LOCAL,
                                    DOCUMENT_REMOTE_HOST));
    }
    const nlohmann::json parameters = parse_parameters(option(invocation, "parameters").value_or("{}"));
    const int local_port = local_port_of(parameters);
    const std::string region = region_of(invocation);
    if (const auto failure = failure_for(*target))
    {
        fail_as_asked(*failure, *target, region);
    }
    std::string session_id = env_text("FAKE_AWS_SESSION_ID").value_or("");
    if (session_id.empty())
    {
        session_id = random_session_id();
    }
    const SessionSettings settings = SessionSettings::from_environment(session_id, local_port, *target);
    if (env_flag("FAKE_AWS_INLINE"))
    {
        run_session(settings);
    }
    // The argument shape the real tool hands its plugin.
    const nlohmann::json response = {
        {"SessionId", session_id},
        {"TokenValue", "velmora-fake-token"},
        {"StreamUrl", fmt::format("wss://ssmmessages.{}.amazonaws.com/v1/data-channel/{}", region, session_id)}};
    const nlohmann::json request = {{"Target", *target}, {"DocumentName", document}, {"Parameters", parameters}};
    run_with_plugin({"session-manager-plugin", response.dump(), region, "StartSession",
                     option(invocation, "profile").value_or(""), request.dump(),
                     fmt::format("https://ssm.{}.amazonaws.com", region)},
                    settings);
}

std::string utc_text(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// As the CLI's device sign-in: the prompt, then (once "the user" has signed in) the token in the cache.
[[noreturn]] void sso_login(const Invocation& invocation)
{
    const std::string region = env_text("FAKE_AWS_SSO_REGION").value_or("eu-west-1");
    const std::string start_url = env_text("FAKE_AWS_SSO_START_URL").value_or("https://fake.awsapps.com/start");
    if (const auto helper_file = env_text("FAKE_AWS_SSO_HELPER_PID_FILE"))
    {
        // The browser the CLI starts: a second process of the sign-in that Cancel must end as well.
        const pid_t helper = ::fork();
        if (helper == 0)
        {
            sleep_forever();
        }
        write_text_file(*helper_file, std::to_string(helper) + "\n");
    }
    if (option(invocation, "no-browser"))
    {
        emit_line(Stream::OUT, "Browser will not be automatically opened.");
        emit_line(Stream::OUT, "Please visit the following URL:");
    }
    else
    {
        emit_line(Stream::OUT, "Attempting to automatically open the SSO authorization page in your default browser.");
        emit_line(Stream::OUT, "If the browser does not open or you wish to use a different device to authorize this "
                               "request, open the following URL:");
    }
    emit_line(Stream::OUT, "");
    emit_line(Stream::OUT, fmt::format("https://device.sso.{}.amazonaws.com/", region));
    emit_line(Stream::OUT, "");
    emit_line(Stream::OUT, "Then enter the code:");
    emit_line(Stream::OUT, "");
    emit_line(Stream::OUT, env_text("FAKE_AWS_SSO_USER_CODE").value_or("WDKR-QPLM"));
    if (const auto delay = env_ms("FAKE_AWS_SSO_DELAY_MS"))
    {
        ::usleep(static_cast<useconds_t>(delay->count() * 1000));
    }
    if (env_flag("FAKE_AWS_SSO_WAIT"))
    {
        sleep_forever();
    }
    if (env_flag("FAKE_AWS_SSO_FAIL"))
    {
        emit_line(Stream::ERR, "");
        emit_line(Stream::ERR, "An error occurred (AuthorizationPendingException) when calling the CreateToken "
                               "operation: Device authorization expired");
        quit(GENERAL_ERROR_EXIT);
    }
    const auto token_file = env_text("FAKE_AWS_SSO_TOKEN_FILE");
    if (!token_file)
    {
        emit_line(Stream::ERR, "fake aws: sso login needs FAKE_AWS_SSO_TOKEN_FILE");
        quit(2);
    }
    const long lifetime_s = env_number("FAKE_AWS_SSO_EXPIRES_IN_S").value_or(28800);
    const nlohmann::json token = {
        {"startUrl", start_url},
        {"region", region},
        {"accessToken", env_text("FAKE_AWS_SSO_ACCESS_TOKEN").value_or("fake-sso-access-token")},
        {"expiresAt", utc_text(std::chrono::system_clock::now() + std::chrono::seconds(lifetime_s))}};
    // Written beside and renamed over, so a watcher of the old file sees it replaced.
    write_text_file(*token_file + ".tmp", token.dump());
    if (::rename((*token_file + ".tmp").c_str(), token_file->c_str()) != 0)
    {
        emit_line(Stream::ERR, "fake aws: cannot write the token cache file");
        quit(GENERAL_ERROR_EXIT);
    }
    emit_line(Stream::OUT, "Successfully logged into Start URL: " + start_url);
    quit(0);
}

} // namespace

} // namespace velmora::fake

namespace velmora::fake
{
namespace
{

// Only where asked: the orphan tests need sessions that outlive the app that started them.
void die_with_parent_if_asked()
{
    if (!env_flag("FAKE_AWS_DIE_WITH_PARENT"))
    {
        return;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
    {
        quit(1); // it died before the guard was in place
    }
}

int run(int argc, char** argv)
{
    record_argv("FAKE_AWS_ARGV_FILE", argc, argv);
    record_aws_env_names("FAKE_AWS_ENV_NAMES_FILE");
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args)
    {
        if (arg == "--version")
        {
            return run_version("FAKE_AWS", DEFAULT_VERSION);
        }
    }
    const auto first_word =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--", 0) != 0; });
    if (first_word != args.end() && *first_word == "configure")
    {
        return 0; // interactive in the real tool; tests only look at the recorded argv
    }
    const Invocation invocation = parse_invocation(args);
    if (invocation.words.size() == 2 && invocation.words[0] == "ssm" && invocation.words[1] == "start-session")
    {
        die_with_parent_if_asked();
        start_session(invocation);
    }
    if (invocation.words.size() == 2 && invocation.words[0] == "sso" && invocation.words[1] == "login")
    {
        sso_login(invocation);
    }
    if (invocation.words.empty())
    {
        parameter_error("the following arguments are required: command");
    }
    parameter_error(fmt::format("this stand-in does not implement \"{}\"", fmt::join(invocation.words, " ")));
}

} // namespace
} // namespace velmora::fake

int main(int argc, char** argv)
{
    try
    {
        return velmora::fake::run(argc, argv);
    }
    catch (const std::exception& error)
    {
        velmora::fake::emit_line(velmora::fake::Stream::ERR, std::string("fake aws: ") + error.what());
        return 255;
    }
}
