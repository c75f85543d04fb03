/*
 * Resolves a profile's credentials, asks STS who they belong to and prints the identity as JSON.
 * The command line is checked outside the try block, so a usage mistake reaches main as
 * UsageError, while a failure in the AWS calls becomes printed output and an exit status through
 * print_failure.
 */
#include "failure_output.h"
#include "options.h"
#include "subcommand.h"

#include "aws/profiles.h"
#include "core/json_text.h"

#include <array>

namespace velmora::probe
{

namespace
{

constexpr std::string_view PROFILE = "--profile";
constexpr std::string_view REGION = "--region";

constexpr std::string_view WHOAMI_USAGE =
    "usage: velmora-probe whoami --profile P [--region R]\n"
    "\n"
    "Asks STS who the profile's credentials belong to, as Velmora's credential check does, and prints\n"
    "{\"arn\", \"account_id\", \"user_id\", \"region\"}. Failures print {\"error_class\", \"cause\",\n"
    "\"next_action\"} and exit 1. AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_STS point it elsewhere.\n"
    "\n"
    "options:\n"
    "  --profile P   the AWS profile (required)\n"
    "  --region R    the region to ask in, instead of the profile's own\n"
    "  -h, --help    show this help and exit\n";

int run_whoami(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 2> value_options{PROFILE, REGION};
    const Options options = parse_options(args, value_options);
    if (options.help)
    {
        out << WHOAMI_USAGE;
        return 0;
    }
    const auto profile = options.values.find(std::string(PROFILE));
    // An empty value is refused like a missing option, so the lookup below always has a profile
    // name.
    if (profile == options.values.end() || profile->second.empty())
    {
        throw UsageError("--profile is required");
    }
    const auto region = options.values.find(std::string(REGION));
    try
    {
        const aws::Clients clients =
            aws::create(profile->second,
                        region == options.values.end() ? std::nullopt : std::optional<std::string>(region->second));
        const aws::Identity identity = aws::whoami(clients);
        core::Json json = core::Json::object();
        json["arn"] = identity.arn;
        json["account_id"] = identity.account_id;
        json["user_id"] = identity.user_id;
        // Reports the region held by the clients, not the argument; the key is present even
        // without one, as null.
        json["region"] = clients.region ? core::Json(*clients.region) : core::Json(nullptr);
        // Written only after both calls have succeeded, so a failure in them never leaves half a
        // result before the error object.
        out << core::to_json_text(json);
        return 0;
    }
    catch (...)
    {
        // Catches every exception type; current_exception() has to be called inside the handler,
        // while the exception is still active.
        return print_failure(std::current_exception(), profile->second, out);
    }
}

} // namespace

const Subcommand WHOAMI_COMMAND{
    .name = "whoami",
    .summary = "resolve a profile's credentials and ask STS who the caller is",
    .usage = WHOAMI_USAGE,
    .run = run_whoami,
};

} // namespace velmora::probe
