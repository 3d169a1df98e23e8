/*
 * Drives the window host that needs no display: its recorded window state, its timer loop, wakes
 * from another thread and the frames given to it. Event handlers count their ticks and end Run
 * through Quit, whose argument becomes Run's result.
 */
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/window.h"

namespace {

class Ticker : public platform::WindowEvents {
public:
    explicit Ticker(platform::WindowHost& host) : host_(host) {}
    void OnTimer() override {
        // The count rises before the comparison, so the third tick quits with 4 and ticks stays at
        // 3.
        if (++ticks == 3) host_.Quit(4);
    }
    int ticks = 0;

private:
    platform::WindowHost& host_;
};

TEST(HeadlessWindowHost, RecordsTheWindowAndRunsTicksUntilQuit) {
    platform::HeadlessWindowHost host({1920, 1080});
    Ticker ticker(host);
    ASSERT_TRUE(host.Create(496, 176, "Setup", &ticker));
    EXPECT_FALSE(host.Visible());
    host.MoveResize(712, 301, 408, 108);
    host.Show();
    host.SetTitle("Varkesh Sundrel Setup");
    // An interval of 1 is below the minimum and is raised to kMinTimerIntervalMs, while 0, set at
    // the end, is kept as 0.
    host.SetTimer(1);
    EXPECT_EQ(host.TimerInterval(), platform::kMinTimerIntervalMs);
    EXPECT_EQ(host.Run(), 4);
    EXPECT_EQ(ticker.ticks, 3);
    EXPECT_EQ(host.RunTicks(5), 0);  // stays quit
    EXPECT_EQ(host.Size().x, 408);
    EXPECT_EQ(host.Position().y, 301);
    EXPECT_EQ(host.Title(), "Varkesh Sundrel Setup");
    host.Minimize();
    EXPECT_TRUE(host.IsIconic());
    host.CaptureMouse();
    EXPECT_TRUE(host.Captured());
    host.ReleaseMouse();
    EXPECT_FALSE(host.Captured());
    host.SetTimer(0);
    EXPECT_EQ(host.TimerInterval(), 0);
}

// After its first tick the loop sleeps on a ten-minute timer; another
// thread's wake brings the second tick (a lost wake hangs the test until
// ctest's time-out ends it).
class WakeWaiter : public platform::WindowEvents {
public:
    explicit WakeWaiter(platform::WindowHost& host) : host_(host) {}
    void OnTimer() override {
        if (++ticks == 1) {
            // The long timer is set before the promise is fulfilled, so the second tick cannot
            // come from the 1 ms timer. The promise is fulfilled on the first tick only, since a
            // second set_value would throw.
            host_.SetTimer(600000);
            firstTick.set_value();
        } else {
            host_.Quit(ticks);
        }
    }
    int ticks = 0;
    std::promise<void> firstTick;

private:
    platform::WindowHost& host_;
};

TEST(HeadlessWindowHost, AWakeFromAnotherThreadEndsTheWaitInRealTime) {
    platform::HeadlessWindowHost host;
    WakeWaiter waiter(host);
    ASSERT_TRUE(host.Create(10, 10, "", &waiter));
    host.SetRealTime(true);
    host.SetTimer(1);
    // The wake may come before the loop has gone back to sleep, and it must still bring the second
    // tick.
    std::thread waker([&] {
        waiter.firstTick.get_future().wait();
        host.Wake();
    });
    EXPECT_EQ(host.Run(), 2);
    waker.join();
    EXPECT_EQ(host.Wakes(), 1);
}

TEST(HeadlessWindowHost, KeepsTheLastFrameAndWritesItAsPng) {
    platform::HeadlessWindowHost host;
    ASSERT_TRUE(host.Create(4, 2, "", nullptr));
    platform::Surface frame(4, 2);
    // Row 1 is addressed in bytes: byte 0 is blue and byte 3 alpha, so blue 64 under alpha 128 is
    // half of full blue.
    frame.Row(1)[0] = 64, frame.Row(1)[3] = 128;  // premultiplied half-transparent blue
    host.Present(frame);
    host.Present(frame);
    EXPECT_EQ(host.FramesPresented(), 2);
    EXPECT_EQ(host.LastFrame().Bytes(), frame.Bytes());
    std::string path = ::testing::TempDir() + "headless_frame.png";
    std::string error;
    ASSERT_TRUE(host.WriteLastFrame(path, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of
    // 1.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    std::remove(path.c_str());
    EXPECT_FALSE(platform::WritePng(platform::Surface(), path, &error));
    EXPECT_FALSE(platform::WritePng(frame, "/nonexistent-dir/x.png", &error));
}

}  // namespace
