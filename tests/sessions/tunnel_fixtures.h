/*
 * Fills in plain values so that a test spells out only the fields it is about. A definition goes
 * into a row, the row can build a session from the definition's id, and a list of rows comes back
 * as a list of ids, which lets a test compare order and membership in one expectation.
 */
#pragma once

// Small builders for tunnel definitions, sessions and rows, shared by the sessions suites.

#include "sessions/tunnel_rows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::sessions::fixtures
{

using core::Environment;
using core::TunnelDef;

inline TunnelDef make_def(std::string id, std::string name, std::int64_t local_port = 15432,
                          std::optional<Environment> environment = std::nullopt)
{
    TunnelDef definition;
    definition.id = std::move(id);
    definition.name = std::move(name);
    definition.target_instance = "i-0123456789abcdef0";
    definition.remote_port = 5432;
    definition.local_port = local_port;
    definition.environment = environment;
    return definition;
}

inline ActiveSession make_session(std::string key, std::string profile, SessionState state,
                                  std::optional<std::int64_t> local_port = std::nullopt)
{
    ActiveSession session;
    session.key = std::move(key);
    session.profile = std::move(profile);
    session.state = state;
    session.local_port = local_port;
    return session;
}

inline TunnelRow make_row(TunnelDef definition, std::optional<SessionState> state = std::nullopt)
{
    TunnelRow row{std::move(definition), "dev", std::nullopt};
    if (state)
    {
        // The session takes its key from the row's own definition so the two match. It has no
        // local port; a test that needs one sets it on the row afterwards.
        row.session = make_session(row.definition.id, "dev", *state);
    }
    return row;
}

inline std::vector<std::string> ids_of(const std::vector<TunnelRow>& rows)
{
    std::vector<std::string> ids;
    for (const TunnelRow& row : rows)
    {
        ids.push_back(row.definition.id);
    }
    return ids;
}

} // namespace velmora::sessions::fixtures
