// The Activity page under a flood of tunnel output: fifty tunnels printing 200 lines a second each for ten
// seconds, with the page shown and painted as the event loop would (also with times shown and a search open),
// and the cost of switching the filter over a full ring.

#include "ui_bench.h"

#include "ui/widgets/activity_view.h"

#include <QComboBox>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using velmora::ui::ActivityView;

constexpr int TUNNELS = 50;
constexpr int LINES_PER_SECOND = 200; // per tunnel
constexpr int SECONDS = 10;
constexpr int FLUSH_MS = velmora::ui::ACTIVITY_FLUSH_INTERVAL_MS;
// The lines that arrive between two flushes of the page.
constexpr int LINES_PER_FLUSH = TUNNELS * LINES_PER_SECOND * FLUSH_MS / 1000;

struct Tunnel
{
    std::string id;
    std::string name;
};

std::vector<Tunnel> tunnels()
{
    std::vector<Tunnel> out;
    for (int n = 0; n < TUNNELS; ++n)
    {
        out.push_back({fmt::format("3f6c1a2e-0b4d-4e8f-9a71-{:012}", n), fmt::format("service-{:02}-db", n)});
    }
    return out;
}

std::vector<std::string> line_texts()
{
    std::vector<std::string> out;
    for (int n = 0; n < 64; ++n)
    {
        out.push_back(fmt::format("Connection accepted for session [dev-0a1b2c3d4e5f6a7b{:02}] from 127.0.0.1:{}", n,
                                  50000 + n * 17));
    }
    return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The main thread's own CPU time: on a shared machine the wall clock also counts other programs' turns.
double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One iteration is the whole ten-second flood, delivered as fast as the page takes it: every line through
// add_tunnel_line, and at each flush interval the flush the page's timer runs plus the frame that paints it.
// `prepare` sets the page up as the reader left it before the flood starts.
void flood(benchmark::State& state, const std::function<void(ActivityView&)>& prepare)
{
    const auto names = tunnels();
    const auto texts = line_texts();
    constexpr int total = TUNNELS * LINES_PER_SECOND * SECONDS;
    double worst_flush_ms = 0;
    double worst_flush_cpu_ms = 0;
    double worst_line_ms = 0;
    std::unique_ptr<ActivityView> page;
    for (auto _ : state)
    {
        state.PauseTiming();
        page = std::make_unique<ActivityView>();
        ActivityView& view = *page;
        velmora::bench::show_page(view);
        for (const Tunnel& tunnel : names)
        {
            view.set_tunnel_name(tunnel.id, tunnel.name);
        }
        prepare(view);
        state.ResumeTiming();
        for (int n = 0; n < total; ++n)
        {
            const Tunnel& tunnel = names[static_cast<std::size_t>(n % TUNNELS)];
            const auto line_start = std::chrono::steady_clock::now();
            view.add_tunnel_line(tunnel.id, tunnel.name, texts[static_cast<std::size_t>(n % 64)]);
            worst_line_ms = std::max(worst_line_ms, elapsed_ms(line_start));
            if ((n + 1) % LINES_PER_FLUSH == 0)
            {
                const auto flush_start = std::chrono::steady_clock::now();
                const double flush_cpu_start = thread_cpu_ms();
                view.flush();
                velmora::bench::next_frame();
                worst_flush_ms = std::max(worst_flush_ms, elapsed_ms(flush_start));
                worst_flush_cpu_ms = std::max(worst_flush_cpu_ms, thread_cpu_ms() - flush_cpu_start);
            }
        }
        benchmark::DoNotOptimize(view.entry_count());
    }
    page.reset();
    state.counters["per_line"] = benchmark::Counter(
        static_cast<double>(total), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["worst_flush_ms"] = worst_flush_ms;
    state.counters["worst_flush_cpu_ms"] = worst_flush_cpu_ms;
    state.counters["worst_line_ms"] = worst_line_ms;
    state.counters["lines"] = total;
}

void activity_flood(benchmark::State& state)
{
    flood(state, [](ActivityView&) {});
}
BENCHMARK(activity_flood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same flood read with times shown and a search open: every flush also recounts the matches.
void activity_flood_times_search(benchmark::State& state)
{
    flood(state, [](ActivityView& view) {
        view.set_show_times(true);
        view.search_field()->setText("session [dev-0a1b2c3d4e5f6a7b07]");
    });
}
BENCHMARK(activity_flood_times_search)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// add_tunnel_line alone, the page not shown and nothing flushed: the cost each line puts on the main thread
// as it arrives.
void activity_add_line(benchmark::State& state)
{
    const auto names = tunnels();
    const auto texts = line_texts();
    ActivityView view(nullptr, {.flush_interval_ms = 60 * 60 * 1000});
    std::size_t n = 0;
    for (auto _ : state)
    {
        const Tunnel& tunnel = names[n % TUNNELS];
        view.add_tunnel_line(tunnel.id, tunnel.name, texts[n % 64]);
        ++n;
    }
}
BENCHMARK(activity_add_line)->Unit(benchmark::kMicrosecond);

// Choosing one tunnel in the filter, then "All activity", over a full ring: both re-render the page.
void activity_filter_switch(benchmark::State& state)
{
    const auto names = tunnels();
    const auto texts = line_texts();
    ActivityView view;
    velmora::bench::show_page(view);
    for (std::size_t n = 0; n < velmora::ui::MAX_ENTRIES; ++n)
    {
        const Tunnel& tunnel = names[n % TUNNELS];
        view.add_tunnel_line(tunnel.id, tunnel.name, texts[n % 64]);
    }
    view.flush();
    velmora::bench::next_frame();
    bool all = false;
    for (auto _ : state)
    {
        view.filter()->setCurrentIndex(all ? 0 : 1);
        velmora::bench::next_frame();
        all = !all;
    }
}
BENCHMARK(activity_filter_switch)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
