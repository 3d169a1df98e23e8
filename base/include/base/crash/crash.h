#pragma once
// The crash handler: an unhandled fault or exception anywhere in the process
// becomes an error log file in the "Errors" folder and a start of the error
// reporter with it, and then the process ends with exit code 1.

#include <cstddef>
#include <cstdint>

#include "platform/crash.h"

namespace Corvane::Debug {

struct ReportConfig {
    char reporterPath[260];
    char moduleFolder[260];
    char errorFolder[260];
    char programName[64];
    char programDetail[64];
    std::int32_t buildNumber;
    std::int32_t projectId;
    char buildText[64];
    char platform[32];
    char moduleName[32];
    char applicationName[96];
    bool autoMode;
};

struct ErrorReport {
    char description[128];
    char title[128];
    char message[2048];
    char programPath[260];
    char programFolder[260];
    char programBaseName[64];
    char timeText[64];
    char errorFolder[260];
};

struct ErrorContext {
    char summary[128];
    std::uint32_t code;
    std::uint32_t exitCode;
    char detail[512];
    const platform::crash::CrashInfo* crash;
    ErrorReport report;
};

inline constexpr std::uint32_t kFatalExceptionCode = 0x13370001;

using ReportCallback = void (*)(ErrorContext& context);

void InitReportConfig(ReportConfig* config, std::int32_t buildNumber);
// The first of folder + each name that exists (file or folder); empty when none.
bool FindFirstExistingFile(char out[260], const char* const* names, int count, const char* folder);
// The reporter is checked for the maker's signature here, not at crash time,
// and the checked file is what a crash starts (as the desktop user when this
// process is elevated). A reporter that fails the check is not started.
bool InstallCrashHandler(const ReportConfig& config);
void SetReporterPath(const char* path);
bool RegisterReportCallback(ReportCallback callback);
int RegisteredCallbackCount();
// Files the reporter receives after the report (the log file, for one).
void AddAttachment(const char* path);
// The debug module's shut-down step: the attachments are forgotten, since the
// files they name are closed by then.
void Shutdown();
void OutputString(const char* text);
int GetExceptionName(std::uint32_t code, char* buffer, std::size_t size);

// The exception code, summary and detail of a crash (exposed for tests).
std::uint32_t ExceptionCodeOf(const platform::crash::CrashInfo& info);
void DescribeCrash(const platform::crash::CrashInfo& info, char* summary, std::size_t summarySize, char* detail,
                   std::size_t detailSize);

// The report callbacks installed by InstallCrashHandler.
void WriteErrorLog(ErrorContext& context);
void StartErrorReporter(ErrorContext& context);

}  // namespace Corvane::Debug
