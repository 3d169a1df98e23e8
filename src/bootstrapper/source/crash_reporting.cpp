// Crash reporting for the setup program: set up once its own version is
// known; the reporter lives with the update agent, so later calls only move
// the reporter's path.
#include <cstdio>
#include <mutex>

#include "base/crash/crash.h"
#include "bootstrapper/bootstrap.h"
#include "platform/process.h"

namespace Bootstrapper {

namespace {

// Guards g_installed and the choice it decides: without it two threads could both find it false
// and both install the handler.
std::mutex g_crashLock;
bool g_installed = false;

void CopyText(char* out, std::size_t size, const std::string& text)
{
    // The fixed "%s" keeps percent signs in the text literal. Text that does not fit is cut at
    // size - 1 characters and still terminated.
    std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

std::string FormatFileVersion(const FileVersion& version)
{
    return std::to_string(version.parts[0]) + "." + std::to_string(version.parts[1]) + "." +
           std::to_string(version.parts[2]) + "." + std::to_string(version.parts[3]);
}

void InitCrashReporting(const std::string& reporterFolder, std::int32_t buildNumber)
{
    const FileVersion own = GetFileVersion(platform::process::RunningImagePath());
    // One negative part in the program's own version ends the call before anything is installed or
    // moved. g_installed stays as it was, so a later call starts over.
    for (const std::int32_t part : own.parts) {
        if (part < 0) {
            return;
        }
    }
    Corvane::Debug::ReportConfig config;
    Corvane::Debug::InitReportConfig(&config, buildNumber);
    CopyText(config.buildText, sizeof config.buildText, "Bootstrapper " + FormatFileVersion(own));
    config.projectId = 127;
    CopyText(config.platform, sizeof config.platform, "All PC");
    CopyText(config.moduleName, sizeof config.moduleName, "Bootstrapper");
    CopyText(config.applicationName, sizeof config.applicationName, "Bootstrapper");
    static const char* const kReporters[] = {"CorvaneError.exe", "../CorvaneError.exe"};
    Corvane::Debug::FindFirstExistingFile(config.reporterPath, kReporters, 2, reporterFolder.c_str());

    // Taken only once the config is complete, so the version and file look-ups above run without
    // the lock.
    std::lock_guard<std::mutex> hold(g_crashLock);
    if (g_installed) {
        Corvane::Debug::SetReporterPath(config.reporterPath);
        return;
    }
    // A failed install leaves the flag false, and the next call tries to install again instead of
    // only moving the path.
    g_installed = Corvane::Debug::InstallCrashHandler(config);
}

}  // namespace Bootstrapper
