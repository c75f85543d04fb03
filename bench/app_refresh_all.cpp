// Refresh All Profiles at account scale: 20 profiles (20 fake accounts, an endpoint each) of 500 instances each,
// every request answered after 40 ms, through the real loads (identity, SSM's pages, EC2) and the real owner on
// the offscreen platform. Goals: the whole refresh within 1.5 × the slowest profile's own discovery, and the main
// thread never held more than 16 ms (the largest gap between ticks of a 1 ms timer while it runs).

#include "app/all_profiles.h"
#include "app/current_profile.h"
#include "app/saved_config.h"
#include "app/services.h"
#include "app/view_state_keeper.h"
#include "fake_aws_server.h"
#include "support/fake_dialogs.h"
#include "support/temp_home.h"
#include "ui/instance_list.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/workers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace velmora;

constexpr int PROFILES = 20;
constexpr int INSTANCES = 500;
constexpr int LATENCY_MS = 40;

std::string key_of(int profile)
{
    return fmt::format("AKIAFAKEBENCHALL{:04}", profile);
}

// The fake accounts, one endpoint each (as real accounts do not share a server's lock), and the AWS files naming
// them, for the whole run.
struct Accounts
{
    Accounts()
    {
        std::string config;
        std::string credentials;
        for (int p = 0; p < PROFILES; ++p)
        {
            const core::Json identity = {{"access_key_id", key_of(p)},
                                         {"secret_access_key", "bench"},
                                         {"arn", fmt::format("arn:aws:iam::{:012}:user/bench", p + 1)},
                                         {"account", fmt::format("{:012}", p + 1)}};
            const core::Json fleet = {{"generate", {{"count", INSTANCES}, {"id_start", p * INSTANCES}}}};
            servers.push_back(
                std::make_unique<fake_aws::FakeAwsServer>(core::Json{{"identities", core::Json::array({identity})},
                                                                     {"instances", core::Json::array({fleet})},
                                                                     {"latency_ms", {{"*", LATENCY_MS}}}}));
            servers.back()->start();
            config += fmt::format("[profile account-{:02}]\nregion = eu-west-1\nendpoint_url = {}\n", p,
                                  servers.back()->endpoint_url());
            credentials +=
                fmt::format("[account-{:02}]\naws_access_key_id = {}\naws_secret_access_key = bench\n", p, key_of(p));
            profiles.push_back({fmt::format("account-{:02}", p), "eu-west-1", false});
        }
        test::write_text(dir / "config", config);
        test::write_text(dir / "credentials", credentials);
        ::setenv("AWS_CONFIG_FILE", (dir / "config").c_str(), 1);
        ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").c_str(), 1);
        ::unsetenv("AWS_ENDPOINT_URL");
        ::setenv("HOME", dir.path().c_str(), 1);
    }

    test::TempDir dir;
    std::vector<std::unique_ptr<fake_aws::FakeAwsServer>> servers;
    std::vector<aws::Profile> profiles;
};

Accounts& accounts()
{
    static Accounts shared;
    return shared;
}

// One profile's load alone, each of the twenty in turn: the slowest is the refresh's yardstick.
void single_profile_discovery(benchmark::State& state)
{
    const app::Services services = app::real_services();
    double slowest_ms = 0;
    for (auto _ : state)
    {
        for (const aws::Profile& profile : accounts().profiles)
        {
            const auto started = std::chrono::steady_clock::now();
            const app::InventoryReport report = services.load_inventory(1, profile, {}, {});
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
            slowest_ms = std::max(slowest_ms, took.count());
            if (!report.discovery || report.discovery->instances.size() != INSTANCES)
            {
                state.SkipWithError("a profile did not list its instances");
                return;
            }
        }
    }
    state.counters["slowest_profile_ms"] = slowest_ms;
}
BENCHMARK(single_profile_discovery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The twenty loads on threads of their own, all at once, without the window: what the refresh could at best take.
void twenty_loads_side_by_side(benchmark::State& state)
{
    const app::Services services = app::real_services();
    for (auto _ : state)
    {
        std::vector<std::future<app::InventoryReport>> loads;
        for (const aws::Profile& profile : accounts().profiles)
        {
            loads.push_back(std::async(std::launch::async,
                                       [&services, profile] { return services.load_inventory(1, profile, {}, {}); }));
        }
        for (std::future<app::InventoryReport>& load : loads)
        {
            benchmark::DoNotOptimize(load.get());
        }
    }
}
BENCHMARK(twenty_loads_side_by_side)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Refresh All Profiles with the given number at once, to the moment every profile has answered.
void refresh_all_profiles(benchmark::State& state)
{
    const app::Services services = app::real_services();
    const test::TempDir home;
    const core::Paths paths(home / "support");
    paths.ensure();
    const auto now = [] { return std::chrono::system_clock::now(); };
    ui::WorkRunner work;
    app::SavedConfig config(paths, now);
    config.edit().preferences.refresh_concurrency = state.range(0);
    app::CurrentProfile profiles([](const std::string&) {});
    test::FakeDialogs dialogs;
    ui::MainWindow window(dialogs);
    app::ViewStateKeeper view_state(paths, now);
    view_state.attach(*window.main_view(), [] { return std::nullopt; });
    app::AllProfiles all(work, services.load_inventory, config, profiles, window, view_state,
                         {.cache = std::make_shared<const core::InventoryCache>(paths.inventory_dir()), .now = now});
    window.show_main();
    window.show();
    profiles.set_profiles(accounts().profiles, std::string("account-00"));
    profiles.select_all();
    all.show();
    QEventLoop settle;
    QObject::connect(&all, &app::AllProfiles::refreshed, &settle, &QEventLoop::quit);
    settle.exec();

    qint64 longest_gap_ms = 0;
    QElapsedTimer ticks;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] { longest_gap_ms = std::max(longest_gap_ms, ticks.restart()); });
    for (auto _ : state)
    {
        QEventLoop loop;
        QObject::connect(&all, &app::AllProfiles::refreshed, &loop, &QEventLoop::quit);
        ticks.start();
        tick.start();
        all.refresh_all();
        loop.exec();
        tick.stop();
        if (window.main_view()->instances()->instances().size() != static_cast<std::size_t>(PROFILES * INSTANCES))
        {
            state.SkipWithError("not every profile was listed");
            return;
        }
    }
    state.counters["longest_main_thread_gap_ms"] = static_cast<double>(longest_gap_ms);
    all.shut();
    ui::WorkRunner::wait_for_pending(10000);
}
BENCHMARK(refresh_all_profiles)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ui::apply(app);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
