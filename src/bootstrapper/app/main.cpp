// The setup program's entry: arguments into the process-wide option set,
// then the settings, the log file, texts and error tables, then the run.
#include "base/log/sinks.h"
#include "base/text/string.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/log.h"
#include "bootstrapper/process_arguments.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "ovk/base/shutdown.h"
#include "platform/known_folders.h"

#include <cctype>
#include <cstdio>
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

void InitLogging()
{
    const auto& options = GetInstallerCommandLine();
    const bool launcher = options.mode.empty() ? GetSettings().IsLauncher
                                               : Corvane::String::EqualsNoCase(options.mode.c_str(), "launcher");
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
    }
    ovk::RunShutdownCallbacks();
    ostr::log::Shutdown();
    return exitCode;
}
