// The command palette over a large fleet: 10,000 instance commands and 500 tunnel commands (found by their remote
// host and port too), a dozen profiles and the menu items, re-filtered on each keystroke up to the frame that shows
// the rows, and the pure matching rule on its own. Goal: a keystroke within a 16 ms frame.

#include "ui_bench.h"

#include "ui/command_palette.h"
#include "ui/dialogs.h"
#include "ui/main_view.h"

#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <vector>

namespace
{

using velmora::ui::Command;
using velmora::ui::CommandPalette;

std::vector<Command> fleet_commands(int instances, int tunnels)
{
    constexpr std::array roles{"web", "api", "worker", "datenbank-ü", "bastion"};
    constexpr std::array environments{"prod", "staging", "dev", "local", ""};
    std::vector<Command> commands;
    commands.reserve(static_cast<std::size_t>(instances + tunnels + 30));
    for (int n = 0; n < tunnels; ++n)
    {
        const char* verb = n % 3 == 0 ? "Stop" : "Start";
        commands.push_back(
            {QString::fromStdString(fmt::format("{} service-{:04}-db", verb, n)),
             [] {},
             {},
             QString::fromStdString(fmt::format("{} · 127.0.0.1:{}", environments[n % 5], 15000 + n)),
             QString::fromStdString(fmt::format("service-{:04}.cluster-c1x2y3z4.eu-west-1.rds.amazonaws.com:{}", n,
                                                n % 2 == 0 ? 5432 : 6379))});
    }
    for (int n = 0; n < instances; ++n)
    {
        commands.push_back(
            {QString::fromStdString(fmt::format("Shell: {}-{}-{:05}", roles[n % 5], n % 3 == 0 ? "prod" : "dev", n)),
             [] {},
             {},
             QString::fromStdString(fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(n)))});
    }
    commands.push_back({"Refresh", [] {}, "Ctrl+R"});
    commands.push_back({"New tunnel…", [] {}, "Ctrl+N"});
    for (const char* page : {"Instances", "Tunnels", "Activity"})
    {
        commands.push_back({QStringLiteral("Go to %1").arg(page), [] {}, {}});
    }
    for (int n = 0; n < 12; ++n)
    {
        commands.push_back(
            {QString::fromStdString(fmt::format("Switch to profile account-{:02}-admin", n)), [] {}, {}, "eu-west-1"});
    }
    for (const char* item : {"Preferences…", "Export Config…", "Import Config…", "Add Profile (Static Keys)…",
                             "Add Profile (SSO)…", "Add Instance by ID…", "Filter", "New Tunnel from Instance…",
                             "Toggle Favorite", "Copy Instance ID", "About Velmora", "Quit"})
    {
        commands.push_back({QString::fromUtf8(item), [] {}, "Ctrl+,"});
    }
    return commands;
}

std::vector<QString> typing_steps(const QString& typed)
{
    std::vector<QString> steps;
    for (qsizetype n = 1; n <= typed.size(); ++n)
    {
        steps.push_back(typed.left(n));
    }
    for (qsizetype n = typed.size() - 1; n >= 0; --n)
    {
        steps.push_back(typed.left(n));
    }
    return steps;
}

// Typing "shell web prod" and deleting it again, one key at a time, each up to the frame that shows the list.
void palette_keystroke(benchmark::State& state)
{
    auto* palette = new CommandPalette(fleet_commands(10000, 500));
    velmora::bench::show_page(*palette, velmora::ui::PALETTE_WIDTH, velmora::ui::PALETTE_HEIGHT);
    const std::vector<QString> steps = typing_steps(QStringLiteral("shell web prod"));
    std::size_t step = 0;
    std::size_t shown = 0;
    for (auto _ : state)
    {
        palette->input()->setText(steps[step++ % steps.size()]);
        velmora::bench::next_frame();
        shown += palette->shown_count();
    }
    state.counters["rows_shown"] =
        benchmark::Counter(static_cast<double>(shown) / static_cast<double>(state.iterations()));
    delete palette;
}
BENCHMARK(palette_keystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every profile's kept instances in the palette: 50,000 of 20 profiles besides the one shown, as the main view
// builds their commands ("Shell: name", "profile · region · id"), typed into one key at a time. Goal: 16 ms.
void palette_keystroke_every_profile(benchmark::State& state)
{
    constexpr std::array roles{"web", "api", "worker", "payments-db", "bastion"};
    constexpr std::array regions{"eu-west-1", "us-east-1", "ap-south-1"};
    std::vector<velmora::aws::Instance> everywhere;
    everywhere.reserve(50000);
    for (int n = 0; n < 50000; ++n)
    {
        velmora::aws::Instance row;
        row.instance_id = fmt::format("i-{:017x}", 0x0abcdef000000ULL + static_cast<unsigned>(n));
        row.name = fmt::format("{}-{:05}", roles[n % 5], n);
        row.profile = fmt::format("account-{:02}-admin", n % 20);
        row.region = regions[n % 3];
        everywhere.push_back(std::move(row));
    }
    velmora::ui::QtDialogs dialogs;
    velmora::ui::MainView view(dialogs);
    view.set_profiles({{"current", "eu-west-1", false}}, std::string("current"));
    view.set_everywhere([&everywhere] { return everywhere; });
    velmora::bench::show_page(view);
    CommandPalette* palette = view.open_palette();
    const std::vector<QString> steps = typing_steps(QStringLiteral("payments account-07"));
    std::size_t step = 0;
    std::size_t shown = 0;
    for (auto _ : state)
    {
        palette->input()->setText(steps[step++ % steps.size()]);
        velmora::bench::next_frame();
        shown += palette->shown_count();
    }
    state.counters["rows_shown"] =
        benchmark::Counter(static_cast<double>(shown) / static_cast<double>(state.iterations()));
    view.close_overlays();
}
BENCHMARK(palette_keystroke_every_profile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The matching rule alone over the same commands, the case folding of every search text included.
void match_commands_pure(benchmark::State& state)
{
    const std::vector<Command> commands = fleet_commands(10000, 500);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(velmora::ui::match_commands(QStringLiteral("web prod"), commands));
    }
}
BENCHMARK(match_commands_pure)->Unit(benchmark::kMillisecond);

// Opening the palette: folding every command once and showing the first frame.
void palette_open(benchmark::State& state)
{
    const std::vector<Command> commands = fleet_commands(10000, 500);
    for (auto _ : state)
    {
        auto palette = std::make_unique<CommandPalette>(commands);
        palette->resize(velmora::ui::PALETTE_WIDTH, velmora::ui::PALETTE_HEIGHT);
        palette->show();
        velmora::bench::next_frame();
        state.PauseTiming();
        palette.reset();
        velmora::bench::settle();
        state.ResumeTiming();
    }
}
BENCHMARK(palette_open)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
