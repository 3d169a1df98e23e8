// The install loop: each planned file is found present, patched from the
// installed build, or downloaded, then handed to the placement object.
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include <ovk/base/file.h>

#include "containerlessupdateimpl.h"
#include "fetchwindow.h"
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
#include "downloader/downloader.h"
#include "util/log.h"
#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
// Fetches at once: enough that every server has objects of its own to send
// while the earlier files are decoded and placed.
constexpr size_t FILES_IN_FLIGHT = 8;
// Files looked up and handed out ahead of the one being placed; refilled a
// group's worth at a time, so that neighbouring files can share a request.
constexpr size_t FILES_AHEAD = 96;
// Neighbouring ranges of one archive fetched with one request: at most this
// many files, each and all together no larger than these.
constexpr size_t GROUP_FILES = 8;
constexpr uint64_t GROUPED_FILE_MAX = 256 * 1024;
constexpr uint64_t GROUP_BYTES = 1024 * 1024;

}  // namespace

Error ContainerLessClientUpdateImpl::MakeFileRequest(const InstallEntry& entry, const InstallContext& ctx,
                                                     FileBufferHandler& handler, FetchRequest* request,
                                                     FetchRange* range)
{
    // The data is fetched as a range of the archive that holds it, or, in no
    // archive, as a loose object of its encoded key.
    Key eKey;
    Error e = ctx.encoding->GetEKey(entry.CKey, &eKey);
    if (e != E_SUCCESS)
        return e;
    Span span;
    Key archive;
    e = ctx.cdnGroup ? ctx.cdnGroup->Find(&span, &archive, eKey) : E_NOT_FOUND;
    request->contentKey = entry.CKey;
    request->decode = true;
    request->progressCode = clupdater::CLU_PROGRESS_FILE_DATA;
    request->handler = &handler;
    if (e == E_SUCCESS) {
        *range = {span.offset, span.size};
        request->objectKey = archive;
        request->eKey = eKey;
        request->range = range;
    } else if (e == E_NOT_FOUND) {
        request->objectKey = eKey;
        request->expectedSize = entry.CSize;
    } else {
        return e;
    }
    return E_SUCCESS;
}

Error ContainerLessClientUpdateImpl::PlaceFetched(const InstallEntry& entry, const std::string& placeOver,
                                                  const std::string& finalPath, FileBufferHandler& handler,
                                                  Error fetched, vaxo_ContainerlessUpdate::PostWorkArray& work,
                                                  uint64_t* transferred, bool modeGiven)
{
    Error e = fetched;
    if (e == E_SUCCESS) {
        e = work.PlaceFile(placeOver, finalPath, handler, modeGiven);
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
    std::string temp;
    e = work.NewTempName(finalPath, &temp);
    if (e != E_SUCCESS)
        return finish(e);
    auto* base = new FileBufferHandler(m_cache.folder, sourcePath, true, false);
    base->AddRef();
    auto* output = new FileBufferHandler(work.Folder(), temp, false, true);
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

void ContainerLessClientUpdateImpl::FindSources(const InstallEntry& entry, const std::string& finalPath,
                                               const InstallContext& ctx, std::string* sourcePath,
                                               std::string* placeOver) const
{
    *sourcePath = m_currentPath + "/" + entry.name;
    // The file the new one takes the place of. A preserved volatile file is
    // only read: it stays where it is.
    *placeOver = *sourcePath;
    if (!m_volatile.empty() && ctx.patchManifest && FindVolatileSource(*ctx.patchManifest, entry.CKey, sourcePath))
        *placeOver = finalPath;
}

bool ContainerLessClientUpdateImpl::IsPresent(const InstallEntry& entry, const std::string& finalPath)
{
    platform::rooted::Status st;
    if (!StatPath(m_cache.folder.get(), finalPath, &st))
        return false;
    const bool defer = m_quickVerify && !m_cache.IsCached(finalPath);
    return m_work->MatchesEntry(finalPath, entry, defer);
}

void ContainerLessClientUpdateImpl::ReportDeferred(const InstallEntry& entry)
{
    // A file accepted on its size when the plan was made that needs work after all.
    if (m_cache.deferred.count(entry.name)) {
        m_work->totalBytes += entry.ESize;
        ReportProgress(clupdater::CLU_PROGRESS_FILES, "", m_work->doneBytes, m_work->totalBytes,
                       m_work->downloadedBytes, 0, m_work->filesDone);
    }
}

Error ContainerLessClientUpdateImpl::FetchFile(size_t index, vaxo_ContainerlessUpdate::PostWorkArray& work,
                                               const InstallContext& ctx, uint64_t* transferred, uint64_t* unplanned)
{
    const InstallEntry& entry = *m_work->entries[index];
    const std::string& finalPath = m_work->paths[index];
    std::string sourcePath;
    std::string placeOver;
    FindSources(entry, finalPath, ctx, &sourcePath, &placeOver);
    if (IsPresent(entry, finalPath))
        return E_EXISTS;
    ReportDeferred(entry);
    Error e = work.MakeFolders(finalPath);
    // Never "already present": the loop would pass the file by.
    if (e != E_SUCCESS)
        return e == E_EXISTS ? E_FAILURE : e;
    if (ctx.oldEncoding && ctx.patchManifest && ctx.patchGroup) {
        if (PatchFile(finalPath, sourcePath, placeOver, entry, work, ctx, transferred, unplanned) == E_SUCCESS)
            return E_SUCCESS;
    }
    std::string temp;
    e = work.NewTempName(finalPath, &temp);
    if (e != E_SUCCESS)
        return e;
    FileBufferHandler handler(work.Folder(), temp, false, true);
    FetchRequest request;
    FetchRange range;
    e = MakeFileRequest(entry, ctx, handler, &request, &range);
    if (e == E_SUCCESS)
        e = FetchObject(request, nullptr);
    return PlaceFetched(entry, placeOver, finalPath, handler, e, work, transferred);
}

struct ContainerLessClientUpdateImpl::PendingFile {
    // PRESENT: nothing to do; IN_ORDER: fetched when its turn comes;
    // FAILED: its folder could not be made; FETCHING: on its way in the window.
    enum Kind { PRESENT, IN_ORDER, FAILED, FETCHING };
    Kind kind = IN_ORDER;
    Error error = E_SUCCESS;
    std::string placeOver;
    std::unique_ptr<FileBufferHandler> handler;
    FetchRequest request;
    FetchRange range;
    size_t ticket = 0;
    // Fetched with others in one request: the fetch's result is in error
    // once the ticket's job has run. Without a ticket: error is its result.
    bool grouped = false;
    bool submitted = false;
    // Set by the job: the file has its installed mode.
    bool modeGiven = false;
    size_t index = 0;
};

void ContainerLessClientUpdateImpl::ReadyForPlacing(PendingFile& file, const std::string& finalPath) const
{
    // Off the placing thread: it only records the file. A file that could not
    // be given its mode here gets it when placed.
    const int fd = file.handler->Descriptor();
    if (fd < 0 || !SetInstalledMode(fd, finalPath))
        return;
    file.modeGiven = true;
    // Early clean-up puts the file on disk when placing it, through the descriptor.
    if (!m_earlyCleanup)
        file.handler->Close(false);
}

// Files handed out but not yet submitted, whose ranges follow each other in one archive.
struct ContainerLessClientUpdateImpl::RangeGroup {
    std::vector<PendingFile*> files;
    uint64_t bytes = 0;
    bool Takes(const PendingFile& file) const
    {
        if (files.empty())
            return true;
        const PendingFile& last = *files.back();
        return files.size() < GROUP_FILES && bytes + file.range.size <= GROUP_BYTES &&
               last.request.objectKey == file.request.objectKey &&
               last.range.offset + last.range.size == file.range.offset;
    }
};

void ContainerLessClientUpdateImpl::Submit(PendingFile* file, FetchWindow& window)
{
    file->submitted = true;
    file->ticket = window.Submit([this, file] {
        const Error e = FetchObject(file->request, nullptr);
        if (e == E_SUCCESS)
            ReadyForPlacing(*file, m_work->paths[file->index]);
        return e;
    });
}

void ContainerLessClientUpdateImpl::SubmitGroup(RangeGroup& group, FetchWindow& window)
{
    if (group.files.size() == 1)
        Submit(group.files.front(), window);
    if (group.files.size() > 1) {
        std::vector<PendingFile*> files = group.files;
        const size_t ticket = window.Submit([this, files] {
            std::vector<FetchRequest*> parts;
            for (PendingFile* f : files)
                parts.push_back(&f->request);
            std::vector<Error> results;
            FetchRanges(parts, &results);
            for (size_t i = 0; i < files.size(); ++i) {
                files[i]->error = results[i];
                if (results[i] == E_SUCCESS)
                    ReadyForPlacing(*files[i], m_work->paths[files[i]->index]);
            }
            return E_SUCCESS;
        });
        for (PendingFile* f : files) {
            f->grouped = true;
            f->submitted = true;
            f->ticket = ticket;
        }
    }
    group.files.clear();
    group.bytes = 0;
}

std::unique_ptr<ContainerLessClientUpdateImpl::PendingFile> ContainerLessClientUpdateImpl::StartFile(
    size_t index, vaxo_ContainerlessUpdate::PostWorkArray& work, const InstallContext& ctx, FetchWindow& window,
    const WriteBehind& writeBehind, std::map<std::string, bool>& folders, RangeGroup& group)
{
    auto file = std::make_unique<PendingFile>();
    file->index = index;
    // Patching reads and places files of the installed build: it keeps to entry order.
    if (ctx.oldEncoding && ctx.patchManifest && ctx.patchGroup)
        return file;
    const InstallEntry& entry = *m_work->entries[index];
    const std::string& finalPath = m_work->paths[index];
    std::string sourcePath;
    FindSources(entry, finalPath, ctx, &sourcePath, &file->placeOver);
    const size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash);
    const auto known = folder.empty() ? folders.end() : folders.find(folder);
    // A folder this run made holds only the temporaries it put there: no
    // file of it is present yet.
    const bool madeHere = known != folders.end() && known->second;
    if (!madeHere && IsPresent(entry, finalPath)) {
        file->kind = PendingFile::PRESENT;
        return file;
    }
    file->kind = PendingFile::FAILED;
    // A folder made (or found) once in this run is not looked at again.
    if (known == folders.end()) {
        const size_t recorded = work.PendingCount();
        file->error = work.MakeFolders(finalPath);
        if (file->error == E_EXISTS)
            file->error = E_FAILURE;
        if (file->error != E_SUCCESS)
            return file;
        // Folders are made from the top down and each is recorded, so a new
        // record means the file's own folder is new.
        if (!folder.empty())
            folders[folder] = work.PendingCount() > recorded;
    }
    std::string temp;
    file->error = work.NewTempName(finalPath, &temp);
    if (file->error != E_SUCCESS)
        return file;
    file->handler = std::make_unique<FileBufferHandler>(work.Folder(), temp, false, true);
    file->kind = PendingFile::FETCHING;
    // Looked up here (each table page is hashed once), so that neighbouring
    // ranges can be seen.
    file->error = MakeFileRequest(entry, ctx, *file->handler, &file->request, &file->range);
    if (file->error != E_SUCCESS)
        return file;
    file->request.abort = window.StopFlag();
    file->request.writeBehind = &writeBehind;
    const bool groupable = file->request.range && file->range.size <= GROUPED_FILE_MAX;
    if (!groupable || !group.Takes(*file))
        SubmitGroup(group, window);
    if (!groupable) {
        Submit(file.get(), window);
        return file;
    }
    group.files.push_back(file.get());
    group.bytes += file->range.size;
    return file;
}

Error ContainerLessClientUpdateImpl::FinishFile(size_t index, PendingFile& file,
                                                vaxo_ContainerlessUpdate::PostWorkArray& work,
                                                const InstallContext& ctx, FetchWindow& window,
                                                uint64_t* transferred, uint64_t* unplanned)
{
    if (file.kind == PendingFile::PRESENT)
        return E_EXISTS;
    if (file.kind == PendingFile::IN_ORDER)
        return FetchFile(index, work, ctx, transferred, unplanned);
    const InstallEntry& entry = *m_work->entries[index];
    ReportDeferred(entry);
    if (file.kind == PendingFile::FAILED)
        return file.error;
    Error fetched = E_SUCCESS;
    if (file.submitted) {
        // A group's job writes each file's result before its ticket is done.
        const Error ran = window.Wait(file.ticket);
        fetched = file.grouped && ran == E_SUCCESS ? file.error : ran;
    } else {
        fetched = file.error;
    }
    return PlaceFetched(entry, file.placeOver, m_work->paths[index], *file.handler, fetched, work, transferred,
                        file.modeGiven);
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
    // From here on every file of the folder is looked at through its
    // descriptor, also in a folder this run makes.
    if (!m_cache.folder && work.CreateFolder() == E_SUCCESS)
        m_cache.folder = work.Folder();
    // The files after the one being placed are fetched meanwhile. Declared
    // before the window, whose end stops and waits for their fetches, so
    // that their temporaries and the write-behind they write to go only
    // after that.
    const WriteBehind writeBehind(work.Folder());
    std::deque<std::unique_ptr<PendingFile>> ahead;
    FetchWindow window(FILES_IN_FLIGHT);
    std::map<std::string, bool> folders;
    RangeGroup group;
    size_t next = 0;
    uint64_t unplannedSum = 0;
    for (size_t i = 0; i < m_work->entries.size(); ++i) {
        if (IsCancelled())
            return E_CANCEL;
        if (ahead.size() + GROUP_FILES <= FILES_AHEAD || ahead.empty()) {
            while (next < m_work->entries.size() && ahead.size() < FILES_AHEAD)
                ahead.push_back(StartFile(next++, work, ctx, window, writeBehind, folders, group));
            SubmitGroup(group, window);
        }
        const std::unique_ptr<PendingFile> file = std::move(ahead.front());
        ahead.pop_front();
        const InstallEntry& entry = *m_work->entries[i];
        uint64_t transferred = 0;
        uint64_t unplanned = 0;
        const Error e = FinishFile(i, *file, work, ctx, window, &transferred, &unplanned);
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
