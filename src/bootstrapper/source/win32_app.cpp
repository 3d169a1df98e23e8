/*
 * Shows the controller's screens in a platform window and feeds the host's input, timer and paint
 * events back to them. Create makes and registers the window, and Run starts the worker and stays
 * in the host's loop until the window quits. Input handlers pass the event to the active screen
 * and wake the host; OnTimer runs a tick and sets the delay to the next one. Drawing compares the
 * new frame with the last one presented and hands over only the area that differs. The created_
 * and closed_ flags keep drawing and timers away from a window that is not there.
 */
#include "bootstrapper/win32_app.h"

#include "base/text/string.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "platform/folder_dialog.h"
#include "platform/message_box.h"
#include "ui/accessibility.h"
#include "ui/drawing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Bootstrapper {

// Set by Create and cleared by the destructor, and there only if it still points to the window
// being destroyed.
std::atomic<Win32App*> MainWindowHandle{nullptr};

// Does not return: the text goes to the log and to stderr, then the process ends with code 1. Run
// relies on this after a failed Create.
void ShowErrorBox(const std::string& text)
{
    LogMain(LOG_ERROR, "Error!: " + text);
    std::fprintf(stderr, "Error!: %s\n", text.c_str());
    std::fflush(stderr);
    std::exit(1);
}

// Leaves an existing path alone and otherwise cuts it after its last separator: a missing "/a/b"
// becomes "/a/". It goes up one level only, and a name without a separator becomes empty.
void UseParentIfMissing(std::string& path)
{
    std::error_code error;
    if (std::filesystem::exists(path, error)) return;
    const std::size_t slash = path.find_last_of("/\\");
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string MakePath(const std::string& first, const std::string& second)
{
    // Room for both parts, a separator and the terminator. The buffer is then cut to the length of
    // the joined text; if joining fails, the first part is returned alone.
    std::string out(first.size() + second.size() + 3, '\0');
    if (!Corvane::String::JoinPath(out.data(), out.size(), first.c_str(), second.c_str())) return first;
    out.resize(std::strlen(out.c_str()));
    return out;
}

Win32App::Win32App(std::unique_ptr<platform::WindowHost> host, const WorkerFactory& makeWorker, ClockFunction clock)
    : GuiController(makeWorker, std::move(clock)), host_(std::move(host)),
      folderPicker_(&platform::ChooseFolder)
{
}

Win32App::~Win32App()
{
    // The worker outlives the host (the base releases it): no wake reaches
    // the host once it is gone.
    uiWaker.Connect(nullptr);
    // The exchange overwrites its expected value on failure, so it needs a variable. If a later
    // window has registered itself, that window's pointer stays.
    Win32App* self = this;
    MainWindowHandle.compare_exchange_strong(self, nullptr);
    if (accessibility::GetWindow() == this) accessibility::SetWindow(nullptr);
    // CloseWindow has already destroyed the window if closed_ is set.
    if (created_ && !closed_) host_->Destroy();
}

bool Win32App::Create()
{
    if (!host_) {
        exitCode_ = 1;
        return false;
    }
    const platform::Point screen = host_->ScreenSize();
    // Centred across the screen, with a third of the free height above. A negative result means
    // that the window is larger than the screen, and 50 is used instead.
    int x = (screen.x - kInitialWidth) / 2;
    int y = (screen.y - kInitialHeight) / 3;
    if (x < 0) x = 50;
    if (y < 0) y = 50;
    if (!host_->Create(kInitialWidth, kInitialHeight, GetWindowTitle(), this)) {
        exitCode_ = 1;
        return false;
    }
    host_->MoveResize(x, y, kInitialWidth, kInitialHeight);
    created_ = true;
    // The waker keeps a bare pointer to the host, which is why the destructor disconnects it
    // first.
    uiWaker.Connect([host = host_.get()] { host->Wake(); });
    static std::atomic<std::intptr_t> handles{0x10000};
    // Gives each window of the process its own nonzero number, the first being 0x10001.
    handle_ = ++handles;
    MainWindowHandle.store(this);
    accessibility::SetWindow(this);
    ui::RegisterEmbeddedFonts();
    // This starts the chain of ticks; after it OnTimer sets each next one itself.
    host_->SetTimer(1);
    return true;
}

void Win32App::Run()
{
    // Creates the window if the caller has not. The message tells a missing host from a host that
    // could not make its window.
    if (!created_ && !Create()) {
        ShowErrorBox(host_ ? "Window creation failed" : "Window registration Failed!");
    }
    // The settings are read once before a second thread exists.
    Settings::Instance();
    GetSettings();
    if (worker) worker->Start();
    exitCode_ = host_->Run();
    // Overrides the code from the host's loop, so a run that lost its display does not end as a
    // success.
    if (displayLost_) exitCode_ = 1;
}

// Takes the size from the screen's first widget, its background, and shows the window at that
// size.
void Win32App::FitWindowToScreen()
{
    if (!activeScreen || activeScreen->widgets.empty()) return;
    const ui::Layer* background = activeScreen->widgets.front();
    const float w = background->w, h = background->h;
    const platform::Point pos = host_->Position(), size = host_->Size();
    int y = 0;
    // A larger background grows the window about its centre: 400 high at y 300 with a background
    // of 600 gives 300 - 200 * 0.5 = 200. The top is kept on the screen.
    if (h > static_cast<float>(size.y)) y = std::max(0, ui::ToInt(static_cast<float>(pos.y) - (h - size.y) * 0.5f));
    int x = 0;
    if (w > static_cast<float>(size.x)) x = ui::ToInt(static_cast<float>(pos.x) - (w - size.x) * 0.5f);
    // With x 0 the position stays and only the size changes.
    if (x != 0)
        host_->MoveResize(x, y, ui::ToInt(w), ui::ToInt(h));
    else
        host_->MoveResize(pos.x, pos.y, ui::ToInt(w), ui::ToInt(h));
    host_->Show();
    // The size may have changed, so the next drawing must hand over the whole frame.
    presentPending_ = true;
}

// Opens the chooser in the parent of the current folder and appends the leaf name to what was
// chosen. The folder changes only when true is returned.
bool Win32App::BrowseForFolder(std::string& folder, const std::string& leaf)
{
    const std::size_t slash = folder.find_last_of("/\\");
    const std::string start = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    std::string chosen;
    if (!folderPicker_) return false;
    const StringTable& texts = StringTable::Instance();
    const platform::FolderChoice choice =
        folderPicker_(texts.Lookup("WindowTitle_Choose_Folder"), texts.Lookup("Btn_SelectFolder"), start, chosen);
    if (choice == platform::FolderChoice::kNoChooser) {
        // The form stays as it was; without this nobody would know why.
        const std::string text =
            "No folder chooser could be started (zenity or kdialog is needed): the folder stays " + folder;
        LogMain(LOG_WARNING, text);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    if (choice != platform::FolderChoice::kChosen) return false;
    UseParentIfMissing(chosen);
    folder = MakePath(chosen, leaf);
    return true;
}

namespace {

// The bootstrap text's trailing dots step every 500 ms; the text is set at
// most every 100 ms.
constexpr std::uint64_t kDotStepMs = 500;
constexpr std::uint64_t kBootstrapRefreshMs = 100;

}  // namespace

// Shows 0 to 3 dots depending on the time: at 1700 ms it is 1700 / 500 = 3 dots, and at 2000 ms
// none again.
std::string Win32App::BootstrapText(std::uint64_t now) const
{
    std::string text = statusText;
    text.append(static_cast<std::size_t>((now / kDotStepMs) % 4), '.');
    return text;
}

// Gives a point in time, not a delay: the moment when the text will next need setting.
std::uint64_t Win32App::NextBootstrapRefreshMs(std::uint64_t now) const
{
    if (!bootstrapRefreshed_) return now;
    const std::uint64_t earliest = lastBootstrapRefresh_ + kBootstrapRefreshMs;
    const auto* label = activeScreen ? dynamic_cast<const ui::Label*>(activeScreen->FindWidget("bootstrap_text")) : nullptr;
    // A text that is already out of date changes as soon as it may.
    if (label && label->text != BootstrapText(now)) return std::max(now, earliest);
    // Waits for the next dot step, but not less than the refresh interval. At 1700 with the last
    // refresh at 1650, the later of 1750 and 2000 is 2000.
    return std::max(earliest, (now / kDotStepMs + 1) * kDotStepMs);
}

// The delay to the next tick: the shortest one while something is still moving, otherwise the time
// to the next deadline, the idle limit or the next change of the bootstrap text, whichever comes
// first.
int Win32App::NextTickDelayMs() const
{
    constexpr int kBusy = platform::kMinTimerIntervalMs;
    if (!Settled()) return kBusy;
    const std::uint64_t now = NowMilliseconds();
    std::uint64_t next = std::min(NextDeadlineMs(), now + kIdleTickMs);
    if (activeScreen && activeScreenName == "bootstrap") next = std::min(next, NextBootstrapRefreshMs(now));
    // Tested before the subtraction, which is unsigned and would wrap to a huge delay.
    if (next <= now) return kBusy;
    return static_cast<int>(std::clamp<std::uint64_t>(next - now, kBusy, kIdleTickMs));
}

void Win32App::RefreshBootstrapScreen()
{
    if (!activeScreen) return;
    const std::uint64_t now = NowMilliseconds();
    // The interval limits only the text; the bar further down is updated on each call.
    if (!bootstrapRefreshed_ || now - lastBootstrapRefresh_ >= kBootstrapRefreshMs) {
        if (auto* label = dynamic_cast<ui::Label*>(activeScreen->FindWidget("bootstrap_text")))
            label->text = BootstrapText(now);
        lastBootstrapRefresh_ = now;
        bootstrapRefreshed_ = true;
    }
    if (auto* bar = dynamic_cast<ui::Progress*>(activeScreen->FindWidget("bootstrap_progress"))) {
        bar->percent = static_cast<double>(progress.load());
        accessibility::RaiseRangeValueChanged(bar);
    }
}

void Win32App::RefreshErrorScreen()
{
    // The texts are filled in only when the error code changes. Without an active screen the code
    // is not marked as shown, so a later call still fills them in.
    if (activeScreen && errorShown_ != errorCode) {
        if (auto* text = dynamic_cast<ui::Label*>(activeScreen->FindWidget("error_text"))) text->text = errorMessage;
        if (auto* link = dynamic_cast<ui::Link*>(activeScreen->FindWidget("error_link"))) {
            const std::string label = StringTable::Instance().Lookup("Error_Link_Label");
            link->text = label + ": " + errorCode;
            const std::string locale = worker ? worker->GetCurrentLocale() : StringTable::Instance().GetCurrentLocale();
            link->url = "http://" + HelpHost() + "/App/" + locale + "/setup/error/" + errorCode;
        }
        errorShown_ = errorCode;
    }
    DrawLayeredWindow();
}

void Win32App::Render()
{
    if (activeScreen) DrawLayeredWindow();
}

void Win32App::PaintWidgets(ui::Canvas& canvas)
{
    if (activeScreen) activeScreen->Paint(canvas);
}

// Paints into the back buffer and hands the host the part that differs from the last presented
// frame. It does nothing before the window exists or after it is closed.
void Win32App::DrawLayeredWindow()
{
    if (!created_ || closed_) return;
    const platform::Point size = host_->Size();
    if (backBuffer_.Width() != size.x || backBuffer_.Height() != size.y) backBuffer_.Resize(size.x, size.y);
    // The paint cache describes one screen's last painting, so it is dropped when another screen
    // becomes active.
    if (paintedScreen_ != activeScreen) {
        paintCache_ = {};
        paintedScreen_ = activeScreen;
    }
    const platform::Area whole{0, 0, backBuffer_.Width(), backBuffer_.Height()};
    redrawn_.assign(1, whole);
    bool painted = true;
    if (activeScreen)
        painted = activeScreen->PaintChanged(backBuffer_, paintCache_, &redrawn_);
    else
        backBuffer_.Clear();
    // Nothing was repainted and nobody asked for a new presentation, so the frame on display still
    // holds.
    if (!painted && !presentPending_) return;
    // The frames can be compared only if their sizes agree; after a resize the whole frame goes
    // out.
    const bool full = presentPending_ || presented_.Width() != backBuffer_.Width() ||
                      presented_.Height() != backBuffer_.Height();
    platform::Area changed = whole;
    if (!full) {
        // Outside what was redrawn the frame is the one shown.
        changed = {};
        for (const platform::Area& area : redrawn_) {
            platform::Area part;
            if (platform::ChangedArea(presented_, backBuffer_, area, part)) changed = platform::Union(changed, part);
        }
        // Widgets were repainted but gave the same pixels.
        if (changed.Empty()) return;
        // The presented copy must follow what the host is given, or the next comparison would be
        // made against an older frame.
        platform::CopyArea(presented_, backBuffer_, changed);
    } else {
        presented_ = backBuffer_;
    }
    presentPending_ = false;
    host_->PresentArea(backBuffer_, changed);
}

// Hides the window, then uses the first way that works: the message sink if one is set, a dialog
// on the display, or stderr.
void Win32App::ShowErrorMessageBox()
{
    const std::string title = GetWindowTitle();
    host_->Hide();
    const std::string message = GetErrorMessage();
    if (messageSink_) {
        messageSink_(title, message);
        return;
    }
    LogMain(LOG_WARNING, title + ": " + message);
    if (host_->OnDisplay() && platform::ShowMessageBox(title, message)) return;
    // No display, or no dialog program on it.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
}

void Win32App::CloseWindow()
{
    if (closed_) return;
    // Set before the host is touched, so a call that comes back here during the teardown returns
    // at once.
    closed_ = true;
    host_->Quit(0);
    host_->Destroy();
    accessibility::RaiseWindowClosed();
    accessibility::ProviderRegistry::Instance().ReleaseScreenProvider();
}

std::string Win32App::GetWindowTitle()
{
    // Without a worker the launcher's title is used.
    const bool setup = worker && worker->IsSetupMode();
    return ResolveResourceText(setup ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

void Win32App::UpdateWindowTitle()
{
    if (created_ && !closed_) host_->SetTitle(GetWindowTitle());
}

void Win32App::Quit() { RequestQuit(); }

// The two offsets are not used. The window is placed so that the point grabbed in OnMouseDown
// stays under the cursor: a cursor at 500 with an anchor of 20 puts the left edge at 480.
void Win32App::DragWindow(float, float)
{
    const platform::Point cursor = host_->CursorPosition();
    host_->Move(cursor.x - dragAnchor_.x, cursor.y - dragAnchor_.y);
}

void Win32App::Minimize()
{
    if (!host_->IsIconic()) host_->Minimize();
}

void Win32App::OnMouseDown(int x, int y)
{
    // Recorded before the screen sees the press, since DragWindow measures from it. The capture
    // keeps moves and the release coming while the pointer is outside the window.
    dragAnchor_ = {x, y};
    host_->CaptureMouse();
    if (activeScreen) activeScreen->MouseDown(static_cast<float>(x), static_cast<float>(y));
    InputHandled();
}

void Win32App::OnMouseUp(int x, int y)
{
    if (activeScreen) activeScreen->MouseUp(static_cast<float>(x), static_cast<float>(y));
    host_->ReleaseMouse();
    InputHandled();
}

void Win32App::OnMouseMove(int x, int y)
{
    if (activeScreen) activeScreen->MouseMove(static_cast<float>(x), static_cast<float>(y));
    InputHandled();
}

void Win32App::OnMouseLeave()
{
    if (activeScreen) activeScreen->ClearHoveredWidget(0, 0);
    InputHandled();
}

void Win32App::OnKeyDown(int virtualKey)
{
    const int key = ui::TranslateVirtualKey(virtualKey);
    // Escape asks to quit and is not passed on to the screen.
    if (key == ui::KEY_ESCAPE) {
        RequestQuit();
        return;
    }
    if (activeScreen) activeScreen->KeyDown(key, ui::GetKeyModifiers());
    InputHandled();
}

void Win32App::OnKeyUp(int virtualKey)
{
    if (activeScreen) activeScreen->KeyUp(ui::TranslateVirtualKey(virtualKey), ui::GetKeyModifiers());
    InputHandled();
}

void Win32App::OnTimer()
{
    Tick();
    // Tested after the tick, because the tick may have closed the window.
    if (created_ && !closed_) host_->SetTimer(NextTickDelayMs());
}

// What the input changed is drawn, and what it asked for done, by the next
// tick, which comes soon.
void Win32App::InputHandled()
{
    if (created_ && !closed_) host_->Wake();
}

accessibility::ScreenProvider* Win32App::OnGetObject(long objectId)
{
    // Only the window's root object has a provider here; other ids get none.
    if (objectId != accessibility::kRootObjectId) return nullptr;
    return accessibility::ProviderRegistry::Instance().GetScreenProvider();
}

void Win32App::ClientToScreen(int& x, int& y) const
{
    // The window's position is the whole offset, so the client area is taken to begin at the
    // window's corner. ScreenToClient is the exact reverse.
    const platform::Point pos = host_->Position();
    x += pos.x;
    y += pos.y;
}

void Win32App::ScreenToClient(int& x, int& y) const
{
    const platform::Point pos = host_->Position();
    x -= pos.x;
    y -= pos.y;
}

accessibility::UiaRect Win32App::WindowRect() const
{
    const platform::Point pos = host_->Position(), size = host_->Size();
    return {static_cast<double>(pos.x), static_cast<double>(pos.y), static_cast<double>(size.x),
            static_cast<double>(size.y)};
}

// As a posted close message: handled on a later tick, like the user's close.
void Win32App::PostClose() { PostUiTask([this] { RequestQuit(); }); }

void Win32App::OnPaint()
{
    // The host wants the picture again although nothing in it may have changed; without the flag
    // the drawing would find no difference and present nothing.
    presentPending_ = true;
    Render();
}

void Win32App::OnClose() { RequestQuit(); }

void Win32App::OnDisplayLost()
{
    // Reported once, however often the host signals the loss. Run later reads the flag to set the
    // exit code.
    if (displayLost_) return;
    displayLost_ = true;
    LogMain(LOG_ERROR, "The display was lost: the window is gone and the run ends");
    std::fprintf(stderr, "The display was lost: the window is gone and the run ends\n");
    std::fflush(stderr);
    RequestQuit();
}

}  // namespace Bootstrapper
