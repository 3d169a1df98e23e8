#pragma once
// The application object: the controller's window. One borderless window with
// per-pixel alpha, created hidden at 496 x 176, a waiting message loop whose
// timer drives the controller's tick, input routed to the current screen's
// widgets, and the active screen painted into a back buffer and presented.

#include "bootstrapper/gui_controller.h"
#include "platform/folder_dialog.h"
#include "platform/window.h"
#include "ui/accessibility.h"

#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {

class Win32App;

// The window of the process, published when it has been created; the
// accessibility providers read it.
extern std::atomic<Win32App*> MainWindowHandle;

// Shows text in a message titled "Error!" and ends the process with exit code 1.
[[noreturn]] void ShowErrorBox(const std::string& text);

class Win32App : public GuiController, public platform::WindowEvents, public accessibility::WindowAccess {
public:
    static constexpr int kInitialWidth = 496;
    static constexpr int kInitialHeight = 176;
    // The longest the loop sleeps when nothing is due.
    static constexpr int kIdleTickMs = 1000;

    // The host is the real window (X11) or the headless one.
    Win32App(std::unique_ptr<platform::WindowHost> host, const WorkerFactory& makeWorker, ClockFunction clock = {});
    ~Win32App() override;

    // Creates the window, starts the worker and runs the message loop until
    // the window closes. False (nothing started) when the window cannot be
    // made; ExitCode is then 1.
    bool Create();
    void Run();
    int ExitCode() const { return exitCode_; }

    void FitWindowToScreen() override;
    bool BrowseForFolder(std::string& folder, const std::string& leaf) override;
    void RefreshBootstrapScreen() override;
    void RefreshErrorScreen() override;
    void Render() override;
    void ShowErrorMessageBox() override;
    void CloseWindow() override;
    void UpdateWindowTitle() override;
    void Quit() override;
    void DragWindow(float x, float y) override;
    void Minimize() override;

    std::string GetWindowTitle();
    // Milliseconds until the next tick: the shortest interval while the
    // controller is busy, else until its next deadline or the bootstrap
    // text's next step, at most kIdleTickMs. Hand-overs and input wake the
    // loop before that.
    int NextTickDelayMs() const;
    void DrawLayeredWindow();
    void PaintWidgets(ui::Canvas& canvas);

    // Window events.
    void OnMouseDown(int x, int y) override;
    void OnMouseUp(int x, int y) override;
    void OnMouseMove(int x, int y) override;
    void OnMouseLeave() override;
    void OnKeyDown(int virtualKey) override;
    void OnKeyUp(int virtualKey) override;
    void OnTimer() override;
    void OnPaint() override;
    void OnClose() override;
    // The run ends as after the user's close, with exit code 1: nobody can
    // answer a window that is not shown.
    void OnDisplayLost() override;

    // The window's answer to an accessibility client's object request: the
    // screen provider (with a reference) for the root object id, else null.
    accessibility::ScreenProvider* OnGetObject(long objectId);

    // What the accessibility providers use of the window.
    std::intptr_t Handle() const override { return handle_; }
    void ClientToScreen(int& x, int& y) const override;
    void ScreenToClient(int& x, int& y) const override;
    accessibility::UiaRect WindowRect() const override;
    bool IsIconic() const override { return host_->IsIconic(); }
    void Restore() override { host_->Show(); }
    void MoveTo(int x, int y) override { host_->Move(x, y); }
    void PostClose() override;
    void Focus() override {}
    void WidgetChanged() override { InputHandled(); }

    platform::WindowHost& Host() { return *host_; }
    const ui::Canvas& BackBuffer() const { return backBuffer_; }
    bool Closed() const { return closed_; }

    // The folder chooser (title, OK label, start folder, chosen folder out).
    using FolderPicker = std::function<platform::FolderChoice(const std::string&, const std::string&,
                                                              const std::string&, std::string&)>;
    void SetFolderPicker(FolderPicker picker) { folderPicker_ = std::move(picker); }
    // Where the message box's text goes (by default the log and the desktop's
    // message box, or standard error without one).
    using MessageSink = std::function<void(const std::string& caption, const std::string& text)>;
    void SetMessageSink(MessageSink sink) { messageSink_ = std::move(sink); }

private:
    std::unique_ptr<platform::WindowHost> host_;
    std::intptr_t handle_ = 0;
    int exitCode_ = 0;
    bool created_ = false;
    bool closed_ = false;
    bool displayLost_ = false;
    std::string errorShown_;
    std::uint64_t lastBootstrapRefresh_ = 0;
    bool bootstrapRefreshed_ = false;
    // When the bootstrap text next changes (NowMilliseconds).
    std::uint64_t NextBootstrapRefreshMs(std::uint64_t now) const;
    // The bootstrap status text with the trailing dots of that time.
    std::string BootstrapText(std::uint64_t now) const;
    void InputHandled();
    platform::Point dragAnchor_;
    ui::Canvas backBuffer_;
    // The last frame handed to the host; an unchanged frame is not sent again.
    ui::Canvas presented_;
    bool presentPending_ = true;
    // What the last painted frame showed: an unchanged screen is not painted
    // again, and a changed one from the frame of its unchanged bottom widgets.
    ui::Screen::PaintCache paintCache_;
    std::vector<platform::Area> redrawn_;
    const ui::Screen* paintedScreen_ = nullptr;
    FolderPicker folderPicker_;
    MessageSink messageSink_;
};

// Replaces a folder that does not exist by its parent folder.
void UseParentIfMissing(std::string& path);
// first joined with second.
std::string MakePath(const std::string& first, const std::string& second);

}  // namespace Bootstrapper
