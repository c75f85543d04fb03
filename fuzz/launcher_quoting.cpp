// The launcher's quoting. A shell-quoted value reads back as exactly that one word under POSIX shell rules;
// a value quoted for a refusal stays one line of valid UTF-8 with every quote and backslash escaped; and
// a shell spec built from the input is either refused with such a one-line message or rendered into a
// script whose exec line reads back as the aws program and its arguments.
// The input holds the ShellSpec fields, separated by NUL bytes: instance id, profile, region, document,
// command, display name.

#include "fuzz_support.h"

#include "aws/api/shell_words.h"
#include "core/text.h"
#include "sessions/launcher_scripts.h"

#include <vector>

using namespace velmora;
using velmora::aws::api::split_shell_words;

namespace
{

void check_message_value(std::string_view quoted)
{
    fuzz::check(!core::first_invalid_utf8(quoted).has_value(), "a quoted value is not UTF-8");
    for (std::size_t i = 0; i < quoted.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(quoted[i]);
        fuzz::check(byte >= 0x20 && byte != 0x7F, "a quoted value holds a control character");
        if (quoted[i] == '\\')
        {
            ++i; // the escaped character
            continue;
        }
        fuzz::check(quoted[i] != '\'', "a quote left unescaped");
    }
    // A trailing lone backslash would escape the closing quote of the message.
    std::size_t backslashes = 0;
    for (auto it = quoted.rbegin(); it != quoted.rend() && *it == '\\'; ++it)
    {
        ++backslashes;
    }
    fuzz::check(backslashes % 2 == 0, "a quoted value ends in a lone backslash");
}

void check_refusal(const core::TarnlinkError& error)
{
    const std::string message = error.message();
    fuzz::check(!core::first_invalid_utf8(message).has_value(), "a refusal is not UTF-8");
    fuzz::check(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos,
                "a refusal is more than one line");
}

std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> out;
    while (true)
    {
        const auto [head, tail] = fuzz::split_once(text, std::string_view("\0", 1));
        out.push_back(head);
        if (head.size() == text.size())
        {
            return out;
        }
        text = tail;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    const std::vector<std::string> words = split_shell_words(sessions::shell_quote(text));
    fuzz::check(words.size() == 1 && words.front() == text, "a shell-quoted value does not read back as itself");
    check_message_value(sessions::quote_for_message(text));

    const auto parts = fields(text);
    const auto part = [&parts](std::size_t i) { return std::string(i < parts.size() ? parts[i] : ""); };
    sessions::ShellSpec spec;
    spec.instance_id = part(0);
    spec.profile = part(1);
    spec.aws_binary = "/opt/aws cli/bin/aws";
    spec.region = part(2);
    spec.document = parts.size() > 3 ? std::optional(part(3)) : std::nullopt;
    spec.command = part(4);
    spec.display_name = part(5);
    try
    {
        const std::string script = sessions::render_script(spec);
        const std::size_t exec = script.find("\nexec ");
        fuzz::check(exec != std::string::npos && script.back() == '\n', "a script without its exec line");
        std::vector<std::string> expected{"exec", spec.aws_binary.string()};
        for (const std::string& arg : sessions::session_args(spec))
        {
            expected.push_back(arg);
        }
        fuzz::check(split_shell_words(std::string_view(script).substr(exec + 1)) == expected,
                    "the exec line does not read back as the command");
    }
    catch (const sessions::ShellLaunchError& error)
    {
        check_refusal(error);
    }
    try
    {
        (void)sessions::render_script(sessions::ProfileSetupSpec{part(1), sessions::ProfileSetupKind::SSO, "aws"});
    }
    catch (const sessions::ProfileSetupError& error)
    {
        check_refusal(error);
    }
    return 0;
}
