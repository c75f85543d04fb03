// The Instances and Tunnels pages at fleet scale, as the real widgets on the offscreen platform with the
// application's style sheet: filling them, a keystroke in the filter, a tunnel's state change, scrolling,
// and the memory a large inventory holds.

#include "ui_bench.h"

#include "sessions/tunnel_rows.h"
#include "ui/instance_list.h"
#include "ui/theme.h"
#include "ui/tunnel_panel.h"
#include "ui/widgets/hover_table.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using velmora::aws::Instance;
using velmora::core::Environment;
using velmora::sessions::SessionState;
using velmora::sessions::TunnelRow;
using velmora::ui::InstanceList;
using velmora::ui::TunnelPanel;
using namespace std::chrono_literals;
using velmora::bench::between_events;
using velmora::bench::next_frame;
using velmora::bench::settle;
using velmora::bench::show_page;

std::vector<Instance> make_fleet(int size)
{
    constexpr std::array pings{"Online", "Online", "ConnectionLost", ""};
    constexpr std::array roles{"web", "api", "worker", "datenbank-ü", "bastion"};
    std::vector<Instance> fleet;
    fleet.reserve(static_cast<std::size_t>(size));
    for (int n = 0; n < size; ++n)
    {
        Instance instance;
        const int k = (n * 7919) % size;
        instance.instance_id = fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(k));
        if (n % 10 != 0)
        {
            instance.name = fmt::format("{}-{}-{:05}", roles[n % roles.size()], n % 3 == 0 ? "prod" : "dev", k);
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

std::vector<std::string> every_nth_id(const std::vector<Instance>& fleet, std::size_t step)
{
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < fleet.size(); i += step)
    {
        ids.push_back(fleet[i].instance_id);
    }
    return ids;
}

std::vector<velmora::core::RecentAccess> history_of(const std::vector<Instance>& fleet)
{
    std::vector<velmora::core::RecentAccess> history;
    for (std::size_t i = 0; i < 10 && i * 37 < fleet.size(); ++i)
    {
        history.push_back({fleet[i * 37].instance_id, velmora::core::AccessKind::SHELL,
                           fmt::format("2024-05-01T{:02}:00:00+00:00", 11 - i), std::nullopt});
    }
    return history;
}

std::vector<TunnelRow> make_tunnels(int size)
{
    constexpr std::array states{SessionState::IDLE,   SessionState::IDLE, SessionState::RUNNING, SessionState::STARTING,
                                SessionState::FAILED, SessionState::IDLE, SessionState::STOPPING};
    constexpr std::array<std::optional<Environment>, 5> environments{
        Environment::PROD, Environment::STAGING, Environment::DEV, Environment::LOCAL, std::nullopt};
    std::vector<TunnelRow> rows;
    for (int n = 0; n < size; ++n)
    {
        TunnelRow row;
        row.definition.id = fmt::format("t-{:04}", n);
        row.definition.name = fmt::format("service-{:04}", (n * 31) % size);
        row.definition.target_instance = fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(n));
        row.definition.remote_port = 5432;
        row.definition.local_port = 15000 + n;
        row.definition.environment = environments[static_cast<std::size_t>(n) % environments.size()];
        if (n % 3 == 0)
        {
            row.definition.remote_host = fmt::format("db-{:04}.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com", n);
        }
        row.profile = "dev";
        const SessionState state = states[static_cast<std::size_t>(n) % states.size()];
        if (state != SessionState::IDLE || n % 2 == 0)
        {
            velmora::sessions::ActiveSession session;
            session.key = row.definition.id;
            session.profile = row.profile;
            session.state = state;
            session.started_at = velmora::sessions::local_now() - std::chrono::seconds(n * 13);
            if (state == SessionState::FAILED)
            {
                session.last_error = "Port is already in use on 127.0.0.1.";
            }
            row.session = session;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::size_t heap_in_use()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes()
{
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr double MB = 1024.0 * 1024.0;

// A refresh: the controller hands a new inventory to a page that already shows one.
void set_instances_refresh(benchmark::State& state)
{
    const auto fleet = make_fleet(static_cast<int>(state.range(0)));
    InstanceList list;
    list.set_recent(history_of(fleet));
    list.set_favorites(every_nth_id(fleet, 97));
    show_page(list);
    list.set_instances(fleet);
    settle();
    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = fleet;
        between_events();
        state.ResumeTiming();
        list.set_instances(std::move(copy));
        if (state.range(1) == 0)
        {
            settle();
        }
        else
        {
            next_frame();
        }
    }
    state.SetLabel(state.range(1) == 0 ? "ready to paint" : "painted");
}
BENCHMARK(set_instances_refresh)->Args({5000, 0})->Args({5000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The first inventory of a page: the one-time column fit runs too.
void set_instances_first(benchmark::State& state)
{
    const auto fleet = make_fleet(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        auto list = std::make_unique<InstanceList>();
        list->set_recent(history_of(fleet));
        show_page(*list);
        auto copy = fleet;
        state.ResumeTiming();
        list->set_instances(std::move(copy));
        settle();
        state.PauseTiming();
        list.reset();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(set_instances_first)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Typing "web-prod" and deleting it again, one key at a time, each up to the frame that shows the rows.
void filter_keystroke(benchmark::State& state)
{
    const auto fleet = make_fleet(static_cast<int>(state.range(0)));
    InstanceList list;
    list.set_recent(history_of(fleet));
    list.set_favorites(every_nth_id(fleet, 97));
    show_page(list);
    list.set_instances(fleet);
    settle();
    const QString typed = QStringLiteral("web-prod");
    std::vector<QString> steps;
    for (qsizetype n = 1; n <= typed.size(); ++n)
    {
        steps.push_back(typed.left(n));
    }
    for (qsizetype n = typed.size() - 1; n >= 0; --n)
    {
        steps.push_back(typed.left(n));
    }
    std::size_t step = 0;
    std::size_t shown = 0;
    for (auto _ : state)
    {
        list.set_filter(steps[step++ % steps.size()]);
        next_frame();
        shown += list.visible_ids().size();
    }
    state.counters["rows_shown"] =
        benchmark::Counter(static_cast<double>(shown) / static_cast<double>(state.iterations()));
}
BENCHMARK(filter_keystroke)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scrolling a long table: one wheel notch (three rows) or one page, up to the frame that shows it.
void scroll_repaint(benchmark::State& state)
{
    const auto fleet = make_fleet(10000);
    InstanceList list;
    show_page(list);
    list.set_instances(fleet);
    settle();
    QScrollBar* bar = list.table()->verticalScrollBar();
    const int step = state.range(0) == 0 ? 3 : bar->pageStep();
    for (auto _ : state)
    {
        const int next = bar->value() + step;
        bar->setValue(next > bar->maximum() ? 0 : next);
        next_frame();
    }
    state.SetLabel(state.range(0) == 0 ? "three rows" : "one page");
}
BENCHMARK(scroll_repaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap an inventory of 10,000 instances holds in a shown page, over the same page empty.
void instances_memory(benchmark::State& state)
{
    const auto fleet = make_fleet(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        InstanceList list;
        list.set_recent(history_of(fleet));
        show_page(list);
        list.repaint();
        settle();
        ::malloc_trim(0);
        const std::size_t heap_before = heap_in_use();
        const std::size_t rss_before = resident_bytes();
        list.set_instances(fleet);
        settle();
        list.repaint();
        // Scrolled through to the end and back, so what scrolling leaves behind counts too.
        QScrollBar* bar = list.table()->verticalScrollBar();
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep())
        {
            bar->setValue(value);
            settle();
        }
        bar->setValue(0);
        settle();
        state.counters["heap_MB"] = static_cast<double>(heap_in_use() - heap_before) / MB;
        state.counters["rss_MB"] = (static_cast<double>(resident_bytes()) - static_cast<double>(rss_before)) / MB;
    }
}
BENCHMARK(instances_memory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void tunnel_set_rows(benchmark::State& state)
{
    const auto rows = make_tunnels(static_cast<int>(state.range(0)));
    TunnelPanel panel(nullptr, {.width_save_delay_ms = velmora::ui::WIDTH_SAVE_DELAY_MS,
                                .uptime_tick_ms = 0,
                                .clock = velmora::sessions::local_now});
    show_page(panel);
    panel.set_rows(rows);
    settle();
    for (auto _ : state)
    {
        state.PauseTiming();
        auto copy = rows;
        between_events();
        state.ResumeTiming();
        panel.set_rows(std::move(copy));
        settle();
    }
}
BENCHMARK(tunnel_set_rows)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// One state change reported by the tunnel manager, alternating back and forth:
//  0: within the Active group: the row is rendered again in place;
//  1: between Active, at the top of the view, and the tunnel's environment group far below: every row in view
//     below it shows the tunnel of the row next to it;
//  2: the first tunnel to start while all 500 are idle: the Active header and the row come and go at the top.
void tunnel_update_row(benchmark::State& state)
{
    const int change = static_cast<int>(state.range(0));
    auto rows = make_tunnels(500);
    if (change == 2)
    {
        for (auto& row : rows)
        {
            row.session.reset();
        }
    }
    TunnelPanel panel(nullptr, {.width_save_delay_ms = velmora::ui::WIDTH_SAVE_DELAY_MS,
                                .uptime_tick_ms = 0,
                                .clock = velmora::sessions::local_now});
    show_page(panel);
    // The first tunnel sorts first: it is on screen at the top of the Active group.
    velmora::sessions::ActiveSession starting;
    starting.key = rows[0].definition.id;
    starting.state = SessionState::STARTING;
    rows[0].session = starting;
    panel.set_rows(rows);
    settle();
    TunnelRow a = rows[0];
    TunnelRow b = rows[0];
    if (change == 0)
    {
        b.session->state = SessionState::RUNNING;
        b.session->started_at = velmora::sessions::local_now();
    }
    else
    {
        a.session->state = SessionState::IDLE;
    }
    bool flip = false;
    for (auto _ : state)
    {
        state.PauseTiming();
        between_events();
        state.ResumeTiming();
        flip = !flip;
        panel.update_row(rows[0].definition.id, flip ? a : b);
        settle();
    }
    constexpr std::array labels{"within Active: rendered in place", "in and out of Active: rows in view rewritten",
                                "Active group comes and goes"};
    state.SetLabel(labels[static_cast<std::size_t>(change)]);
}
BENCHMARK(tunnel_update_row)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
