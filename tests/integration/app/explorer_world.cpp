#include "explorer_world.h"

#include "app/quit_flow.h"
#include "app/services.h"
#include "core/json_text.h"
#include "core/runtime_file.h"
#include "sessions/manager.h"
#include "sessions/terminal.h"
#include "support/controller_parts.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/tray.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora::app::explore
{

using namespace std::chrono_literals;

namespace
{

// The key ids and secrets must match AWS_CREDENTIALS, and the instance ids must match
// scenario_instances(). The one standing fault denies DescribeInstances to the auditor's key
// alone, so that profile has valid credentials but cannot list instances. fail_endpoint() and
// restore_endpoint() parse this text again to get back to the starting faults and latency.
const char* SCENARIO = R"({
  "region": "eu-west-1",
  "identities": [
    {"access_key_id": "AKIAEXPLOREDEV000001", "secret_access_key": "dev-secret",
     "arn": "arn:aws:iam::111122223333:user/dev", "account": "111122223333"},
    {"access_key_id": "AKIAEXPLOREAUDIT0001", "secret_access_key": "audit-secret",
     "arn": "arn:aws:iam::111122223333:user/auditor", "account": "111122223333"},
    {"access_key_id": "AKIAEXPLOREOPS000001", "secret_access_key": "ops-secret",
     "arn": "arn:aws:iam::444455556666:user/ops", "account": "444455556666"}
  ],
  "instances": [
    {"id": "i-0e0000000000000a1", "name": "web-1", "private_ip": "10.0.0.11", "tags": {"env": "prod"}},
    {"id": "i-0e0000000000000a2", "name": "api-1", "private_ip": "10.0.0.12"},
    {"id": "i-0e0000000000000a3", "name": "bastion", "private_ip": "10.0.0.5", "instance_type": "t3.nano"},
    {"id": "i-0e0000000000000a4", "name": "batch-offline", "private_ip": "10.0.0.40", "ping_status": "ConnectionLost"},
    {"id": "i-0e0000000000000a5", "name": "stopped-1", "state": "stopped", "ping_status": "ConnectionLost"},
    {"id": "i-0e0000000000000a6", "name": "win-1", "platform": "Windows", "private_ip": "10.0.0.60"}
  ],
  "rds": {"clusters": [{"id": "orders", "engine": "aurora-postgresql", "port": 5432,
                        "members": [{"id": "orders-a", "writer": true}, "orders-b"]}],
          "instances": [{"id": "legacy-billing", "engine": "mysql"}]},
  "elasticache": {"replication_groups": [{"id": "sessions", "transit_encryption": true, "nodes": 2}],
                  "cache_clusters": [{"id": "page-cache", "engine": "memcached", "nodes": 2}]},
  "sso": {"access_tokens": [{"token": "explore-sso-token", "expires": "2099-01-01T00:00:00Z"}]},
  "faults": [{"operation": "ec2:DescribeInstances", "kind": "deny", "access_key_id": "AKIAEXPLOREAUDIT0001"}],
  "latency_ms": {"*": 5}
})";

// The sections must cover scenario_profiles(). dev, auditor and ops find static keys in the
// credentials file; the two sso profiles name an sso-session instead and depend on its cached
// token.
const char* AWS_CONFIG = "[profile dev]\nregion = eu-west-1\n"
                         "[profile auditor]\nregion = eu-west-1\n"
                         "[profile ops]\nregion = eu-west-1\n"
                         "[profile sso-corp]\nsso_session = corp\nsso_account_id = 210987654321\n"
                         "sso_role_name = PowerUser\nregion = eu-west-1\n"
                         "[profile sso-old]\nsso_session = old\nsso_account_id = 210987654321\n"
                         "sso_role_name = ReadOnly\nregion = eu-west-1\n"
                         "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
                         "[sso-session old]\nsso_start_url = https://old.awsapps.com/start\nsso_region = eu-west-1\n";

// Each pair repeats an identity in SCENARIO, and the key ids appear once more in access_key_of();
// a change to one needs the same change in the others.
const char* AWS_CREDENTIALS =
    "[dev]\naws_access_key_id = AKIAEXPLOREDEV000001\naws_secret_access_key = dev-secret\n"
    "[auditor]\naws_access_key_id = AKIAEXPLOREAUDIT0001\naws_secret_access_key = audit-secret\n"
    "[ops]\naws_access_key_id = AKIAEXPLOREOPS000001\naws_secret_access_key = ops-secret\n";

// The token caches are named by the SHA-1 of their sso-session's name.
constexpr const char* SHA1_OF_CORP = "ee0bfd2552fbd840c02cc48b6e823320543c450f";
constexpr const char* SHA1_OF_OLD = "c00dbbc9dadfbe1e232e93a729dd4752fade0abf";

// Where each saved tunnel forwards to, beside what ScenarioTunnel names.
struct TunnelShape
{
    std::int64_t remote_port;
    const char* remote_host; // null: the instance itself
    const char* environment; // null: none
};

// Keyed by the ids of scenario_tunnels(). config_json() looks each one up with at(), so a tunnel
// added there without an entry here throws std::out_of_range.
const std::map<std::string, TunnelShape>& shapes()
{
    static const std::map<std::string, TunnelShape> table = {
        {"t-orders", {5432, "orders.cluster-cexplore.eu-west-1.rds.amazonaws.com", "prod"}},
        {"t-grafana", {3000, nullptr, "dev"}},
        {"t-cache", {6379, "master.sessions.explore.euw1.cache.amazonaws.com", "staging"}},
        {"t-batch", {8080, nullptr, nullptr}},
        {"t-reporting", {5432, "reporting.cexplore.eu-west-1.rds.amazonaws.com", nullptr}},
        {"t-audit", {5432, "legacy-billing.cexplore.eu-west-1.rds.amazonaws.com", nullptr}},
        {"t-ops-web", {80, nullptr, "local"}},
        {"t-ops-batch", {8080, nullptr, nullptr}},
        {"t-corp", {443, nullptr, "staging"}},
        {"t-legacy", {22, nullptr, nullptr}},
    };
    return table;
}

} // namespace

// Checks the condition first, so one that already holds returns true without running any events.
// Otherwise the event loop runs in slices of about 5 ms between checks, and slots and timers of
// the app can fire inside this call.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition())
    {
        if (clock.elapsed() >= limit.count())
        {
            // One last look, since the condition may have come true between the loop's check and
            // the reading of the clock.
            return condition();
        }
        QEventLoop loop;
        // The timer can fire only once exec() runs, so setting it beforehand loses no wake-up.
        // With the loop as its context, it cannot reach a loop that is already gone.
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Tells whether a process in group pgid still has a command line that looks like one of the tunnel
// tools. The destructor asks this before killing, because a process number can be reused. If /proc
// cannot be opened the answer is false and nothing is killed.
bool runs_stand_in(long pgid)
{
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
    {
        return false;
    }
    while (const dirent* item = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        // Only names that are digits to the end count as processes: "123" leaves end at the
        // terminator, while "self" leaves it at the "s". proc_stat() is not called for the others.
        const auto info = *end == '\0' && pid > 0 ? test::proc_stat(pid) : std::nullopt;
        if (!info || info->pgrp != pgid)
        {
            continue;
        }
        // The arguments in cmdline are separated by NUL bytes, so the file is read whole into a
        // std::string, whose find() looks past them. If the process has ended meanwhile the text
        // is empty and matches nothing.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        found = found || text.find(test::fake_bin_dir()) != std::string::npos ||
                text.find("session-manager-plugin") != std::string::npos ||
                text.find("start-session") != std::string::npos;
    }
    ::closedir(proc);
    return found;
}

// Collects the groups that have at least one process still running. A group left with only zombies
// is not in the set, so quit() does not wait for a parent to reap them.
std::set<long> live_process_groups()
{
    std::set<long> groups;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
    {
        return groups;
    }
    while (const dirent* item = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
        {
            continue;
        }
        const auto info = test::proc_stat(pid);
        // Z is a zombie and X a dead process: both may still be listed in /proc though they no
        // longer run.
        if (info && info->state != 'Z' && info->state != 'X')
        {
            groups.insert(info->pgrp);
        }
    }
    ::closedir(proc);
    return groups;
}

// config_json() creates a profile entry for each of these, so a tunnel's profile in
// scenario_tunnels() has to be one of them.
const std::vector<std::string>& scenario_profiles()
{
    static const std::vector<std::string> names = {"auditor", "dev", "ops", "sso-corp", "sso-old"};
    return names;
}

// The ids tie three places together: shapes() for the remote end, ports_ for the local port, and
// the saved config. grafana, batch and audit-db are set to start on their own; batch targets the
// offline instance, which the constructor relies on when it gives it the port next to the busy
// one.
const std::vector<ScenarioTunnel>& scenario_tunnels()
{
    static const std::vector<ScenarioTunnel> tunnels = {
        {"t-orders", "orders-db", "dev", "i-0e0000000000000a3", false, true},
        {"t-grafana", "grafana", "dev", "i-0e0000000000000a1", true, false},
        {"t-cache", "sessions-cache", "dev", "i-0e0000000000000a3", false, false},
        {"t-batch", "batch", "dev", OFFLINE_INSTANCE, true, false},
        {"t-reporting", "reporting", "dev", "i-0e0000000000000a2", false, false},
        {"t-audit", "audit-db", "auditor", "i-0e0000000000000a3", true, false},
        {"t-ops-web", "ops-web", "ops", "i-0e0000000000000a1", false, false},
        {"t-ops-batch", "ops-batch", "ops", OFFLINE_INSTANCE, false, false},
        {"t-corp", "corp-api", "sso-corp", "i-0e0000000000000a2", false, false},
        {"t-legacy", "legacy", "sso-old", "i-0e0000000000000a1", false, false},
    };
    return tunnels;
}

// The same six ids as in SCENARIO, in the same order.
const std::vector<std::string>& scenario_instances()
{
    static const std::vector<std::string> ids = {"i-0e0000000000000a1", "i-0e0000000000000a2", "i-0e0000000000000a3",
                                                 "i-0e0000000000000a4", "i-0e0000000000000a5", "i-0e0000000000000a6"};
    return ids;
}

// Absent for the two sso profiles, which sign in with a token and have no fixed key, and for an
// unknown name.
std::optional<std::string> World::access_key_of(const std::string& profile)
{
    static const std::map<std::string, std::string> keys = {
        {"dev", "AKIAEXPLOREDEV000001"}, {"auditor", "AKIAEXPLOREAUDIT0001"}, {"ops", "AKIAEXPLOREOPS000001"}};
    const auto found = keys.find(profile);
    return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
}

World::World(WorldTimings timings) : timings_(timings), server_(core::parse_json_text(SCENARIO))
{
    // A port something else holds, with a saved tunnel on the next one: the dialog's hint for a taken port
    // suggests the port after it. That tunnel's instance is offline, so the port stays free.
    for (int attempt = 0; attempt < 50 && !busy_; ++attempt)
    {
        auto candidate = std::make_unique<test::LoopbackSocket>(true);
        // Port 65535 is refused because it has no neighbour above it. A socket on 40000 is kept
        // only if 40001 can be bound too; a rejected one is destroyed at the end of its round, and
        // the next round tries another.
        if (candidate->port() < 65535 && test::port_bindable(candidate->port() + 1))
        {
            busy_ = std::move(candidate);
        }
    }
    if (!busy_)
    {
        throw std::runtime_error("no two neighbouring free ports");
    }
    // Recorded as handed out, so that the loop in fresh_port() passes it over.
    handed_out_.insert(busy_port());
    for (const ScenarioTunnel& tunnel : scenario_tunnels())
    {
        // With the busy port at 40000, t-batch is saved on 40001, the very port that a plain "next
        // one up" hint would offer.
        ports_[tunnel.id] = tunnel.id == "t-batch" ? busy_port() + 1 : fresh_port();
    }
    // Comes before write_home(), which puts the server's address into AWS_ENDPOINT_URL.
    server_.start();
    write_home();
}

World::~World()
{
    // Goes first, because the timer's callback captures this object and would use server_ during
    // or after the teardown.
    delete endpoint_restore_.data();
    if (controller_)
    {
        // Whatever happened, no tunnel outlives the world.
        if (controller_->tunnels() != nullptr)
        {
            controller_->tunnels()->force_stop_all();
        }
        controller_->shutdown();
        controller_.reset();
    }
    // Catches processes that outlived the controller's own stop. The test for a pid above 1
    // matters because the number is negated for kill(): -1 would signal every process the user may
    // signal, and 0 the test's own group.
    for (const auto& [pid, id] : seen_)
    {
        // Only a group still running the stand-ins: a number reused since is someone else's.
        if (pid > 1 && runs_stand_in(pid))
        {
            ::kill(static_cast<pid_t>(-pid), SIGKILL);
        }
    }
    // Dropped only after the controller is gone, so that the app shuts down in the environment it
    // ran in.
    env_.reset();
}

// A port is returned once at most from the loop: insert() reports false for a number given out
// before, even if it is free again. One that turns out not to be bindable stays in the set and is
// not tried again. After 100 attempts the system's choice is taken without these checks.
int World::fresh_port()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const int port = test::free_port();
        if (handed_out_.insert(port).second && test::port_bindable(port))
        {
            return port;
        }
    }
    return test::free_port();
}

// Stretches a wait for slow runs: with a slowness of 2.5, 800 ms becomes 2000 ms. A fraction of a
// millisecond is cut off.
std::chrono::milliseconds World::scaled(std::chrono::milliseconds base) const
{
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * timings_.slowness));
}

void World::write_home()
{
    test::write_text(dir_ / "home/.aws/config", AWS_CONFIG);
    test::write_text(dir_ / "home/.aws/credentials", AWS_CREDENTIALS);
    // This token is the one SCENARIO accepts, and it expires in 2099, so sso-corp counts as signed
    // in.
    test::write_text(dir_ / (std::string("home/.aws/sso/cache/") + SHA1_OF_CORP + ".json"),
                     R"({"startUrl": "https://corp.awsapps.com/start", "region": "eu-west-1",
                         "accessToken": "explore-sso-token", "expiresAt": "2099-01-01T00:00:00Z"})");
    // Expired in 2024 and not among the tokens in SCENARIO, so sso-old has a cached sign-in that
    // is no longer valid.
    test::write_text(dir_ / (std::string("home/.aws/sso/cache/") + SHA1_OF_OLD + ".json"),
                     R"({"startUrl": "https://old.awsapps.com/start", "region": "eu-west-1",
                         "accessToken": "old-token", "expiresAt": "2024-01-01T00:00:00Z"})");
    fs::create_directories(tools_);
    fs::create_directories(exports_dir());
    fs::create_symlink(test::fake_aws(), tools_ / "aws");
    fs::create_symlink(test::fake_plugin(), tools_ / "session-manager-plugin");
    // A terminal that takes the launch and is gone a moment later.
    test::write_text(dir_ / "fake-terminal", "#!/bin/sh\nsleep 0.2\n");
    // The script is launched directly through its #! line, which needs the execute bit.
    fs::permissions(dir_ / "fake-terminal", fs::perms::owner_all);
    // PATH is replaced, not extended, so tools elsewhere on the developer's PATH are not found.
    // All of this is set before start() builds the controller.
    env_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
        {"HOME", (dir_ / "home").string()},
        {"AWS_CONFIG_FILE", (dir_ / "home/.aws/config").string()},
        {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "home/.aws/credentials").string()},
        {"AWS_ENDPOINT_URL", server_.endpoint_url()},
        {"PATH", tools_.string() + ":/usr/bin:/bin"},
        {"TERMINAL", (dir_ / "fake-terminal").string()},
        {"FAKE_PLUGIN_TARGET", fmt::format("127.0.0.1:{}", echo_.port())},
        {"FAKE_AWS_OFFLINE_TARGETS", OFFLINE_INSTANCE},
        {"FAKE_AWS_DIE_WITH_PARENT", "1"},
        // Set before any thread runs: a later switch only replaces the value.
        {ui::APPEARANCE_ENV, "light"},
    });
}

std::string World::config_json()
{
    core::Json profiles = core::Json::object();
    for (const std::string& profile : scenario_profiles())
    {
        // The empty list is there for the tunnel loop below to append to, and a profile without
        // tunnels would still be a valid entry.
        profiles[profile] = {{"tunnels", core::Json::array()}};
    }
    profiles["dev"]["manual_instances"] = core::Json::array({{{"id", SCENARIO_MANUAL_INSTANCE}, {"label", "legacy"}}});
    for (const ScenarioTunnel& tunnel : scenario_tunnels())
    {
        const TunnelShape& shape = shapes().at(tunnel.id);
        core::Json def = {{"id", tunnel.id},
                          {"name", tunnel.name},
                          {"target_instance", tunnel.target},
                          {"remote_port", shape.remote_port},
                          {"local_port", ports_.at(tunnel.id)},
                          {"autostart", tunnel.autostart}};
        // A missing remote_host or environment is left out of the entry, not written as null.
        // t-grafana, for example, has no remote_host and so forwards to port 3000 on the instance
        // itself.
        if (shape.remote_host != nullptr)
        {
            def["remote_host"] = shape.remote_host;
        }
        if (shape.environment != nullptr)
        {
            def["environment"] = shape.environment;
        }
        profiles[tunnel.profile]["tunnels"].push_back(def);
    }
    // A refresh interval of 3600 seconds puts automatic refreshes an hour apart. Quitting with
    // active sessions asks first, which is why quit() prepares an answer.
    const core::Json config = {{"version", 2},
                               {"last_profile", FIRST_PROFILE_SELECTED},
                               {"preferences",
                                {{"auto_refresh_seconds", 3600},
                                 {"confirm_quit_with_active_sessions", true},
                                 {"restart_failed_tunnels", true}}},
                               {"profiles", profiles}};
    return config.dump(2);
}

void World::start()
{
    test::write_text(config_file(), config_json());
    Services services = real_services();
    // The offscreen platform has no tray; the explorer's desktop has one, so closing to it can be explored.
    services.tray_available = [] { return true; };
    // The callback holds its own copy of the counter's pointer, not this object. It calls done at
    // once with true, before returning to the app.
    services.notify_desktop = [count = notifications_](const ui::Notification& /*notification*/,
                                                       const std::function<void(bool)>& done) {
        ++*count;
        done(true);
    };
    // Limits are scaled while polling intervals stay fixed: a slow machine gets more time before a
    // tunnel is given up, but a change is noticed just as soon.
    const sessions::TunnelTimings tunnel_timings{.startup_timeout_ms = scaled(8s),
                                                 .poll_interval_ms = 20ms,
                                                 .sigint_wait_ms = scaled(800ms),
                                                 .sigterm_wait_ms = scaled(400ms),
                                                 .health_poll_interval_ms = 100ms,
                                                 .force_stop_wait_ms = scaled(1s)};
    // The new manager is handed the parent, which owns it as Qt objects do; the launcher below
    // works the same way.
    services.make_tunnel_manager = [tunnel_timings](const fs::path& runtime_file, QObject* parent) {
        return new sessions::TunnelManager(runtime_file, parent, tunnel_timings);
    };
    services.make_terminal_launcher = [](const fs::path& scratch, QObject* parent, sessions::EmulatorName name) {
        sessions::LauncherSettings settings;
        settings.launch_helper = VELMORA_LAUNCH_HELPER;
        settings.cleanup_delay = 60s;
        settings.launch_grace = 100ms;
        return new sessions::TerminalLauncher(scratch, parent, name, settings);
    };
    controller_ = std::make_unique<AppController>(std::vector<std::string>{"velmora"}, core::Paths(support_dir()),
                                                  std::move(services), dialogs_);
    // Set before the window is shown and before events run again, so restarts, orphan handling and
    // quitting use these short times from the beginning.
    controller_->set_control_timings({.restart_base_delay = 250ms,
                                      .restart_max_delay = 2000ms,
                                      .restart_max_attempts = 6,
                                      .orphan_sigterm_wait = 300ms,
                                      .quit_poll_interval = 20ms,
                                      .quit_wait_limit = scaled(3s)});
    test::part_of<TunnelDefinitions>(*controller_).set_port_check_delay(10ms);
    // A browser is never started: the address is noted, and taken as opened.
    test::part_of<SettingsCommands>(*controller_).set_url_opener([this](const QUrl& url) {
        opened_urls_.push_back(url.toString());
        return true;
    });
    controller_->window()->show();
    controller_->window()->activateWindow();
    controller_->tray()->show();
    // As run() does.
    test::part_of<EnvironmentCheck>(*controller_).refresh();
    test::part_of<OrphanGuard>(*controller_).check();
}

// True once the setup page is gone, nothing is loading and the instance list belongs to a profile;
// false if that takes longer than the scaled limit.
bool World::wait_ready()
{
    return QTest::qWaitFor(
        [&] {
            // Noted at each poll, so that an auto-started tunnel which dies before the app is
            // ready is still likely to be recorded.
            note_sessions();
            return !window().showing_setup() && !view().is_busy() && view().instances()->context().profile;
        },
        static_cast<int>(scaled(timings_.ready_limit).count()));
}

// The preference alone is not enough: without a visible tray icon there would be no way back to a
// hidden window.
bool World::keeps_running_in_tray()
{
    return controller_->config().preferences.keep_running_in_tray && controller_->tray()->shown();
}

// True only if the app agreed to quit and every tunnel process group seen so far has ended within
// the scaled five seconds.
bool World::quit()
{
    // Set before closing, because the questions are asked while the close or the Quit action is
    // being handled.
    dialogs_.answer_questions(Answer::ACCEPT);
    bool closed = false;
    if (keeps_running_in_tray())
    {
        // Closing only hides the window then: the Quit item is the way out.
        window().quit_action->trigger();
        // A hidden window alone proves nothing here, since closing to the tray hides it too; the
        // quit flow must also have decided.
        closed = !window().isVisible() && test::part_of<QuitFlow>(*controller_).decided();
    }
    else
    {
        closed = window().close();
    }
    dialogs_.end_step();
    if (!closed)
    {
        return false;
    }
    note_sessions();
    return QTest::qWaitFor(
        [&] {
            // The keys of seen_ are process ids compared with group ids, which relies on each
            // tunnel process leading its own group. The destructor relies on the same when it
            // signals the negated number.
            const std::set<long> live = live_process_groups();
            return std::none_of(seen_.begin(), seen_.end(),
                                [&](const auto& seen) { return live.count(seen.first) > 0; });
        },
        static_cast<int>(scaled(5s).count()));
}

std::optional<aws::Profile> World::current_profile() const
{
    return test::part_of<CurrentProfile>(*controller_).current();
}

bool World::restart_pending(const std::string& tunnel_id) const
{
    return test::part_of<RestartPolicy>(*controller_).pending(tunnel_id);
}

std::vector<std::string> World::restarts_pending() const
{
    return test::part_of<RestartPolicy>(*controller_).pending_ids();
}

const core::UIState& World::ui_state() const
{
    return test::part_of<ViewStateKeeper>(*controller_).ui_state();
}

// Searches the current configuration across all profiles, not just the selected one. A renamed
// tunnel gives its new name, a removed one gives nothing, whereas scenario_tunnels() keeps the
// names from the start.
std::optional<std::string> World::tunnel_name(const std::string& tunnel_id) const
{
    for (const auto& [profile, saved] : controller_->config().profiles)
    {
        for (const core::TunnelDef& def : saved.tunnels)
        {
            if (def.id == tunnel_id)
            {
                return def.name;
            }
        }
    }
    return std::nullopt;
}

// This and the three accessors below go through one another from the controller's window, so they
// need start() to have run.
ui::MainWindow& World::window()
{
    return *controller_->window();
}

ui::MainView& World::view()
{
    return *window().main_view();
}

ui::TunnelPanel& World::panel()
{
    return *view().tunnels();
}

ui::InstanceList& World::instances()
{
    return *view().instances();
}

// Entries are added and not taken out, so a session that has ended is still checked at quit. Only
// sessions present at the moment of a call are recorded, so it has to be called often; those
// without a process yet are passed over.
void World::note_sessions()
{
    if (!controller_ || controller_->tunnels() == nullptr)
    {
        return;
    }
    for (const sessions::ActiveSession& session : controller_->tunnels()->sessions())
    {
        if (session.process)
        {
            seen_.emplace(*session.process, session.key);
        }
    }
}

void World::fail_endpoint(const std::string& kind, std::chrono::milliseconds duration)
{
    // Built from the scenario's faults each time, so a second failure replaces the first instead
    // of piling up on it.
    core::Json faults = core::parse_json_text(SCENARIO)["faults"];
    if (kind == "slow")
    {
        // Slowness changes the latency only. A fault set by an earlier call stays in force beside
        // it until the restore, which undoes both.
        server_.set_latency({{"*", 400}});
    }
    else
    {
        core::Json fault = {{"operation", "*"}};
        if (kind == "error")
        {
            fault["code"] = "InternalFailure";
            fault["status"] = 500;
        }
        else
        {
            // Any other kind, such as "deny", is handed to the server as it stands.
            fault["kind"] = kind;
        }
        // Ahead of the scenario's own, which would answer first otherwise.
        faults.insert(faults.begin(), fault);
        server_.set_faults(faults);
    }
    endpoint_fault_ = kind;
    // The earlier timer is stopped so that it cannot end the new period early. With 980 ms begun
    // and a call for 1177 ms coming 20 ms later, the restore comes 1177 ms after the second call,
    // not 960.
    if (endpoint_restore_)
    {
        endpoint_restore_->stop();
        endpoint_restore_->deleteLater();
    }
    // Has no parent, so it is freed in one of three ways: by its own callback after firing, by the
    // next call here, or by the destructor.
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
        restore_endpoint();
        timer->deleteLater();
    });
    endpoint_restore_ = timer;
    timer->start(duration);
}

// Resets both faults and latency, whichever was changed. The auditor's standing denial and the 5
// ms latency come back with them.
void World::restore_endpoint()
{
    const core::Json scenario = core::parse_json_text(SCENARIO);
    server_.set_faults(scenario["faults"]);
    server_.set_latency(scenario["latency_ms"]);
    endpoint_fault_.reset();
}

void World::set_appearance(bool dark)
{
    ::setenv(ui::APPEARANCE_ENV, dark ? "dark" : "light", 1);
    // The variable is changed before the event goes out, so that a window reading it in response
    // finds the new value. sendEvent() delivers before it returns, so an event on the stack is
    // enough.
    QEvent change(QEvent::ThemeChange);
    QCoreApplication::sendEvent(&window(), &change);
}

} // namespace velmora::app::explore
