/*
 * Merges the indexes of several archives into one sorted index, so that a single lookup tells both
 * the archive and the place in it. The archive's position in m_indexKeys is stored in the top
 * bytes of each offset, so the order of that list is part of the data. Create first tries a group
 * file already on disk; failing that, or when given loaded indexes, it runs Merge and then
 * LoadGroupIndex. A non-empty m_loaded means the merge stays in memory, while otherwise the result
 * goes through a temporary file that is renamed into place.
 */
#include "game/vaxo/staticarchiveindexgroup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <queue>

#include <ovk/base/file.h>
#include <ovk/base/md5.h>
#include <platform/file.h>
#include <platform/private_file.h>
#include <platform/process.h>

#include "game/vaxo/repairmarker.h"
#include "util/log.h"
#include "game/vaxo/installpath.h"

namespace vaxo {

namespace {

const char* const kCategory = "StaticArchiveIndexGroup";
const char* const kIndexCategory = "StaticArchiveIndex";
constexpr uint32_t kBlockSizeKb = 4;
// The merged index keeps the first 8 bytes of each MD5, for the blocks and for the table alike,
// and the footer records that width for the reader.
constexpr uint32_t kChecksumBytes = 8;

// Sets apart the temporary files of merges within one process, which share its id.
std::atomic<uint32_t> g_tempCounter{0};

// Writes the low n bytes of v, highest first: 0x1234 with n = 4 becomes 00 00 12 34. Higher bytes
// are dropped without notice, so the field width must already suit the value.
void PutBE(uint8_t* p, uint64_t v, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// One archive's position in the merge.
struct Cursor {
    StaticArchiveIndex* index = nullptr;
    uint32_t block = 0;
    // Indexes both spans and keys, which hold the current block only. It must be below their size
    // whenever the cursor is in the heap, because the heap's comparison reads keys[pos].
    size_t pos = 0;
    std::vector<Span> spans;
    std::vector<Key> keys;
};

// The merged index goes to a buffer, or to a temporary file that is always
// removed at the end (after publishing, the name is gone already). The name
// holds this process's id, so no other writer shares it.
class MergeTarget {
public:
    // The early returns in Merge rely on this to remove a half-written file. It also removes the
    // temporary file when a rename failed because the group file was already there.
    ~MergeTarget()
    {
        Close();
        if (!m_tempPath.empty())
            ovk_unlink(m_tempPath.c_str());
    }
    Error OpenBuffer(uint64_t size)
    {
        m_buffer = std::make_shared<std::vector<uint8_t>>();
        try {
            // Sized in full at once, because Put copies to m_offset without growing the buffer.
            // The parts written must therefore add up to MergedFileSize.
            m_buffer->resize(size);
        } catch (const std::bad_alloc&) {
            return E_INSUFFICIENT_CAPACITY;
        }
        return E_SUCCESS;
    }
    Error OpenFile(const std::string& folder, const Key& groupKey)
    {
        char name[64];
        std::snprintf(name, sizeof(name), "index_group.%u.%u",
                      static_cast<unsigned>(platform::process::CurrentProcessId()), g_tempCounter.fetch_add(1) + 1);
        char path[kPathBufferSize];
        if (!PathOps::Combine(path, folder.c_str(), name)) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'", groupKey);
            return E_FAILURE;
        }
        m_tempPath = path;
        m_fd = platform::private_file::Replace(path, true);
        if (m_fd < 0) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: error opening merged index file '%s': %s", m_tempPath,
                      std::strerror(errno));
            return E_IO_ERROR;
        }
        return E_SUCCESS;
    }
    // E_DISK_FULL or E_IO_ERROR (logged) when the bytes could not be written.
    Error Put(const void* data, size_t size)
    {
        if (m_buffer) {
            std::memcpy(m_buffer->data() + m_offset, data, size);
        } else {
            uint32_t done = 0;
            if (!platform::file::Write(m_fd, data, static_cast<uint32_t>(size), -1, &done)) {
                const uint32_t le = platform::file::GetLastError();
                const bool full = le == platform::file::kErrorDiskFull || le == platform::file::kErrorHandleDiskFull;
                VAXO_LOGA(LOG_ERROR, kCategory, "merge: error writing to the merged index file '%s': %s", m_tempPath,
                          std::strerror(full ? ENOSPC : errno));
                return full ? E_DISK_FULL : E_IO_ERROR;
            }
        }
        m_offset += size;
        return E_SUCCESS;
    }
    void Close()
    {
        if (m_fd >= 0)
            ovk_close(m_fd);
        m_fd = -1;
    }
    const std::string& TempPath() const { return m_tempPath; }
    StaticArchiveIndex::Buffer Buffer() const { return m_buffer; }

private:
    // Set only by OpenBuffer; while it is null, Put writes to m_fd instead.
    std::shared_ptr<std::vector<uint8_t>> m_buffer;
    std::string m_tempPath;
    int m_fd = -1;
    uint64_t m_offset = 0;
};

// The layout of the merged index: the widest size and offset fields of the
// sources, and room for the archive number above the offset.
Error PlanMergedLayout(const std::vector<StaticArchiveIndex*>& sources, const std::vector<Key>& keys,
                       IndexLayout* out, uint32_t* sourceOffsetBytes)
{
    const size_t count = sources.size();
    const uint32_t keyBytes = sources[0]->Layout().keyBytes;
    uint32_t maxOffset = 0;
    uint32_t maxSize = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const IndexLayout& l = sources[i]->Layout();
        if (l.keyBytes != keyBytes) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: key size mismatch for index '%s'", keys[i]);
            return E_DATA_ERROR;
        }
        maxOffset = std::max(maxOffset, l.offsetBytes);
        maxSize = std::max(maxSize, l.sizeBytes);
        total += l.elementCount;
    }
    out->keyBytes = keyBytes;
    out->sizeBytes = maxSize;
    // One byte numbers archives 0 to 255 and a second is added beyond 256 sources. If the widest
    // source offset has 5 bytes, 10 sources give a 6-byte field and 300 give 7. LoadGroupIndex
    // splits the field by the same limit of 256, so the two must change together.
    out->offsetBytes = maxOffset + (count <= 256 ? 1 : 2);
    out->checksumBytes = kChecksumBytes;
    out->blockSizeKb = kBlockSizeKb;
    // The archive number and offset must fit the 64-bit offset field, and the
    // count the footer's 32 bits.
    if (out->offsetBytes > 8 || count > 65536 || total > UINT32_MAX) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: offset field too wide (%d bytes)", out->offsetBytes);
        return E_DATA_ERROR;
    }
    out->elementCount = static_cast<uint32_t>(total);
    out->blockSize = kBlockSizeKb * 1024;
    out->entrySize = out->keyBytes + out->sizeBytes + out->offsetBytes;
    out->entriesPerBlock = out->blockSize / out->entrySize;
    out->numBlocks = static_cast<uint32_t>((total + out->entriesPerBlock - 1) / out->entriesPerBlock);
    *sourceOffsetBytes = maxOffset;
    return E_SUCCESS;
}

// Blocks, one key and one checksum per block, the table checksum and the footer: the same parts in
// the same sizes that Merge hands to Put.
uint64_t MergedFileSize(const IndexLayout& out)
{
    return uint64_t{out.numBlocks} * (out.blockSize + out.keyBytes + kChecksumBytes) + kChecksumBytes +
           kIndexFooterSize;
}

// The blocks of the merged index, entries taken in key order from all
// sources; fills the table of contents. badSource(n) is told of a source
// whose block cannot be read.
Error WriteMergedBlocks(std::vector<Cursor>& cursors, const IndexLayout& out, uint32_t sourceOffsetBytes,
                        MergeTarget& target, std::vector<uint8_t>* tocKeys, std::vector<uint8_t>* tocSums,
                        const std::function<void(uint32_t)>& badSource)
{
    // A priority_queue keeps the greatest element on top, so the comparison is turned round to
    // bring up the smallest key. Equal keys come out by lower archive number and are both kept.
    // This fixed order matters because the group key is a digest that depends on the merged bytes,
    // and the same sources must give the same key again.
    auto greater = [&cursors](uint32_t a, uint32_t b) {
        const Key& ka = cursors[a].keys[cursors[a].pos];
        const Key& kb = cursors[b].keys[cursors[b].pos];
        if (ka != kb)
            return kb < ka;
        return b < a;
    };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(greater)> heap(greater);
    for (uint32_t i = 0; i < cursors.size(); ++i)
        heap.push(i);
    const uint32_t keyBytes = out.keyBytes;
    tocKeys->assign(size_t{out.numBlocks} * keyBytes, 0);
    tocSums->assign(size_t{out.numBlocks} * kChecksumBytes, 0);
    std::vector<uint8_t> block(out.blockSize);
    const uint32_t shift = 8 * sourceOffsetBytes;
    for (uint32_t b = 0; b < out.numBlocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        uint32_t used = 0;
        while (used < out.entriesPerBlock && !heap.empty()) {
            const uint32_t a = heap.top();
            // Taken out before its position changes: the comparison reads the cursors directly,
            // and moving one that is still inside would break the heap's order. It is pushed back
            // once it points at its next entry.
            heap.pop();
            Cursor& c = cursors[a];
            uint8_t* entry = block.data() + size_t{used} * out.entrySize;
            std::memcpy(entry, c.keys[c.pos].data(), keyBytes);
            PutBE(entry + keyBytes, c.spans[c.pos].size, out.sizeBytes);
            // The archive number sits just above the widest source offset. With 4 source bytes,
            // archive 3 and offset 0x1000 give 0x300001000, stored in 5 bytes as 03 00 00 10 00.
            // The planned limit of 8 bytes keeps the shift below 64 bits.
            PutBE(entry + keyBytes + out.sizeBytes, (uint64_t{a} << shift) | c.spans[c.pos].offset, out.offsetBytes);
            // Overwritten by each entry, so the table ends up with the block's last key, which is
            // what FindBlock searches by.
            std::memcpy(tocKeys->data() + size_t{b} * keyBytes, entry, keyBytes);
            ++used;
            if (++c.pos == c.keys.size()) {
                c.pos = 0;
                // A source that has run out is not pushed back, so the heap empties when the last
                // one ends.
                if (++c.block >= c.index->Layout().numBlocks)
                    continue;
                if (c.index->ReadBlockEntries(c.block, &c.spans, &c.keys) == 0) {
                    badSource(a);
                    return E_DATA_ERROR;
                }
            }
            heap.push(a);
        }
        uint8_t digest[16];
        ovk::Md5Digest(digest, block.data(), block.size());
        std::memcpy(tocSums->data() + size_t{b} * kChecksumBytes, digest, kChecksumBytes);
        const Error e = target.Put(block.data(), block.size());
        if (e != E_SUCCESS)
            return e;
    }
    // A source whose blocks hold fewer entries than its count claims leaves
    // padding in the merged index; refuse it rather than publish zero keys.
    return heap.empty() ? E_SUCCESS : E_DATA_ERROR;
}

// The table-of-contents checksum and the self-checked footer.
void MakeMergedTail(const IndexLayout& out, const std::vector<uint8_t>& tocKeys, const std::vector<uint8_t>& tocSums,
                    uint8_t (&tail)[kChecksumBytes + kIndexFooterSize])
{
    std::memset(tail, 0, sizeof(tail));
    ovk::Md5Context md5;
    ovk::Md5Init(&md5);
    // Keys first, then checksums, as Merge writes them; Load hashes the two as one stretch of
    // bytes.
    ovk::Md5Update(&md5, tocKeys.data(), tocKeys.size());
    ovk::Md5Update(&md5, tocSums.data(), tocSums.size());
    uint8_t digest[16];
    ovk::Md5Final(&md5, digest);
    std::memcpy(tail, digest, kChecksumBytes);
    uint8_t* footer = tail + kChecksumBytes;
    footer[0] = 1;
    footer[3] = static_cast<uint8_t>(kBlockSizeKb);
    footer[4] = static_cast<uint8_t>(out.offsetBytes);
    footer[5] = static_cast<uint8_t>(out.sizeBytes);
    footer[6] = static_cast<uint8_t>(out.keyBytes);
    footer[7] = static_cast<uint8_t>(kChecksumBytes);
    for (int i = 0; i < 4; ++i)
        footer[8 + i] = static_cast<uint8_t>(out.elementCount >> (8 * i));
    // Must come after the other footer fields are set and while bytes 12 to 19 are still zero from
    // the memset, because ParseFooter clears those bytes before it hashes.
    ovk::Md5Digest(digest, footer, kIndexFooterSize);
    std::memcpy(footer + 12, digest, 8);
}

}  // namespace

// Returns an empty string for an unusable key or a path that cannot be combined, and callers test
// for that. The longest key, 16 bytes, needs 32 hex digits, ".index" and a terminator, 39 of the
// 64 bytes.
std::string StaticArchiveIndexGroup::IndexPath(const Key& key) const
{
    if (key.empty() || key.size() > 16)
        return {};
    char name[64];
    key.ToHex(name);
    std::strcat(name, ".index");
    char path[kPathBufferSize];
    if (!PathOps::Combine(path, m_options.folder.c_str(), name))
        return {};
    return path;
}

// With loaded given, its entries must be open and match indexKeys by position, and no group file
// is looked for. The group key may be empty when the sources are on disk; PublishMerged then fills
// in the computed one. *out is set only on success.
Error StaticArchiveIndexGroup::Create(StaticArchiveIndexGroupPtr* out, const Key& groupKey, const Key* indexKeys,
                                      size_t count, StaticArchiveIndex* const* loaded, const Options& options)
{
    if (count == 0 || !indexKeys) {
        VAXO_LOG(LOG_ERROR, kCategory, "invalid argument in 'Create()'");
        return E_INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < count; ++i) {
        if (indexKeys[i].empty() || indexKeys[i].size() > 16) {
            VAXO_LOGA(LOG_ERROR, kCategory, "invalid index key; indexKeys[%d] = %s", static_cast<unsigned long>(i),
                      indexKeys[i]);
            return E_INVALID_ARGUMENT;
        }
        if (loaded && (!loaded[i] || !loaded[i]->IsOpen())) {
            VAXO_LOG(LOG_ERROR, kCategory, "invalid argument in 'Create()'");
            return E_INVALID_ARGUMENT;
        }
    }
    if (groupKey.size() > 16) {
        VAXO_LOGA(LOG_ERROR, kCategory, "invalid group key '%s'", groupKey);
        return E_INVALID_ARGUMENT;
    }
    StaticArchiveIndexGroupPtr group(new StaticArchiveIndexGroup());
    group->m_options = options;
    group->m_groupKey = groupKey;
    group->m_indexKeys.assign(indexKeys, indexKeys + count);
    if (loaded)
        group->m_loaded.assign(loaded, loaded + count);
    if (!loaded && group->LoadGroupIndex() == E_SUCCESS) {
        *out = group;
        return E_SUCCESS;
    }
    if (!loaded)
        VAXO_LOGA(LOG_INFO, kCategory, "failed to load group index '%s', re-merging indices", groupKey);
    Error e = group->Merge();
    // The fresh merge is opened like any stored group index, so it passes the same checks and
    // m_archiveShift is set in one place.
    if (e == E_SUCCESS)
        e = group->LoadGroupIndex();
    if (e != E_SUCCESS)
        return e;
    *out = group;
    return E_SUCCESS;
}

Error StaticArchiveIndexGroup::LoadGroupIndex()
{
    if (m_groupKey.empty()) {
        VAXO_LOG(LOG_ERROR, kCategory, "empty group key");
        return E_FAILURE;
    }
    const std::string path = IndexPath(m_groupKey);
    if (path.empty()) {
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to generate index path for group key '%s'", m_groupKey);
        return E_FAILURE;
    }
    StaticArchiveIndexPtr index(new StaticArchiveIndex());
    const bool memory = !m_loaded.empty();
    const Error e = memory ? index->OpenFromMemory(m_groupBuffer, m_groupKey)
                           : index->Open(m_options.folder.c_str(), m_groupKey);
    if (e != E_SUCCESS) {
        VAXO_LOGA(LOG_INFO, kIndexCategory, "failed to load group index '%s': %s", m_groupKey, e);
        // A group held in memory never touches the disk.
        if (!memory)
            ovk_unlink(path.c_str());
        // With the unusable file gone, the merge that follows in Create can put a new one under
        // the same name.
        return e;
    }
    const uint32_t offsetBytes = index->Layout().offsetBytes;
    const bool wide = m_indexKeys.size() > 256;
    // The field needs the bytes of the archive number plus at least one for the offset itself; a
    // narrower one cannot come from a merge of this many sources.
    if (offsetBytes < (wide ? 3u : 2u)) {
        VAXO_LOGA(LOG_ERROR, kIndexCategory,
                  wide ? "offset bytes size is invalid %d < 3" : "offset bytes size is invalid %d < 2", offsetBytes);
        return E_DATA_ERROR;
    }
    // Counted in bytes, not bits: a 5-byte field with up to 256 archives gives 4.
    m_archiveShift = offsetBytes - (wide ? 2 : 1);
    m_groupIndex = index;
    return E_SUCCESS;
}

// The loop goes on past missing and damaged indexes, so one pass deletes the damaged ones it meets
// rather than one per attempt. Damage outranks absence in the result. The raw pointers in sources
// borrow from opened, which must live as long as they are used; for loaded indexes opened stays
// empty.
Error StaticArchiveIndexGroup::OpenSources(std::vector<StaticArchiveIndexPtr>* opened,
                                           std::vector<StaticArchiveIndex*>* sources)
{
    const size_t count = m_indexKeys.size();
    if (!m_loaded.empty()) {
        *sources = m_loaded;
        return E_SUCCESS;
    }
    bool notFound = false;
    bool broken = false;
    opened->resize(count);
    sources->assign(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
        const std::string path = IndexPath(m_indexKeys[i]);
        if (path.empty()) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for index '%s'", m_indexKeys[i]);
            return E_FAILURE;
        }
        (*opened)[i] = StaticArchiveIndexPtr(new StaticArchiveIndex());
        const Error e = (*opened)[i]->Open(m_options.folder.c_str(), m_indexKeys[i]);
        if (e == E_NOT_FOUND) {
            VAXO_LOGA(LOG_DEBUG, kCategory, "merge: index '%s' not found in '%s': %s", m_indexKeys[i],
                      m_options.folder, e);
            notFound = true;
        } else if (e != E_SUCCESS) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: base index '%s' in '%s': %s", m_indexKeys[i], m_options.folder,
                      e);
            ovk_unlink(path.c_str());
            broken = true;
        }
        (*sources)[i] = (*opened)[i].get();
    }
    if (broken)
        return E_DATA_ERROR;
    return notFound ? E_NOT_FOUND : E_SUCCESS;
}

void StaticArchiveIndexGroup::DropBrokenSource(size_t index) const
{
    VAXO_LOGA(LOG_ERROR, kCategory, "merge: error reading entry from index '%s' (%s)", m_indexKeys[index],
              IndexPath(m_indexKeys[index]));
    // A file that fails is fetched again next time; a loaded index is the caller's.
    if (m_loaded.empty())
        ovk_unlink(IndexPath(m_indexKeys[index]).c_str());
}

// Compares the computed key with the requested one before the file gets its final name, so a merge
// of other contents never lands under this group's key. An empty group key takes the computed one,
// which also decides the file name.
Error StaticArchiveIndexGroup::PublishMerged(const std::string& tempPath, const Key& computed)
{
    if (m_groupKey.empty()) {
        m_groupKey = computed;
    } else if (m_groupKey != computed) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: group index key mismatch (actual = '%s', expected = '%s')", computed,
                  m_groupKey);
        return E_DATA_ERROR;
    }
    const std::string finalPath = IndexPath(m_groupKey);
    if (finalPath.empty()) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'", m_groupKey);
        return E_FAILURE;
    }
    if (ovk_rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        // Saved at once, since the access check below may change errno before the message is
        // logged.
        const int e = errno;
        // Another process may have finished the same merge meanwhile.
        if (ovk_access(finalPath.c_str(), ovk::kAccessRead) == 0)
            return E_SUCCESS;
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to rename group index file '%s' -> '%s': %s", tempPath,
                  finalPath, std::strerror(e));
        return E_FAILURE;
    }
    return E_SUCCESS;
}

Error StaticArchiveIndexGroup::Merge()
{
    const bool memory = !m_loaded.empty();
    std::vector<StaticArchiveIndexPtr> opened;
    std::vector<StaticArchiveIndex*> sources;
    Error e = OpenSources(&opened, &sources);
    if (e != E_SUCCESS)
        return e;
    IndexLayout out;
    uint32_t sourceOffsetBytes = 0;
    e = PlanMergedLayout(sources, m_indexKeys, &out, &sourceOffsetBytes);
    if (e != E_SUCCESS)
        return e;
    std::vector<Cursor> cursors(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        cursors[i].index = sources[i];
        // Loads the first block of each source. The heap compares keys[0] as soon as cursors are
        // pushed, so a source that yields no entry has to stop the merge here.
        if (sources[i]->ReadBlockEntries(0, &cursors[i].spans, &cursors[i].keys) == 0) {
            DropBrokenSource(i);
            return E_DATA_ERROR;
        }
    }
    MergeTarget target;
    e = memory ? target.OpenBuffer(MergedFileSize(out)) : target.OpenFile(m_options.folder, m_groupKey);
    if (e != E_SUCCESS)
        return e;
    std::vector<uint8_t> tocKeys;
    std::vector<uint8_t> tocSums;
    e = WriteMergedBlocks(cursors, out, sourceOffsetBytes, target, &tocKeys, &tocSums,
                          [this](uint32_t a) { DropBrokenSource(a); });
    if (e != E_SUCCESS)
        return e;
    uint8_t tail[kChecksumBytes + kIndexFooterSize];
    MakeMergedTail(out, tocKeys, tocSums, tail);
    // The table can only follow the blocks, as its keys and checksums are known once they are
    // written. Load expects this order: keys, checksums, then the tail.
    for (const std::vector<uint8_t>* part : {&tocKeys, &tocSums}) {
        e = target.Put(part->data(), part->size());
        if (e != E_SUCCESS)
            return e;
    }
    e = target.Put(tail, sizeof(tail));
    if (e != E_SUCCESS)
        return e;
    if (memory) {
        // No key is compared here; LoadGroupIndex does that when it opens the buffer with
        // m_groupKey.
        m_groupBuffer = target.Buffer();
        return E_SUCCESS;
    }
    uint8_t keyDigest[16];
    // Covers the same bytes that Load digests, so the result is the key under which the index will
    // open. The file is closed before it is renamed.
    ovk::Md5Digest(keyDigest, tail, sizeof(tail));
    target.Close();
    return PublishMerged(target.TempPath(), Key(keyDigest, 16));
}

Error StaticArchiveIndexGroup::Find(Span* span, Key* archiveKey, const Key& key)
{
    if (!m_groupIndex)
        return E_FAILURE;
    Span found;
    const Error e = m_groupIndex->Find(&found, key);
    if (e == E_SUCCESS) {
        // Undoes the packing of the merge: with a shift of 4 bytes, 0x300001000 gives archive 3,
        // and the mask below leaves offset 0x1000. A shift of 64 bits would be undefined in C++,
        // hence the test for 8 bytes.
        const uint64_t archive = m_archiveShift >= 8 ? 0 : found.offset >> (8 * m_archiveShift);
        // A number past the end of the list means the index does not fit these archives; span and
        // archiveKey are left untouched.
        if (archive >= m_indexKeys.size())
            return E_DATA_ERROR;
        *archiveKey = m_indexKeys[archive];
        span->offset = m_archiveShift >= 8 ? found.offset : found.offset & ((uint64_t{1} << (8 * m_archiveShift)) - 1);
        span->size = found.size;
        return E_SUCCESS;
    }
    // Only a block that could not be read or did not match its checksum asks for repair. A key
    // that is simply absent does not, and an empty repairFolder turns the marker off.
    if ((e == E_DATA_ERROR || e == E_IO_ERROR) && !m_options.repairFolder.empty())
        WriteRepairMarker(m_options.repairFolder.c_str(), 2);
    return e;
}

}  // namespace vaxo
