// The window as start-up builds it: construction with the setup page and the main view, up to the first frame
// (polish with the style sheet, layout, paint). Start-up's own budget is measured by startup_time.sh; this is
// the window's share of it, measured without a display.

#include "ui_bench.h"

#include "ui/dialogs.h"
#include "ui/main_window.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{

void BM_MainWindowToFirstFrame(benchmark::State& state)
{
    velmora::ui::QtDialogs dialogs;
    for (auto _ : state)
    {
        auto window = std::make_unique<velmora::ui::MainWindow>(dialogs);
        window->show();
        velmora::bench::next_frame();
        window->grab();
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MainWindowToFirstFrame)->Unit(benchmark::kMillisecond);

} // namespace
