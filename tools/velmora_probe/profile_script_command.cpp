/*
 * Prints the launcher script that would add an AWS profile, without writing it to disk. Missing
 * options and an unknown kind are usage errors for the dispatcher; a value refused while rendering
 * becomes a JSON error with status 1. On success the output is the plain script, not JSON.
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

constexpr std::string_view NAME = "--name";
constexpr std::string_view KIND = "--kind";
constexpr std::string_view AWS = "--aws";

constexpr std::string_view PROFILE_SCRIPT_USAGE =
    "usage: velmora-probe profile-script --name N --kind static|sso --aws PATH\n"
    "\n"
    "Prints the launcher script Velmora would write to add an AWS profile with the AWS CLI's own\n"
    "prompts, without writing it. A refused name prints {\"error_class\", \"cause\", \"next_action\"}\n"
    "and exits 1.\n"
    "\n"
    "options:\n"
    "  --name N          the new profile's name\n"
    "  --kind KIND       static (aws configure) or sso (aws configure sso)\n"
    "  --aws PATH        the aws program the script runs\n"
    "  -h, --help        show this help and exit\n";

int run_profile_script(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 3> value_options{NAME, KIND, AWS};
    const Options options = parse_options(args, value_options);
    if (options.help)
    {
        out << PROFILE_SCRIPT_USAGE;
        return 0;
    }
    // Gathers all the missing names before failing, so one message covers them: "--name N" alone
    // reports "--kind, --aws". Only presence is tested, so "--name=" counts as given.
    std::vector<std::string> missing;
    for (const std::string_view name : value_options)
    {
        if (!options.values.contains(std::string(name)))
        {
            missing.emplace_back(name);
        }
    }
    if (!missing.empty())
    {
        throw UsageError(fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
    }
    // The loop above has shown that each key exists, so at() cannot throw here or below. The
    // reference points into options, which lives until the function returns.
    const std::string& kind_text = options.values.at(std::string(KIND));
    const auto kind = sessions::profile_setup_kind_from_text(kind_text);
    // For "--kind foo" the conversion gives nothing, and the message names the option, the text
    // "foo" and the two choices.
    if (!kind)
    {
        throw UsageError(
            fmt::format("argument {}: invalid choice: '{}' (choose from 'static', 'sso')", KIND, kind_text));
    }
    const sessions::ProfileSetupSpec spec{options.values.at(std::string(NAME)), *kind,
                                          options.values.at(std::string(AWS))};
    try
    {
        out << sessions::render_script(spec);
        return 0;
    }
    catch (const sessions::ProfileSetupError&)
    {
        return print_failure(std::current_exception(), spec.profile_name, out);
    }
}

} // namespace

const Subcommand PROFILE_SCRIPT_COMMAND{
    .name = "profile-script",
    .summary = "print the launcher script that adds an AWS profile",
    .usage = PROFILE_SCRIPT_USAGE,
    .run = run_profile_script,
};

} // namespace velmora::probe
