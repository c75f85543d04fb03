#include "failure_output.h"
#include "options.h"
#include "subcommand.h"

#include "sessions/launcher_scripts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::probe
{

namespace
{

constexpr std::string_view INSTANCE = "--instance";
constexpr std::string_view PROFILE = "--profile";
constexpr std::string_view AWS = "--aws";
constexpr std::string_view REGION = "--region";
constexpr std::string_view DOCUMENT = "--document";
constexpr std::string_view COMMAND = "--command";
constexpr std::string_view DISPLAY_NAME = "--display-name";
constexpr std::string_view BIN_DIR = "--bin-dir";
constexpr std::string_view NO_DOCUMENT = "--no-document";

constexpr std::array<std::string_view, 7> VALUE_OPTIONS{INSTANCE, PROFILE, AWS,         REGION,
                                                        DOCUMENT, COMMAND, DISPLAY_NAME};

constexpr std::string_view SHELL_SCRIPT_USAGE =
    "usage: velmora-probe shell-script --instance ID --profile P --aws PATH [--region R]\n"
    "                                  [--document D | --no-document] [--command C] [--bin-dir D]...\n"
    "                                  [--display-name N]\n"
    "\n"
    "Prints the launcher script Velmora would write for a shell on an instance, without writing it.\n"
    "A refused value prints {\"error_class\", \"cause\", \"next_action\"} and exits 1.\n"
    "\n"
    "options:\n"
    "  --instance ID         the instance id (i-... or mi-...)\n"
    "  --profile P           the AWS profile\n"
    "  --aws PATH            the aws program the script runs\n"
    "  --region R            the region (default: the profile's)\n"
    "  --document D          the SSM document (default: AWS-StartInteractiveCommand)\n"
    "  --no-document         a plain session with SSM's default shell document\n"
    "  --command C           the command for the document (default: cd ~ && bash)\n"
    "  --bin-dir D           a directory to put first on PATH; repeat for more\n"
    "  --display-name N      the name for the banner instead of the instance id\n"
    "  -h, --help            show this help and exit\n";

std::optional<std::string> value_of(const Options& options, std::string_view name)
{
    const auto it = options.values.find(std::string(name));
    return it == options.values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

struct ShellOptions
{
    Options options;
    std::vector<std::filesystem::path> bin_dirs;
    bool no_document = false;
};

// The repeatable --bin-dir and the --no-document flag, which the shared parser has no notion of; a value of
// another option goes along with it whatever it looks like.
ShellOptions parse_shell_options(const std::vector<std::string>& args)
{
    const auto takes_value = [](std::string_view arg) {
        return std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), arg) != VALUE_OPTIONS.end();
    };
    ShellOptions parsed;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == NO_DOCUMENT)
        {
            parsed.no_document = true;
        }
        else if (arg == BIN_DIR)
        {
            if (i + 1 >= args.size())
            {
                throw UsageError(fmt::format("argument {}: expected one argument", BIN_DIR));
            }
            parsed.bin_dirs.emplace_back(args[++i]);
        }
        else if (arg.starts_with(std::string(BIN_DIR) + "="))
        {
            parsed.bin_dirs.emplace_back(arg.substr(BIN_DIR.size() + 1));
        }
        else
        {
            rest.push_back(arg);
            if (takes_value(arg) && i + 1 < args.size())
            {
                rest.push_back(args[++i]);
            }
        }
    }
    parsed.options = parse_options(rest, VALUE_OPTIONS);
    return parsed;
}

int run_shell_script(const std::vector<std::string>& args, std::ostream& out)
{
    const ShellOptions parsed = parse_shell_options(args);
    const Options& options = parsed.options;
    if (options.help)
    {
        out << SHELL_SCRIPT_USAGE;
        return 0;
    }
    std::vector<std::string> missing;
    for (const std::string_view name : {INSTANCE, PROFILE, AWS})
    {
        if (!value_of(options, name))
        {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty())
    {
        throw UsageError(fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
    }
    if (parsed.no_document && value_of(options, DOCUMENT))
    {
        throw UsageError(fmt::format("argument {}: not allowed with argument {}", NO_DOCUMENT, DOCUMENT));
    }

    sessions::ShellSpec spec;
    spec.instance_id = *value_of(options, INSTANCE);
    spec.profile = *value_of(options, PROFILE);
    spec.aws_binary = *value_of(options, AWS);
    spec.region = value_of(options, REGION);
    if (parsed.no_document)
    {
        spec.document.reset();
    }
    else if (const auto document = value_of(options, DOCUMENT))
    {
        spec.document = document;
    }
    spec.command = value_of(options, COMMAND).value_or(spec.command);
    spec.bin_dirs = parsed.bin_dirs;
    spec.display_name = value_of(options, DISPLAY_NAME);
    try
    {
        out << sessions::render_script(spec);
        return 0;
    }
    catch (const sessions::ShellLaunchError&)
    {
        return print_failure(std::current_exception(), spec.profile, out);
    }
}

} // namespace

const Subcommand SHELL_SCRIPT_COMMAND{
    .name = "shell-script",
    .summary = "print the launcher script for a shell on an instance",
    .usage = SHELL_SCRIPT_USAGE,
    .run = run_shell_script,
};

} // namespace velmora::probe
