#pragma once

// The stand-in's interactive session: what `aws ssm start-session` without a port-forwarding document shows
// in a terminal, with a small, clearly labelled demo prompt. It answers a few commands from fixed texts and
// never runs anything on this machine.

#include <string>
#include <vector>

namespace velmora::fake
{

struct DemoShell
{
    std::string session_id;
    std::string target;
    std::string region;
    std::string profile;
    // Typed before the keyboard is read, each echoed after the prompt (FAKE_AWS_SHELL_INPUT, split at ';').
    std::vector<std::string> scripted_input;
    // Written when the session ends, with the commands it saw (FAKE_AWS_SHELL_MARKER).
    std::string marker_file;
};

// The demo's answer to one command line; absent for the commands that end the session.
struct DemoReply
{
    bool ends = false;
    std::vector<std::string> lines;
};
DemoReply demo_reply(const DemoShell& shell, const std::string& command_line);

// The host name the demo pretends to be on, the same for every session on one target.
std::string demo_host(const std::string& target);

// Banner, prompt loop on standard input, and the real tool's closing lines; exits 0.
[[noreturn]] void run_demo_shell(const DemoShell& shell);

} // namespace velmora::fake
