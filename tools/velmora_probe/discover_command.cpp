/*
 * Lists a profile's instances as one JSON object and treats an unreachable network as an answer,
 * not an error. The run function parses the options, reads the saved manual instances and region
 * from the app's config, builds AWS clients and hands both to the discovery call. The saved
 * instances are kept outside the try block, because the failure path needs them as well. Failures
 * are translated first and then sorted by type: only the unreachable network gives a normal
 * listing with status 0, and the rest become an error object with status 1.
 */
#include "failure_output.h"
#include "options.h"
#include "saved_profile.h"
#include "subcommand.h"

#include "aws/aws_errors.h"
#include "aws/discovery.h"
#include "core/json_text.h"

#include <array>

namespace velmora::probe
{

namespace
{

constexpr std::string_view DISCOVER_USAGE =
    "usage: velmora-probe discover --profile P [--region R]\n"
    "\n"
    "Lists the profile's instances as Velmora's instance list does: SSM's inventory merged with EC2's detail\n"
    "and the manual instances saved in Velmora's config.json (under TARNLINK_HOME), and prints\n"
    "{\"instances\": [...], \"ssm_denied\", \"ec2_denied\", \"unreachable\", \"note\"}. When AWS cannot be\n"
    "reached only the manual instances are listed, as the app does. Other failures print {\"error_class\",\n"
    "\"cause\", \"next_action\"} and exit 1. AWS_ENDPOINT_URL points it elsewhere.\n"
    "\n"
    "options:\n"
    "  --profile P   the AWS profile (required)\n"
    "  --region R    the region to ask in, instead of the saved or the profile's own\n"
    "  -h, --help    show this help and exit\n";

// Absent text becomes JSON null, so a reader of the output finds the same keys in each instance
// whether or not AWS supplied the value.
core::Json optional_text(const std::optional<std::string>& text)
{
    return text ? core::Json(*text) : core::Json(nullptr);
}

core::Json to_json(const aws::DiscoveryResult& result)
{
    core::Json instances = core::Json::array();
    for (const aws::Instance& instance : result.instances)
    {
        instances.push_back({{"instance_id", instance.instance_id},
                             {"name", optional_text(instance.name)},
                             {"state", optional_text(instance.state)},
                             {"ssm_status", optional_text(instance.ssm_status)},
                             {"platform", optional_text(instance.platform)},
                             {"private_ip", optional_text(instance.private_ip)},
                             {"source", aws::to_text(instance.source)},
                             {"label", optional_text(instance.label)},
                             {"managed", instance.managed},
                             {"reachability", aws::to_text(instance.reachability())},
                             {"display_name", instance.display_name()}});
    }
    return {{"instances", std::move(instances)},
            {"ssm_denied", result.ssm_denied},
            {"ec2_denied", result.ec2_denied},
            {"unreachable", result.unreachable},
            {"note", optional_text(result.note())}};
}

int run_discover(const std::vector<std::string>& args, std::ostream& out)
{
    constexpr std::array<std::string_view, 2> value_options{"--profile", "--region"};
    const Options options = parse_options(args, value_options);
    // Help is answered before the profile is checked, so "discover --help" works without
    // --profile.
    if (options.help)
    {
        out << DISCOVER_USAGE;
        return 0;
    }
    const std::string profile = required_profile(options);
    // Must outlive the try block: the network handler lists these entries. It is still empty there
    // if reading the saved profile is what failed.
    std::vector<core::ManualInstance> manual;
    try
    {
        const auto saved = saved_profile(profile);
        if (saved)
        {
            manual = saved->manual_instances;
        }
        const aws::Clients clients = aws::create(profile, region_for(options, saved));
        out << core::to_json_text(to_json(aws::discover(clients, manual)));
        return 0;
    }
    catch (...)
    {
        // The handlers below choose by the translated type, so this has to run before the rethrow;
        // catching the raw exception by type could miss a network failure that only the
        // translation recognises.
        const std::exception_ptr failure = aws::translate(std::current_exception(), profile);
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const aws::NetworkUnreachableError&)
        {
            out << core::to_json_text(to_json(aws::manual_only(manual)));
            return 0;
        }
        catch (...)
        {
            return print_failure(failure, profile, out);
        }
    }
}

} // namespace

const Subcommand DISCOVER_COMMAND{
    .name = "discover",
    .summary = "list a profile's instances as the instance list shows them",
    .usage = DISCOVER_USAGE,
    .run = run_discover,
};

} // namespace velmora::probe
