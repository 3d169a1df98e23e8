// Time to draw each shipped screen into a frame, against the reference of
// clearing and copying a frame of the same size (the least a frame costs).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "ui/screen_builder.h"

namespace {

void Setup() {
    static bool done = [] {
        ui::RegisterEmbeddedFonts();
        ui::TextResolver = [](const std::string& t) { return t; };
        ui::ImageNameResolver = ui::TextResolver;
        return true;
    }();
    (void)done;
}

void BM_RenderScreen(benchmark::State& state, const char* name) {
    Setup();
    auto screen = ui::LoadScreen(name);
    screen->Localize();
    platform::Surface frame(static_cast<int>(screen->widgets.at(0)->w), static_cast<int>(screen->widgets.at(0)->h));
    for (auto _ : state) {
        frame.Clear();
        screen->Paint(frame);
        benchmark::DoNotOptimize(frame.Pixels());
    }
}

void BM_ClearAndCopyFrame(benchmark::State& state) {
    platform::Surface frame(738, 468), copy(738, 468);
    for (auto _ : state) {
        frame.Clear();
        std::memcpy(copy.Pixels(), frame.Pixels(), frame.Bytes().size());
        benchmark::DoNotOptimize(copy.Pixels());
    }
}

}  // namespace

BENCHMARK(BM_ClearAndCopyFrame);
BENCHMARK_CAPTURE(BM_RenderScreen, bootstrap, "bootstrap");
BENCHMARK_CAPTURE(BM_RenderScreen, language, "language");
BENCHMARK_CAPTURE(BM_RenderScreen, splash, "splash");
BENCHMARK_CAPTURE(BM_RenderScreen, install, "install");
BENCHMARK_CAPTURE(BM_RenderScreen, error, "error");
BENCHMARK_MAIN();
