#include "aws/model/instance.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

// The instance list re-filters and re-sorts on every keystroke; this is that work over a large fleet.
namespace
{

using velmora::aws::FilterMode;
using velmora::aws::Instance;
using velmora::aws::SortField;

constexpr int FLEET = 10'000;

std::vector<Instance> make_fleet()
{
    constexpr std::array pings{"Online", "Online", "ConnectionLost", ""};
    constexpr std::array roles{"web", "API", "worker", "Datenbank-Ü", "bastion"};
    std::vector<Instance> fleet;
    fleet.reserve(FLEET);
    for (int n = 0; n < FLEET; ++n)
    {
        Instance instance;
        // Scrambled so the sorts have real work to do.
        const int k = (n * 7919) % FLEET;
        instance.instance_id = fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(k));
        if (n % 10 != 0)
        {
            instance.name = fmt::format("{}-{}-{:04}", roles[n % roles.size()], n % 3 == 0 ? "prod" : "dev", k);
        }
        instance.state = n % 7 == 0 ? "stopped" : "running";
        if (const std::string ping = pings[n % pings.size()]; !ping.empty())
        {
            instance.ssm_status = ping;
        }
        instance.private_ip = fmt::format("10.{}.{}.{}", n / 65536, (n / 256) % 256, n % 256);
        instance.platform = "Amazon Linux";
        fleet.push_back(std::move(instance));
    }
    return fleet;
}

std::vector<std::string> every_nth_id(const std::vector<Instance>& fleet, int step)
{
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < fleet.size(); i += static_cast<std::size_t>(step))
    {
        ids.push_back(fleet[i].instance_id);
    }
    return ids;
}

// Typing "web-prod" one key at a time, each keystroke a full filter and sort as the list does it.
void keystrokes(benchmark::State& state, FilterMode mode, std::optional<SortField> field, bool descending)
{
    const std::vector<Instance> fleet = make_fleet();
    const std::vector<std::string> favorites = every_nth_id(fleet, 97);
    const std::vector<std::string> recent = every_nth_id(fleet, 53);
    const std::string typed = "web-prod";
    std::size_t shown = 0;
    std::size_t key = 0;
    for (auto _ : state)
    {
        const std::string needle = typed.substr(0, key % (typed.size() + 1));
        ++key;
        std::vector<Instance> rows = velmora::aws::sort_instances_by(
            velmora::aws::filter_instances(fleet, needle, {.mode = mode, .favorites = favorites, .recent = recent}),
            field, {.descending = descending, .favorites = favorites, .recent = recent});
        shown += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows_per_keystroke"] =
        benchmark::Counter(static_cast<double>(shown) / static_cast<double>(state.iterations()));
}

void BM_KeystrokeByName(benchmark::State& state)
{
    keystrokes(state, FilterMode::ALL, SortField::NAME, false);
}

void BM_KeystrokeByNameDescending(benchmark::State& state)
{
    keystrokes(state, FilterMode::ALL, SortField::NAME, true);
}

void BM_KeystrokeByReachability(benchmark::State& state)
{
    keystrokes(state, FilterMode::ALL, SortField::REACHABILITY, false);
}

void BM_KeystrokeRecentByLastUsed(benchmark::State& state)
{
    keystrokes(state, FilterMode::RECENT, SortField::LAST_USED, false);
}

void BM_KeystrokeOnlineUnsorted(benchmark::State& state)
{
    keystrokes(state, FilterMode::ONLINE, std::nullopt, false);
}

// The worst keystroke: an empty filter keeps all 10,000 rows for the sort.
void BM_EmptyFilterSortByName(benchmark::State& state)
{
    const std::vector<Instance> fleet = make_fleet();
    const std::vector<std::string> favorites = every_nth_id(fleet, 97);
    for (auto _ : state)
    {
        auto rows = velmora::aws::sort_instances_by(velmora::aws::filter_instances(fleet, ""), SortField::NAME,
                                                    {.favorites = favorites});
        benchmark::DoNotOptimize(rows.data());
    }
}

// Discovery's standing order over the whole fleet.
void BM_SortInstances(benchmark::State& state)
{
    const std::vector<Instance> fleet = make_fleet();
    for (auto _ : state)
    {
        auto rows = velmora::aws::sort_instances(fleet);
        benchmark::DoNotOptimize(rows.data());
    }
}

BENCHMARK(BM_KeystrokeByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeByNameDescending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeByReachability)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeRecentByLastUsed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeystrokeOnlineUnsorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyFilterSortByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortInstances)->Unit(benchmark::kMillisecond);

} // namespace
