// The setup program's entry: arguments into the process-wide option set,
// then the settings, the log file, texts and error tables, then the run.
#include "base/log/sinks.h"
#include "base/process/process.h"
#include "base/text/string.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/log.h"
#include "bootstrapper/process_arguments.h"
#include "bootstrapper/worker_parts.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "bootstrapper/win32_app.h"
#include "ovk/base/shutdown.h"
#include "ovk/base/util.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/window.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

using namespace Bootstrapper;

constexpr int kDisplayAttempts = 20;
constexpr int kDisplayRetryMs = 100;

// The window on the display when there is one; otherwise the headless host,
// which writes the last frame of every screen beside the log folder. With no
// display nobody can answer: the install form is taken as it stands, and
// the language and error screens end the run once they have been drawn.
std::unique_ptr<platform::WindowHost> MakeWindowHost(Win32App*& app, bool& headless)
{
    // A named display that refuses us may be between two clients (a virtual
    // server that resets when its last client leaves): it gets a moment.
    const char* display = std::getenv("DISPLAY");
    const bool named = display && *display;
    for (int attempt = 0;; ++attempt) {
        if (auto x11 = platform::CreateX11WindowHost()) {
            headless = false;
            return x11;
        }
        if (!named || attempt >= kDisplayAttempts) break;
        platform::SleepMilliseconds(kDisplayRetryMs);
    }
    headless = true;
    if (named) {
        std::fprintf(stderr, "The display %s could not be opened: the window is drawn off-screen, nobody can answer it\n",
                     display);
    } else {
        std::fprintf(stderr, "No display (DISPLAY is not set): the window is drawn off-screen, nobody can answer it\n");
    }
    auto host = std::make_unique<platform::HeadlessWindowHost>();
    host->SetRealTime(true);
    host->SetPresentObserver([&app](const platform::Surface& frame) {
        if (!app || app->activeScreenName.empty()) return;
        const std::string log = ostr::log::GetLogFilePath();
        if (!log.empty()) {
            const auto frames = std::filesystem::path(log).parent_path().parent_path() / "Frames";
            std::error_code error;
            std::filesystem::create_directories(frames, error);
            platform::WritePng(frame, (frames / (app->activeScreenName + ".png")).string());
        }
        Win32App* window = app;
        if (app->activeScreenName == "interstitial") {
            window->PostUiTask([window] { window->ContinueInstall(); });
        } else if (app->activeScreenName == "splash") {
            window->PostUiTask([window] { window->OnInstallClicked(); });
        } else if (app->activeScreenName == "error" || app->activeScreenName == "language") {
            window->PostUiTask([window] {
                if (!window->IsQuitRequested()) window->RequestQuit();
            });
        }
    });
    return host;
}

// The code-signing roots: the system's, or the file a test or demo names.
void SetCodeSigningRoots()
{
    const char* file = std::getenv("CORVANE_CODESIGN_CA_FILE");
    if (file && *file) {
        Corvane::Process::SetTrustStore(file, "");
    }
}

// Runs the window until it closes, driven by the install worker.
int RunWindow()
{
    Win32App* app = nullptr;
    bool headless = false;
    auto host = MakeWindowHost(app, headless);
    Win32App window(std::move(host), MakeInstallWorkerFactory(&MakeWorkerParts));
    app = &window;
    LogMain(LOG_INFO, headless ? "No display: the window is drawn off-screen" : "Window shown on the display");
    window.Run();
    app = nullptr;
    return window.ExitCode();
}

}  // namespace

int main()
{
    // Standard error may be a pipe whose reader has gone: a write must fail,
    // not end the process, from the first line on.
    const ovk::SocketResources brokenPipesFail;
    KeepEarlyLogLines();
    // The registry store is shared with the agent: what it does with a hive
    // it cannot read belongs in this log.
    platform::registry::SetNoticeSink([](const std::string& line) { LogMain(LOG_WARNING, line); });
    // The texts load before anything else, as static initialisation would.
    StringTable::Instance();
    {
        std::vector<std::string> arguments = GetProcessArguments();
        GetInstallerCommandLine().Parse(arguments);
    }
    int exitCode = 0;
    {
        // Everything that uses the network and content libraries lives in
        // this scope and is gone before their shut-down registry runs.
        Settings::Instance();
        GetSettings();
        SetCodeSigningRoots();
        ErrorCodes::Load();
        ErrorCodes::Clear();
        exitCode = RunWindow();
    }
    ovk::RunShutdownCallbacks();
    ostr::log::Shutdown();
    return exitCode;
}
