#pragma once
// Process services: signature checks, launching (plainly, elevated, or as
// the desktop user), following a started process, and process facts.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread/thread.h"

namespace Corvane::Process {

struct SignatureResult {
    enum : std::uint32_t {
        kTrusted = 0,
        kNotSigned = 1,
        kUnverifiable = 2,
        kNotTrusted = 3,
        kTrustFailed = 4,
        kNoOrganization = 5,
        kOtherOrganization = 6,
    };
    std::uint32_t status = kTrustFailed;
    std::int32_t trustResult = 0;
    std::uint32_t systemError = 0;
};

// Result codes of the trust step (the system's own numbers).
enum : std::uint32_t {
    kTrustNoSignature = 0x800B0100,
    kTrustBadDigest = 0x80096010,
    kTrustUntrustedRoot = 0x800B0109,
    kTrustExpired = 0x800B0101,
    kTrustChaining = 0x800B010A,
    kTrustWrongUsage = 0x800B0110,
    kTrustExplicitDistrust = 0x800B0111,
    kTrustSubjectNotTrusted = 0x800B0004,
    kTrustBadFormat = 0x800B0003,
};

// The organisation the maker's code-signing certificate carries.
inline constexpr const char kDefaultSignerOrganization[] = "Corvane Entertainment";
void SetExpectedSignerOrganization(const std::string& organization);
std::string GetExpectedSignerOrganization();
// Where trusted roots come from: a CA file and/or folder; both empty means
// the system's store.
void SetTrustStore(const std::string& caFile, const std::string& caFolder);

SignatureResult VerifySignature(const char* path);
SignatureResult VerifyTrust(const char* path);
bool GetSignerOrganization(const char* path, char* buffer, std::size_t size);

// An executable opened once, checked through that descriptor, and started
// from it, so the file cannot be swapped between the check and the start.
class VerifiedExecutable {
public:
    VerifiedExecutable() = default;
    ~VerifiedExecutable();
    VerifiedExecutable(const VerifiedExecutable&) = delete;
    VerifiedExecutable& operator=(const VerifiedExecutable&) = delete;
    VerifiedExecutable(VerifiedExecutable&& other) noexcept;
    VerifiedExecutable& operator=(VerifiedExecutable&& other) noexcept;

    // Opens and checks; the result is kept. Only a status of 0 can be launched.
    static VerifiedExecutable Open(const char* path);
    const SignatureResult& result() const { return result_; }
    bool trusted() const { return handle_ >= 0 && result_.status == SignatureResult::kTrusted; }
    int handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    int handle_ = -1;
    std::string path_;
    SignatureResult result_;
};

struct LaunchParams {
    enum : std::uint32_t { kOpen = 0, kAsDesktopUser = 1, kElevated = 2 };
    std::vector<std::string> arguments;
    const char* workingDirectory = nullptr;
    std::uint32_t elevation = kOpen;
    bool wait = false;
    bool hidden = false;
    // Monitor limit in nanoseconds; 0 means none.
    std::uint64_t timeout = 0;
    void (*onExit)(void* context) = nullptr;
    void* context = nullptr;
    std::uint32_t flags = 0;
    // When set and trusted, this checked file is what starts.
    const VerifiedExecutable* executable = nullptr;
};

struct LaunchResult {
    enum : std::int32_t { kExited = 0, kRunning = 1, kNotStarted = 2 };
    enum : std::int32_t {
        kErrorNone = 0,
        kErrorPathDoesNotExist = 1,
        kErrorBadArgument = 2,
        kErrorFailed = 3,
        kErrorNoDesktopUser = 4,
        kErrorAccessDenied = 5,
        kErrorTimeout = 6,
        kErrorCancelled = 7,
        kErrorNotTrusted = 8,
    };
    LaunchResult() = default;
    ~LaunchResult();
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;

    // Written by the monitor thread while the owner reads them.
    std::atomic<std::int32_t> state{-1};
    std::atomic<std::int32_t> error{-1};
    std::atomic<std::uint32_t> processId{0xFFFFFFFFu};
    std::atomic<std::uint32_t> exitCode{0xFFFFFFFFu};
    std::atomic<std::uint32_t> systemError{0};
    bool monitor = false;
    std::atomic<bool> cancel{false};
    Corvane::Thread::ThreadRecord* monitorThread = nullptr;
};

bool LaunchProcess(const char* path, const LaunchParams& params, LaunchResult* result);
bool LaunchAsDesktopUser(const char* absolutePath, const LaunchParams& params, LaunchResult* result);
// Opens, checks and starts the same descriptor; a status other than 0 starts
// nothing and gives error kErrorNotTrusted. The check's result goes to `signature`.
bool LaunchVerified(const char* path, const LaunchParams& params, LaunchResult* result, SignatureResult* signature);
// Removes what elevated starts of this user left behind (the copies of runs
// that ended before their copy could go); returns how many went.
int RemoveLeftElevatedCopies();
bool BuildCommandLine(const LaunchParams& params, std::string* out);
// The argument vector a launch passes (after the program's own name).
std::vector<std::string> BuildArgumentVector(const LaunchParams& params);

struct CommandLineArguments {
    std::vector<const char*> arguments;
    std::vector<char> block;
};
CommandLineArguments GetCommandLineArguments();
bool GetModulePath(char* buffer, std::size_t size);
bool IsProcessRunning(const char* path);
bool CountProcessesByName(const char* name, std::uint32_t* count);

struct Snapshot;
bool SnapshotFirst(Snapshot** snapshot, std::uint32_t* pid, char* name, std::size_t size);
bool SnapshotNext(Snapshot* snapshot, std::uint32_t* pid, char* name, std::size_t size);
void SnapshotClose(Snapshot* snapshot);

}  // namespace Corvane::Process

namespace Corvane::System {

// "<unknown>" when the name cannot be read.
char* GetComputerName(char buffer[256]);
bool GetCommonAppDataPath(char* buffer, std::size_t size);

}  // namespace Corvane::System
