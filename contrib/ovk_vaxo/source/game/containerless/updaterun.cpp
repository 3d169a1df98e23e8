// One run of the update and the check pass of the installed build.
#include "containerlessupdateimpl.h"
#include "util/log.h"

namespace vaxo {

namespace {
std::string KeyHex(const Key& key)
{
    char buf[2 * Key::MAX_SIZE + 1];
    key.ToHex(buf);
    return buf;
}
}  // namespace

Error ContainerLessClientUpdateImpl::Run()
{
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    BuildConfig oldConfig;
    bool haveOldBuild = false;
    if (!m_oldBuildKey.empty())
        haveOldBuild = FetchBuildConfig(&oldConfig, m_oldBuildKey) == E_SUCCESS;
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    if (m_buildKey.empty()) {
        ReportError(clupdater::CLU_ERR_BUILD_CONFIG, "no build configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (m_cdnKey.empty()) {
        ReportError(clupdater::CLU_ERR_CDN_CONFIG, "no CDN configuration key specified");
        return E_INVALID_ARGUMENT;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_CDN_CONFIG))
        return E_CANCEL;
    CdnConfig cdnConfig;
    if (FetchCdnConfig(&cdnConfig, m_cdnKey) != E_SUCCESS) {
        if (IsCancelled())
            return E_CANCEL;
        ReportError(clupdater::CLU_ERR_CDN_CONFIG, "Failed to fetch CDN config - %s", KeyHex(m_cdnKey).c_str());
        return E_FAILURE;
    }
    (void)haveOldBuild;
    // Installing files is not reached yet: the run ends before anything is placed.
    return E_NOT_AVAILABLE;
}

Error ContainerLessClientUpdateImpl::RunCheckPass()
{
    if (SetupKestrelKey() != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_KESTREL_KEY, "Failed to initialize with the kestrel key - %s",
                    m_kestrelName.c_str());
        return E_INVALID_KESTRELKEY;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    return E_NOT_AVAILABLE;
}

}  // namespace vaxo
