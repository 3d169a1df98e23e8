/*
 * Implements the window host without a display: window state lives in plain fields, the latest
 * frame is kept for an observer or a PNG, and Run or RunTicks drives OnTimer. Run paces its ticks
 * only when realTime_ is set and otherwise runs them back to back. The process-wide key table
 * behind IsKeyDown is here too.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/window.h"

namespace platform {

namespace {

// A function-local static is built on first use, so callers do not depend on static initialisation
// order. Each key is an independent atomic flag, which is why relaxed access is enough.
std::array<std::atomic<bool>, 256>& KeyState() {
    static std::array<std::atomic<bool>, 256> state{};
    return state;
}

}  // namespace

bool IsKeyDown(int virtualKey) {
    if (virtualKey < 0 || virtualKey > 255) return false;
    return KeyState()[static_cast<std::size_t>(virtualKey)].load(std::memory_order_relaxed);
}

void SetModifierKeyState(int virtualKey, bool down) {
    if (virtualKey < 0 || virtualKey > 255) return;
    KeyState()[static_cast<std::size_t>(virtualKey)].store(down, std::memory_order_relaxed);
}

HeadlessWindowHost::HeadlessWindowHost(Point screen) : screen_(screen) {}

bool HeadlessWindowHost::Create(int width, int height, const std::string& title, WindowEvents* events) {
    size_ = {width, height};
    title_ = title;
    events_ = events;
    created_ = true;
    return true;
}

void HeadlessWindowHost::Destroy() {
    created_ = false;
    visible_ = false;
}

void HeadlessWindowHost::Show() {
    visible_ = true;
    iconic_ = false;
}

void HeadlessWindowHost::SetTitle(const std::string& utf8) { title_ = utf8; }

void HeadlessWindowHost::MoveResize(int x, int y, int width, int height) {
    pos_ = {x, y};
    size_ = {width, height};
}

void HeadlessWindowHost::Move(int x, int y) { pos_ = {x, y}; }

void HeadlessWindowHost::Minimize() { iconic_ = true; }

void HeadlessWindowHost::CaptureMouse() { captured_ = true; }

void HeadlessWindowHost::ReleaseMouse() { captured_ = false; }

// The frame is stored before the observer runs, so WriteLastFrame called from it writes this
// frame.
void HeadlessWindowHost::Present(const Surface& frame) {
    last_ = frame;
    ++frames_;
    if (observer_) observer_(last_);
}

void HeadlessWindowHost::SetTimer(int intervalMs) {
    timer_ = intervalMs <= 0 ? 0 : std::max(intervalMs, kMinTimerIntervalMs);
}

void HeadlessWindowHost::Wake() {
    ++wakes_;
    {
        std::lock_guard<std::mutex> guard(wakeMutex_);
        // Set under the mutex so that a wake falling between Run's check of woken_ and its sleep
        // is not lost.
        woken_ = true;
    }
    wakeSignal_.notify_one();
}

// Returns at once if no timer is set, and ends when a callback stops the timer or quits. quit_ is
// not cleared, so a Quit made earlier counts too.
int HeadlessWindowHost::Run() {
    using Clock = std::chrono::steady_clock;
    while (!quit_ && timer_ > 0 && events_) {
        const Clock::time_point ticked = Clock::now();
        events_->OnTimer();
        if (!realTime_ || quit_ || timer_ <= 0) continue;
        bool woken = false;
        {
            std::unique_lock<std::mutex> guard(wakeMutex_);
            // The deadline counts from the start of the tick: with a 100 ms timer and 30 ms spent
            // in OnTimer, the wait is at most 70 ms.
            woken = wakeSignal_.wait_until(guard, ticked + std::chrono::milliseconds(timer_), [this] { return woken_; });
            woken_ = false;
        }
        // A wake does not make ticks come faster than the shortest interval.
        if (woken) std::this_thread::sleep_until(ticked + std::chrono::milliseconds(kMinTimerIntervalMs));
    }
    return code_;
}

// Ignores the timer and real time; the result is below count when a callback quits or there is no
// events object.
int HeadlessWindowHost::RunTicks(int count) {
    int ran = 0;
    while (ran < count && !quit_ && events_) {
        events_->OnTimer();
        ++ran;
    }
    return ran;
}

void HeadlessWindowHost::Quit(int code) {
    quit_ = true;
    code_ = code;
}

bool HeadlessWindowHost::WriteLastFrame(const std::string& path, std::string* error) const {
    return WritePng(last_, path, error);
}

}  // namespace platform
