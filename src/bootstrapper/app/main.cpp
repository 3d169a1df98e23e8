// The setup program's entry: arguments into the process-wide option set,
// then the settings, the log file, texts and error tables, then the run.
#include "base/log/sinks.h"
#include "base/text/string.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/log.h"
#include "bootstrapper/process_arguments.h"
#include "bootstrapper/scripted_worker.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "bootstrapper/win32_app.h"
#include "ovk/base/shutdown.h"
#include "platform/known_folders.h"
#include "platform/window.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

using namespace Bootstrapper;

// The product's setup folder: the setupdir option, else the platform's
// Setup folder under the common data folder; then ProductCode_version.
std::filesystem::path LogFolder()
{
    const auto& options = GetInstallerCommandLine();
    std::filesystem::path setup = options.setupdir.empty()
                                      ? std::filesystem::path(platform::GetCommonAppDataFolder()) / "Ostrana" / "Setup"
                                      : std::filesystem::path(options.setupdir);
    std::string product = GetSettings().ProductCode;
    for (char& c : product) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return setup / (product + "_" + std::to_string(options.ownVersion)) / "Logs";
}

bool IsLauncherMode()
{
    const auto& options = GetInstallerCommandLine();
    return options.mode.empty() ? GetSettings().IsLauncher
                                : Corvane::String::EqualsNoCase(options.mode.c_str(), "launcher");
}

void InitLogging()
{
    const bool launcher = IsLauncherMode();
    const auto folder = LogFolder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        // Reported, and the run goes on without a log file.
        std::fprintf(stderr, "Log folder could not be created: %s (%s)\n", folder.c_str(), error.message().c_str());
        ReplayEarlyLogLines();
        return;
    }
    ostr::log::InitializeFileLog(folder.string(), launcher ? "ostrana-launcher.log" : "ostrana-setup.log");
    ReplayEarlyLogLines();
    ostr::log::RemoveOldLogFiles(folder.string(), {"ostrana-setup", "ostrana-launcher"});
}

int EnvironmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 && value <= 60000 ? static_cast<int>(value) : fallback;
}

// The window on the display when there is one; otherwise the headless host,
// which writes the last frame of every screen into the setup folder.
std::unique_ptr<platform::WindowHost> MakeWindowHost(Win32App*& app, bool& headless)
{
    if (auto x11 = platform::CreateX11WindowHost()) {
        headless = false;
        return x11;
    }
    headless = true;
    auto host = std::make_unique<platform::HeadlessWindowHost>();
    host->SetRealTime(true);
    const auto frames = LogFolder().parent_path() / "Frames";
    host->SetPresentObserver([&app, frames](const platform::Surface& frame) {
        if (!app || app->activeScreenName.empty()) return;
        std::error_code error;
        std::filesystem::create_directories(frames, error);
        platform::WritePng(frame, (frames / (app->activeScreenName + ".png")).string());
    });
    return host;
}

// Runs the window until it closes, driven by the scripted install flow.
int RunWindow()
{
    Win32App* app = nullptr;
    bool headless = false;
    auto host = MakeWindowHost(app, headless);
    // Without a display nobody clicks: the script runs at once and answers
    // the install form itself.
    const int pace = EnvironmentNumber("CRV_DEMO_PACE_MS", headless ? 5 : 40);
    const int autoInstall = headless ? 0 : EnvironmentNumber("CRV_DEMO_AUTO_INSTALL_MS", 4000);
    // Without a display the language screen would wait for nobody.
    const bool selectLanguage = !headless && GetInstallerCommandLine().selectlang;
    const WorkerFactory worker = ScriptedWorkerFactory(
        [pace, autoInstall, selectLanguage](ScriptedWorker& w, GuiController& c) {
            DemoScript(w, c, pace, autoInstall, selectLanguage);
        },
        !IsLauncherMode());
    Win32App window(std::move(host), worker);
    app = &window;
    LogMain(LOG_INFO, headless ? "No display: the window is drawn off-screen" : "Window shown on the display");
    window.Run();
    app = nullptr;
    return window.ExitCode();
}

}  // namespace

int main()
{
    KeepEarlyLogLines();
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
        InitLogging();
        ErrorCodes::Load();
        ErrorCodes::Clear();
        exitCode = RunWindow();
    }
    ovk::RunShutdownCallbacks();
    ostr::log::Shutdown();
    return exitCode;
}
