// Idle CPU of the X11 window loop: the bootstrap screen is shown on a private
// Xvfb display and the loop runs its 10 ms tick with nothing changing. The
// reference is the least a ticking loop can cost: poll() with the same
// timeout and no work. Both are measured from getrusage over the same time.
//
//   ui_idle_cpu [seconds]

#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crv_testing/process_stats.h"
#include "crv_testing/xvfb.h"
#include "platform/window.h"
#include "ui/screen_builder.h"

namespace {

double WallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Draws only when something changed, as the controller's tick does.
class IdleWindow : public platform::WindowEvents {
public:
    IdleWindow(platform::WindowHost& host, ui::Screen& screen, double seconds)
        : host_(host), screen_(screen), seconds_(seconds) {}
    void OnPaint() override { dirty_ = true; }
    void OnTimer() override {
        ++ticks_;
        if (dirty_) {
            frame_.Clear();
            screen_.Paint(frame_);
            host_.Present(frame_);
            dirty_ = false;
            ++frames_;
        }
        double now = WallSeconds();
        if (start_ == 0 && frames_ > 0) {
            // Measure from the first shown frame on.
            start_ = now;
            cpuStart_ = crv_testing::SelfCpuSeconds();
            ticksAtStart_ = ticks_;
        } else if (start_ > 0 && now - start_ >= seconds_) {
            wall_ = now - start_;
            cpu_ = crv_testing::SelfCpuSeconds() - cpuStart_;
            host_.Quit(0);
        }
    }
    void Resize(int w, int h) { frame_.Resize(w, h); }

    double wall_ = 0, cpu_ = 0;
    long ticks_ = 0, ticksAtStart_ = 0, frames_ = 0;

private:
    platform::WindowHost& host_;
    ui::Screen& screen_;
    platform::Surface frame_;
    double seconds_;
    bool dirty_ = true;
    double start_ = 0, cpuStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    crv::testing::XvfbServer server(1280, 1024, 24);
    if (!server.Running()) {
        std::fprintf(stderr, "no display: %s\n", server.Error().c_str());
        return 1;
    }
    ui::RegisterEmbeddedFonts();
    ui::TextResolver = [](const std::string& t) { return t; };
    ui::ImageNameResolver = ui::TextResolver;
    auto screen = ui::LoadScreen("bootstrap");
    screen->Localize();
    if (auto* label = dynamic_cast<ui::Label*>(screen->FindWidget("bootstrap_text"))) label->text = "Initializing";
    int w = static_cast<int>(screen->widgets.at(0)->w), h = static_cast<int>(screen->widgets.at(0)->h);

    auto host = platform::CreateX11WindowHost(server.Display());
    if (!host) {
        std::fprintf(stderr, "cannot open %s\n", server.Display().c_str());
        return 1;
    }
    IdleWindow window(*host, *screen, seconds);
    window.Resize(w, h);
    host->Create(w, h, "idle", &window);
    host->MoveResize(100, 100, w, h);
    host->Show();
    host->SetTimer(1);  // asks for 1 ms; the host ticks at its 10 ms floor
    host->Run();

    // Reference: a bare poll() loop ticking at the same rate for the same time.
    double refStart = WallSeconds(), refCpu0 = crv_testing::SelfCpuSeconds();
    long refTicks = 0;
    while (WallSeconds() - refStart < window.wall_) {
        poll(nullptr, 0, platform::kMinTimerIntervalMs);
        ++refTicks;
    }
    double refWall = WallSeconds() - refStart, refCpu = crv_testing::SelfCpuSeconds() - refCpu0;

    // Like for like: the window drew its screen and ticked about as often as the bare loop.
    const long windowTicks = window.ticks_ - window.ticksAtStart_;
    if (window.frames_ == 0 || window.wall_ <= 0 || windowTicks < refTicks / 2) {
        std::fprintf(stderr, "the window loop drew %ld frames and ticked %ld times against %ld: not comparable\n",
                     window.frames_, windowTicks, refTicks);
        return 1;
    }
    double loopPct = 100.0 * window.cpu_ / window.wall_;
    double refPct = 100.0 * refCpu / refWall;
    std::printf("window loop: %.3f%% of one core (%.4f s CPU in %.1f s, %ld ticks, %ld frames)\n", loopPct,
                window.cpu_, window.wall_, windowTicks, window.frames_);
    std::printf("bare poll loop: %.3f%% of one core (%.4f s CPU in %.1f s, %ld ticks)\n", refPct, refCpu, refWall,
                refTicks);
    std::printf("ratio window loop / bare poll loop: %.2f\n", refCpu > 0 ? window.cpu_ / refCpu : 0.0);
    return loopPct < 2.0 ? 0 : 2;
}
