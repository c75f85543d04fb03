/*
 * Prints the RDS or ElastiCache endpoints of a profile as a JSON array. The first argument picks
 * the service; it is taken off before the shared option parser runs, since that parser rejects
 * positional words. The saved profile serves only to find the region here. Mistakes in the
 * arguments leave as UsageError for the dispatcher, while failures in setup or listing are printed
 * as an error object with status 1.
 */
#include "failure_output.h"
#include "options.h"
#include "saved_profile.h"
#include "subcommand.h"

#include "aws/elasticache.h"
#include "aws/rds.h"
#include "core/json_text.h"

#include <array>

namespace velmora::probe
{

namespace
{

constexpr std::string_view ENDPOINTS_USAGE =
    "usage: velmora-probe endpoints rds|elasticache --profile P [--region R]\n"
    "\n"
    "Lists the RDS or ElastiCache endpoints the tunnel dialog offers as remote hosts and prints\n"
    "[{\"host\", \"port\", \"label\", \"display_text\"}] (with \"engine\" for ElastiCache). A denied or failing\n"
    "source only leaves entries out, as in the dialog. A profile that cannot be set up prints\n"
    "{\"error_class\", \"cause\", \"next_action\"} and exits 1. AWS_ENDPOINT_URL points it elsewhere.\n"
    "\n"
    "options:\n"
    "  --profile P   the AWS profile (required)\n"
    "  --region R    the region to ask in, instead of the saved or the profile's own\n"
    "  -h, --help    show this help and exit\n";

// Any kind other than "rds" is listed as ElastiCache, so the caller must have checked the kind
// already. Only the ElastiCache entries carry an "engine" key.
core::Json list(std::string_view kind, const aws::Clients& clients)
{
    core::Json entries = core::Json::array();
    if (kind == "rds")
    {
        for (const aws::RdsEndpoint& endpoint : aws::rds::list_endpoints(clients))
        {
            entries.push_back({{"host", endpoint.host},
                               {"port", endpoint.port},
                               {"label", endpoint.label},
                               {"display_text", endpoint.display_text()}});
        }
        return entries;
    }
    for (const aws::ElastiCacheEndpoint& endpoint : aws::elasticache::list_endpoints(clients))
    {
        entries.push_back({{"host", endpoint.host},
                           {"port", endpoint.port},
                           {"engine", endpoint.engine},
                           {"label", endpoint.label},
                           {"display_text", endpoint.display_text()}});
    }
    return entries;
}

int run_endpoints(const std::vector<std::string>& args, std::ostream& out)
{
    std::vector<std::string> rest = args;
    std::string kind;
    // The kind counts only as the first argument. "rds --profile P" gives kind "rds" and leaves
    // "--profile P" to parse; "--profile P rds" leaves the kind empty, and the parser then rejects
    // "rds" as unrecognized.
    if (!rest.empty() && !rest.front().starts_with("-"))
    {
        kind = rest.front();
        rest.erase(rest.begin());
    }
    constexpr std::array<std::string_view, 2> value_options{"--profile", "--region"};
    const Options options = parse_options(rest, value_options);
    if (options.help)
    {
        out << ENDPOINTS_USAGE;
        return 0;
    }
    // Checked after help, so "endpoints --help" needs no kind, and before any AWS work, because
    // list() does not reject an unknown kind.
    if (kind != "rds" && kind != "elasticache")
    {
        throw UsageError(kind.empty() ? "the kind, rds or elasticache, is required"
                                      : "unknown kind: " + kind + " (expected rds or elasticache)");
    }
    const std::string profile = required_profile(options);
    try
    {
        // Reading the saved profile inside the try block means an unusable config file is reported
        // as JSON too, like a failure to create the clients.
        const aws::Clients clients = aws::create(profile, region_for(options, saved_profile(profile)));
        out << core::to_json_text(list(kind, clients));
        return 0;
    }
    catch (...)
    {
        return print_failure(std::current_exception(), profile, out);
    }
}

} // namespace

const Subcommand ENDPOINTS_COMMAND{
    .name = "endpoints",
    .summary = "list the RDS or ElastiCache endpoints the tunnel dialog offers",
    .usage = ENDPOINTS_USAGE,
    .run = run_endpoints,
};

} // namespace velmora::probe
