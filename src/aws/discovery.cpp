#include "aws/discovery.h"

#include "aws/aws_errors.h"
#include "aws/paging.h"
#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <unordered_map>

namespace velmora::aws
{

namespace
{

spdlog::logger& log()
{
    // Either listing thread may be the first to log; the language guarantees that a function-local
    // static is initialised just once even then.
    static const std::shared_ptr<spdlog::logger> logger = core::logger("tarnlink.aws.discovery");
    return *logger;
}

// When denied is set, items is empty. permission is a view, so it must refer to text that outlives
// the result; the callers here pass string literals.
struct Fetched
{
    Inventory items;
    bool denied = false;
    std::string_view permission;
};

// Files each item under its ID; a later item with the same ID replaces the earlier one.
class Collector
{
public:
    explicit Collector(std::string_view source) : source_(source) {}

    void add(core::Json& item)
    {
        // The ID is taken out before the item is moved into the map below, which leaves the page's
        // copy emptied. An item without a usable ID cannot be merged, so it is counted for the
        // warning in finish rather than failing the listing.
        std::optional<std::string> id = text_member(item, "InstanceId");
        if (!id || id->empty())
        {
            ++skipped_;
            return;
        }
        items_.insert_or_assign(std::move(*id), std::move(item));
    }

    // Moves the collected items out, so it is the last call on a collector.
    Inventory finish()
    {
        if (skipped_ > 0)
        {
            log().warn("Skipped {} {} item(s) without an instance ID", skipped_, source_);
        }
        return std::move(items_);
    }

private:
    std::string_view source_;
    Inventory items_;
    std::size_t skipped_ = 0;
};

// walk reads a complete listing and returns its Inventory. It runs before fetch returns, so it may
// hold references to the caller's locals.
template <typename Walk> Fetched fetch(const Clients& clients, std::string_view permission, Walk walk)
{
    try
    {
        return Fetched{walk(), false, permission};
    }
    catch (const std::exception& failure)
    {
        // A denial is the one failure that does not leave by exception: control falls out of the
        // handler to the last return, and the other source can still fill the list.
        if (!is_access_denied(failure))
        {
            rethrow_translated(clients.profile);
        }
    }
    catch (...)
    {
        // Something not derived from std::exception cannot carry a service error code, so it is
        // never treated as a denial.
        rethrow_translated(clients.profile);
    }
    // Pages already read are dropped with the rest: a partial inventory would pass for a complete one.
    return Fetched{{}, true, permission};
}

// Logged once both listings are in, SSM's first, so the log reads the same whatever finished first.
void report(const Fetched& fetched, const Clients& clients, std::string_view found)
{
    if (fetched.denied)
    {
        log().warn("{} denied for profile {}", fetched.permission, clients.profile);
    }
    else
    {
        // The text arrives as a parameter, so fmt cannot check it at compile time; it has to
        // contain a single placeholder for the item count.
        log().info(fmt::runtime(found), fetched.items.size());
    }
}

Fetched fetch_ssm(const Clients& clients, int page_size, const PageLimits& limits)
{
    return fetch(clients, "ssm:DescribeInstanceInformation", [&clients, page_size, &limits] {
        Collector collector("SSM");
        for_each_page(
            clients.ssm, "DescribeInstanceInformation", {{"MaxResults", page_size}}, {"NextToken", "NextToken"}, log(),
            [&collector](core::Json& page) -> std::size_t {
                core::Json* list = array_member(page, "InstanceInformationList", log());
                if (list == nullptr)
                {
                    return 0;
                }
                for (core::Json& item : *list)
                {
                    collector.add(item);
                }
                return list->size();
            },
            limits);
        return collector.finish();
    });
}

// Thrown between pages once the listing is no longer wanted; its translation is never seen.
class Abandoned : public std::runtime_error
{
public:
    Abandoned() : std::runtime_error("EC2 listing abandoned") {}
};

Fetched fetch_ec2(const Clients& clients, int page_size, const PageLimits& limits, const std::atomic<bool>& abandoned)
{
    const core::Json params = {
        {"Filters", core::Json::array({{{"Name", "instance-state-name"}, {"Values", {"running", "stopped"}}}})},
        {"MaxResults", page_size}};
    return fetch(clients, "ec2:DescribeInstances", [&clients, &params, &limits, &abandoned] {
        Collector collector("EC2");
        for_each_page(
            clients.ec2, "DescribeInstances", params, {"NextToken", "NextToken"}, log(),
            [&collector, &abandoned](core::Json& page) -> std::size_t {
                if (abandoned)
                {
                    throw Abandoned();
                }
                core::Json* reservations = array_member(page, "Reservations", log());
                if (reservations == nullptr)
                {
                    return 0;
                }
                std::size_t items = 0;
                for (core::Json& reservation : *reservations)
                {
                    if (core::Json* list = array_member(reservation, "Instances", log()))
                    {
                        for (core::Json& item : *list)
                        {
                            collector.add(item);
                        }
                        items += list->size();
                    }
                }
                return items;
            },
            limits);
        return collector.finish();
    });
}

// Treats an empty string like a missing one, so that the fallbacks in merged_instance move on to
// the next candidate.
std::optional<std::string> non_empty(std::optional<std::string> text)
{
    return text && !text->empty() ? std::move(text) : std::nullopt;
}

// The pointer refers into the map and holds only as long as that entry stays in it. Null means the
// source does not know the ID.
const core::Json* find_item(const Inventory& inventory, const std::string& id)
{
    const auto it = inventory.find(id);
    return it == inventory.end() ? nullptr : &it->second;
}

// The value of the first "Name" tag, when it has one.
std::optional<std::string> name_tag(const core::Json& ec2_item)
{
    const auto tags = ec2_item.find("Tags");
    if (tags == ec2_item.end() || !tags->is_array())
    {
        return std::nullopt;
    }
    for (const core::Json& tag : *tags)
    {
        if (text_member(tag, "Key") == "Name")
        {
            return non_empty(text_member(tag, "Value"));
        }
    }
    return std::nullopt;
}

std::optional<std::string> state_name(const core::Json& ec2_item)
{
    const auto state = ec2_item.find("State");
    return state == ec2_item.end() ? std::nullopt : text_member(*state, "Name");
}

Instance merged_instance(const std::string& id, const core::Json* ssm, const core::Json* ec2)
{
    // Stands in for a source that lacks this instance, so the lookups below simply find nothing
    // and need no null checks.
    static const core::Json NONE = core::Json::object();
    const core::Json& s = ssm != nullptr ? *ssm : NONE;
    const core::Json& e = ec2 != nullptr && ec2->is_object() ? *ec2 : NONE;
    Instance instance;
    instance.instance_id = id;
    instance.name = name_tag(e);
    instance.state = state_name(e);
    instance.ssm_status = text_member(s, "PingStatus");
    // Candidates in order of preference, SSM's before EC2's; the first non-empty one wins. An
    // instance with an empty PlatformName and a PlatformType of "Linux" gets "Linux", and EC2's
    // values are not looked at.
    for (const auto& [item, key] : {std::pair{&s, "PlatformName"}, std::pair{&s, "PlatformType"},
                                    std::pair{&e, "PlatformDetails"}, std::pair{&e, "Platform"}})
    {
        if ((instance.platform = non_empty(text_member(*item, key))))
        {
            break;
        }
    }
    // Here the preference is the reverse of the platform's: EC2's address first, SSM's only when
    // EC2 has none.
    instance.private_ip = non_empty(text_member(e, "PrivateIpAddress"));
    if (!instance.private_ip)
    {
        instance.private_ip = non_empty(text_member(s, "IPAddress"));
    }
    instance.managed = text_member(s, "ResourceType") == "ManagedInstance";
    return instance;
}

} // namespace

std::vector<Instance> merge_inventories(const Inventory& ssm, const Inventory& ec2,
                                        const std::vector<core::ManualInstance>& manual)
{
    // Maps a manual ID to its label, the later entry winning. The last loop also uses it to tell
    // which manual IDs still need a row.
    std::unordered_map<std::string, std::optional<std::string>> labels;
    for (const core::ManualInstance& entry : manual)
    {
        labels.insert_or_assign(entry.id, entry.label);
    }
    std::vector<Instance> instances;
    // An estimate, not a limit: with no ID in common the rows can number ssm.size() + ec2.size(),
    // and the vector then grows.
    instances.reserve(std::max(ssm.size(), ec2.size()) + manual.size());
    const auto add = [&](const std::string& id) {
        Instance instance = merged_instance(id, find_item(ssm, id), find_item(ec2, id));
        if (const auto label = labels.find(id); label != labels.end())
        {
            instance.source = InstanceSource::MANUAL;
            instance.label = label->second;
        }
        instances.push_back(std::move(instance));
    };
    // Both maps are in ascending ID order: walk them together.
    auto s = ssm.begin();
    auto e = ec2.begin();
    // Takes the smaller ID at each step, and steps past both when they are equal, so a shared ID
    // gives one row. SSM {i-1, i-3} with EC2 {i-2, i-3} adds i-1, i-2, i-3. The end checks must
    // come before the comparisons, which dereference the iterators.
    while (s != ssm.end() || e != ec2.end())
    {
        if (e == ec2.end() || (s != ssm.end() && s->first < e->first))
        {
            add((s++)->first);
        }
        else
        {
            if (s != ssm.end() && s->first == e->first)
            {
                ++s;
            }
            add((e++)->first);
        }
    }
    // A manual ID listed twice is one row, with the later entry's label.
    for (const core::ManualInstance& entry : manual)
    {
        if (entry.id.empty() || ssm.contains(entry.id) || ec2.contains(entry.id))
        {
            continue;
        }
        const auto label = labels.find(entry.id);
        if (label == labels.end())
        {
            continue; // already added
        }
        Instance instance;
        instance.instance_id = entry.id;
        instance.source = InstanceSource::MANUAL;
        instance.label = label->second;
        instances.push_back(std::move(instance));
        // Erasing the label marks the ID as done. With entries i-9 "a" and i-9 "b", the first pass
        // adds a row labelled "b" and the second finds no label and skips.
        labels.erase(label);
    }
    return sort_instances(std::move(instances));
}

DiscoveryResult discover(const Clients& clients, const std::vector<core::ManualInstance>& manual,
                         DiscoveryPageSizes page_sizes, const PageLimits& limits)
{
    // The two listings do not depend on each other: EC2's runs on a thread of its own, on its own connection,
    // while SSM's runs here. The outcome is decided as if they ran in turn: an SSM failure wins over whatever
    // EC2 answered, and once SSM has failed EC2 stops after the page it is reading.
    std::atomic<bool> abandoned{false};
    std::future<Fetched> ec2_listing = std::async(std::launch::async, [&clients, &page_sizes, &limits, &abandoned] {
        return fetch_ec2(clients, page_sizes.ec2, limits, abandoned);
    });
    Fetched ssm;
    try
    {
        ssm = fetch_ssm(clients, page_sizes.ssm, limits);
    }
    catch (...)
    {
        abandoned = true;
        ec2_listing.wait();
        throw;
    }
    const Fetched ec2 = ec2_listing.get();
    report(ssm, clients, "SSM reports {} managed instance(s)");
    report(ec2, clients, "EC2 reports {} instance(s)");
    DiscoveryResult result{merge_inventories(ssm.items, ec2.items, manual), ssm.denied, ec2.denied, false};
    log().info("Discovery for {}: {} instance(s){}", clients.profile, result.instances.size(),
               result.degraded() ? " (degraded)" : "");
    return result;
}

DiscoveryResult discover_regions(const std::vector<Clients>& by_region, const std::vector<core::ManualInstance>& manual,
                                 DiscoveryPageSizes page_sizes, const PageLimits& limits)
{
    if (by_region.size() == 1)
    {
        return discover(by_region.front(), manual, page_sizes, limits);
    }
    // Side by side, one thread per region; the first region's failure (in list order) is the one raised.
    std::vector<std::future<DiscoveryResult>> parts;
    parts.reserve(by_region.size());
    for (const Clients& clients : by_region)
    {
        parts.push_back(std::async(
            std::launch::async, [&clients, page_sizes, &limits] { return discover(clients, {}, page_sizes, limits); }));
    }
    std::vector<DiscoveryResult> found;
    std::exception_ptr failure;
    for (std::future<DiscoveryResult>& part : parts)
    {
        try
        {
            found.push_back(part.get());
        }
        catch (...)
        {
            if (!failure)
            {
                failure = std::current_exception();
            }
        }
    }
    if (failure)
    {
        std::rethrow_exception(failure);
    }
    DiscoveryResult merged;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t r = 0; r < found.size(); ++r)
    {
        merged.ssm_denied = merged.ssm_denied || found[r].ssm_denied;
        merged.ec2_denied = merged.ec2_denied || found[r].ec2_denied;
        for (Instance& instance : found[r].instances)
        {
            instance.region = by_region[r].region;
            index.emplace(instance.instance_id, merged.instances.size());
            merged.instances.push_back(std::move(instance));
        }
    }
    // Hand-added IDs belong to whichever region lists them; one no region lists stands in the first.
    for (const core::ManualInstance& entry : manual)
    {
        if (entry.id.empty())
        {
            continue;
        }
        if (const auto known = index.find(entry.id); known != index.end())
        {
            merged.instances[known->second].source = InstanceSource::MANUAL;
            merged.instances[known->second].label = entry.label;
            continue;
        }
        Instance instance;
        instance.instance_id = entry.id;
        instance.source = InstanceSource::MANUAL;
        instance.label = entry.label;
        instance.region = by_region.front().region;
        index.emplace(entry.id, merged.instances.size());
        merged.instances.push_back(std::move(instance));
    }
    merged.instances = sort_instances(std::move(merged.instances));
    return merged;
}

DiscoveryResult manual_only(const std::vector<core::ManualInstance>& manual)
{
    // With both inventories empty, the rows come from the manual entries alone, still deduplicated
    // and sorted.
    return DiscoveryResult{merge_inventories({}, {}, manual), false, false, true};
}

} // namespace velmora::aws
