/*
 * Runs an interactive session that imitates a remote shell without executing anything. It turns
 * SIGINT into a flag, prints a banner, then loops: prompt, take a line (scripted input first, then
 * the keyboard), look up a canned reply, print it. The loop ends at exit, logout or end of input,
 * after which the session's commands go to an optional JSON marker file and the process quits.
 * Replies derive from the session's target and region, apart from the clock reading for date.
 */
#include "demo_shell.h"

#include "fake_common.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string_view>

namespace velmora::fake
{
namespace
{

constexpr const char* USER = "ssm-user";

// Set in the signal handler and cleared by read_line, so it has the type a handler may write to.
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int /*number*/)
{
    interrupted = 1;
}

// Writes straight to the descriptor, so a prompt without a newline shows at once. Short writes
// continue where they stopped; a failure other than EINTR drops the rest silently.
void put(std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0)
        {
            if (written < 0 && errno == EINTR)
            {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
    {
        return {};
    }
    // The last search can't fail, since a non-blank character was found above: "  id " gives first
    // 2, last 3, length 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string prompt(const DemoShell& shell)
{
    return fmt::format("[{}@{} ~]$ ", USER, demo_host(shell.target));
}

// One line from standard input; absent at its end. Ctrl-C gives an empty line, as a shell starts over.
std::optional<std::string> read_line()
{
    std::string line;
    char c = 0;
    for (;;)
    {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got == 1)
        {
            if (c == '\n')
            {
                return line;
            }
            line.push_back(c);
            continue;
        }
        // Must come before the plain EINTR retry, which would swallow the Ctrl-C. The half-typed
        // line is dropped, and an empty string rather than nullopt keeps the session going.
        if (got < 0 && errno == EINTR && interrupted != 0)
        {
            interrupted = 0;
            put("^C\n");
            return std::string();
        }
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        // Input ending without a newline still yields its last line; the next call then reports
        // the end.
        return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
}

void write_marker(const DemoShell& shell, const std::vector<std::string>& commands)
{
    if (shell.marker_file.empty())
    {
        return;
    }
    const nlohmann::json record = {{"session_id", shell.session_id}, {"target", shell.target}, {"commands", commands}};
    std::ofstream out(shell.marker_file, std::ios::trunc);
    out << record.dump() << '\n';
}

} // namespace

std::string demo_host(const std::string& target)
{
    unsigned hash = 2166136261U;
    for (const char c : target)
    {
        // The cast keeps bytes above 127 from sign-extending where char is signed, so a target
        // hashes alike on every platform.
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    }
    // The third number falls in 1..250 and the fourth in 4..253. Target "a" hashes to 3826002220,
    // giving ip-10-0-72-224.
    return fmt::format("ip-10-0-{}-{}", (hash >> 8U) % 250U + 1U, hash % 250U + 4U);
}

DemoReply demo_reply(const DemoShell& shell, const std::string& command_line)
{
    const std::string command = trim(command_line);
    const std::string host = demo_host(shell.target);
    if (command == "exit" || command == "logout")
    {
        return {true, {}};
    }
    if (command.empty())
    {
        return {};
    }
    if (command == "hostname")
    {
        return {false, {fmt::format("{}.{}.compute.internal", host, shell.region)}};
    }
    if (command == "whoami")
    {
        return {false, {USER}};
    }
    if (command == "pwd")
    {
        return {false, {fmt::format("/home/{}", USER)}};
    }
    if (command == "uname" || command == "uname -a")
    {
        return {false,
                {command == "uname" ? "Linux" : fmt::format("Linux {} 6.1.0-demo #1 SMP x86_64 GNU/Linux", host)}};
    }
    if (command == "id")
    {
        return {false, {fmt::format("uid=1001({0}) gid=1001({0}) groups=1001({0})", USER)}};
    }
    if (command == "date")
    {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char text[64] = {};
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y", &utc);
        return {false, {text}};
    }
    if (command == "help")
    {
        return {false,
                {"Velmora demo shell. It answers these from fixed texts and runs nothing:",
                 "  hostname  whoami  id  pwd  uname [-a]  date  help  exit"}};
    }
    // Without a space, find returns npos and substr keeps the whole command; "ls -la" gives "ls".
    const std::string word = command.substr(0, command.find(' '));
    return {false, {fmt::format("demo: {}: not available in this demo (nothing runs here). Type help.", word)}};
}

void run_demo_shell(const DemoShell& shell)
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr); // no SA_RESTART: a read is interrupted and the prompt starts over

    put(fmt::format("\nStarting session with SessionId: {}\n", shell.session_id));
    put("+------------------------------------------------------------------------+\n"
        "| Velmora demo: a stand-in for aws, not a real instance. Nothing you     |\n"
        "| type here runs on this machine or on AWS. Try hostname, whoami, exit.  |\n"
        "+------------------------------------------------------------------------+\n");

    std::vector<std::string> seen;
    std::size_t scripted = 0;
    for (;;)
    {
        put(prompt(shell));
        std::optional<std::string> line;
        if (scripted < shell.scripted_input.size())
        {
            line = shell.scripted_input[scripted++];
            // Echoed here because no terminal does it for scripted lines.
            put(*line + "\n");
        }
        else
        {
            line = read_line();
            if (!line)
            {
                put("exit\n");
                break;
            }
        }
        const DemoReply reply = demo_reply(shell, *line);
        // Recorded before the check for the end, so a typed exit is in the marker too; blank lines
        // and end of input are not.
        if (!trim(*line).empty())
        {
            seen.push_back(trim(*line));
        }
        if (reply.ends)
        {
            break;
        }
        for (const std::string& text : reply.lines)
        {
            put(text + "\n");
        }
    }
    put(fmt::format("\n\nExiting session with sessionId: {}.\n\n", shell.session_id));
    write_marker(shell, seen);
    quit(0);
}

} // namespace velmora::fake
