/*
 * Supplies the gallery pages with two fixed moments and a fixed list of instances, so their
 * pictures do not depend on the real clock or an account. The list is built anew on each call, so
 * a caller may change its copy.
 */
#include "sample_data.h"

namespace velmora::gallery
{

// Both texts are parsed at program start and dereferenced at once, so an edited text must still
// parse. The local time carries no zone and reads two hours later than the UTC one.
const std::chrono::system_clock::time_point SAMPLE_NOW = *core::parse_iso_timestamp("2024-05-01T12:00:00+00:00");
const core::LocalDateTime SAMPLE_LOCAL_NOW = *core::parse_local_date_time("2024-05-01T14:00:00");

aws::Instance sample_instance(std::string id, std::optional<std::string> name, std::optional<std::string> state,
                              std::optional<std::string> ping)
{
    aws::Instance made;
    made.instance_id = std::move(id);
    made.name = std::move(name);
    made.state = std::move(state);
    made.ssm_status = std::move(ping);
    return made;
}

std::vector<aws::Instance> sample_inventory()
{
    // Built apart because it alone needs a source and a label.
    aws::Instance manual = sample_instance("i-0f1e2d3c4b5a69788", std::nullopt, std::nullopt, std::nullopt);
    manual.source = aws::InstanceSource::MANUAL;
    manual.label = "legacy-batch (hand-added)";
    return {
        sample_instance("i-0a1b2c3d4e5f60718", "web-1", "running", "Online"),
        sample_instance("i-0b2c3d4e5f6071829", "web-2", "running", "Online"),
        sample_instance("i-0c3d4e5f607182930", "bastion-eu-west-1", "running", "ConnectionLost"),
        sample_instance("i-0d4e5f60718293a41", "analytics-worker-spot-fleet-eu-west-1c-7f3a9b", "running", "Online"),
        sample_instance("i-0e5f60718293a4b52", "reports-db-proxy", "stopped", std::nullopt),
        sample_instance("i-0f60718293a4b5c63", std::nullopt, "running", std::nullopt),
        manual,
    };
}

} // namespace velmora::gallery
