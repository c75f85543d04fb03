/*
 * Times the path from stored tunnel definitions and live sessions to the grouped rows of a tunnel
 * list: select the visible rows, sort them, group them. The fixtures are built from index
 * arithmetic instead of random numbers, so every run measures the same input. They are made once
 * before the timed loop and stay const, and both benchmarks share one body that differs only in
 * the sort field.
 */
#include "sessions/tunnel_rows.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

using velmora::core::Environment;
using velmora::core::ProfileMap;
using velmora::core::TunnelDef;
using velmora::sessions::ActiveSession;
using velmora::sessions::SessionMap;
using velmora::sessions::SessionState;

constexpr int DEFINITIONS = 500;
constexpr int CURRENT_PROFILE_DEFINITIONS = 400;
constexpr int LIVE_SESSIONS = 100;

ProfileMap make_profiles()
{
    ProfileMap profiles;
    constexpr Environment environments[] = {Environment::PROD, Environment::STAGING, Environment::DEV,
                                            Environment::LOCAL};
    for (int i = 0; i < DEFINITIONS; ++i)
    {
        TunnelDef definition;
        definition.id = "tunnel-" + std::to_string(i);
        // 7919 shares no factor with 500, so the numbers are all distinct but out of order (i = 1
        // gives 419, i = 2 gives 338), which leaves the name sort real work.
        definition.name = (i % 3 == 0 ? "Database " : "cache ") + std::to_string((i * 7919) % DEFINITIONS);
        definition.target_instance = "i-0123456789abcdef0";
        definition.remote_port = 5432;
        definition.local_port = 15000 + (i * 37) % 1000;
        // Indexes divisible by five get no environment here. Sessions sit on exactly those
        // indexes, so a tunnel with a session never has one assigned.
        if (i % 5 != 0)
        {
            definition.environment = environments[i % 4];
        }
        // The split at 400 must match the one in make_sessions, or a session would name a
        // different profile than its definition.
        profiles[i < CURRENT_PROFILE_DEFINITIONS ? "dev" : "prod"].tunnels.push_back(definition);
    }
    return profiles;
}

// Every fifth definition has a session: 80 of the current profile, 20 of another, all states mixed.
SessionMap make_sessions(int log_lines)
{
    constexpr SessionState states[] = {SessionState::RUNNING, SessionState::STARTING, SessionState::STOPPING,
                                       SessionState::FAILED, SessionState::IDLE};
    SessionMap sessions;
    for (int n = 0; n < LIVE_SESSIONS; ++n)
    {
        // The step is 500 / 100 = 5, so n = 80 gives tunnel-400, the first one under "prod".
        const int i = n * (DEFINITIONS / LIVE_SESSIONS);
        ActiveSession session;
        session.key = "tunnel-" + std::to_string(i);
        session.profile = i < CURRENT_PROFILE_DEFINITIONS ? "dev" : "prod";
        session.state = states[n % 5];
        session.local_port = 16000 + n;
        for (int line = 0; line < log_lines; ++line)
        {
            session.log_buffer.append("Port 16000 opened for sessionId alice-0a1b2c3d4e5f6a7b8. Connection accepted.");
        }
        sessions.insert_or_assign(std::move(session));
    }
    return sessions;
}

void visible_sorted_grouped(benchmark::State& state, velmora::sessions::TunnelSortField by)
{
    const ProfileMap profiles = make_profiles();
    const SessionMap sessions = make_sessions(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        // Rows are rebuilt in every iteration because sorting consumes them, so the measured time
        // includes building them.
        auto rows = velmora::sessions::visible_tunnels("dev", profiles, sessions);
        auto groups = velmora::sessions::group_tunnel_rows(velmora::sessions::sort_tunnel_rows(std::move(rows), by));
        benchmark::DoNotOptimize(groups);
    }
}

void BM_TunnelRowsByName(benchmark::State& state)
{
    visible_sorted_grouped(state, velmora::sessions::TunnelSortField::NAME);
}

void BM_TunnelRowsByStatus(benchmark::State& state)
{
    visible_sorted_grouped(state, velmora::sessions::TunnelSortField::STATUS);
}

} // namespace

// The argument is the number of output lines each session holds (its log ring is copied into its row).
BENCHMARK(BM_TunnelRowsByName)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelRowsByStatus)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);
