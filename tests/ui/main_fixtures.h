/*
 * Builds sample instances, tunnels, profiles and settings for feeding a MainView. The functions
 * return new values, so a test can change what it gets without affecting another.
 */
#pragma once

// Rows for the main view and window suites: a few instances and tunnels in every state.

#include "aws/model/instance.h"
#include "aws/model/profile.h"
#include "sessions/tunnel_rows.h"
#include "ui/main_view.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui::fixtures
{

// Both variants are running; they differ only in the SSM status, which makes the second count as
// not online.
inline aws::Instance instance(std::string id, std::optional<std::string> name, bool online = true)
{
    aws::Instance made;
    made.instance_id = std::move(id);
    made.name = std::move(name);
    made.state = "running";
    made.ssm_status = online ? std::optional<std::string>("Online") : std::optional<std::string>("ConnectionLost");
    return made;
}

// Two online and one not. The last has no name, so views have to show its ID.
inline std::vector<aws::Instance> instances()
{
    return {instance("i-01", "web-1"), instance("i-02", "web-2"), instance("i-03", std::nullopt, false)};
}

inline sessions::TunnelRow tunnel(std::string id, std::string name,
                                  std::optional<sessions::SessionState> state = std::nullopt,
                                  std::string profile = "dev", std::int64_t port = 15432)
{
    sessions::TunnelRow row;
    row.definition.id = std::move(id);
    row.definition.name = std::move(name);
    row.definition.target_instance = "i-01";
    row.definition.local_port = port;
    row.definition.remote_port = 5432;
    row.profile = std::move(profile);
    // Without a state the row has no session and counts as idle. With one, the session repeats the
    // definition's ID, profile and port so that both agree.
    if (state)
    {
        sessions::ActiveSession session;
        session.key = row.definition.id;
        session.profile = row.profile;
        session.state = *state;
        session.local_port = port;
        row.session = session;
    }
    return row;
}

// The second profile has no region and is marked as SSO.
inline std::vector<aws::Profile> profiles()
{
    return {{"dev", "eu-west-1", false}, {"prod", std::nullopt, true}};
}

// Settings under which nothing waits on a timer of its own.
inline MainViewSettings quick_settings()
{
    MainViewSettings settings;
    settings.instances.width_save_delay_ms = 0;
    settings.tunnels.width_save_delay_ms = 0;
    settings.tunnels.uptime_tick_ms = 0;
    settings.activity.flush_interval_ms = 0;
    return settings;
}

} // namespace velmora::ui::fixtures
