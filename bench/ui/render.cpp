// Time to draw each shipped screen into a frame, against the reference of
// clearing and copying a frame of that screen's own size (the least a frame
// of it costs). Each run checks what it timed: the drawn frame has content,
// the copy equals its source.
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

platform::Surface FrameOf(const ui::Screen& screen) {
    return platform::Surface(static_cast<int>(screen.widgets.at(0)->w), static_cast<int>(screen.widgets.at(0)->h));
}

void BM_RenderScreen(benchmark::State& state, const char* name) {
    Setup();
    auto screen = ui::LoadScreen(name);
    screen->Localize();
    platform::Surface frame = FrameOf(*screen);
    for (auto _ : state) {
        frame.Clear();
        screen->Paint(frame);
        benchmark::DoNotOptimize(frame.Pixels());
    }
    // The screen's background is opaque where it is drawn: a frame without
    // any opaque pixel means nothing was drawn.
    bool drawn = false;
    for (std::size_t i = 3; i < frame.Bytes().size() && !drawn; i += 4) drawn = frame.Bytes()[i] == 255;
    if (!drawn) state.SkipWithError("the screen drew nothing");
}

void BM_ClearAndCopyFrame(benchmark::State& state, const char* name) {
    Setup();
    auto screen = ui::LoadScreen(name);
    platform::Surface frame = FrameOf(*screen), copy = FrameOf(*screen);
    for (auto _ : state) {
        frame.Clear();
        std::memcpy(copy.Pixels(), frame.Pixels(), frame.Bytes().size());
        benchmark::DoNotOptimize(copy.Pixels());
    }
    if (copy.Bytes() != frame.Bytes()) state.SkipWithError("the copy differs from its source");
}

}  // namespace

#define SCREEN(name)                                                   \
    BENCHMARK_CAPTURE(BM_ClearAndCopyFrame, name, #name);              \
    BENCHMARK_CAPTURE(BM_RenderScreen, name, #name)
SCREEN(bootstrap);
SCREEN(language);
SCREEN(splash);
SCREEN(install);
SCREEN(error);
BENCHMARK_MAIN();
