// One run of the update and the check pass of the installed build.
#include <algorithm>
#include <cstring>

#include <ovk/base/file.h>
#include <platform/rooted_folder.h>

#include "containerlessupdateimpl.h"
#include "folderlock.h"
#include "journal.h"
#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/loosefilecheck.h"
#include "game/vaxo/memorybufferhandler.h"
#include "game/vaxo/keyring.h"
#include "placement.h"
#include "game/util/folderfiles.h"
#include "util/log.h"
#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr const char* GROUP_CATEGORY = "Containerless Update";

// Gives the key as hex text for the reports, whose formats take a C string. The string is a
// temporary at the call sites, so its c_str() is good until the end of that call and must not be
// kept.
std::string KeyHex(const Key& key)
{
    // Two digits for each byte and one place for the terminator: a 16-byte key fills 33
    // characters.
    char buf[2 * Key::MAX_SIZE + 1];
    key.ToHex(buf);
    return buf;
}

// A handler over a copy of bytes; null when memory is short.
IQueryHandler* MemoryHandler(const std::vector<uint8_t>& bytes)
{
    uint8_t* copy = new (std::nothrow) uint8_t[bytes.empty() ? 1 : bytes.size()];
    if (!copy)
        return nullptr;
    std::memcpy(copy, bytes.data(), bytes.size());
    IQueryHandler* h = new (std::nothrow) MemoryBufferHandler(copy, bytes.size());
    // Without a handler nothing else knows of the copy, so it has to be freed here.
    if (!h) {
        delete[] copy;
        return nullptr;
    }
    // The reference taken here passes to the caller, who must release it: ~LoadedEncodingTable
    // does so for an encoding table, HandlerRelease in Run for the patch manifest.
    h->AddRef();
    return h;
}

}  // namespace

LoadedEncodingTable::~LoadedEncodingTable()
{
    // The table was created over the handler, so it goes first; released the other way round, the
    // table could be left over bytes that are gone.
    delete table;
    if (handler)
        handler->Release();
}

// Gets the encoding table by the second key of the pair in the build configuration. The other
// tables find their encoded key through this table, so its own must come from the configuration.
// When a step fails after the handler is made, the handler stays in out and goes with it.
Error ContainerLessClientUpdateImpl::FetchEncodingTable(const BuildConfig& config, LoadedEncodingTable* out)
{
    FetchRequest request;
    request.objectKey = config.encoding[1];
    request.decode = true;
    request.progressCode = clupdater::CLU_PROGRESS_ENCODING_TABLE;
    request.expectedSize = config.encodingSize[0];
    std::vector<uint8_t> bytes;
    Error e = FetchObject(request, &bytes);
    if (e != E_SUCCESS)
        return e;
    // The decoded table must have the size the build configuration gives it.
    if (config.encodingSize[0] != 0 && bytes.size() != config.encodingSize[0])
        return E_DATA_ERROR;
    out->handler = MemoryHandler(bytes);
    if (!out->handler)
        return E_INSUFFICIENT_CAPACITY;
    return EncodingTable::Create(&out->table, out->handler, config.encoding[0], config.encoding[1]);
}

// Gets the install manifest and fills in where its files are found. The configuration names the
// manifest by content key, so the encoding table must be loaded first: it turns that key into the
// encoded key to fetch, and then does the same for the entries of the manifest.
Error ContainerLessClientUpdateImpl::FetchInstallManifest(const BuildConfig& config, EncodingTable* encoding,
                                                          InstallManifest* out)
{
    Key eKey;
    Error e = encoding->GetEKey(config.install[0], &eKey);
    if (e != E_SUCCESS)
        return e;
    uint64_t eSize = 0;
    e = encoding->GetESize(eKey, &eSize);
    if (e != E_SUCCESS)
        return e;
    FetchRequest request;
    request.objectKey = eKey;
    request.contentKey = config.install[0];
    request.decode = true;
    request.progressCode = clupdater::CLU_PROGRESS_INSTALL_MANIFEST;
    // The table gives the encoded size while the request asks for decoded bytes, so twice the
    // encoded size goes in as the expected size: 40000 for a manifest of 20000 encoded bytes.
    // Unlike the encoding table's size, it is not compared with the result here.
    request.expectedSize = 2 * eSize;
    std::vector<uint8_t> bytes;
    e = FetchObject(request, &bytes);
    if (e != E_SUCCESS)
        return e;
    if (out->Parse(bytes.data(), bytes.size()) == 0) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "Failed to validate Install manifest");
        return E_FAILURE;
    }
    for (InstallEntry& entry : out->Entries()) {
        Key entryEKey;
        uint64_t entryESize = 0;
        if (encoding->GetEKey(entry.CKey, &entryEKey) != E_SUCCESS ||
            encoding->GetESize(entryEKey, &entryESize) != E_SUCCESS) {
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Failed to get eKey[%s] or eSize[%d] of %s", entryEKey,
                      (unsigned long long)entryESize, entry.CKey);
            // One entry that the table doesn't know does not fail the manifest. The entry keeps
            // the key and size it had, since both are written below once both lookups have
            // succeeded, never one without the other.
            continue;
        }
        entry.EKey = entryEKey;
        entry.ESize = entryESize;
    }
    return E_SUCCESS;
}

// Gets the patch manifest straight by its key, without the encoding table and without asking for
// decoding. The manifest is loaded over the handler, so the caller must keep the handler as long
// as the manifest. It must also release the handler when the result is E_DATA_ERROR, because it is
// set by then.
Error ContainerLessClientUpdateImpl::FetchPatchManifest(const Key& key, crv::intrusive_ptr<ClientPatchManifest>* out,
                                                        IQueryHandler** handler)
{
    FetchRequest request;
    request.objectKey = key;
    request.folder = "patch";
    request.progressCode = clupdater::CLU_PROGRESS_PATCH_MANIFEST;
    std::vector<uint8_t> bytes;
    const Error e = FetchObject(request, &bytes);
    if (e != E_SUCCESS)
        return e;
    *handler = MemoryHandler(bytes);
    if (!*handler)
        return E_INSUFFICIENT_CAPACITY;
    *out = ClientPatchManifest::Load(*handler, key);
    return *out ? E_SUCCESS : E_DATA_ERROR;
}

// Fetches the index of each archive in turn and joins them into one group under groupKey. The
// first index that can't be fetched or opened ends the whole group; there is no group over a part
// of the archives. An empty list gives E_NOT_AVAILABLE, which Run reports as an error for the data
// archives; for patch archives it doesn't call at all then.
Error ContainerLessClientUpdateImpl::MakeArchiveGroup(const std::vector<Key>& archives, const Key& groupKey,
                                                      bool patch, StaticArchiveIndexGroupPtr* out)
{
    if (archives.empty())
        return E_NOT_AVAILABLE;
    std::vector<StaticArchiveIndexPtr> indexes;
    std::vector<StaticArchiveIndex*> loaded;
    const int32_t code = patch ? clupdater::CLU_PROGRESS_PATCH_ARCHIVES : clupdater::CLU_PROGRESS_CDN_ARCHIVES;
    for (size_t i = 0; i < archives.size(); ++i) {
        // Progress counts from 1, so the third of five archives reports 3 of 5. A reporter that
        // returns false stops the loop just as a cancel does.
        if (IsCancelled() || !ReportProgress(code, nullptr, i + 1, archives.size()))
            return E_CANCEL;
        FetchRequest request;
        request.objectKey = archives[i];
        request.folder = patch ? "patch" : "data";
        request.progressCode = code;
        request.suffix = ".index";
        std::vector<uint8_t> bytes;
        const Error e = FetchObject(request, &bytes);
        if (e != E_SUCCESS)
            return e;
        StaticArchiveIndexPtr index(new StaticArchiveIndex());
        // The archive key names the index: the index checks itself against it.
        const Error oe =
            index->OpenFromMemory(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), archives[i]);
        if (oe != E_SUCCESS)
            return oe;
        // The raw pointer is taken before the move below gives index away. The vector indexes owns
        // what loaded points to, and loaded keeps the order of archives, so position i means the
        // same archive in both lists given to the group.
        loaded.push_back(index.get());
        indexes.push_back(std::move(index));
    }
    StaticArchiveIndexGroup::Options options;
    return StaticArchiveIndexGroup::Create(out, groupKey, archives.data(), archives.size(), loaded.data(), options);
}

// Turns the result of an install step into the code shown to the user. A result without a case of
// its own goes out as the general install error, and the text carries its name in either case.
void ContainerLessClientUpdateImpl::ReportInstallError(Error result)
{
    clupdater::ErrorCode code = clupdater::CLU_ERR_INSTALL;
    switch (result) {
    case E_NOT_AVAILABLE:
        code = clupdater::CLU_ERR_NOT_AVAILABLE;
        break;
    case E_INSUFFICIENT_CAPACITY:
        code = clupdater::CLU_ERR_INSUFFICIENT_CAPACITY;
        break;
    case E_DISK_FULL:
        code = clupdater::CLU_ERR_DISK_FULL;
        break;
    case E_IO_ERROR:
        code = clupdater::CLU_ERR_IO;
        break;
    case E_MISSING_CRYPTKEY:
        code = clupdater::CLU_ERR_MISSING_CRYPT_KEY;
        break;
    default:
        break;
    }
    ReportError(code, "Failed to install - error: %s", GetErrorName(result));
}

// Plans the removal of files that the old build installed and the new one no longer has. It
// compares by name against m_work->entries, so Run must have collected the new selection first.
// The removals go into work, which can still undo or complete them at the end of the run.
Error ContainerLessClientUpdateImpl::PlanOldFiles(vaxo_ContainerlessUpdate::PostWorkArray& work,
                                                  const InstallManifest& old)
{
    ContainerlessWork oldWork(m_cache, m_earlyCleanup, false, false, false);
    if (!oldWork.Collect(m_currentPath, old, m_tags, true)) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "Failed to validate Install manifest");
        return E_FAILURE;
    }
    // Without an install folder there is nothing of the old build to remove.
    if (!m_cache.folder)
        return E_SUCCESS;
    // Names are compared by the rules of the folder's file system. Where case doesn't count, an
    // old "Data.bin" matches a new "data.bin" and is not planned for removal; a plain comparison
    // would take away a file that the new build uses.
    const NameLess less = GetNameLess(IsCaseSensitiveFileSystem(*m_cache.folder));
    std::vector<std::string> newNames;
    for (const InstallEntry* e : m_work->entries)
        newNames.push_back(e->name);
    std::sort(newNames.begin(), newNames.end(), less);
    // Positions are sorted instead of the entries, because entries and paths belong together by
    // position. For the names b, a, b the order becomes 1, 0, 2: position 2 then follows position
    // 0, is seen as a repeat and is skipped, so one file isn't removed or counted twice.
    std::vector<size_t> order(oldWork.entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return less(oldWork.entries[a]->name, oldWork.entries[b]->name); });
    for (size_t k = 0; k < order.size(); ++k) {
        const InstallEntry& entry = *oldWork.entries[order[k]];
        // Sorted, so a name equal to the one before it is a repeat.
        if (k > 0 && !less(oldWork.entries[order[k - 1]]->name, entry.name))
            continue;
        // A name that the new build has too is left to the install step.
        if (std::binary_search(newNames.begin(), newNames.end(), entry.name, less))
            continue;
        const std::string& path = oldWork.paths[order[k]];
        // A file behind a link is not in the folder: it is not the update's to remove.
        platform::rooted::Status st;
        if (!StatPath(m_cache.folder.get(), path, &st) || st.kind == platform::rooted::Kind::Folder)
            continue;
        const Error e = work.RemoveFile(path);
        if (e != E_SUCCESS)
            return e;
        // Counted once the removal is planned, so a file that was missing or skipped adds nothing.
        // Run closes the space estimate after this method for that reason.
        m_work->freedBytes += st.size;
    }
    if (old.GetTags().FindTag("Volatile") >= 0)
        PlanVolatileFiles(old, oldWork, less);
    return E_SUCCESS;
}

// Finds old files on disk that can serve as patch sources, though PlanOldFiles left them out of
// its own selection. It hashes each one and looks the digest up in the old encoding table, so the
// key stands for the bytes really there and not for what the manifest says. A file that can't be
// hashed, or whose contents the table doesn't know, is passed over without an error.
void ContainerLessClientUpdateImpl::PlanVolatileFiles(const InstallManifest& old, const ContainerlessWork& oldWork,
                                                      NameLess less)
{
    if (!m_work->oldEncoding)
        return;
    ContainerlessWork all(m_cache, m_earlyCleanup, false, false, false);
    // PlanOldFiles makes the same call with the last argument true. The entries found here and not
    // there are the ones wanted, which is why the names of oldWork are sorted and searched below.
    if (!all.Collect(m_currentPath, old, m_tags, false))
        return;
    std::vector<std::string> plain;
    for (const InstallEntry* e : oldWork.entries)
        plain.push_back(e->name);
    std::sort(plain.begin(), plain.end(), less);
    for (size_t i = 0; i < all.entries.size(); ++i) {
        if (std::binary_search(plain.begin(), plain.end(), all.entries[i]->name, less))
            continue;
        const std::string& path = all.paths[i];
        Key digest;
        Key eKey;
        if (m_cache.HashFile(path, &digest) != E_SUCCESS ||
            m_work->oldEncoding->GetEKey(digest, &eKey) != E_SUCCESS)
            continue;
        // Two files with the same contents share one key, and the later one replaces the earlier.
        // Either would do as a source, since their bytes are equal.
        m_volatile[eKey] = VolatileFile{digest, path};
    }
}

// Looks for a file on disk from which contentKey can be patched. It matches the source key of a
// patch against the encoded keys that PlanVolatileFiles stored. A record for the right target
// without a usable source doesn't end the search, as a later record may have one; path is left
// alone when the result is false.
bool ContainerLessClientUpdateImpl::FindVolatileSource(const ClientPatchManifest& patches, const Key& contentKey,
                                                       std::string* path) const
{
    for (auto it = patches.begin(); !it.AtEnd(); it.Next()) {
        const ClientPatchManifest::RecordSet& set = it.Current();
        if (set.targetCKey != contentKey)
            continue;
        for (const ClientPatchManifest::PatchEntry& p : set.patches) {
            auto found = m_volatile.find(p.sourceKey);
            if (found != m_volatile.end()) {
                *path = found->second.path;
                return true;
            }
        }
    }
    return false;
}

// Brings the folder to the new build in fixed steps: recover the folder, fetch the tables, select
// the new files, plan the removal of old ones, install, then clean up or roll back. What belongs
// to the new build must be had, or the run fails. What belongs to the previous build, and the
// patch data, is optional: a failure there is noted and the run goes on with less. m_buildConfig
// is not fetched here, so it must be filled before the call.
Error ContainerLessClientUpdateImpl::Run()
{
    // One run of the folder at a time, and before anything is fetched, the
    // folder is one whole build again: a run that cannot reach the servers
    // leaves no mix behind.
    vaxo_ContainerlessUpdate::PostWorkArray work(m_currentPath, m_installPath, m_useTempForNew, m_earlyCleanup,
                                                 m_reporter);
    const Error begun = work.Begin([this] { return IsCancelled(); });
    if (begun != E_SUCCESS) {
        // A cancel can surface as some other error from the step it interrupted. Asking
        // IsCancelled as well keeps such an error from being reported to the user, and the same
        // test comes after later steps.
        if (begun == E_CANCEL || IsCancelled())
            return E_CANCEL;
        ReportInstallError(begun);
        return begun;
    }
    // Everything below the install folder goes through its descriptor.
    m_cache.folder = work.Folder();
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    BuildConfig oldConfig;
    bool haveOldBuild = false;
    if (!m_oldBuildKey.empty())
        haveOldBuild = FetchBuildConfig(&oldConfig, m_oldBuildKey) == E_SUCCESS;
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    // The keys are checked after Begin, so even a run that was given no key has first brought the
    // folder back to one build.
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
    if (!Checkpoint(clupdater::CLU_PROGRESS_CDN_ARCHIVES))
        return E_CANCEL;
    Error e = MakeArchiveGroup(cdnConfig.archives, cdnConfig.archiveGroup, false, &m_cdnGroup);
    if (e == E_CANCEL || IsCancelled())
        return E_CANCEL;
    if (e != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_CDN_ARCHIVES, "Failed to make the CDN Archives group - %s", GetErrorName(e));
        return e;
    }
    VAXO_LOG(LOG_INFO, GROUP_CATEGORY, "Succeeded to make the CDN Archives group");

    // Cleared first, so that a group from an earlier run can't reach the install context when this
    // run makes none. Patches start from old files, so without the old build's configuration the
    // group isn't fetched.
    m_patchGroup.reset();
    if (haveOldBuild && !cdnConfig.patchArchives.empty()) {
        if (!Checkpoint(clupdater::CLU_PROGRESS_PATCH_ARCHIVES))
            return E_CANCEL;
        e = MakeArchiveGroup(cdnConfig.patchArchives, cdnConfig.patchArchiveGroup, true, &m_patchGroup);
        if (e == E_CANCEL)
            return E_CANCEL;
        if (e != E_SUCCESS) {
            m_patchGroup.reset();
            VAXO_LOGA(LOG_WARNING, GROUP_CATEGORY, "Failed to make the Patch Archives group - %s", e);
        } else {
            VAXO_LOG(LOG_INFO, GROUP_CATEGORY, "Succeeded to make the Patch Archives group");
        }
    }

    // The tables of the old build are taken in a chain: the manifest is looked up through the
    // encoding table, and that one through the old configuration. When one link fails, those after
    // it are not tried.
    LoadedEncodingTable oldEncoding;
    InstallManifest oldManifest;
    bool haveOldManifest = false;
    bool haveOldEncoding = false;
    if (haveOldBuild) {
        if (!Checkpoint(clupdater::CLU_PROGRESS_ENCODING_TABLE))
            return E_CANCEL;
        if (FetchEncodingTable(oldConfig, &oldEncoding) != E_SUCCESS) {
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Failed to fetch Encoding table of the previous build - %s",
                      m_oldBuildKey);
        } else {
            haveOldEncoding = true;
            if (!Checkpoint(clupdater::CLU_PROGRESS_INSTALL_MANIFEST))
                return E_CANCEL;
            haveOldManifest = FetchInstallManifest(oldConfig, oldEncoding.table, &oldManifest) == E_SUCCESS;
            if (!haveOldManifest)
                VAXO_LOGA(LOG_WARNING, CATEGORY, "Failed to fetch Install manifest of the previous build - %s",
                          m_oldBuildKey);
        }
    }
    // The table of the previous build that could not be had: without it the
    // files the new build drops stay in the folder, which a completed run says.
    const char* lostOldTable = nullptr;
    clupdater::ErrorCode lostOldTableCode = clupdater::CLU_ERR_BUILD_CONFIG;
    // With a different target path nothing is removed from the old folder, so nothing is lost and
    // there is nothing to tell. The first link that failed gives both the name and the code: with
    // the configuration read but no encoding table, the text says "Encoding table".
    if (!m_oldBuildKey.empty() && m_samePath && !haveOldManifest) {
        lostOldTable = !haveOldBuild ? "Build config" : !haveOldEncoding ? "Encoding table" : "Install manifest";
        lostOldTableCode = !haveOldBuild       ? clupdater::CLU_ERR_BUILD_CONFIG
                           : !haveOldEncoding ? clupdater::CLU_ERR_ENCODING_TABLE
                                              : clupdater::CLU_ERR_INSTALL_MANIFEST;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_ENCODING_TABLE))
        return E_CANCEL;
    LoadedEncodingTable encoding;
    e = FetchEncodingTable(m_buildConfig, &encoding);
    if (e != E_SUCCESS) {
        if (e == E_CANCEL || IsCancelled())
            return E_CANCEL;
        ReportError(clupdater::CLU_ERR_ENCODING_TABLE, "Failed to fetch Encoding table - %s", KeyHex(m_buildKey).c_str());
        return e;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_INSTALL_MANIFEST))
        return E_CANCEL;
    InstallManifest manifest;
    e = FetchInstallManifest(m_buildConfig, encoding.table, &manifest);
    if (e != E_SUCCESS) {
        if (e == E_CANCEL || IsCancelled())
            return E_CANCEL;
        ReportError(clupdater::CLU_ERR_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
                    KeyHex(m_buildKey).c_str());
        return e;
    }

    crv::intrusive_ptr<ClientPatchManifest> patchManifest;
    IQueryHandler* patchHandler = nullptr;
    if (!m_buildConfig.patch[0].empty()) {
        if (!Checkpoint(clupdater::CLU_PROGRESS_PATCH_MANIFEST))
            return E_CANCEL;
        if (FetchPatchManifest(m_buildConfig.patch[0], &patchManifest, &patchHandler) != E_SUCCESS) {
            patchManifest.reset();
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Failed to fetch Patch manifest - %s", m_buildConfig.patch[0]);
        }
    }
    // Locals are destroyed in reverse order, so this object would release the handler while
    // patchManifest, declared before it, still refers to it. That is why the returns below reset
    // patchManifest first; a new return added after this point must do the same.
    struct HandlerRelease {
        IQueryHandler* h;
        ~HandlerRelease()
        {
            if (h)
                h->Release();
        }
    } releasePatchHandler{patchHandler};
    if (!Checkpoint(clupdater::CLU_PROGRESS_INSTALL_START)) {
        patchManifest.reset();
        return E_CANCEL;
    }
    VAXO_LOGA(LOG_INFO, CATEGORY, "Update Start: old build config(%s), old IM(%s)",
              haveOldBuild ? KeyHex(m_oldBuildKey) : std::string("None"), haveOldManifest ? "loaded" : "None");

    m_work = std::make_unique<ContainerlessWork>(m_cache, m_earlyCleanup, true, m_quickVerify, m_trustOldManifest);
    // Both pointers are borrowed from locals of Run, so m_work may use them only until Run
    // returns.
    m_work->patchManifest = patchManifest.get();
    m_work->oldEncoding = oldEncoding.table;
    if (haveOldManifest)
        m_work->AddOldManifest(oldManifest);
    // A selection that cannot be made is a failure, never an empty success.
    if (!m_work->Collect(m_installPath, manifest, m_tags, false)) {
        patchManifest.reset();
        if (IsCancelled())
            return E_CANCEL;
        ReportInstallError(E_INVALID_ARGUMENT);
        return E_INVALID_ARGUMENT;
    }
    // An empty selection is allowed, unlike one that can't be made. With no new names to match,
    // PlanOldFiles then treats the old files it finds as dropped.
    if (m_work->entries.empty())
        VAXO_LOGA(LOG_WARNING, CATEGORY, "no files selected by the tags '%s'", m_tags);
    // The folder's lock, journal and marker would take the place of such a
    // file, and the run's end would delete it.
    for (const InstallEntry* entry : m_work->entries) {
        if (entry->name == LOCK_NAME || entry->name == JOURNAL_NAME || entry->name == MARKER_NAME) {
            patchManifest.reset();
            ReportError(clupdater::CLU_ERR_INSTALL, "The build has a file at a name the update keeps for itself - %s",
                        entry->name.c_str());
            return E_INVALID_PATH;
        }
    }
    Error result = E_SUCCESS;
    // The sources of an earlier run are forgotten before PlanVolatileFiles can add new ones, since
    // those files may have changed or gone since.
    m_volatile.clear();
    if (haveOldManifest && m_samePath)
        result = PlanOldFiles(work, oldManifest);
    m_work->FinishSpaceEstimate();

    if (result == E_SUCCESS) {
        InstallContext ctx;
        // The context lends its pointers to InstallFiles and owns none of them. patchGroup and
        // patchManifest are null when the patch data could not be had.
        ctx.cdnGroup = m_cdnGroup.get();
        ctx.patchGroup = m_patchGroup.get();
        ctx.encoding = encoding.table;
        ctx.oldEncoding = oldEncoding.table;
        ctx.patchManifest = patchManifest.get();
        result = InstallFiles(work, ctx);
    }
    // A cancel is not an error to show. A full disk can come up as some other failure in a later
    // step, so what work noted about the disk goes before the result itself.
    if (result != E_SUCCESS && result != E_CANCEL)
        ReportInstallError(work.DiskFull() ? E_DISK_FULL : result);

    // Once begun, the clean-up or rollback runs to its end whatever cancels.
    ReportProgress(clupdater::CLU_PROGRESS_FINISH, nullptr, 0);
    // A success is cleaned up. A failure is rolled back when m_rollbackOnFailure is set, and
    // otherwise goes through the clean-up too.
    const bool cleanup = result == E_SUCCESS || !m_rollbackOnFailure;
    const Error finish = CleanupOrRollback(work, cleanup);
    // Reported just when the install itself went well. After a failed install the user has already
    // been told, and a second error would hide the first cause.
    if (result == E_SUCCESS && finish != E_SUCCESS) {
        if (work.DiskFull())
            ReportInstallError(E_DISK_FULL);
        else if (finish == E_ROLLBACK)
            ReportError(clupdater::CLU_ERR_ROLLED_BACK, "Failed to cleanup, rollback");
        else
            ReportError(clupdater::CLU_ERR_REPAIR_NEEDED, "Failed to cleanup, need to run 'Repair'");
    }
    // The run has succeeded here and still returns success; the report tells of old files left in
    // the folder. The %s stays in the joined text and is filled with the old build key by
    // ReportError.
    if (result == E_SUCCESS && finish == E_SUCCESS && lostOldTable) {
        const std::string format =
            std::string("Failed to fetch ") + lostOldTable + " of the previous build - %s: obsolete files were not removed";
        ReportError(lostOldTableCode, format.c_str(), KeyHex(m_oldBuildKey).c_str());
    }
    ReportProgress(clupdater::CLU_PROGRESS_FINISH, nullptr, 1);
    patchManifest.reset();
    // The cancel is asked for last, so a run cancelled during the clean-up gives E_CANCEL even if
    // its files were put in place.
    if (IsCancelled())
        return E_CANCEL;
    // A failed install stays the run's result, whatever the clean-up gives.
    return result != E_SUCCESS ? result : finish;
}

// Tells the state of one file by hashing its contents and comparing the MD5 with the entry's
// 16-byte content key. Whatever is not a plain file counts as missing, while one that is there but
// can't be opened or read counts as unreadable. RunCheckPass treats these apart from a mismatch.
ReportStatus ContainerLessClientUpdateImpl::CheckInstalledFile(const std::string& path, const InstallEntry& entry)
{
    if (!IsPlainFile(m_cache.folder.get(), path))
        return CHECK_MISSING;
    const int fd = OpenForReading(m_cache.folder.get(), path);
    if (fd < 0)
        return CHECK_UNREADABLE;
    uint8_t digest[16];
    const int r = MD5Util::GetDescriptorMD5(digest, fd, path.c_str(), 65536, nullptr);
    // Closed before the result is looked at, so that a failed read doesn't leave the descriptor
    // open.
    ovk_close(fd);
    if (r != 0)
        return CHECK_UNREADABLE;
    return Key(digest, 16) == entry.CKey ? CHECK_OK : CHECK_MISMATCH;
}

// Checks the installed files against the manifest and fetches no replacements. The result is
// E_SUCCESS when the selected files are all in order and E_FAILURE when one or more are not. Files
// that differ are deleted on the way, and those deletions stay if the pass is cancelled later.
Error ContainerLessClientUpdateImpl::RunCheckPass()
{
    if (SetupKestrelKey() != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_KESTREL_KEY, "Failed to initialize with the kestrel key - %s",
                    m_kestrelName.c_str());
        return E_INVALID_KESTRELKEY;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_BUILD_CONFIG))
        return E_CANCEL;
    BuildConfig config;
    // The folder most likely holds the previous build, so its configuration is tried first. The
    // new one stands in when there is no old key or its configuration can't be read.
    if (m_oldBuildKey.empty() || FetchBuildConfig(&config, m_oldBuildKey) != E_SUCCESS) {
        VAXO_LOGA(LOG_INFO, CATEGORY, "Couldn't read the old build config - %s", m_oldBuildKey);
        if (FetchBuildConfig(&config, m_buildKey) != E_SUCCESS) {
            ReportError(clupdater::CLU_ERR_BUILD_CONFIG, "Failed to fetch Build config - %s",
                        KeyHex(m_buildKey).c_str());
            return E_FAILURE;
        }
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_CDN_CONFIG))
        return E_CANCEL;
    CdnConfig cdnConfig;
    if (FetchCdnConfig(&cdnConfig, m_cdnKey) != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_CDN_CONFIG, "Failed to fetch CDN config - %s", KeyHex(m_cdnKey).c_str());
        return E_FAILURE;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_CDN_ARCHIVES))
        return E_CANCEL;
    Error e = MakeArchiveGroup(cdnConfig.archives, cdnConfig.archiveGroup, false, &m_cdnGroup);
    if (e != E_SUCCESS) {
        ReportError(clupdater::CLU_ERR_CDN_ARCHIVES, "Failed to make the CDN Archives group - %s", GetErrorName(e));
        return e;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_ENCODING_TABLE))
        return E_CANCEL;
    LoadedEncodingTable encoding;
    e = FetchEncodingTable(config, &encoding);
    if (e != E_SUCCESS) {
        if (e != E_CANCEL)
            ReportError(clupdater::CLU_ERR_ENCODING_TABLE, "Failed to fetch Encoding table - %s",
                        KeyHex(m_buildKey).c_str());
        return e;
    }
    if (!Checkpoint(clupdater::CLU_PROGRESS_INSTALL_MANIFEST))
        return E_CANCEL;
    InstallManifest manifest;
    e = FetchInstallManifest(config, encoding.table, &manifest);
    if (e != E_SUCCESS) {
        if (e != E_CANCEL)
            ReportError(clupdater::CLU_ERR_INSTALL_MANIFEST, "Failed to fetch Install manifest - %s",
                        KeyHex(m_buildKey).c_str());
        return e;
    }
    m_cache.folder = platform::rooted::Folder::Open(m_installPath);
    // Declared outside the block so that the lock is held until the method returns; inside it, the
    // files would be hashed while another run could change them.
    std::unique_ptr<FolderLock> lock;
    if (m_cache.folder) {
        Error locked = E_SUCCESS;
        lock = FolderLock::Acquire(m_cache.folder, [this] { return IsCancelled(); }, &locked);
        if (!lock)
            return locked;
        // Has to come after the lock and before the first hash. Files of a half-finished run would
        // otherwise be measured against the wrong build and deleted as mismatches.
        if (!RecoverFolder(*m_cache.folder)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't bring the folder back to one build - %s", m_installPath);
            return E_FAILURE;
        }
    }
    m_work = std::make_unique<ContainerlessWork>(m_cache, m_earlyCleanup, false, false, false);
    if (!m_work->Collect(m_installPath, manifest, m_tags, false))
        return E_FAILURE;
    CleanFolder(m_installPath, false);
    RemoveCaseProbeLeftover(m_installPath);
    if (!ReportProgress(clupdater::CLU_PROGRESS_FILES, nullptr, 0, m_work->totalBytes))
        return E_CANCEL;
    bool allOk = true;
    uint64_t done = 0;
    for (size_t i = 0; i < m_work->entries.size(); ++i) {
        const InstallEntry& entry = *m_work->entries[i];
        const std::string& path = m_work->paths[i];
        const ReportStatus status = CheckInstalledFile(path, entry);
        if (status != CHECK_OK) {
            allOk = false;
            LogLooseFileStatus(path.c_str(), entry, status);
        }
        // A file that differs is deleted (through the folder: never behind a link).
        if (status == CHECK_MISMATCH)
            RemoveFileAt(m_cache.folder.get(), path);
        // Counted for bad files too, so that progress moves on by the same amount whatever the
        // state of the file.
        done += entry.ESize;
        if (!ReportProgress(clupdater::CLU_PROGRESS_FILES, entry.name.c_str(), done, m_work->totalBytes, 0, 0,
                            uint32_t(i + 1)))
            return E_CANCEL;
    }
    return allOk ? E_SUCCESS : E_FAILURE;
}

}  // namespace vaxo
