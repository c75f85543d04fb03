/*
 * Converts instance rows between the live model and the form the inventory cache keeps, and words
 * the age of the rows on screen. Both conversions copy field by field and keep the number and
 * order of rows, so a field added to the cached row has to be carried in both directions. The age
 * text depends on nothing but its two arguments.
 */
#include "app/cached_inventory.h"

#include <algorithm>

namespace velmora::app
{

std::vector<core::CachedInstance> cached_rows(const std::vector<aws::Instance>& instances)
{
    std::vector<core::CachedInstance> rows;
    rows.reserve(instances.size());
    for (const aws::Instance& instance : instances)
    {
        rows.push_back({.instance_id = instance.instance_id,
                        .name = instance.name,
                        .state = instance.state,
                        .ssm_status = instance.ssm_status,
                        .platform = instance.platform,
                        .private_ip = instance.private_ip,
                        .source = std::string(aws::to_text(instance.source)),
                        .label = instance.label,
                        .managed = instance.managed,
                        .region = instance.region});
    }
    return rows;
}

std::vector<aws::Instance> instances_of(const core::InventorySnapshot& snapshot)
{
    std::vector<aws::Instance> instances;
    instances.reserve(snapshot.instances.size());
    for (const core::CachedInstance& row : snapshot.instances)
    {
        // Exactly "manual" becomes MANUAL; other text, even empty, becomes DISCOVERED, so a manual
        // row survives the round trip only while aws::to_text spells it that way. cached_rows
        // stores no profile, so it comes back unset.
        instances.push_back(
            {.instance_id = row.instance_id,
             .name = row.name,
             .state = row.state,
             .ssm_status = row.ssm_status,
             .platform = row.platform,
             .private_ip = row.private_ip,
             .source = row.source == "manual" ? aws::InstanceSource::MANUAL : aws::InstanceSource::DISCOVERED,
             .label = row.label,
             .managed = row.managed,
             .region = row.region,
             .profile = std::nullopt});
    }
    return instances;
}

QString freshness_text(std::chrono::system_clock::duration age, bool stale)
{
    using namespace std::chrono;
    // A clock set back reads as just now rather than as the future.
    const auto minutes = std::max<std::int64_t>(0, duration_cast<std::chrono::minutes>(age).count());
    QString when;
    if (minutes < 1)
    {
        when = QStringLiteral("Updated just now");
    }
    else if (minutes < 60)
    {
        when = QStringLiteral("Updated %1 min ago").arg(minutes);
    }
    else if (minutes < 48 * 60)
    {
        // Hours run up to 47: 2879 minutes read as 47 h, and 2880 as 2 days, so the text below
        // never has to say "1 days". The division drops the remainder.
        when = QStringLiteral("Updated %1 h ago").arg(minutes / 60);
    }
    else
    {
        when = QStringLiteral("Updated %1 days ago").arg(minutes / (24 * 60));
    }
    return stale ? when + QStringLiteral(" · could not refresh") : when;
}

} // namespace velmora::app
