#pragma once
// The window host: one borderless top-level window with per-pixel alpha that
// shows premultiplied frames, reports mouse, keys and timer ticks, and runs a
// waiting message loop. Two back ends: X11 for a real display, and headless
// for tests (frames are kept and can be written as PNG).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/draw.h"

namespace platform {

// Key codes reported by the host: the system's virtual-key codes.
namespace vk {
inline constexpr int kTab = 0x09;
inline constexpr int kReturn = 0x0D;
inline constexpr int kShift = 0x10;
inline constexpr int kControl = 0x11;
inline constexpr int kMenu = 0x12;  // Alt
inline constexpr int kEscape = 0x1B;
inline constexpr int kSpace = 0x20;
inline constexpr int kLeft = 0x25;
inline constexpr int kUp = 0x26;
inline constexpr int kRight = 0x27;
inline constexpr int kDown = 0x28;
inline constexpr int kLWin = 0x5B;
inline constexpr int kRWin = 0x5C;
}  // namespace vk

// True when the key was down at the last input event the host delivered
// (only the modifier keys are tracked).
bool IsKeyDown(int virtualKey);
// Sets the tracked modifier state (hosts, and tests that inject keys).
void SetModifierKeyState(int virtualKey, bool down);

class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void OnMouseDown(int x, int y) {}
    virtual void OnMouseUp(int x, int y) {}
    virtual void OnMouseMove(int x, int y) {}
    virtual void OnMouseLeave() {}
    virtual void OnKeyDown(int virtualKey) {}
    virtual void OnKeyUp(int virtualKey) {}
    virtual void OnTimer() {}
    // The window needs its content again (exposed, or shown after iconic).
    virtual void OnPaint() {}
    // The user asked to close the window (window manager close).
    virtual void OnClose() {}
    // The display went away: the window is gone and nothing more is shown
    // or received, but the timer and the wakes still drive the loop.
    virtual void OnDisplayLost() {}
};

struct Point {
    int x = 0, y = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Creates the (still hidden) window; false when it cannot.
    virtual bool Create(int width, int height, const std::string& title, WindowEvents* events) = 0;
    virtual void Destroy() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void SetTitle(const std::string& utf8) = 0;
    virtual void MoveResize(int x, int y, int width, int height) = 0;
    virtual void Move(int x, int y) = 0;
    virtual Point Position() const = 0;
    virtual Point Size() const = 0;
    virtual Point ScreenSize() const = 0;
    virtual Point CursorPosition() const = 0;  // in screen coordinates
    virtual void Minimize() = 0;
    virtual bool IsIconic() const = 0;
    // True when the window is on a display, where the desktop's dialogs can
    // be shown too; false for a window drawn off-screen.
    virtual bool OnDisplay() const { return false; }
    // Mouse capture: every mouse event goes to the window until released.
    virtual void CaptureMouse() = 0;
    virtual void ReleaseMouse() = 0;
    // Shows the frame; it must have the window's size.
    virtual void Present(const Surface& frame) = 0;
    // The same, where the frame differs from the one shown before only in
    // the area: a host may copy just that.
    virtual void PresentArea(const Surface& frame, const Area& changed) { Present(frame); }
    // Ticks OnTimer every intervalMs (at least 10 ms); 0 stops the timer.
    // Setting it again starts the interval anew from now.
    virtual void SetTimer(int intervalMs) = 0;
    // Any thread: the loop delivers one OnTimer soon, at once but not sooner
    // than the shortest interval after the previous tick, so a loop that
    // sleeps until its next deadline still sees hand-overs from other
    // threads at once. Wakes that come before that tick make one tick.
    virtual void Wake() = 0;
    // Runs the loop until Quit; returns the code given to Quit.
    virtual int Run() = 0;
    virtual void Quit(int code) = 0;
};

// The shortest timer interval a host delivers, as the system's timer does.
inline constexpr int kMinTimerIntervalMs = 10;

// Null when no display can be opened (display name empty: $DISPLAY).
std::unique_ptr<WindowHost> CreateX11WindowHost(const std::string& display = "");

class HeadlessWindowHost : public WindowHost {
public:
    explicit HeadlessWindowHost(Point screen = {1920, 1080});

    bool Create(int width, int height, const std::string& title, WindowEvents* events) override;
    void Destroy() override;
    void Show() override;
    void Hide() override { visible_ = false; }
    void SetTitle(const std::string& utf8) override;
    void MoveResize(int x, int y, int width, int height) override;
    void Move(int x, int y) override;
    Point Position() const override { return pos_; }
    Point Size() const override { return size_; }
    Point ScreenSize() const override { return screen_; }
    Point CursorPosition() const override { return cursor_; }
    void Minimize() override;
    bool IsIconic() const override { return iconic_; }
    void CaptureMouse() override;
    void ReleaseMouse() override;
    void Present(const Surface& frame) override;
    void SetTimer(int intervalMs) override;
    // In real time a wake ends the wait for the next tick early; without,
    // it is only counted.
    void Wake() override;
    // Delivers timer ticks until Quit or the timer stops: with no waiting
    // (the caller's clock decides what a tick means), or one per interval in
    // real time.
    int Run() override;
    void SetRealTime(bool realTime) { realTime_ = realTime; }
    // Called with every presented frame (the program writes them out).
    void SetPresentObserver(std::function<void(const Surface&)> observer) { observer_ = std::move(observer); }
    void Quit(int code) override;

    // Test driving.
    int RunTicks(int count);
    void SetCursorPosition(Point p) { cursor_ = p; }
    WindowEvents* Events() const { return events_; }

    // What was recorded.
    bool Created() const { return created_; }
    bool Visible() const { return visible_; }
    bool Captured() const { return captured_; }
    const std::string& Title() const { return title_; }
    int TimerInterval() const { return timer_; }
    int Wakes() const { return wakes_.load(); }
    int FramesPresented() const { return frames_; }
    const Surface& LastFrame() const { return last_; }
    bool QuitRequested() const { return quit_; }
    bool WriteLastFrame(const std::string& path, std::string* error = nullptr) const;

private:
    Point screen_;
    Point pos_, size_, cursor_;
    WindowEvents* events_ = nullptr;
    std::string title_;
    bool created_ = false, visible_ = false, iconic_ = false, captured_ = false, quit_ = false, realTime_ = false;
    std::function<void(const Surface&)> observer_;
    int timer_ = 0, frames_ = 0, code_ = 0;
    Surface last_;
    std::atomic<int> wakes_{0};
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool woken_ = false;  // guarded by wakeMutex_
};

}  // namespace platform
