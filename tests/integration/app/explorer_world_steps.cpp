#include "explorer_actions.h"
#include "explorer_world.h"

// The steps that are the world's doing rather than a user's in the window: the window resized, the appearance
// switched, a tunnel process killed, AWS failing for a while, bytes sent through a tunnel.

#include "../fake_cli.h"
#include "core/runtime_file.h"
#include "sessions/manager.h"
#include "ui/main_window.h"

#include <fmt/format.h>

#include <csignal>
#include <set>

namespace velmora::app::explore
{

bool Driver::resize(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    const std::string size = arg(args, 0);
    world_.window().resize(size == "min" ? ui::MINIMUM_SIZE : size == "wide" ? QSize(1440, 900) : ui::DEFAULT_SIZE);
    return true;
}

bool Driver::kill(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    std::set<std::string> ids;
    for (const auto& [profile, saved] : world_.controller().config().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            if (def.name == arg(args, 0))
            {
                ids.insert(def.id);
            }
        }
    }
    bool killed = false;
    for (const auto& [id, entry] : core::read_runtime_file(world_.runtime_file()))
    {
        if (ids.count(id) > 0 && entry.pid > 1)
        {
            killed = ::kill(static_cast<pid_t>(-entry.pid), SIGKILL) == 0 || killed;
        }
    }
    return killed;
}

bool Driver::endpoint(const Args& args)
{
    world_.fail_endpoint(arg(args, 0, "deny"), std::chrono::milliseconds(std::stoi(arg(args, 1, "500"))));
    return true;
}

bool Driver::probe(const Args& args)
{
    if (!world_.started())
    {
        return false;
    }
    const sessions::TunnelManager& manager = *world_.controller().tunnels();
    for (const sessions::ActiveSession& session : manager.sessions())
    {
        const std::optional<std::string> name = world_.tunnel_name(session.key);
        if (name != arg(args, 0) || session.state != sessions::SessionState::RUNNING || !session.local_port)
        {
            continue;
        }
        const pid_t pid = session.process.value_or(-1);
        const std::string payload = fmt::format("probe {} through {}", ++probes_, session.key);
        const std::optional<std::string> reply = test::exchange(static_cast<int>(*session.local_port), payload);
        const sessions::ActiveSession* now = manager.session(session.key);
        // A tunnel that ended meanwhile (a kill, a fault) owes no answer, even before the manager's poll has
        // noticed: a session stale that long is the runtime and listening checks' to judge.
        if (reply != payload && now != nullptr && now->state == sessions::SessionState::RUNNING &&
            now->process == pid && live_process_groups().count(pid) > 0 && found_ != nullptr)
        {
            found_->push_back({"probe", fmt::format("bytes sent through {} on port {} came back as \"{}\"", session.key,
                                                    *session.local_port, reply.value_or("nothing"))});
        }
        return true;
    }
    return false;
}

bool Driver::appearance(const Args& args)
{
    world_.set_appearance(arg(args, 0) == "dark");
    return true;
}

} // namespace velmora::app::explore
