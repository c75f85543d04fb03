#include "aws/model/instance.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

namespace velmora::aws
{

namespace
{

constexpr std::array FILTER_MODE_TEXTS{std::pair{FilterMode::ALL, std::string_view("all")},
                                       std::pair{FilterMode::FAVORITES, std::string_view("favorites")},
                                       std::pair{FilterMode::RECENT, std::string_view("recent")},
                                       std::pair{FilterMode::ONLINE, std::string_view("online")}};

constexpr std::array SORT_FIELD_TEXTS{std::pair{SortField::ID, std::string_view("id")},
                                      std::pair{SortField::NAME, std::string_view("name")},
                                      std::pair{SortField::REACHABILITY, std::string_view("reachability")},
                                      std::pair{SortField::LAST_USED, std::string_view("last_used")}};

template <typename Enum, std::size_t N>
std::string_view text_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value)
{
    for (const auto& [member, text] : table)
    {
        if (member == value)
        {
            return text;
        }
    }
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> member_of(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text)
{
    for (const auto& [member, member_text] : table)
    {
        if (member_text == text)
        {
            return member;
        }
    }
    return std::nullopt;
}

bool is_even(char32_t c)
{
    return c % 2 == 0;
}

// The lower-case partner of a two-byte capital; only mappings that keep one code point, so İ (which
// lowers to two) stays.
char32_t lower_code_point(char32_t c)
{
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    {
        return c + 0x20;
    }
    if (c >= 0x400 && c <= 0x40F)
    {
        return c + 0x50;
    }
    if ((c >= 0x100 && c <= 0x137 && c != 0x130 && is_even(c)) || (c >= 0x14A && c <= 0x177 && is_even(c)) ||
        (c >= 0x460 && c <= 0x481 && is_even(c)) || (c >= 0x48A && c <= 0x4BF && is_even(c)) ||
        (c >= 0x4D0 && c <= 0x52F && is_even(c)))
    {
        return c + 1;
    }
    if ((c >= 0x139 && c <= 0x148 && !is_even(c)) || (c >= 0x179 && c <= 0x17E && !is_even(c)) ||
        (c >= 0x4C1 && c <= 0x4CE && !is_even(c)))
    {
        return c + 1;
    }
    switch (c)
    {
    case 0x178:
        return 0xFF;
    case 0x386:
        return 0x3AC;
    case 0x388:
    case 0x389:
    case 0x38A:
        return c + 0x25;
    case 0x38C:
        return 0x3CC;
    case 0x38E:
    case 0x38F:
        return c + 0x3F;
    case 0x4C0:
        return 0x4CF;
    default:
        return c;
    }
}

void append_lower(std::string& out, std::string_view text)
{
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte >= 'A' && byte <= 'Z')
        {
            out[i] = static_cast<char>(byte + ('a' - 'A'));
        }
        else if ((byte & 0xE0U) == 0xC0U && i + 1 < out.size() &&
                 (static_cast<unsigned char>(out[i + 1]) & 0xC0U) == 0x80U)
        {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            const auto c = static_cast<char32_t>(((byte & 0x1FU) << 6U) | (next & 0x3FU));
            const char32_t lower = lower_code_point(c);
            out[i] = static_cast<char>(0xC0U | (lower >> 6U));
            out[i + 1] = static_cast<char>(0x80U | (lower & 0x3FU));
            ++i;
        }
    }
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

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
        append_lower(out, part);
    };
    add(instance.instance_id);
    add(instance.name.value_or(std::string()));
    add(instance.label.value_or(std::string()));
}

// A small ID collection with logarithmic lookup and no copies of the IDs.
class IdSet
{
public:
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
        entries.emplace_back(keys[index], index);
    }
    if (descending)
    {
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
        std::vector<std::size_t> ends;
        ends.reserve(instances.size());
        for (const Instance& instance : instances)
        {
            append_lower(text_, instance.display_name());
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
    std::vector<decltype(key_of(instances.front()))> keys;
    keys.reserve(instances.size());
    for (const Instance& instance : instances)
    {
        keys.push_back(key_of(instance));
    }
    return keys;
}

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

std::string_view to_text(InstanceSource source)
{
    return source == InstanceSource::MANUAL ? "manual" : "discovered";
}

std::string_view to_text(Reachability reachability)
{
    switch (reachability)
    {
    case Reachability::ONLINE:
        return "ONLINE";
    case Reachability::OFFLINE:
        return "OFFLINE";
    case Reachability::UNKNOWN:
        break;
    }
    return "UNKNOWN";
}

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

std::string_view to_text(FilterMode mode)
{
    return text_of(FILTER_MODE_TEXTS, mode);
}

std::optional<FilterMode> filter_mode_from_text(std::string_view text)
{
    return member_of(FILTER_MODE_TEXTS, text);
}

std::string_view to_text(SortField field)
{
    return text_of(SORT_FIELD_TEXTS, field);
}

std::optional<SortField> sort_field_from_text(std::string_view text)
{
    return member_of(SORT_FIELD_TEXTS, text);
}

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

std::pair<std::string, std::string> Instance::sort_key() const
{
    return {lower_text(display_name()), instance_id};
}

bool Instance::matches(std::string_view needle) const
{
    if (needle.empty())
    {
        return true;
    }
    std::string haystack;
    build_haystack(haystack, *this);
    return haystack.find(lower_text(trimmed(needle))) != std::string::npos;
}

std::string lower_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

std::vector<Instance> filter_instances(const std::vector<Instance>& instances, std::string_view needle,
                                       const FilterScope& scope)
{
    const std::string lowered = lower_text(trimmed(needle));
    const IdSet favorites(scope.mode == FilterMode::FAVORITES ? scope.favorites : std::span<const std::string>());
    const IdSet recent(scope.mode == FilterMode::RECENT ? scope.recent : std::span<const std::string>());
    std::string haystack;
    std::vector<Instance> result;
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
        keys.emplace_back(names[i], instances[i].instance_id);
    }
    std::vector<std::size_t> order = identity_order(instances.size());
    stable_order(order, keys, false);
    return take_in_order(instances, order);
}

std::vector<Instance> sort_instances_by(std::vector<Instance> instances, std::optional<SortField> field,
                                        const SortOrder& sort_order)
{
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
        if (seen.emplace(id, seen.size()).second)
        {
            ranks_.emplace_back(id, ranks_.size());
        }
    }
    std::sort(ranks_.begin(), ranks_.end());
}

std::size_t LastUsedRanks::rank(const std::string& instance_id) const
{
    const auto it = std::lower_bound(ranks_.begin(), ranks_.end(), std::string_view(instance_id),
                                     [](const auto& entry, std::string_view id) { return entry.first < id; });
    return it != ranks_.end() && it->first == instance_id ? it->second : ranks_.size();
}

} // namespace velmora::aws
