#pragma once
// The containerless update's object: life cycle, worker thread, cancellation,
// and the state one run and the check pass work on.
#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "game/vaxo/config.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "downloader/downloader.h"
#include "game/vaxo/downloadutil.h"
#include "game/vaxo/error.h"
#include "game/vaxo/key.h"
#include "game/vaxo/keyring.h"
#include "game/vaxo/loosefilecheck.h"
#include "game/vaxo/staticarchiveindexgroup.h"
#include "fileplan.h"

namespace vaxo {

class ClientPatchManifest;
class FetchWindow;
class EncodingTable;
class FileBufferHandler;
class InstallManifest;
class IQueryHandler;
struct InstallEntry;
struct InstallInfoEntry;
class WriteBehind;

namespace vaxo_ContainerlessUpdate {
class PostWorkArray;
}

// The tables one install loop works with; the optional ones may be null.
struct InstallContext {
    StaticArchiveIndexGroup* cdnGroup = nullptr;
    StaticArchiveIndexGroup* patchGroup = nullptr;
    EncodingTable* encoding = nullptr;
    EncodingTable* oldEncoding = nullptr;
    const ClientPatchManifest* patchManifest = nullptr;
};

// An encoding table with the handler of the decoded bytes it reads.
struct LoadedEncodingTable {
    LoadedEncodingTable() = default;
    ~LoadedEncodingTable();
    LoadedEncodingTable(const LoadedEncodingTable&) = delete;
    LoadedEncodingTable& operator=(const LoadedEncodingTable&) = delete;
    EncodingTable* table = nullptr;
    IQueryHandler* handler = nullptr;
};

// Byte range of an archive to fetch in place of a whole object.
struct FetchRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The parameters of one object fetch; see FetchObject.
struct FetchRequest {
    Key objectKey;
    // Empty: the result is not hashed.
    Key contentKey;
    // The encoded key the fetched bytes must hash to, when it is not the object key.
    Key eKey;
    const char* folder = "data";
    bool decode = false;
    int32_t progressCode = 0;
    const char* suffix = nullptr;
    const FetchRange* range = nullptr;
    // With a handler the result goes to its file, else to memory.
    FileBufferHandler* handler = nullptr;
    // In: the expected size (decoded when decoding), 0 when unknown; it caps
    // a memory result. Out: the size of the result.
    uint64_t expectedSize = 0;
    // Download flags of the first attempt's request. It asks one server at a
    // time, so that the servers do not all send the same object; a retry
    // races them again, in case that one was a bad server.
    uint32_t flags = ovk::DOWNLOAD_FLAG_DISABLE_HOST_RACING;
    // When set, ends the fetch with E_CANCEL as the update's cancel does.
    const std::atomic<bool>* abort = nullptr;
    // When set, the bytes written to the handler's file are handed to it.
    const WriteBehind* writeBehind = nullptr;
};

class ContainerLessClientUpdateImpl final : public IContainerLessClientUpdate {
public:
    ContainerLessClientUpdateImpl(const ContainerLessClientUpdateParams& params,
                                  const std::shared_ptr<ovk::Downloader>& downloader);
    ~ContainerLessClientUpdateImpl() override;

    bool Initialize(const ContainerLessClientUpdateParams& params);

    bool Start() override;
    void Cancel() override;
    bool IsRunning(bool* succeeded) override;
    bool Prepare() override;
    void Stop() override { Cancel(); }
    std::shared_ptr<ovk::Downloader> GetDownloader() override { return m_downloader; }

    // Transfers (one object, retried): the memory result lands in *memory.
    Error FetchObject(FetchRequest& request, std::vector<uint8_t>* memory);
    // From attempt firstAttempt on, earlier attempts having ended with earlier
    // (E_SUCCESS: none made).
    Error FetchObjectFrom(FetchRequest& request, std::vector<uint8_t>* memory, int firstAttempt, Error earlier);
    // Files whose ranges follow each other in one archive, each decoded into
    // its handler, fetched with one request; a file that did not arrive whole
    // and right takes the rest of its attempts alone. One result per file.
    void FetchRanges(const std::vector<FetchRequest*>& parts, std::vector<Error>* results);
    Error FetchConfigText(const Key& key, int32_t progressCode, std::vector<uint8_t>* text);
    Error FetchBuildConfig(BuildConfig* config, const Key& key);
    Error FetchCdnConfig(CdnConfig* config, const Key& key);

    bool IsCancelled() const { return m_cancelled.load(); }
    const std::atomic<bool>* CancelFlag() const { return &m_cancelled; }
    ContainerlessReporter* Reporter() const { return m_reporter; }
    void ReportError(clupdater::ErrorCode code, const char* format, const char* value = nullptr) const;
    // False when the reporter asks to stop.
    bool ReportProgress(int32_t code, const char* text = nullptr, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0,
                        uint64_t d = 0, uint32_t e = 0) const;
    // Reports the code; false when the run must end with E_CANCEL.
    bool Checkpoint(int32_t code) const;

private:
    Error SetupKestrelKey();
    Error FetchEncodingTable(const BuildConfig& config, LoadedEncodingTable* out);
    Error FetchInstallManifest(const BuildConfig& config, EncodingTable* encoding, InstallManifest* out);
    Error FetchPatchManifest(const Key& key, crv::intrusive_ptr<ClientPatchManifest>* out, IQueryHandler** handler);
    Error MakeArchiveGroup(const std::vector<Key>& archives, const Key& groupKey, bool patch,
                           StaticArchiveIndexGroupPtr* out);
    Error InstallFiles(vaxo_ContainerlessUpdate::PostWorkArray& work, const InstallContext& ctx);
    Error FetchFile(size_t index, vaxo_ContainerlessUpdate::PostWorkArray& work, const InstallContext& ctx,
                    uint64_t* transferred, uint64_t* unplanned);
    struct PendingFile;
    // Looks entry up ahead of its turn: present, left to its turn, or its
    // fetch started in the window. folders: each folder made or found in
    // this run, and whether this run made it.
    struct RangeGroup;
    std::unique_ptr<PendingFile> StartFile(size_t index, vaxo_ContainerlessUpdate::PostWorkArray& work,
                                           const InstallContext& ctx, FetchWindow& window,
                                           const WriteBehind& writeBehind, std::map<std::string, bool>& folders,
                                           RangeGroup& group);
    // Hands a file's fetch to the window; a group's files go as one request.
    void Submit(PendingFile* file, FetchWindow& window);
    void SubmitGroup(RangeGroup& group, FetchWindow& window);
    Error FinishFile(size_t index, PendingFile& file, vaxo_ContainerlessUpdate::PostWorkArray& work,
                     const InstallContext& ctx, FetchWindow& window, uint64_t* transferred, uint64_t* unplanned);
    // The fetch of a whole file into handler: a range of the archive that holds it, else a loose object.
    Error MakeFileRequest(const InstallEntry& entry, const InstallContext& ctx, FileBufferHandler& handler,
                          FetchRequest* request, FetchRange* range);
    // Places a fetched file, or on failure drops its temporary and logs.
    // modeGiven: the file got its installed mode where it was fetched.
    Error PlaceFetched(const InstallEntry& entry, const std::string& placeOver, const std::string& finalPath,
                       FileBufferHandler& handler, Error fetched, vaxo_ContainerlessUpdate::PostWorkArray& work,
                       uint64_t* transferred, bool modeGiven = false);
    // On the fetching thread, once a file arrived whole and right: its
    // installed mode, and without early clean-up its descriptor closed.
    void ReadyForPlacing(PendingFile& file, const std::string& finalPath) const;
    void FindSources(const InstallEntry& entry, const std::string& finalPath, const InstallContext& ctx,
                     std::string* sourcePath, std::string* placeOver) const;
    bool IsPresent(const InstallEntry& entry, const std::string& finalPath);
    void ReportDeferred(const InstallEntry& entry);
    Error FetchPatchData(const Key& patchKey, uint64_t patchSize, StaticArchiveIndexGroup* patchGroup,
                         std::vector<uint8_t>* out);
    Error PatchFile(const std::string& finalPath, const std::string& sourcePath, const std::string& placeOver,
                    const InstallEntry& entry,
                    vaxo_ContainerlessUpdate::PostWorkArray& work, const InstallContext& ctx, uint64_t* transferred,
                    uint64_t* unplanned);
    Error PlanOldFiles(vaxo_ContainerlessUpdate::PostWorkArray& work, const InstallManifest& old);
    void PlanVolatileFiles(const InstallManifest& old, const ContainerlessWork& oldWork, NameLess less);
    // The path of a preserved volatile file that a patch to contentKey starts from.
    bool FindVolatileSource(const ClientPatchManifest& patches, const Key& contentKey, std::string* path) const;
    void ReportInstallError(Error result);
    // The check of one installed file through the install folder's descriptor.
    ReportStatus CheckInstalledFile(const std::string& path, const InstallEntry& entry);
    Error Run();
    Error RunCheckPass();
    void WorkerBody();

    std::thread m_worker;
    std::atomic<bool> m_finished{true};
    std::atomic<bool> m_succeeded{false};
    std::atomic<bool> m_cancelled{false};

    std::string m_currentPath;
    std::string m_installPath;
    bool m_samePath = false;

    std::string m_cdnPath;
    std::string m_kestrelName;
    Key m_buildKey;
    Key m_cdnKey;
    std::string m_tags;
    Key m_oldBuildKey;
    std::string m_kestrelFolder;
    std::string m_keyRingText;

    bool m_useTempForNew;
    bool m_rollbackOnFailure;
    bool m_earlyCleanup;
    bool m_quickVerify;
    bool m_trustOldManifest;
    uint64_t m_maxDownloadBytes;
    ContainerlessReporter* m_reporter;

    KeyRing m_keyRing;
    std::unique_ptr<KestrelCoder> m_kestrel;
    std::shared_ptr<ovk::Downloader> m_suppliedDownloader;
    std::unique_ptr<DownloadUtil> m_downloadUtil;
    std::shared_ptr<ovk::Downloader> m_downloader;
    BuildConfig m_buildConfig;
    StaticArchiveIndexGroupPtr m_cdnGroup;
    StaticArchiveIndexGroupPtr m_patchGroup;
    HashCache m_cache;
    std::unique_ptr<ContainerlessWork> m_work;
    // Files of the old build selected only as volatile, by encoded key, that
    // later patches may start from.
    struct VolatileFile {
        Key contentKey;
        std::string path;
    };
    std::map<Key, VolatileFile> m_volatile;
};

}  // namespace vaxo
