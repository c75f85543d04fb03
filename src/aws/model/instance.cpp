#include "aws/model/instance.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

namespace velmora::aws
{

namespace
{

// The filter's haystack, built into a buffer the caller reuses across rows.
void build_haystack(std::string& out, const Instance& instance)
{
    out.clear();
    const auto add = [&out](std::string_view part) {
        if (part.empty())
        {
            return;
        }
        if (!out.empty())
        {
            out.push_back(' ');
        }
        core::append_folded(out, part);
    };
    add(instance.instance_id);
    add(instance.name.value_or(std::string()));
    add(instance.label.value_or(std::string()));
    // Set only when the list spans profiles or regions, where they tell rows apart.
    add(instance.profile.value_or(std::string()));
    add(instance.region.value_or(std::string()));
}

// A small ID collection with logarithmic lookup and no copies of the IDs.
class IdSet
{
public:
    // The set holds views, so the strings behind `ids` must outlive it. Sorting here is what makes
    // the binary search in contains valid.
    explicit IdSet(std::span<const std::string> ids) : ids_(ids.begin(), ids.end())
    {
        std::sort(ids_.begin(), ids_.end());
    }

    bool contains(std::string_view id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

private:
    std::vector<std::string_view> ids_;
};

// Reorders `order` (indices into `keys`) stably by key; a descending sort compares the other way round and
// still keeps equal keys in input order.
template <typename Key>
void stable_order(std::vector<std::size_t>& order, const std::vector<Key>& keys, bool descending)
{
    // Sorting the keys beside their positions keeps each comparison within one cache line.
    std::vector<std::pair<Key, std::size_t>> entries;
    entries.reserve(order.size());
    for (const std::size_t index : order)
    {
        // cppcheck-suppress containerOutOfBounds ; every position in order indexes keys (the callers build both)
        entries.emplace_back(keys[index], index);
    }
    if (descending)
    {
        // Swapping the operands, rather than reversing an ascending result, keeps ties in input
        // order: keys b, a, b give positions 0, 2, 1, where a reversal would give 2, 0, 1.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return b.first < a.first; });
    }
    else
    {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        order[i] = entries[i].second;
    }
}

// Every display name in lower case, in one buffer: a sort of ten thousand rows makes one allocation for
// its keys, not ten thousand.
class LowerNames
{
public:
    explicit LowerNames(const std::vector<Instance>& instances)
    {
        std::size_t total = 0;
        for (const Instance& instance : instances)
        {
            total += instance.display_name().size();
        }
        text_.reserve(total);
        // Offsets are collected first because appending may reallocate text_ and leave earlier
        // views dangling. Names "Ab" and "C" give the text "abc" with ends 2 and 3, hence the
        // views "ab" and "c".
        std::vector<std::size_t> ends;
        ends.reserve(instances.size());
        for (const Instance& instance : instances)
        {
            core::append_folded(text_, instance.display_name());
            ends.push_back(text_.size());
        }
        views_.reserve(instances.size());
        std::size_t start = 0;
        for (const std::size_t end : ends)
        {
            views_.emplace_back(text_.data() + start, end - start);
            start = end;
        }
    }

    std::string_view operator[](std::size_t index) const { return views_[index]; }
    auto begin() const { return views_.begin(); }
    auto end() const { return views_.end(); }

private:
    std::string text_;
    std::vector<std::string_view> views_;
};

template <typename KeyOf> auto collect_keys(const std::vector<Instance>& instances, KeyOf key_of)
{
    // decltype does not evaluate front(), so an empty list is fine here.
    std::vector<decltype(key_of(instances.front()))> keys;
    keys.reserve(instances.size());
    for (const Instance& instance : instances)
    {
        keys.push_back(key_of(instance));
    }
    return keys;
}

// Moves out of `instances`, so an index may appear only once in `order`, and views into the
// instances' strings must not be used afterwards. Finish all sorting and partitioning before
// calling this.
std::vector<Instance> take_in_order(std::vector<Instance>& instances, const std::vector<std::size_t>& order)
{
    std::vector<Instance> result;
    result.reserve(order.size());
    for (const std::size_t index : order)
    {
        result.push_back(std::move(instances[index]));
    }
    return result;
}

std::vector<std::size_t> identity_order(std::size_t size)
{
    std::vector<std::size_t> order(size);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

} // namespace

std::string_view tooltip(Reachability reachability)
{
    switch (reachability)
    {
    case Reachability::ONLINE:
        return "The SSM agent is reporting. A session should succeed.";
    case Reachability::OFFLINE:
        return "Instance stopped, or the SSM agent is not reporting.";
    case Reachability::UNKNOWN:
        break;
    }
    // Serves UNKNOWN and any value outside the enumeration. With no default label, a compiler can
    // warn about an enumerator the switch does not handle.
    return "Not reporting to SSM, or discovery could not see it. A session may still work.";
}

int reachability_rank(Reachability reachability)
{
    switch (reachability)
    {
    case Reachability::ONLINE:
        return 0;
    case Reachability::OFFLINE:
        return 1;
    case Reachability::UNKNOWN:
        break;
    }
    return 2;
}

// An absent optional equals none of the constants, so missing data falls through. State "stopped"
// with ping "Online" gives ONLINE; "running" with no ping gives UNKNOWN, because only "stopped" is
// tested.
Reachability reachability(const std::optional<std::string>& state, const std::optional<std::string>& ping_status)
{
    // A stopped instance is never in SSM's inventory, so the order of these tests decides its verdict.
    if (ping_status == PING_ONLINE)
    {
        return Reachability::ONLINE;
    }
    if (ping_status == PING_CONNECTION_LOST || ping_status == PING_INACTIVE)
    {
        return Reachability::OFFLINE;
    }
    if (state == STATE_STOPPED)
    {
        return Reachability::OFFLINE;
    }
    return Reachability::UNKNOWN;
}

// The reference points into this instance, so it must not be used after the instance is changed,
// moved or destroyed. An empty name counts as missing and lets the label through.
const std::string& Instance::display_name() const
{
    if (name && !name->empty())
    {
        return *name;
    }
    if (label && !label->empty())
    {
        return *label;
    }
    return instance_id;
}

// The ID settles ties between equal names. sort_instances builds its own pair from views instead
// of calling this, so the two must change together.
std::pair<std::string, std::string> Instance::sort_key() const
{
    return {core::fold_case(display_name()), instance_id};
}

bool Instance::matches(std::string_view needle) const
{
    if (needle.empty())
    {
        return true;
    }
    std::string haystack;
    build_haystack(haystack, *this);
    // A needle of blanks trims to nothing, and an empty string is found at position 0, so it
    // matches just as an empty needle does.
    return haystack.find(core::fold_case(core::trim_white_space(needle))) != std::string::npos;
}

std::vector<Instance> filter_instances(const std::vector<Instance>& instances, std::string_view needle,
                                       const FilterScope& scope)
{
    // Folding the needle once and reusing one haystack buffer spares the per-row work that calling
    // matches would repeat.
    const std::string lowered = core::fold_case(core::trim_white_space(needle));
    // Only the active mode's IDs are sorted; the other set stays empty and is not consulted.
    const IdSet favorites(scope.mode == FilterMode::FAVORITES ? scope.favorites : std::span<const std::string>());
    const IdSet recent(scope.mode == FilterMode::RECENT ? scope.recent : std::span<const std::string>());
    std::string haystack;
    std::vector<Instance> result;
    // Only in this case is the result size known beforehand, since no test can drop a row.
    if (lowered.empty() && scope.mode == FilterMode::ALL)
    {
        result.reserve(instances.size());
    }
    for (const Instance& instance : instances)
    {
        if (!lowered.empty())
        {
            build_haystack(haystack, instance);
            if (haystack.find(lowered) == std::string::npos)
            {
                continue;
            }
        }
        bool keep = true;
        switch (scope.mode)
        {
        case FilterMode::ALL:
            break;
        case FilterMode::FAVORITES:
            keep = favorites.contains(instance.instance_id);
            break;
        case FilterMode::RECENT:
            keep = recent.contains(instance.instance_id);
            break;
        case FilterMode::ONLINE:
            keep = instance.reachability() == Reachability::ONLINE;
            break;
        }
        if (keep)
        {
            result.push_back(instance);
        }
    }
    return result;
}

std::vector<Instance> restrict_to(const std::vector<Instance>& instances, std::span<const std::string> ids)
{
    // Repeated IDs do not repeat rows, and an empty `ids` gives an empty result, not the full
    // list.
    const IdSet wanted(ids);
    std::vector<Instance> result;
    for (const Instance& instance : instances)
    {
        if (wanted.contains(instance.instance_id))
        {
            result.push_back(instance);
        }
    }
    return result;
}

std::vector<Instance> sort_instances(std::vector<Instance> instances)
{
    const LowerNames names(instances);
    std::vector<std::pair<std::string_view, std::string_view>> keys;
    keys.reserve(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i)
    {
        // Pairs compare by name, then by ID. The views need `names` and `instances` untouched
        // until stable_order returns.
        keys.emplace_back(names[i], instances[i].instance_id);
    }
    std::vector<std::size_t> order = identity_order(instances.size());
    stable_order(order, keys, false);
    return take_in_order(instances, order);
}

std::vector<Instance> sort_instances_by(std::vector<Instance> instances, std::optional<SortField> field,
                                        const SortOrder& sort_order)
{
    // Without a field this order stands, so rows keep their input order apart from favourites.
    std::vector<std::size_t> order = identity_order(instances.size());
    if (field)
    {
        switch (*field)
        {
        case SortField::ID:
            stable_order(order,
                         collect_keys(instances, [](const Instance& i) { return std::string_view(i.instance_id); }),
                         sort_order.descending);
            break;
        case SortField::NAME: {
            const LowerNames names(instances);
            // The name is the whole key here, unlike in sort_instances: rows sharing a name keep
            // input order instead of being ordered by ID.
            std::vector<std::string_view> keys(names.begin(), names.end());
            stable_order(order, keys, sort_order.descending);
            break;
        }
        case SortField::REACHABILITY:
            stable_order(order,
                         collect_keys(instances, [](const Instance& i) { return reachability_rank(i.reachability()); }),
                         sort_order.descending);
            break;
        case SortField::LAST_USED: {
            // Rank 0 is the newest, so ascending lists recent use first, while descending starts
            // with the never-used rows, which hold the highest rank.
            const LastUsedRanks ranks(sort_order.recent);
            stable_order(order,
                         collect_keys(instances, [&ranks](const Instance& i) { return ranks.rank(i.instance_id); }),
                         sort_order.descending);
            break;
        }
        }
    }
    if (!sort_order.favorites.empty())
    {
        // A stable partition is the second stable sort whose only key is "is a favourite".
        const IdSet favorites(sort_order.favorites);
        // Runs after the field sort so that favourites lead in either direction and both groups
        // keep their order: 2, 0, 1 with instance 1 a favourite becomes 1, 2, 0. It reads IDs from
        // `instances`, so it must come before the move below.
        std::stable_partition(order.begin(), order.end(),
                              [&](std::size_t index) { return favorites.contains(instances[index].instance_id); });
    }
    return take_in_order(instances, order);
}

LastUsedRanks::LastUsedRanks(std::span<const std::string> recent)
{
    // Ranks count distinct IDs, so a repeated ID cannot push a later one level with the never-used.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const std::string& id : recent)
    {
        // For a, b, a, c the ranks are a 0, b 1, c 2. Plain positions would give c 3, the same
        // rank an unused ID gets.
        if (seen.emplace(id, seen.size()).second)
        {
            ranks_.emplace_back(id, ranks_.size());
        }
    }
    // Ranks are already fixed by recency; ordering the entries by ID serves the binary search in
    // rank.
    std::sort(ranks_.begin(), ranks_.end());
}

std::size_t LastUsedRanks::rank(const std::string& instance_id) const
{
    const auto it = std::lower_bound(ranks_.begin(), ranks_.end(), std::string_view(instance_id),
                                     [](const auto& entry, std::string_view id) { return entry.first < id; });
    // lower_bound may stop at the next larger ID, so equality must be checked before its rank is
    // used. With an empty history every ID gets rank 0 and all rows tie.
    return it != ranks_.end() && it->first == instance_id ? it->second : ranks_.size();
}

} // namespace velmora::aws
