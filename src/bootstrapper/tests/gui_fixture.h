/*
 * Builds a complete window for a test and records what it reports. The constructor sets the
 * locale, makes the host, lets the app call back for its worker and its clock, and attaches the
 * analytics before Create, so reports made during creation are caught as well. The app takes over
 * the host, and the fixture keeps plain pointers to host and worker that must not be used once the
 * app is gone. The window's delays pass only when a test changes the clock.
 */
#pragma once
// A window on the headless host with a fake clock and a scripted worker
// that is not started: the tests drive the ticks, the clock and the worker's
// flags themselves.

#include "bootstrapper/scripted_worker.h"
#include "bootstrapper/string_table.h"
#include "bootstrapper/win32_app.h"
#include "platform/window.h"

#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper::testing {

// Turns each report into one line of text in the order of the calls, so tests can compare strings
// and look at the last one.
struct RecordingAnalytics : UiAnalytics {
    void ReportInstallReport(const std::string& page, const std::string& step, int v1, int v2) override
    {
        events.push_back("install " + page + " " + step + " " + std::to_string(v1) + " " + std::to_string(v2));
    }
    void ReportError(int kind, const std::string& text, const std::string& info) override
    {
        events.push_back("error " + std::to_string(kind) + " " + text + " [" + info + "]");
    }
    void ReportSessionStop() override { events.push_back("stop"); }
    void SendPageView(const std::string& page) override { events.push_back("page " + page); }
    void SendRunOnStartup(bool checked, bool defaultChecked) override
    {
        // The two digits are the box's state and its default: ticked against an unticked default
        // gives "runonstartup 10".
        events.push_back(std::string("runonstartup ") + (checked ? "1" : "0") + (defaultChecked ? "1" : "0"));
    }
    std::vector<std::string> events;
};

class GuiFixture {
public:
    // On the headless host unless another is given (hostPtr is then null).
    explicit GuiFixture(bool setupMode = true, std::string locale = "enUS",
                        std::unique_ptr<platform::WindowHost> host = nullptr)
    {
        StringTable::Instance().SetLocale(locale);
        if (!host) {
            auto headless = std::make_unique<platform::HeadlessWindowHost>(platform::Point{1920, 1080});
            // Taken before the move, which leaves the unique_ptr empty.
            hostPtr = headless.get();
            host = std::move(headless);
        }
        app = std::make_unique<Win32App>(
            std::move(host),
            [this, setupMode](GuiController& c) {
                auto w = std::make_shared<ScriptedWorker>(c, nullptr, setupMode);
                worker = w.get();
                return w;
            },
            [this] { return now; });
        analytics = std::make_shared<RecordingAnalytics>();
        app->SetAnalytics(analytics);
        app->Create();
    }
    ~GuiFixture()
    {
        // The app goes first, while the locale it ran in is still set; the string table is shared
        // by the whole process, so the default is put back for the next test.
        app.reset();
        StringTable::Instance().SetLocale("enUS");
    }

    // The clock counts units of 100 ns, 10000 to the millisecond.
    void AdvanceMs(std::int64_t ms) { now += ms * 10000; }
    void Tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) app->Tick();
    }
    ui::Layer* Widget(const char* id) { return app->activeScreen ? app->activeScreen->FindWidget(id) : nullptr; }
    template <typename T>
    T* As(const char* id)
    {
        // Null both when the widget is missing and when it has another type.
        return dynamic_cast<T*>(Widget(id));
    }
    // Clicks the centre of a visible widget through the window's input path.
    void Click(const char* id)
    {
        ui::Layer* w = Widget(id);
        // A missing widget makes the click do nothing, so the test must check the click's effect.
        if (!w) return;
        const int x = static_cast<int>(w->x + w->w / 2), y = static_cast<int>(w->y + w->h / 2);
        app->OnMouseMove(x, y);
        app->OnMouseDown(x, y);
        app->OnMouseUp(x, y);
    }

    std::int64_t now = 1'000'000'000'000'000;
    platform::HeadlessWindowHost* hostPtr = nullptr;
    ScriptedWorker* worker = nullptr;
    std::shared_ptr<RecordingAnalytics> analytics;
    std::unique_ptr<Win32App> app;
};

}  // namespace Bootstrapper::testing
