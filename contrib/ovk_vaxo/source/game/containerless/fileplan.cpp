/*
 * Works out what an update has to do: which manifest entries are selected, which are already in
 * place, and how many bytes must be transferred and kept free on disk. Collect walks the manifest
 * and passes each selected entry to OnEntry, which adds to the totals; FinishSpaceEstimate then
 * closes the disk figure. Old keys and patch tables must be set before Collect, as OnEntry reads
 * them during the walk. File hashes go through the shared HashCache, and the case probe decides
 * how names are compared.
 */
#include "fileplan.h"

#include <mutex>

#include <ovk/base/file.h>
#include <ovk/base/util.h>
#include <platform/rooted_folder.h>

#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/keyring.h"
#include "game/vaxo/loosefilecheck.h"
#include "game/util/folderfiles.h"
#include "util/log.h"
#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

namespace {
constexpr uint64_t MIN_HEADROOM = 1048576;
constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr const char* PROBE = "FSCHECK.temp";
}  // namespace

std::string RemoveVolatileWord(const std::string& tags)
{
    // "NonVolatile" keeps its meaning: only the whole word goes.
    std::string out;
    // Separators are copied even around a dropped word: "A:Volatile,NonVolatile" gives
    // "A:,NonVolatile". Each pass uses up a word, a separator or both, so the loop ends.
    size_t p = 0;
    while (p < tags.size()) {
        size_t start = p;
        while (p < tags.size() && tags[p] != ' ' && tags[p] != '\t' && tags[p] != '?' && tags[p] != '!' &&
               tags[p] != ',' && tags[p] != ':' && tags[p] != '(' && tags[p] != ')')
            ++p;
        const std::string word = tags.substr(start, p - start);
        if (word != "Volatile")
            out += word;
        if (p < tags.size())
            out += tags[p++];
    }
    return out;
}

bool IsCaseSensitiveFileSystem(const platform::rooted::Folder& folder, CaseProbe& state)
{
    // The answer is kept once a probe was made. When the probe file can't be created the result is
    // false but not kept, so the next call tries again.
    if (state.made)
        return state.caseSensitive;
    const std::string upper = folder.Path() + "/" + PROBE;
    // Whatever stands at the name (a link above all) is replaced, never written through.
    const int fd = folder.ReplaceFile(PROBE, false);
    if (fd < 0) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't create the file system check file - %s", upper);
        return false;
    }
    ovk_close(fd);
    const int other = folder.OpenFile("fscheck.temp", false);
    // The file was created in upper case; if the lower-case name doesn't open, the two names are
    // taken as different files.
    state.caseSensitive = other < 0;
    if (other >= 0)
        ovk_close(other);
    if (!folder.RemoveFile(PROBE))
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the file system check file - %s", upper);
    state.made = true;
    return state.caseSensitive;
}

bool IsCaseSensitiveFileSystem(const std::string& folder, CaseProbe& state)
{
    if (state.made)
        return state.caseSensitive;
    const auto root = platform::rooted::Folder::Open(folder);
    if (!root) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't create the file system check file - %s", folder + "/" + PROBE);
        return false;
    }
    return IsCaseSensitiveFileSystem(*root, state);
}

void RemoveCaseProbeLeftover(const std::string& folder)
{
    // Removes the probe file left by a run that ended between creating and deleting it.
    const auto root = platform::rooted::Folder::Open(folder);
    if (root)
        root->RemoveFile(PROBE);
}

bool IsCaseSensitiveFileSystem(const platform::rooted::Folder& folder)
{
    // One state serves the whole process: the first folder probed settles the answer for later
    // calls, and the mutex keeps two threads from probing at once.
    static std::mutex mutex;
    static CaseProbe state;
    std::lock_guard<std::mutex> lock(mutex);
    return IsCaseSensitiveFileSystem(folder, state);
}

NameLess GetNameLess(bool caseSensitive)
{
    if (caseSensitive)
        return [](const std::string& a, const std::string& b) { return a < b; };
    // Names that differ just in case, such as A.txt and a.txt, are neither less nor greater, so a
    // container ordered by this treats them as one.
    return [](const std::string& a, const std::string& b) { return ovk::CompareNoCase(a.c_str(), b.c_str()) < 0; };
}

Error HashCache::HashFile(const std::string& path, Key* digest)
{
    uint64_t size = 0;
    int64_t modified = 0;
    if (!IsPlainFile(folder.get(), path, &size, &modified))
        return E_FAILURE;
    // The modified time is part of the key, so a file changed since its last hash is looked up
    // under a new key and hashed again.
    const std::string key = path + std::to_string(modified);
    auto it = digests.find(key);
    if (it != digests.end()) {
        *digest = it->second;
        return E_SUCCESS;
    }
    // Checked after the lookup: a digest already known is returned even when the update is
    // cancelled.
    if (cancel && cancel->load())
        return E_CANCEL;
    const int fd = OpenForReading(folder.get(), path);
    if (fd < 0)
        return E_FAILURE;
    uint8_t md5[16];
    // A small file is read in one piece of its own size, 1000 bytes for a 1000-byte file; larger
    // and empty ones use 64 KiB.
    const size_t chunk = size > 0 && size < 65536 ? size_t(size) : 65536;
    const int r = MD5Util::GetDescriptorMD5(md5, fd, path.c_str(), chunk, cancel);
    ovk_close(fd);
    // Leaves before the store below, so a cancelled or failed hash is not cached.
    if (r != 0)
        return r == 2 ? E_CANCEL : E_FAILURE;
    *digest = Key(md5, 16);
    digests[key] = *digest;
    return E_SUCCESS;
}

bool HashCache::IsCached(const std::string& path)
{
    int64_t modified = 0;
    return IsPlainFile(folder.get(), path, nullptr, &modified) && digests.count(path + std::to_string(modified)) != 0;
}

ContainerlessWork::ContainerlessWork(HashCache& cache, bool earlyCleanup, bool checkPresent, bool quickVerify,
                                     bool trustOldManifest)
    : m_cache(cache),
      m_earlyCleanup(earlyCleanup),
      m_checkPresent(checkPresent),
      m_quickVerify(quickVerify),
      m_trustOldManifest(trustOldManifest)
{
}

bool ContainerlessWork::Collect(const std::string& collectFolder, const InstallManifest& manifest,
                                const std::string& tags, bool withoutVolatile)
{
    folder = collectFolder;
    const std::string query = withoutVolatile ? RemoveVolatileWord(tags) : tags;
    // The manifest walk serves for selection alone: this callback calls every file fine without
    // looking at it, and the next one acts just on CHECK_STARTED, so other reports for an entry
    // don't count it again.
    auto status = [](const char*, const InstallEntry&) { return CHECK_OK; };
    auto onEntry = [this](const char* path, const InstallEntry& entry, ReportStatus s) {
        if (s == CHECK_STARTED)
            OnEntry(path, entry);
        return true;
    };
    return LooseFileCheck(manifest, query, folder.c_str(), status, onEntry);
}

void ContainerlessWork::AddOldManifest(const InstallManifest& old)
{
    // Of several entries with one name, the last one's key is kept.
    for (const InstallEntry& e : old.Entries())
        m_oldKeys[e.name] = e.CKey;
}

bool ContainerlessWork::MatchesEntry(const std::string& path, const InstallEntry& entry, bool deferHash)
{
    uint64_t size = 0;
    if (!IsPlainFile(m_cache.folder.get(), path, &size) || size != entry.CSize)
        return false;
    // With deferHash the matching size is enough for now; the entry is noted in deferred, its
    // content still unhashed.
    if (deferHash) {
        m_cache.deferred.emplace(entry.name, &entry);
        return true;
    }
    Key digest;
    // A file that can't be hashed, also because of a cancel, counts as not matching. The first 16
    // bytes of the content key are compared, and a shorter key matches nothing.
    return m_cache.HashFile(path, &digest) == E_SUCCESS && entry.CKey.size() >= 16 && digest == Key(entry.CKey.data(), 16);
}

uint64_t ContainerlessWork::EstimateTransferSize(const std::string& path, const InstallEntry& entry)
{
    if (m_trustOldManifest || !patchManifest || !oldEncoding)
        return entry.ESize;
    Key digest;
    Key oldEKey;
    ClientPatchManifest::PatchEntry patch;
    // The chain runs from the present file's digest to its old encoded key and on to a patch
    // between the two versions. If any link is missing, the whole encoded size counts: 500 bytes,
    // say, in place of a 40-byte patch.
    if (m_cache.HashFile(path, &digest) == E_SUCCESS && oldEncoding->GetEKey(digest, &oldEKey) == E_SUCCESS &&
        patchManifest->FindPatch(entry.CKey, oldEKey, &patch))
        return patch.patchSize;
    return entry.ESize;
}

void ContainerlessWork::OnEntry(const std::string& path, const InstallEntry& entry)
{
    totalBytes += entry.ESize;
    // entries and paths grow together, so one index names the same file in both. The pointers are
    // kept, so the manifest entries must outlive their use here.
    entries.push_back(&entry);
    paths.push_back(path);
    uint64_t presentSize = 0;
    const bool present = m_checkPresent && IsPlainFile(m_cache.folder.get(), path, &presentSize);
    if (present) {
        auto old = m_oldKeys.find(entry.name);
        const bool defer = (m_trustOldManifest && old != m_oldKeys.end() && old->second == entry.CKey) || m_quickVerify;
        if (MatchesEntry(path, entry, defer)) {
            doneBytes += entry.ESize;
            return;
        }
    }
    if (!m_trustOldManifest)
        transferBytes += EstimateTransferSize(path, entry);
    if (!m_earlyCleanup) {
        diskBytes += entry.CSize;
        return;
    }
    const uint64_t s = entry.CSize;
    // A new file needs its full size free before the old one goes. From zero, a new 100-byte file
    // makes the reserve 100 and leaves headroom 0; a 50-byte file replacing 80 bytes raises the
    // reserve to 150 and leaves 50 + 30 = 80; a new 60-byte file then fits and leaves 20.
    if (m_headroom < s) {
        m_reserve += s - m_headroom;
        m_headroom = s;
    }
    // Net growth, negative when the file shrinks. It is at most s, and headroom is at least s by
    // now, so the result can't fall below zero.
    const int64_t g = present ? int64_t(s) - int64_t(presentSize) : int64_t(s);
    m_headroom = uint64_t(int64_t(m_headroom) - g);
}

void ContainerlessWork::FinishSpaceEstimate()
{
    if (!m_earlyCleanup)
        return;
    // Tops up what is left at the end to the minimum: reserve 150 with headroom 20 becomes 150 +
    // 1048556 = 1048706.
    if (m_headroom < MIN_HEADROOM)
        m_reserve += MIN_HEADROOM - m_headroom;
    // Compared first because the values are unsigned: freeing more than the reserve gives 0 and
    // not a huge number.
    diskBytes = freedBytes < m_reserve ? m_reserve - freedBytes : 0;
}

}  // namespace vaxo
