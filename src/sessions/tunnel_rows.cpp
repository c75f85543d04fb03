#include "sessions/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace velmora::sessions
{

namespace
{

// Simple lower-case mapping for the scripts tunnel names are likely written in (Latin, Greek, Cyrillic);
// other characters compare as they are.
char32_t lower_code_point(char32_t cp)
{
    if ((cp >= U'A' && cp <= U'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB) ||
        (cp >= 0x410 && cp <= 0x42F))
    {
        return cp + 0x20;
    }
    if (cp >= 0x400 && cp <= 0x40F)
    {
        return cp + 0x50;
    }
    const bool even_upper = (cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177);
    const bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if ((even_upper && cp % 2 == 0) || (odd_upper && cp % 2 == 1))
    {
        return cp + 1;
    }
    switch (cp)
    {
    case 0x178: return 0xFF;
    case 0x386: return 0x3AC;
    case 0x388:
    case 0x389:
    case 0x38A: return cp + 0x25;
    case 0x38C: return 0x3CC;
    case 0x38E:
    case 0x38F: return cp + 0x3F;
    default: return cp;
    }
}

// Every mapped letter beyond ASCII, and its lower case, is a two-byte UTF-8 sequence; all else is copied.
std::string lower_case(std::string_view text)
{
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const auto lead = static_cast<unsigned char>(out[i]);
        if (lead >= 'A' && lead <= 'Z')
        {
            out[i] = static_cast<char>(lead + 0x20U);
            continue;
        }
        if (lead < 0xC2U || lead > 0xDFU || i + 1 >= out.size())
        {
            continue;
        }
        const auto trail = static_cast<unsigned char>(out[i + 1]);
        if ((trail & 0xC0U) != 0x80U)
        {
            continue;
        }
        const char32_t lower = lower_code_point(((lead & 0x1FU) << 6U) | (trail & 0x3FU));
        out[i] = static_cast<char>(0xC0U | (lower >> 6U));
        out[i + 1] = static_cast<char>(0x80U | (lower & 0x3FU));
        ++i;
    }
    return out;
}

int status_rank(SessionState state)
{
    switch (state)
    {
    case SessionState::RUNNING: return 0;
    case SessionState::STARTING: return 1;
    case SessionState::STOPPING: return 2;
    case SessionState::FAILED: return 3;
    case SessionState::IDLE: return 4;
    }
    return 4;
}

std::string_view group_label(const EnvironmentChoice& choice)
{
    if (!choice.environment)
    {
        return "No environment";
    }
    return *choice.environment == core::Environment::PROD ? "Production" : choice.label;
}

const core::TunnelDef* find_definition(const core::ProfileMap& profile_defs, const std::string& profile,
                                       std::string_view id)
{
    const core::ProfileConfig* config = profile_defs.find(profile);
    if (config == nullptr)
    {
        return nullptr;
    }
    const auto found = std::find_if(config->tunnels.begin(), config->tunnels.end(),
                                    [id](const core::TunnelDef& definition) { return definition.id == id; });
    return found == config->tunnels.end() ? nullptr : &*found;
}

struct SortKey
{
    std::string lower_name;
    std::int64_t secondary = 0; // status rank or configured port
};

} // namespace

SessionState TunnelRow::state() const
{
    return session ? session->state : SessionState::IDLE;
}

bool TunnelRow::is_active() const
{
    return is_active_state(state());
}

std::string TunnelRow::toggle_label() const
{
    if (is_active())
    {
        return "Stop";
    }
    return state() == SessionState::FAILED ? "Retry" : "Start";
}

bool TunnelRow::can_toggle() const
{
    return state() != SessionState::STOPPING;
}

std::int64_t TunnelRow::local_port() const
{
    if (session && session->local_port.value_or(0) != 0)
    {
        return *session->local_port;
    }
    return definition.local_port;
}

std::string TunnelRow::endpoint() const
{
    return fmt::format("127.0.0.1:{}", local_port());
}

std::string_view to_text(TunnelSortField field)
{
    switch (field)
    {
    case TunnelSortField::NAME: return "name";
    case TunnelSortField::STATUS: return "status";
    case TunnelSortField::PORT: return "port";
    }
    return "name";
}

std::optional<TunnelSortField> tunnel_sort_field_from_text(std::string_view text)
{
    for (const TunnelSortField field : {TunnelSortField::NAME, TunnelSortField::STATUS, TunnelSortField::PORT})
    {
        if (to_text(field) == text)
        {
            return field;
        }
    }
    return std::nullopt;
}

std::vector<TunnelRow> visible_tunnels(const std::string& current_profile, const core::ProfileMap& profile_defs,
                                       const SessionMap& sessions)
{
    std::vector<TunnelRow> rows;
    std::unordered_set<std::string_view> used_ids;
    if (const core::ProfileConfig* current = profile_defs.find(current_profile))
    {
        rows.reserve(current->tunnels.size());
        for (const core::TunnelDef& definition : current->tunnels)
        {
            const ActiveSession* session = sessions.find(definition.id);
            rows.push_back({definition, current_profile,
                            session ? std::optional<ActiveSession>(*session) : std::nullopt});
            used_ids.insert(definition.id);
        }
    }
    for (const ActiveSession& session : sessions)
    {
        if (used_ids.contains(session.key) || session.profile == current_profile || !is_active_state(session.state))
        {
            continue;
        }
        if (const core::TunnelDef* definition = find_definition(profile_defs, session.profile, session.key))
        {
            rows.push_back({*definition, session.profile, session});
            used_ids.insert(session.key);
        }
    }
    return rows;
}

std::vector<TunnelRow> sort_tunnel_rows(std::vector<TunnelRow> rows, TunnelSortField by, bool descending)
{
    std::vector<SortKey> keys;
    keys.reserve(rows.size());
    for (const TunnelRow& row : rows)
    {
        keys.push_back({lower_case(row.definition.name),
                        by == TunnelSortField::PORT ? row.definition.local_port : status_rank(row.state())});
    }
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto name_less = [&](std::size_t a, std::size_t b) {
        const int by_name = keys[a].lower_name.compare(keys[b].lower_name);
        return by_name != 0 ? by_name < 0 : rows[a].definition.id < rows[b].definition.id;
    };
    if (by == TunnelSortField::NAME)
    {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return descending ? name_less(b, a) : name_less(a, b);
        });
    }
    else
    {
        // Only the rank or port order flips; ties stay in ascending name order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a].secondary != keys[b].secondary)
            {
                return descending ? keys[a].secondary > keys[b].secondary : keys[a].secondary < keys[b].secondary;
            }
            return name_less(a, b);
        });
    }
    // Apply the permutation in place, cycle by cycle: rows are large, a second vector of them costs more.
    for (std::size_t start = 0; start < order.size(); ++start)
    {
        if (order[start] == start)
        {
            continue;
        }
        TunnelRow held = std::move(rows[start]);
        std::size_t slot = start;
        while (order[slot] != start)
        {
            const std::size_t source = order[slot];
            rows[slot] = std::move(rows[source]);
            order[slot] = slot;
            slot = source;
        }
        rows[slot] = std::move(held);
        order[slot] = slot;
    }
    return rows;
}

std::vector<TunnelGroup> group_tunnel_rows(std::vector<TunnelRow> rows)
{
    std::vector<TunnelGroup> groups;
    groups.push_back({"Active", {}});
    for (const EnvironmentChoice& choice : ENVIRONMENT_CHOICES)
    {
        groups.push_back({std::string(group_label(choice)), {}});
    }
    const auto group_of = [](const TunnelRow& row) {
        if (row.session && row.session->state != SessionState::IDLE)
        {
            return std::size_t{0};
        }
        const auto choice =
            std::find_if(ENVIRONMENT_CHOICES.begin(), ENVIRONMENT_CHOICES.end(),
                         [&](const EnvironmentChoice& c) { return c.environment == row.definition.environment; });
        return 1 + static_cast<std::size_t>(choice - ENVIRONMENT_CHOICES.begin());
    };
    std::vector<std::size_t> indexes;
    indexes.reserve(rows.size());
    std::array<std::size_t, ENVIRONMENT_CHOICES.size() + 1> counts{};
    for (const TunnelRow& row : rows)
    {
        ++counts[indexes.emplace_back(group_of(row))];
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
    {
        groups[g].rows.reserve(counts[g]);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        groups[indexes[i]].rows.push_back(std::move(rows[i]));
    }
    std::erase_if(groups, [](const TunnelGroup& group) { return group.rows.empty(); });
    return groups;
}

} // namespace velmora::sessions
