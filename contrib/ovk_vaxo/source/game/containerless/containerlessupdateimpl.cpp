/*
 * Takes one folder update from creation to its result. Create builds the object and runs
 * Initialize on the caller's thread, which settles the downloader, the keys, the folder's recovery
 * and the build configuration; an object that fails there is not handed out. Start then runs the
 * update on a worker, which Cancel and IsRunning reach through atomic flags, while Prepare runs
 * the check pass on the calling thread. Errors and progress go to an optional reporter, which can
 * also ask the work to stop.
 */
#include "containerlessupdateimpl.h"

#include <cstdio>

#include <platform/file.h>

#include "downloader/downloader.h"
#include "recovery.h"
#include "game/vaxo/info.h"
#include "util/log.h"

namespace vaxo {

namespace {
constexpr const char* CATEGORY = "ContainerlessUpdate";

std::string KeyHex(const Key& key)
{
    char buf[2 * Key::MAX_SIZE + 1];
    key.ToHex(buf);
    return buf;
}

// A relative folder is taken against the working directory once, here: the
// folder's own calls would read it against the folder itself.
std::string Absolute(const std::string& path)
{
    // An empty or absolute path, or any path when the working directory can't be read, comes back
    // as given.
    std::string cwd;
    if (path.empty() || path[0] == '/' || !platform::file::GetCurrentDirectory(&cwd))
        return path;
    if (cwd.empty() || cwd.back() != '/')
        cwd += '/';
    // With /srv/game as the working directory, "." gives /srv/game without the slash added above,
    // and "data" gives /srv/game/data. At the root "." stays "/", since its one slash must not be
    // cut.
    return path == "." ? cwd.substr(0, cwd.size() > 1 ? cwd.size() - 1 : 1) : cwd + path;
}
}  // namespace

ContainerLessClientUpdateImpl::ContainerLessClientUpdateImpl(const ContainerLessClientUpdateParams& params,
                                                             const std::shared_ptr<ovk::Downloader>& downloader)
    : m_currentPath(Absolute(params.currentPath)),
      m_installPath(Absolute(params.installPath)),
      m_samePath(params.currentPath == params.installPath),
      m_oldBuildKey(params.oldBuildKey),
      m_kestrelFolder(params.kestrelKeyFolder),
      m_keyRingText(params.keyRing),
      m_useTempForNew(params.useTempForNew),
      m_rollbackOnFailure(params.rollbackOnFailure),
      m_earlyCleanup(params.earlyCleanup),
      m_quickVerify(params.quickVerify),
      m_trustOldManifest(params.trustOldManifest),
      m_maxDownloadBytes(params.maxDownloadBytes),
      m_reporter(params.reporter),
      m_suppliedDownloader(downloader)
{
    // A long hash of a present file stops when the update is cancelled.
    m_cache.cancel = &m_cancelled;
}

ContainerLessClientUpdateImpl::~ContainerLessClientUpdateImpl()
{
    // Waits for a run to end by itself, as nothing here cancels it. The join comes before the
    // resets because the worker uses these objects, and destroying a joinable std::thread would
    // end the process.
    if (m_worker.joinable())
        m_worker.join();
    m_downloadUtil.reset();
    m_downloader.reset();
    m_kestrel.reset();
}

void ContainerLessClientUpdateImpl::ReportError(clupdater::ErrorCode code, const char* format, const char* value) const
{
    if (!m_reporter)
        return;
    // Without a value the format is printed as plain text, so a percent sign in it asks for no
    // argument. A message longer than the buffer is cut, still with its closing null.
    char message[clupdater::MAX_ERROR_MESSAGE];
    if (value)
        std::snprintf(message, sizeof(message), format, value);
    else
        std::snprintf(message, sizeof(message), "%s", format);
    m_reporter->ReportError(code, message);
}

bool ContainerLessClientUpdateImpl::ReportProgress(int32_t code, const char* text, uint64_t a, uint64_t b, uint64_t c,
                                                   uint64_t d, uint32_t e) const
{
    return !m_reporter || m_reporter->ReportProgress(code, text, a, b, c, d, e);
}

bool ContainerLessClientUpdateImpl::Checkpoint(int32_t code) const
{
    if (IsCancelled())
        return false;
    // The flag is read again after the report, since a cancel may come while the reporter runs.
    return ReportProgress(code) && !IsCancelled();
}

bool ContainerLessClientUpdateImpl::Initialize(const ContainerLessClientUpdateParams& params)
{
    const InstallInfoEntry* entry = nullptr;
    if (params.installationInfo)
        entry = params.installationInfo->Find(params.branch.c_str());
    if (!entry) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "missing installation info");
        return false;
    }

    DownloadUtil::Params dp;
    dp.downloader = m_suppliedDownloader;
    dp.listener = params.listener;
    dp.servers = entry->GetServerURLs();
    dp.analyzeEvents = params.analyzeEvents;
    m_downloadUtil = std::make_unique<DownloadUtil>(dp);
    // The supplied downloader may be null, so the one in use is asked back from DownloadUtil;
    // Cancel and GetDownloader work on this one.
    m_downloader = m_downloadUtil->GetDownloader();
    if (!m_downloader) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "failed to create downloader");
        m_downloadUtil.reset();
        return false;
    }

    m_kestrelName = entry->kestrel;
    m_cdnPath = entry->cdnPath;
    m_buildKey = entry->buildKey;
    m_cdnKey = entry->cdnKey;
    m_tags = entry->tags;
    VAXO_LOGA(LOG_INFO, CATEGORY, "build %s, cdn %s", m_buildKey, m_cdnKey);
    if (!m_oldBuildKey.empty())
        VAXO_LOGA(LOG_INFO, CATEGORY, "old-build %s", m_oldBuildKey);
    VAXO_LOGA(LOG_INFO, CATEGORY, "path %s", m_installPath);

    if (SetupKestrelKey() != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_KESTREL_KEY, "Failed to initialize with the kestrel key - %s",
                    m_kestrelName.c_str());
        return false;
    }
    if (!m_keyRingText.empty() && m_keyRing.Load(m_keyRingText.data(), m_keyRingText.size()) != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_KEY_RING, "Failed to initialize with the keyring buffer");
        return false;
    }
    // Before anything is fetched, the folder an interrupted run left is one
    // build again, also when nothing can be fetched. A run that holds the
    // folder now does that itself.
    if (!RecoverIdleFolder(m_installPath)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't bring the folder back to one build - %s", m_installPath);
        return false;
    }
    if (!ReportProgress(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return false;
    if (m_buildKey.empty()) {
        ReportError(clupdater::CLU_ERR_BUILD_CONFIG, "no build configuration key specified");
        return false;
    }
    const Error result = FetchBuildConfig(&m_buildConfig, m_buildKey);
    if (result != E_SUCCESS) {
        // E_DATA_ERROR is reported as a kestrel key problem, other failures as a build
        // configuration problem.
        ReportError(result == E_DATA_ERROR ? clupdater::CLU_ERR_KESTREL_KEY : clupdater::CLU_ERR_BUILD_CONFIG,
                    "Failed to fetch Build config - %s", KeyHex(m_buildKey).c_str());
        return false;
    }
    return true;
}

Error ContainerLessClientUpdateImpl::SetupKestrelKey()
{
    // An update without a kestrel name is valid and leaves m_kestrel null. It also stays null when
    // a key loads with size 0, and that still returns success.
    if (m_kestrelName.empty())
        return E_SUCCESS;
    KestrelKey key;
    const Error result = key.Load(m_kestrelName.c_str(), m_kestrelFolder.c_str());
    if (result == E_SUCCESS && key.size != 0)
        m_kestrel = std::make_unique<KestrelCoder>(key);
    // The local key is wiped on success and failure alike, once the coder has been made from it.
    key.Wipe();
    return result;
}

bool ContainerLessClientUpdateImpl::Start()
{
    // A second Start during a run changes nothing and still returns true.
    if (!m_finished.load())
        return true;
    // A run that ended leaves its thread joinable, and assigning a new std::thread over it would
    // end the process.
    if (m_worker.joinable())
        m_worker.join();
    // The flags are reset before the thread exists, so IsRunning says true right after Start and
    // nothing the new run stores is overwritten.
    m_finished = false;
    m_succeeded = false;
    m_cancelled = false;
    m_worker = std::thread([this] { WorkerBody(); });
    return true;
}

void ContainerLessClientUpdateImpl::WorkerBody()
{
    const Error result = Run();
    if (result == E_SUCCESS)
        m_succeeded = true;
    else if (result == E_CANCEL)
        VAXO_LOG(LOG_INFO, CATEGORY, "Update cancelled.");
    else
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Update failed. - %s", result);
    m_finished = true;
}

void ContainerLessClientUpdateImpl::Cancel()
{
    // Each update has its own flag: two updates side by side never stop each other.
    bool expected = false;
    // Just the call that turns the flag from false to true goes on, so repeated or simultaneous
    // calls shut the downloader down once per run.
    if (!m_cancelled.compare_exchange_strong(expected, true))
        return;
    VAXO_LOG(LOG_INFO, CATEGORY, "Cancel updating...");
    if (m_downloader)
        DownloadUtil::ShutdownDownloader(m_downloader);
}

bool ContainerLessClientUpdateImpl::IsRunning(bool* succeeded)
{
    if (succeeded)
        *succeeded = m_succeeded.load();
    return !m_finished.load();
}

bool ContainerLessClientUpdateImpl::Prepare()
{
    const Error result = RunCheckPass();
    // A cancelled check pass counts as prepared; other errors give false.
    return result == E_SUCCESS || result == E_CANCEL;
}

namespace {
IContainerLessClientUpdate* Create(const ContainerLessClientUpdateParams& params,
                                   const std::shared_ptr<ovk::Downloader>& downloader)
{
    auto update = std::make_unique<ContainerLessClientUpdateImpl>(params, downloader);
    // On failure the unique_ptr destroys the object; on success release passes ownership to the
    // caller.
    if (!update->Initialize(params)) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "failed to create the Containerless object");
        return nullptr;
    }
    return update.release();
}
}  // namespace

IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessClientUpdateParams& params)
{
    return Create(params, nullptr);
}

IContainerLessClientUpdate* CreateContainerLessClientUpdate(const ContainerLessClientUpdateParams& params,
                                                            const std::shared_ptr<ovk::Downloader>& downloader)
{
    return Create(params, downloader);
}

}  // namespace vaxo
