// The install loop: each planned file is found present, patched from the
// installed build, or downloaded, then handed to the placement object.
#include <cstring>

#include <ovk/base/file.h>

#include "containerlessupdateimpl.h"
#include "fileplan.h"
#include "game/vaxo/bspatchfile.h"
#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/memorybufferhandler.h"
#include "game/vaxo/staticarchiveindexgroup.h"
#include "placement.h"
#include "tempname.h"
#include "game/util/folderfiles.h"
#include "util/log.h"
#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";

}  // namespace

Error ContainerLessClientUpdateImpl::FetchFileByContentKey(const InstallEntry& entry, StaticArchiveIndexGroup* group,
                                                           EncodingTable* encoding, FileBufferHandler& handler)
{
    Key eKey;
    Error e = encoding->GetEKey(entry.CKey, &eKey);
    if (e != E_SUCCESS)
        return e;
    Span span;
    Key archive;
    e = group ? group->Find(&span, &archive, eKey) : E_NOT_FOUND;
    if (e != E_SUCCESS)
        return e;
    FetchRange range{span.offset, span.size};
    FetchRequest request;
    request.objectKey = archive;
    request.contentKey = entry.CKey;
    request.eKey = eKey;
    request.decode = true;
    request.progressCode = clupdater::CLU_PROGRESS_FILE_DATA;
    request.range = &range;
    request.handler = &handler;
    return FetchObject(request, nullptr);
}

Error ContainerLessClientUpdateImpl::FetchPatchData(const Key& patchKey, uint64_t patchSize,
                                                    StaticArchiveIndexGroup* patchGroup, std::vector<uint8_t>* out)
{
    Span span;
    Key archive;
    const Error found = patchGroup ? patchGroup->Find(&span, &archive, patchKey) : E_NOT_FOUND;
    FetchRange range{span.offset, span.size};
    FetchRequest request;
    request.contentKey = patchKey;
    request.folder = "patch";
    request.progressCode = clupdater::CLU_PROGRESS_FILE_DATA;
    if (found == E_SUCCESS) {
        request.objectKey = archive;
        request.range = &range;
    } else if (found == E_NOT_FOUND) {
        request.objectKey = patchKey;
        request.expectedSize = patchSize;
    } else {
        return found;
    }
    return FetchObject(request, out);
}

Error ContainerLessClientUpdateImpl::PatchFile(const std::string& finalPath, const std::string& sourcePath,
                                               const std::string& placeOver, const InstallEntry& entry,
                                               vaxo_ContainerlessUpdate::PostWorkArray& work,
                                               const InstallContext& ctx, uint64_t* transferred, uint64_t* unplanned)
{
    Error result = E_NOT_FOUND;
    uint64_t patchBytes = 0;
    bool patchFetched = false;
    const bool wasDeferred = m_cache.deferred.count(entry.name) != 0;
    auto finish = [&](Error e) {
        const bool failed = e != E_SUCCESS;
        if (wasDeferred)
            *unplanned = *transferred + (failed ? entry.ESize : 0);
        else if (failed)
            *unplanned = patchFetched ? entry.ESize : (entry.ESize > patchBytes ? entry.ESize - patchBytes : 0);
        return e;
    };
    if (!IsPlainFile(m_cache.folder.get(), sourcePath))
        return finish(result);
    Key digest;
    Error e = m_cache.HashFile(sourcePath, &digest);
    if (e != E_SUCCESS)
        return finish(e);
    if (digest == entry.CKey) {
        // The source holds the new content already: it is copied unless it is the final file itself.
        if (sourcePath == finalPath)
            return finish(E_SUCCESS);
        FileBufferHandler source(m_cache.folder, sourcePath, true, false);
        return finish(work.CopyFile(source, finalPath));
    }
    Key oldEKey;
    e = ctx.oldEncoding->GetEKey(digest, &oldEKey);
    if (e != E_SUCCESS)
        return finish(e);
    ClientPatchManifest::PatchEntry patch;
    if (!ctx.patchManifest->FindPatch(entry.CKey, oldEKey, &patch))
        return finish(E_NOT_FOUND);
    patchBytes = patch.patchSize;
    std::vector<uint8_t> patchData;
    e = FetchPatchData(patch.patchKey, patch.patchSize, ctx.patchGroup, &patchData);
    if (e != E_SUCCESS)
        return finish(e);
    patchFetched = true;
    *transferred += patch.patchSize;

    uint8_t* copy = new (std::nothrow) uint8_t[patchData.size() ? patchData.size() : 1];
    if (!copy)
        return finish(E_INSUFFICIENT_CAPACITY);
    std::memcpy(copy, patchData.data(), patchData.size());
    auto* patchHandler = new MemoryBufferHandler(copy, patchData.size());
    patchHandler->AddRef();
    auto* base = new FileBufferHandler(m_cache.folder, sourcePath, true, false);
    base->AddRef();
    auto* output = new FileBufferHandler(work.Folder(), MakeTempName(finalPath), false, true);
    output->AddRef();
    // The patched bytes are checked against the entry before anything is placed.
    e = ApplyPatchChecked(base, patchHandler, output, entry.CKey, entry.CSize);
    output->Close(false);
    if (e == E_SUCCESS) {
        e = work.PlaceFile(placeOver, finalPath, *output);
        if (e == E_SUCCESS)
            output->SetDeleteOnDestroy(false);
        else
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Failed to patch file - %s, CKey: %s, PatchKey: %s", entry.name,
                      entry.CKey, patch.patchKey);
    }
    output->Release();
    base->Release();
    patchHandler->Release();
    return finish(e);
}

Error ContainerLessClientUpdateImpl::FetchFile(size_t index, vaxo_ContainerlessUpdate::PostWorkArray& work,
                                               const InstallContext& ctx, uint64_t* transferred, uint64_t* unplanned)
{
    const InstallEntry& entry = *m_work->entries[index];
    const std::string& finalPath = m_work->paths[index];
    if (!m_cache.folder)
        m_cache.folder = work.Folder();
    std::string sourcePath = m_currentPath + "/" + entry.name;
    // The file the new one takes the place of. A preserved volatile file is
    // only read: it stays where it is.
    std::string placeOver = sourcePath;
    if (!m_volatile.empty() && ctx.patchManifest && FindVolatileSource(*ctx.patchManifest, entry.CKey, &sourcePath))
        placeOver = finalPath;
    platform::rooted::Status st;
    if (StatPath(m_cache.folder.get(), finalPath, &st)) {
        const bool defer = m_quickVerify && !m_cache.IsCached(finalPath);
        if (m_work->MatchesEntry(finalPath, entry, defer))
            return E_EXISTS;
    }
    if (m_cache.deferred.count(entry.name)) {
        m_work->totalBytes += entry.ESize;
        ReportProgress(clupdater::CLU_PROGRESS_FILES, "", m_work->doneBytes, m_work->totalBytes,
                       m_work->downloadedBytes, 0, m_work->filesDone);
    }
    Error e = work.MakeFolders(finalPath);
    if (e != E_SUCCESS)
        return e;
    if (ctx.oldEncoding && ctx.patchManifest && ctx.patchGroup) {
        if (PatchFile(finalPath, sourcePath, placeOver, entry, work, ctx, transferred, unplanned) == E_SUCCESS)
            return E_SUCCESS;
    }
    FileBufferHandler handler(work.Folder(), MakeTempName(finalPath), false, true);
    e = FetchFileByContentKey(entry, ctx.cdnGroup, ctx.encoding, handler);
    if (e == E_NOT_FOUND) {
        Key eKey;
        e = ctx.encoding->GetEKey(entry.CKey, &eKey);
        if (e == E_SUCCESS) {
            FetchRequest request;
            request.objectKey = eKey;
            request.contentKey = entry.CKey;
            request.expectedSize = entry.CSize;
            request.decode = true;
            request.progressCode = clupdater::CLU_PROGRESS_FILE_DATA;
            request.handler = &handler;
            e = FetchObject(request, nullptr);
        }
    }
    if (e == E_SUCCESS) {
        e = work.PlaceFile(placeOver, finalPath, handler);
        *transferred += entry.ESize;
        if (e == E_SUCCESS) {
            handler.SetDeleteOnDestroy(false);
            return E_SUCCESS;
        }
    }
    handler.Close(true);
    VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to fetch file - %s, CKey: %s", entry.name, entry.CKey);
    return e;
}

Error ContainerLessClientUpdateImpl::InstallFiles(vaxo_ContainerlessUpdate::PostWorkArray& work,
                                                  const InstallContext& ctx)
{
    CleanFolder(m_installPath, false);
    RemoveCaseProbeLeftover(m_installPath);
    if (!ReportProgress(clupdater::CLU_PROGRESS_FILES, nullptr, m_work->doneBytes, m_work->totalBytes,
                        m_work->transferBytes, m_work->diskBytes, uint32_t(m_work->entries.size())))
        return E_CANCEL;
    if (m_quickVerify && m_work->doneBytes == m_work->totalBytes)
        return E_SUCCESS;
    uint64_t unplannedSum = 0;
    for (size_t i = 0; i < m_work->entries.size(); ++i) {
        if (IsCancelled())
            return E_CANCEL;
        const InstallEntry& entry = *m_work->entries[i];
        uint64_t transferred = 0;
        uint64_t unplanned = 0;
        const Error e = FetchFile(i, work, ctx, &transferred, &unplanned);
        if (e == E_EXISTS)
            continue;
        if (e != E_SUCCESS)
            return IsCancelled() ? E_CANCEL : e;
        m_work->doneBytes += entry.ESize;
        m_work->downloadedBytes += transferred;
        if (unplanned) {
            unplannedSum += unplanned;
            if (unplannedSum > m_maxDownloadBytes) {
                VAXO_LOGA(LOG_ERROR, CATEGORY, "Too much bytes is downloaded against the expected bytes: %d > %d",
                          (unsigned long long)unplannedSum, (unsigned long long)m_maxDownloadBytes);
                return E_INSUFFICIENT_CAPACITY;
            }
        }
        if (m_reporter) {
            ++m_work->filesDone;
            const std::string text = transferred != entry.ESize ? entry.name + " *" : entry.name;
            if (!ReportProgress(clupdater::CLU_PROGRESS_FILES, text.c_str(), m_work->doneBytes, m_work->totalBytes,
                                m_work->downloadedBytes, 0, m_work->filesDone))
                return E_CANCEL;
        }
    }
    return E_SUCCESS;
}

}  // namespace vaxo
