#pragma once

#include "core/enum_text.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One row of the instance inventory and the pure rules the instance list applies to it: reachability,
// the text and mode filters, and the orders rows stand in.
namespace velmora::aws
{

// The values SSM and EC2 report.
inline constexpr std::string_view PING_ONLINE = "Online";
inline constexpr std::string_view PING_CONNECTION_LOST = "ConnectionLost";
inline constexpr std::string_view PING_INACTIVE = "Inactive";
inline constexpr std::string_view STATE_RUNNING = "running";
inline constexpr std::string_view STATE_STOPPED = "stopped";

enum class InstanceSource
{
    DISCOVERED,
    MANUAL,
};

inline constexpr core::EnumTexts<InstanceSource, 2> INSTANCE_SOURCE_TEXTS{{
    {InstanceSource::DISCOVERED, "discovered"},
    {InstanceSource::MANUAL, "manual"},
}};

inline std::string_view to_text(InstanceSource source)
{
    return core::text_of(INSTANCE_SOURCE_TEXTS, source);
}

// What SSM and EC2 last reported, not the state of a session.
enum class Reachability
{
    ONLINE,
    OFFLINE,
    UNKNOWN,
};

inline constexpr core::EnumTexts<Reachability, 3> REACHABILITY_TEXTS{{
    {Reachability::ONLINE, "ONLINE"},
    {Reachability::OFFLINE, "OFFLINE"},
    {Reachability::UNKNOWN, "UNKNOWN"},
}};

inline std::string_view to_text(Reachability reachability)
{
    return core::text_of(REACHABILITY_TEXTS, reachability);
}
std::string_view tooltip(Reachability reachability);
// ONLINE 0, OFFLINE 1, UNKNOWN 2: the ascending order of a reachability sort.
int reachability_rank(Reachability reachability);

// First match wins: a ping of "Online", then a lost or inactive agent, then a stopped instance.
Reachability reachability(const std::optional<std::string>& state, const std::optional<std::string>& ping_status);

enum class FilterMode
{
    ALL,
    FAVORITES,
    RECENT,
    ONLINE,
};

inline constexpr core::EnumTexts<FilterMode, 4> FILTER_MODE_TEXTS{{
    {FilterMode::ALL, "all"},
    {FilterMode::FAVORITES, "favorites"},
    {FilterMode::RECENT, "recent"},
    {FilterMode::ONLINE, "online"},
}};

inline std::string_view to_text(FilterMode mode)
{
    return core::text_of(FILTER_MODE_TEXTS, mode);
}

inline std::optional<FilterMode> filter_mode_from_text(std::string_view text)
{
    return core::enum_from_text(FILTER_MODE_TEXTS, text);
}

// The fields a header click can sort by.
enum class SortField
{
    ID,
    NAME,
    REACHABILITY,
    LAST_USED,
};

inline constexpr core::EnumTexts<SortField, 4> SORT_FIELD_TEXTS{{
    {SortField::ID, "id"},
    {SortField::NAME, "name"},
    {SortField::REACHABILITY, "reachability"},
    {SortField::LAST_USED, "last_used"},
}};

inline std::string_view to_text(SortField field)
{
    return core::text_of(SORT_FIELD_TEXTS, field);
}

inline std::optional<SortField> sort_field_from_text(std::string_view text)
{
    return core::enum_from_text(SORT_FIELD_TEXTS, text);
}

struct Instance
{
    std::string instance_id{};
    std::optional<std::string> name{};       // the EC2 "Name" tag
    std::optional<std::string> state{};      // EC2 state name; absent when EC2 did not list it
    std::optional<std::string> ssm_status{}; // SSM PingStatus; absent when SSM did not list it
    std::optional<std::string> platform{};
    std::optional<std::string> private_ip{};
    InstanceSource source = InstanceSource::DISCOVERED;
    std::optional<std::string> label{};   // the user's label for a manual entry
    bool managed = false;                 // an SSM managed node that is not an EC2 instance
    std::optional<std::string> region{};  // set when its profile lists more than one region
    std::optional<std::string> profile{}; // set when the list shows more than one profile

    Reachability reachability() const { return aws::reachability(state, ssm_status); }
    // The first non-empty of name, label and instance ID.
    const std::string& display_name() const;
    bool is_manual() const { return source == InstanceSource::MANUAL; }
    // (display name in lower case, instance ID): the standing order of the list.
    std::pair<std::string, std::string> sort_key() const;
    // The needle, trimmed and in lower case, occurs in the lower-cased "id name label profile region" text.
    bool matches(std::string_view needle) const;

    bool operator==(const Instance&) const = default;
};

// The rows that pass the text filter and then the mode, in input order. Each ID collection is consulted only
// by its own mode.
struct FilterScope
{
    FilterMode mode = FilterMode::ALL;
    std::span<const std::string> favorites{};
    std::span<const std::string> recent{};
};
std::vector<Instance> filter_instances(const std::vector<Instance>& instances, std::string_view needle,
                                       const FilterScope& scope = {});

// The instances whose ID is in `ids`, in input order.
std::vector<Instance> restrict_to(const std::vector<Instance>& instances, std::span<const std::string> ids);

// Ordered by sort_key.
std::vector<Instance> sort_instances(std::vector<Instance> instances);

struct SortOrder
{
    bool descending = false;
    std::span<const std::string> favorites{}; // any order
    std::span<const std::string> recent{};    // newest first, as the access history keeps it
};
// Stable in both directions (a descending sort is not the reverse of the ascending one); favourites first.
std::vector<Instance> sort_instances_by(std::vector<Instance> instances, std::optional<SortField> field,
                                        const SortOrder& order = {});

// The "last used" rank of each ID: the position of its first occurrence in `recent` (0 = newest). IDs not in
// `recent` rank after every used one.
class LastUsedRanks
{
public:
    explicit LastUsedRanks(std::span<const std::string> recent);
    std::size_t rank(const std::string& instance_id) const;

private:
    std::vector<std::pair<std::string_view, std::size_t>> ranks_; // sorted by ID
};

} // namespace velmora::aws
