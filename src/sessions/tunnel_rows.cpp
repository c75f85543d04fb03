/*
 * Builds the rows of the tunnel views by joining saved definitions with sessions, then orders and
 * groups them. visible_tunnels picks what is listed and calls tunnel_row, which lays the session's
 * target and port over the definition through running_definition; a last pass there sets the
 * restart flags. The TunnelRow methods derive labels, ports and commands from the row alone and
 * read an absent session as idle. Sorting and grouping work out index lists first, which the
 * row-moving versions then apply. Rows are copies, so a changed session shows once they are built
 * again.
 */
#include "sessions/tunnel_rows.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace velmora::sessions
{

namespace
{

// The smaller the rank, the higher the row in an ascending status sort. The return after the
// switch ranks a value outside the enumerators with the idle ones.
int status_rank(SessionState state)
{
    switch (state)
    {
    case SessionState::RUNNING:
        return 0;
    case SessionState::STARTING:
        return 1;
    case SessionState::STOPPING:
        return 2;
    case SessionState::FAILED:
        return 3;
    case SessionState::IDLE:
        return 4;
    }
    return 4;
}

// Group headings differ from the picker's labels in two cases, "Production" for "Prod" and "No
// environment" for "None". The empty optional has to be handled first, since the last line
// dereferences it.
std::string_view group_label(const EnvironmentChoice& choice)
{
    if (!choice.environment)
    {
        return "No environment";
    }
    return *choice.environment == core::Environment::PROD ? "Production" : choice.label;
}

// The result points into `profile_defs`, so it holds only while that map is unchanged. An unknown
// profile and an unknown id both give null.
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

bool defined_anywhere(const core::ProfileMap& profile_defs, std::string_view id)
{
    return std::any_of(profile_defs.begin(), profile_defs.end(), [&](const auto& entry) {
        return std::any_of(entry.second.tunnels.begin(), entry.second.tunnels.end(),
                           [&](const core::TunnelDef& definition) { return definition.id == id; });
    });
}

// Computed once per row before sorting, so the comparisons don't fold the name's case again and
// again.
struct SortKey
{
    std::string lower_name;
    std::int64_t secondary = 0; // status rank or configured port
};

} // namespace

std::string restart_wait_text(const RestartWait& wait, LocalDateTime now)
{
    // Rounded up, so 17.2 s left reads "18 s" and 0 appears only once the time has come. A time
    // already past, say -3 s, is raised to 0 below.
    const auto left = std::chrono::ceil<std::chrono::seconds>(wait.at - now);
    return fmt::format("retrying in {} s, attempt {}/{}", std::max<long long>(0, left.count()), wait.attempt,
                       wait.max_attempts);
}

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

std::optional<std::string> TunnelRow::failure_reason() const
{
    // Testing the state first also covers a row without a session: state() is then IDLE, so
    // `session` is not dereferenced.
    if (state() != SessionState::FAILED || !session->last_error || session->last_error->empty())
    {
        return std::nullopt;
    }
    // The holder is added as a sentence of its own: with the holder "postgres (pid 4121)" the
    // error is followed by " It is held by postgres (pid 4121).".
    return port_holder ? *session->last_error + " It is held by " + *port_holder + "." : *session->last_error;
}

bool TunnelRow::failing() const
{
    return state() == SessionState::FAILED || restarting;
}

bool TunnelRow::can_toggle() const
{
    return state() != SessionState::STOPPING;
}

std::int64_t TunnelRow::local_port() const
{
    // An ended session's port is history: the next start uses the definition's, which an edit may have moved.
    if (session && session->state != SessionState::IDLE && session->local_port.value_or(0) != 0)
    {
        // An absent port and port 0 both count as no bound port and fall through to the
        // definition's.
        return *session->local_port;
    }
    return definition.local_port;
}

std::string TunnelRow::endpoint() const
{
    return fmt::format("127.0.0.1:{}", local_port());
}

std::optional<core::ConnectionCommand> TunnelRow::connection_command() const
{
    if (state() != SessionState::RUNNING)
    {
        return std::nullopt;
    }
    return core::connection_command(definition.engine, definition.remote_port, local_port());
}

// Works on a copy, so the saved definition stays as it is. The target and the port are laid over
// it separately: a session without a recorded target can still supply the port it is bound to.
core::TunnelDef running_definition(const core::TunnelDef& saved, const ActiveSession* session)
{
    core::TunnelDef shown = saved;
    if (session == nullptr || !is_active_state(session->state))
    {
        return shown;
    }
    if (session->target)
    {
        // The engine was picked with the saved host: it says nothing of another one the session still runs to.
        if (session->target->remote_host != saved.remote_host)
        {
            shown.engine.reset();
        }
        shown.target_instance = session->target->instance;
        shown.remote_port = session->target->remote_port;
        shown.remote_host = session->target->remote_host;
    }
    if (session->local_port.value_or(0) != 0)
    {
        shown.local_port = *session->local_port;
    }
    return shown;
}

TunnelRow tunnel_row(const core::TunnelDef& saved, const std::string& profile, const ActiveSession* session)
{
    // The row takes its own copy of the session, and a null pointer becomes an empty optional.
    TunnelRow row{running_definition(saved, session), profile,
                  session ? std::optional<ActiveSession>(*session) : std::nullopt};
    // Without an active session the shown definition is a plain copy of the saved one, so this is
    // false. If the saved port was changed from 5432 to 5433 while the session holds 5432, the two
    // differ and it is true.
    row.edited_while_running = row.definition != saved;
    return row;
}

std::vector<TunnelRow> visible_tunnels(const std::string& current_profile, const core::ProfileMap& profile_defs,
                                       const SessionMap& sessions, std::span<const std::string> restarting,
                                       std::span<const std::string> retried)
{
    std::vector<TunnelRow> rows;
    // The views refer to ids in the definitions and sessions passed in, not in `rows`, so they
    // stay valid when `rows` reallocates.
    std::unordered_set<std::string_view> used_ids;
    if (const core::ProfileConfig* current = profile_defs.find(current_profile))
    {
        rows.reserve(current->tunnels.size());
        for (const core::TunnelDef& definition : current->tunnels)
        {
            rows.push_back(tunnel_row(definition, current_profile, sessions.find(definition.id)));
            used_ids.insert(definition.id);
        }
    }
    const auto restart_pending = [&](std::string_view id) {
        return std::find(restarting.begin(), restarting.end(), id) != restarting.end();
    };
    for (const ActiveSession& session : sessions)
    {
        // A tunnel that waits for its automatic restart is as much in use as a running one: it must stay
        // where the user can see and stop it.
        const bool in_use =
            is_active_state(session.state) || (session.state == SessionState::FAILED && restart_pending(session.key));
        // Tunnels of the current profile are in `used_ids` whatever their state, so this loop adds
        // only others. Ids are matched without their profile: one id gives one row here.
        if (used_ids.contains(session.key) || !in_use)
        {
            continue;
        }
        if (const core::TunnelDef* definition = find_definition(profile_defs, session.profile, session.key))
        {
            if (session.profile == current_profile)
            {
                continue; // listed above
            }
            rows.push_back(tunnel_row(*definition, session.profile, &session));
        }
        else if (is_active_state(session.state) && !defined_anywhere(profile_defs, session.key))
        {
            // Its definition went (an import replaced the configuration) while it runs: still listed, so it
            // can be stopped.
            core::TunnelDef unsaved;
            // Only the id and name are known from the session itself; running_definition, called
            // by tunnel_row, fills in the target and port as far as the session recorded them.
            unsaved.id = session.key;
            unsaved.name = session.name.empty() ? session.key : session.name;
            rows.push_back(tunnel_row(unsaved, session.profile, &session));
            // Has to follow tunnel_row, which compared the running values with this nearly empty
            // definition and would report an edit that nobody made.
            rows.back().edited_while_running = false;
            rows.back().saved = false;
        }
        else
        {
            // Reached by a failed session whose definition is gone, even with a restart pending,
            // and by an active one whose id is now defined only under another profile.
            continue;
        }
        rows.back().other_profile = session.profile != current_profile;
        used_ids.insert(session.key);
    }
    for (TunnelRow& row : rows)
    {
        // Done once the list is complete, so both kinds of rows get the flags. The ids alone don't
        // decide: the state must fit too, and as one flag needs FAILED and the other STARTING, a
        // row never has both.
        row.restart_pending = row.state() == SessionState::FAILED && restart_pending(row.definition.id);
        row.restarting = row.state() == SessionState::STARTING &&
                         std::find(retried.begin(), retried.end(), row.definition.id) != retried.end();
    }
    return rows;
}

std::vector<std::size_t> tunnel_row_order(const std::vector<TunnelRow>& rows, TunnelSortField by, bool descending)
{
    std::vector<SortKey> keys;
    keys.reserve(rows.size());
    for (const TunnelRow& row : rows)
    {
        // For an active row this is the port it runs on, because running_definition has already
        // replaced the saved one. Sorting by name ignores the second value.
        keys.push_back({core::fold_case(row.definition.name),
                        by == TunnelSortField::PORT ? row.definition.local_port : status_rank(row.state())});
    }
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto name_less = [&](std::size_t a, std::size_t b) {
        // Rows of the same name are told apart by id, which keeps their order the same whatever
        // order they came in.
        const int by_name = keys[a].lower_name.compare(keys[b].lower_name);
        return by_name != 0 ? by_name < 0 : rows[a].definition.id < rows[b].definition.id;
    };
    if (by == TunnelSortField::NAME)
    {
        // Descending swaps the arguments instead of negating the result: a negated comparison
        // would call equal rows less than each other, which std::stable_sort does not allow.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return descending ? name_less(b, a) : name_less(a, b); });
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
    return order;
}

std::vector<TunnelRow> sort_tunnel_rows(std::vector<TunnelRow> rows, TunnelSortField by, bool descending)
{
    std::vector<std::size_t> order = tunnel_row_order(rows, by, descending);
    // Apply the permutation in place, cycle by cycle: rows are large, a second vector of them costs more.
    for (std::size_t start = 0; start < order.size(); ++start)
    {
        // Already in place, or put there by an earlier cycle. With order {2, 0, 1} and rows A, B,
        // C, the cycle from 0 holds A, moves C to 0 and B to 2, then puts A in 1: C, A, B. The
        // later starts find nothing left to do.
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
            // Marks the slot as done; otherwise the outer loop would move the finished rows again.
            order[slot] = slot;
            slot = source;
        }
        rows[slot] = std::move(held);
        order[slot] = slot;
    }
    return rows;
}

std::vector<TunnelGroupOrder> group_tunnel_order(const std::vector<TunnelRow>& rows,
                                                 const std::vector<std::size_t>& order)
{
    std::vector<TunnelGroupOrder> groups;
    // The positions matter to group_of below: 0 is "Active", and the environment at position i of
    // ENVIRONMENT_CHOICES has group i + 1.
    groups.push_back({"Active", {}});
    for (const EnvironmentChoice& choice : ENVIRONMENT_CHOICES)
    {
        groups.push_back({std::string(group_label(choice)), {}});
    }
    const auto group_of = [](const TunnelRow& row) {
        // Wider than is_active(): a failed session counts here too, so a tunnel that just failed
        // stays in the first group.
        if (row.session && row.session->state != SessionState::IDLE)
        {
            return std::size_t{0};
        }
        const auto choice =
            std::find_if(ENVIRONMENT_CHOICES.begin(), ENVIRONMENT_CHOICES.end(),
                         [&](const EnvironmentChoice& c) { return c.environment == row.definition.environment; });
        // STAGING is at position 1 and so goes to group 2; no environment matches the last entry.
        // A new environment needs its entry in ENVIRONMENT_CHOICES, or the index would lie past
        // the end of `groups`.
        return 1 + static_cast<std::size_t>(choice - ENVIRONMENT_CHOICES.begin());
    };
    for (const std::size_t index : order)
    {
        groups[group_of(rows[index])].rows.push_back(index);
    }
    // Only after the rows are assigned, because removing a group earlier would shift the indexes
    // group_of returns.
    std::erase_if(groups, [](const TunnelGroupOrder& group) { return group.rows.empty(); });
    return groups;
}

std::vector<TunnelGroup> group_tunnel_rows(std::vector<TunnelRow> rows)
{
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<TunnelGroup> groups;
    for (TunnelGroupOrder& indexes : group_tunnel_order(rows, order))
    {
        TunnelGroup& group = groups.emplace_back(TunnelGroup{std::move(indexes.label), {}});
        group.rows.reserve(indexes.rows.size());
        for (const std::size_t index : indexes.rows)
        {
            // `order` names each row once and a row has one group, so no row is moved twice. The
            // grouping has finished reading the rows before the first move.
            group.rows.push_back(std::move(rows[index]));
        }
    }
    return groups;
}

} // namespace velmora::sessions
