/*
 * Prints the launcher script for a shell on an instance, without writing it to disk. The options
 * are checked first, then copied into a ShellSpec whose own defaults stand wherever an option was
 * not given, and the spec is rendered. Conflicting or missing options are usage errors for the
 * dispatcher; a value refused while rendering becomes a JSON error with status 1. On success the
 * output is the plain script, not JSON.
 */
#include "failure_output.h"
#include "options.h"
#include "subcommand.h"

#include "sessions/launcher_scripts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Options that take one value. --bin-dir and --no-document are left out because the parser needs
// them in its separate lists for repeated options and flags.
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

int run_shell_script(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 1> repeated_options{BIN_DIR};
    constexpr std::array<std::string_view, 1> flag_options{NO_DOCUMENT};
    const Options options = parse_options(args, VALUE_OPTIONS, repeated_options, flag_options);
    const bool no_document = options.has_flag(NO_DOCUMENT);
    if (options.help)
    {
        out << SHELL_SCRIPT_USAGE;
        return 0;
    }
    std::vector<std::string> missing;
    // Checks only that each option was given, not what it holds. With --instance alone, the
    // message lists "--profile, --aws" together.
    for (const std::string_view name : {INSTANCE, PROFILE, AWS})
    {
        if (!options.value(name))
        {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty())
    {
        throw UsageError(fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
    }
    // The parser keeps flags and values apart and knows of no conflicts, so the clash is caught
    // here. The order of the two on the command line makes no difference.
    if (no_document && options.value(DOCUMENT))
    {
        throw UsageError(fmt::format("argument {}: not allowed with argument {}", NO_DOCUMENT, DOCUMENT));
    }

    sessions::ShellSpec spec;
    spec.instance_id = *options.value(INSTANCE);
    spec.profile = *options.value(PROFILE);
    spec.aws_binary = *options.value(AWS);
    spec.region = options.value(REGION);
    // There are three cases: --no-document clears the document, --document D replaces it, and with
    // neither the spec keeps its default. Clearing therefore has to be explicit, since leaving the
    // field alone would select the default document and not a plain session.
    if (no_document)
    {
        spec.document.reset();
    }
    else if (const auto document = options.value(DOCUMENT))
    {
        spec.document = document;
    }
    // Without --command the spec's default command is assigned back to itself. An empty
    // "--command=" counts as given and replaces the default with empty text.
    spec.command = options.value(COMMAND).value_or(spec.command);
    const std::vector<std::string> bin_dirs = options.list(BIN_DIR);
    // Command-line order is kept, so "--bin-dir a --bin-dir b" gives a before b. Order matters for
    // directories that go on PATH, where the first match is the one that runs.
    spec.bin_dirs.assign(bin_dirs.begin(), bin_dirs.end());
    spec.display_name = options.value(DISPLAY_NAME);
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
