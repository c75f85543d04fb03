/*
 * Prints the AWS profiles found in the config and credentials files as a JSON array, in the order
 * the enumeration returns them. It needs no --profile option and creates no AWS client. Failures
 * while reading are printed as an error object with status 1.
 */
#include "failure_output.h"
#include "options.h"
#include "subcommand.h"

#include "aws/profiles.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/preflight.h"

#include <array>

namespace velmora::probe
{

namespace
{

constexpr std::string_view CONFIG_FILE = "--config-file";
constexpr std::string_view CREDENTIALS_FILE = "--credentials-file";

constexpr std::string_view PROFILES_USAGE =
    "usage: velmora-probe profiles [--config-file FILE] [--credentials-file FILE]\n"
    "\n"
    "Lists the AWS profiles the way Velmora does (default first, then by name) as\n"
    "[{\"name\", \"region\", \"is_sso\"}]. Reads the files only: no network call, no credential check.\n"
    "\n"
    "options:\n"
    "  --config-file FILE       read this instead of ~/.aws/config (or AWS_CONFIG_FILE)\n"
    "  --credentials-file FILE  read this instead of ~/.aws/credentials (or AWS_SHARED_CREDENTIALS_FILE)\n"
    "  -h, --help               show this help and exit\n";

int run_profiles(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 2> value_options{CONFIG_FILE, CREDENTIALS_FILE};
    const Options options = parse_options(args, value_options);
    if (options.help)
    {
        out << PROFILES_USAGE;
        return 0;
    }
    try
    {
        // The environment is passed along with the two optional paths, since AWS_CONFIG_FILE and
        // AWS_SHARED_CREDENTIALS_FILE may name the files when no option does.
        const auto profiles = aws::enumerate_profiles(core::process_environment(), options.value(CONFIG_FILE),
                                                      options.value(CREDENTIALS_FILE));
        core::Json json = core::Json::array();
        for (const auto& profile : profiles)
        {
            core::Json entry = core::Json::object();
            // Names and regions are decoded because the files may hold bytes that are not UTF-8,
            // which JSON text cannot carry.
            entry["name"] = core::decode_output(profile.name);
            entry["region"] = profile.region ? core::Json(core::decode_output(*profile.region)) : core::Json(nullptr);
            entry["is_sso"] = profile.is_sso;
            json.push_back(std::move(entry));
        }
        // Nothing is written until the array is complete, so a failure in the loop prints the
        // error object alone and not after half a list.
        out << core::to_json_text(json);
        return 0;
    }
    catch (...)
    {
        // The profile is empty because the failure concerns the listing as a whole and not one
        // profile.
        return print_failure(std::current_exception(), "", out);
    }
}

} // namespace

const Subcommand PROFILES_COMMAND{
    .name = "profiles",
    .summary = "list the AWS profiles as Velmora sees them",
    .usage = PROFILES_USAGE,
    .run = run_profiles,
};

} // namespace velmora::probe
