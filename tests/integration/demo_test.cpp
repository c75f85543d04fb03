// dev/demo/run.sh with the built app and stand-ins: however the app ends, the tunnels it started end with the
// demo, and so does everything else the script started.

#include "fake_cli.h"

#include "core/json_text.h"
#include "core/runtime_file.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path DEMO_DIR = fs::path(VELMORA_SOURCE_DIR) / "dev" / "demo";
constexpr const char* AUTO_STARTED = "demo-grafana";

int demo_local_port(const std::string& tunnel_id)
{
    const core::Json config = core::parse_json_text(test::read_text(DEMO_DIR / "config.json"));
    for (const auto& profile : config.at("profiles"))
    {
        for (const auto& tunnel : profile.at("tunnels"))
        {
            if (tunnel.at("id") == tunnel_id)
            {
                return tunnel.at("local_port").get<int>();
            }
        }
    }
    throw std::runtime_error("no tunnel " + tunnel_id + " in the demo's config.json");
}

bool is_live(long pid)
{
    const auto stat = test::proc_stat(pid);
    return stat && stat->state != 'Z';
}

std::vector<long> all_pids()
{
    std::vector<long> pids;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        {
            pids.push_back(std::stol(name));
        }
    }
    return pids;
}

bool group_has_live_member(long pgid)
{
    for (const long pid : all_pids())
    {
        const auto stat = test::proc_stat(pid);
        if (stat && stat->pgrp == pgid && stat->state != 'Z')
        {
            return true;
        }
    }
    return false;
}

std::optional<long> parent_of(long pid)
{
    const std::string text = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    char state = '?';
    long parent = 0;
    fields >> state >> parent;
    return parent;
}

std::vector<long> children_of(long parent)
{
    std::vector<long> children;
    for (const long pid : all_pids())
    {
        try
        {
            if (parent_of(pid) == parent)
            {
                children.push_back(pid);
            }
        }
        catch (const std::exception&)
        {
            // Ended while we looked.
        }
    }
    return children;
}

std::optional<long> app_among(const std::vector<long>& pids)
{
    for (const long pid : pids)
    {
        std::error_code ignored;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == fs::path(VELMORA_APP_BINARY))
        {
            return pid;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> demo_folder(const fs::path& tmp)
{
    for (const auto& entry : fs::directory_iterator(tmp))
    {
        if (entry.path().filename().string().starts_with("velmora-demo."))
        {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Whatever a failing case leaves running is killed, so no stand-in outlives the test on the machine.
struct LeftoverGuard
{
    std::vector<long> processes;
    std::vector<long> groups;
    ~LeftoverGuard()
    {
        for (const long pid : processes)
        {
            if (is_live(pid))
            {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        for (const long pgid : groups)
        {
            if (group_has_live_member(pgid))
            {
                ::killpg(static_cast<pid_t>(pgid), SIGKILL);
            }
        }
    }
};

TEST(Demo, EndsTheAppsTunnelsAndItsHelpersWhicheverWayTheAppEnds)
{
    const int port = demo_local_port(AUTO_STARTED);
    if (!test::port_bindable(port))
    {
        GTEST_SKIP() << "port " << port << " is taken, by another demo perhaps";
    }
    struct Case
    {
        const char* name;
        std::function<void(pid_t script, pid_t app)> end;
    };
    const std::vector<Case> cases = {
        {"the app killed", [](pid_t, pid_t app) { ::kill(app, SIGKILL); }},
        {"the app crashing", [](pid_t, pid_t app) { ::kill(app, SIGABRT); }},
        {"the script terminated", [](pid_t script, pid_t) { ::kill(script, SIGTERM); }},
        {"the script's terminal closed", [](pid_t script, pid_t) { ::kill(script, SIGHUP); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        LeftoverGuard guard;
        // No core file for the abort: it would only slow the case down.
        test::ChildProcess script(
            {"/bin/bash", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", (DEMO_DIR / "run.sh").string(), VELMORA_BINARY_DIR},
            {{"TMPDIR", tmp.path().string()},
             {"QT_QPA_PLATFORM", "offscreen"},
             {"VELMORA_DEMO_STOP_GRACE_SECONDS", "1"}});
        std::optional<fs::path> folder;
        std::optional<core::RuntimeEntry> tunnel;
        const bool running = test::eventually(
            [&] {
                folder = demo_folder(tmp.path());
                for (const auto& [id, entry] :
                     folder ? core::read_runtime_file(*folder / "support" / "runtime.json") : core::RuntimeEntries{})
                {
                    if (id == AUTO_STARTED)
                    {
                        tunnel = entry;
                    }
                }
                return tunnel && !test::port_bindable(port);
            },
            20s);
        guard.processes = children_of(script.pid());
        if (tunnel)
        {
            guard.groups.push_back(tunnel->pid);
        }
        ASSERT_TRUE(running) << script.err();
        const auto app = app_among(guard.processes);
        ASSERT_TRUE(app) << "no app among the script's children";

        c.end(script.pid(), static_cast<pid_t>(*app));
        ASSERT_TRUE(script.wait(20s)) << script.err();

        EXPECT_FALSE(group_has_live_member(tunnel->pid)) << script.err();
        EXPECT_TRUE(test::port_bindable(port));
        for (const long pid : guard.processes)
        {
            EXPECT_FALSE(is_live(pid)) << "the script's child " << pid << " outlived it";
        }
        EXPECT_FALSE(fs::exists(*folder));
    }
}

} // namespace
} // namespace velmora
