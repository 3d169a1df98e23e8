#pragma once
// Installs or updates one product's files straight into a folder from the
// content network: no local storage container.
#include <cstdint>
#include <memory>
#include <string>

#include "game/vaxo/key.h"

namespace ovk {
class Downloader;
class DownloadListener;
}  // namespace ovk

namespace vaxo {

class InstallationInfo;

namespace clupdater {

// The install flow maps these to its own states by number; 5 is not used.
enum ErrorCode : int32_t {
    CLU_ERR_KESTREL_KEY = 1,
    CLU_ERR_BUILD_CONFIG = 2,
    CLU_ERR_CDN_CONFIG = 3,
    CLU_ERR_CDN_ARCHIVES = 4,
    CLU_ERR_INSTALL_MANIFEST = 6,
    CLU_ERR_ENCODING_TABLE = 7,
    CLU_ERR_IO = 8,
    CLU_ERR_NOT_AVAILABLE = 9,
    CLU_ERR_INSTALL = 10,
    CLU_ERR_ROLLED_BACK = 11,
    CLU_ERR_REPAIR_NEEDED = 12,
    CLU_ERR_KEY_RING = 13,
    CLU_ERR_MISSING_CRYPT_KEY = 14,
    CLU_ERR_INSUFFICIENT_CAPACITY = 15,
    CLU_ERR_DISK_FULL = 16,
};

// Codes of ReportProgress; 3 is not used.
enum ProgressCode : int32_t {
    CLU_PROGRESS_BUILD_CONFIG = 1,
    CLU_PROGRESS_CDN_CONFIG = 2,
    CLU_PROGRESS_ENCODING_TABLE = 4,
    CLU_PROGRESS_INSTALL_MANIFEST = 5,
    CLU_PROGRESS_PATCH_MANIFEST = 6,
    CLU_PROGRESS_CDN_ARCHIVES = 7,
    CLU_PROGRESS_PATCH_ARCHIVES = 8,
    CLU_PROGRESS_INSTALL_START = 9,
    CLU_PROGRESS_FILES = 10,
    CLU_PROGRESS_FILE_DATA = 11,
    CLU_PROGRESS_FINISH = 12,
};

// Longest error message handed to ReportError, terminator included; longer text is cut.
constexpr size_t MAX_ERROR_MESSAGE = 200;

}  // namespace clupdater

// Receives an update's errors and progress. Called on the update's worker
// thread and, for byte progress, on the downloader's thread: an override must
// be safe for both.
class ContainerlessReporter {
public:
    virtual ~ContainerlessReporter() = default;
    virtual void ReportError(clupdater::ErrorCode code, const char* message) {}
    // False asks the update to stop as if cancelled.
    virtual bool ReportProgress(int32_t code, const char* text, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                uint32_t e)
    {
        return true;
    }
    // A file of the old build that the clean-up could not delete.
    virtual void ReportUndeleted(const char* path) {}
};

// Read once during creation; the caller keeps ownership of every pointer.
struct ContainerLessClientUpdateParams {
    // Holds the installed build: old files to patch from, obsolete files to delete.
    std::string currentPath;
    std::string installPath;
    // Empty selects the active entry.
    std::string branch;
    // Required.
    const InstallationInfo* installationInfo = nullptr;
    std::string kestrelKeyFolder;
    std::string keyRing;
    // Build configuration key of the installed build; empty when nothing is installed.
    Key oldBuildKey;
    // True places new files under temporary names first; false moves old files aside first.
    bool useTempForNew = true;
    bool rollbackOnFailure = false;
    // Each placed file replaces the old one at once instead of at the end.
    bool earlyCleanup = false;
    // Present files of the right size are accepted before they are hashed.
    bool quickVerify = false;
    // Files the old install manifest lists with the same content key are not hashed.
    bool trustOldManifest = false;
    bool analyzeEvents = false;
    // Limit on the bytes transferred beyond the plan during one run.
    uint64_t maxDownloadBytes = ~uint64_t(0);
    std::shared_ptr<ovk::DownloadListener> listener;
    ContainerlessReporter* reporter = nullptr;
};

class IContainerLessClientUpdate {
public:
    virtual ~IContainerLessClientUpdate() = default;
    // Launches the worker thread unless a run is in progress; true.
    virtual bool Start() = 0;
    virtual void Cancel() = 0;
    // True while a run is in progress; writes whether the last run succeeded.
    virtual bool IsRunning(bool* succeeded) = 0;
    // The check pass of the installed build, on the caller's thread; true on success or cancel.
    virtual bool Prepare() = 0;
    virtual void Stop() = 0;
    // Stays owned by the update.
    virtual std::shared_ptr<ovk::Downloader> GetDownloader() = 0;
};

// Null after logging "failed to create the Containerless object"; the caller owns the result.
IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessClientUpdateParams& params);

// The same with a downloader of the caller's own in place of one made for the update.
IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessClientUpdateParams& params,
                                                            const std::shared_ptr<ovk::Downloader>& downloader);

}  // namespace vaxo
