#include "game/vaxo/staticarchiveindexgroup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
constexpr uint32_t kChecksumBytes = 8;

std::atomic<uint32_t> g_tempCounter{0};

void PutBE(uint8_t* p, uint64_t v, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// One archive's position in the merge.
struct Cursor {
    StaticArchiveIndex* index = nullptr;
    uint32_t block = 0;
    size_t pos = 0;
    std::vector<Span> spans;
    std::vector<Key> keys;
};

// The merged index goes to a file or to a buffer.
class Output {
public:
    explicit Output(uint8_t* buffer) : m_buffer(buffer) {}
    explicit Output(int fd) : m_fd(fd) {}
    bool Put(const void* data, size_t size)
    {
        if (m_buffer) {
            std::memcpy(m_buffer + m_offset, data, size);
        } else {
            uint32_t done = 0;
            if (!platform::file::Write(m_fd, data, static_cast<uint32_t>(size), -1, &done))
                return false;
        }
        m_offset += size;
        return true;
    }

private:
    uint8_t* m_buffer = nullptr;
    int m_fd = -1;
    uint64_t m_offset = 0;
};

}  // namespace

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
        return e;
    }
    const uint32_t offsetBytes = index->Layout().offsetBytes;
    const bool wide = m_indexKeys.size() > 256;
    if (offsetBytes < (wide ? 3u : 2u)) {
        VAXO_LOGA(LOG_ERROR, kIndexCategory,
                  wide ? "offset bytes size is invalid %d < 3" : "offset bytes size is invalid %d < 2", offsetBytes);
        return E_DATA_ERROR;
    }
    m_archiveShift = offsetBytes - (wide ? 2 : 1);
    m_groupIndex = index;
    return E_SUCCESS;
}

Error StaticArchiveIndexGroup::Merge()
{
    const size_t count = m_indexKeys.size();
    const bool memory = !m_loaded.empty();
    std::vector<StaticArchiveIndexPtr> opened;
    std::vector<StaticArchiveIndex*> sources(count, nullptr);
    if (memory) {
        sources = m_loaded;
    } else {
        bool notFound = false;
        bool broken = false;
        opened.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const std::string path = IndexPath(m_indexKeys[i]);
            if (path.empty()) {
                VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for index '%s'", m_indexKeys[i]);
                return E_FAILURE;
            }
            opened[i] = StaticArchiveIndexPtr(new StaticArchiveIndex());
            const Error e = opened[i]->Open(m_options.folder.c_str(), m_indexKeys[i]);
            if (e == E_NOT_FOUND) {
                VAXO_LOGA(LOG_DEBUG, kCategory, "merge: index '%s' not found in '%s': %s", m_indexKeys[i],
                          m_options.folder, e);
                notFound = true;
            } else if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory, "merge: base index '%s' in '%s': %s", m_indexKeys[i],
                          m_options.folder, e);
                ovk_unlink(path.c_str());
                broken = true;
            }
            sources[i] = opened[i].get();
        }
        if (broken)
            return E_DATA_ERROR;
        if (notFound)
            return E_NOT_FOUND;
    }

    const uint32_t keyBytes = sources[0]->Layout().keyBytes;
    uint32_t maxOffset = 0;
    uint32_t maxSize = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const IndexLayout& l = sources[i]->Layout();
        if (l.keyBytes != keyBytes) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: key size mismatch for index '%s'", m_indexKeys[i]);
            return E_DATA_ERROR;
        }
        maxOffset = std::max(maxOffset, l.offsetBytes);
        maxSize = std::max(maxSize, l.sizeBytes);
        total += l.elementCount;
    }
    IndexLayout out;
    out.keyBytes = keyBytes;
    out.sizeBytes = maxSize;
    out.offsetBytes = maxOffset + (count <= 256 ? 1 : 2);
    out.checksumBytes = kChecksumBytes;
    out.blockSizeKb = kBlockSizeKb;
    // The archive number and offset must fit the 64-bit offset field, and the
    // count the footer's 32 bits.
    if (out.offsetBytes > 8 || count > 65536 || total > UINT32_MAX) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: offset field too wide (%d bytes)", out.offsetBytes);
        return E_DATA_ERROR;
    }
    out.elementCount = static_cast<uint32_t>(total);
    out.blockSize = kBlockSizeKb * 1024;
    out.entrySize = out.keyBytes + out.sizeBytes + out.offsetBytes;
    out.entriesPerBlock = out.blockSize / out.entrySize;
    out.numBlocks = static_cast<uint32_t>((total + out.entriesPerBlock - 1) / out.entriesPerBlock);
    const uint64_t fileSize =
        uint64_t{out.numBlocks} * (out.blockSize + out.keyBytes + kChecksumBytes) + kChecksumBytes + kIndexFooterSize;

    std::vector<Cursor> cursors(count);
    for (size_t i = 0; i < count; ++i) {
        cursors[i].index = sources[i];
        if (sources[i]->ReadBlockEntries(0, &cursors[i].spans, &cursors[i].keys) == 0) {
            if (!memory)
                ovk_unlink(IndexPath(m_indexKeys[i]).c_str());
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: error reading entry from index '%s' (%s)", m_indexKeys[i],
                      IndexPath(m_indexKeys[i]));
            return E_DATA_ERROR;
        }
    }
    auto greater = [&cursors](uint32_t a, uint32_t b) {
        const Key& ka = cursors[a].keys[cursors[a].pos];
        const Key& kb = cursors[b].keys[cursors[b].pos];
        if (ka != kb)
            return kb < ka;
        return b < a;
    };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(greater)> heap(greater);
    for (uint32_t i = 0; i < count; ++i)
        heap.push(i);

    std::shared_ptr<std::vector<uint8_t>> buffer;
    std::string tempPath;
    int fd = -1;
    if (memory) {
        buffer = std::make_shared<std::vector<uint8_t>>();
        try {
            buffer->resize(fileSize);
        } catch (const std::bad_alloc&) {
            return E_INSUFFICIENT_CAPACITY;
        }
    } else {
        char name[64];
        std::snprintf(name, sizeof(name), "index_group.%u.%u", static_cast<unsigned>(platform::process::CurrentProcessId()),
                      g_tempCounter.fetch_add(1) + 1);
        char path[kPathBufferSize];
        if (!PathOps::Combine(path, m_options.folder.c_str(), name)) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'", m_groupKey);
            return E_FAILURE;
        }
        tempPath = path;
        fd = platform::private_file::Replace(path, true);
        if (fd < 0) {
            VAXO_LOGA(LOG_ERROR, kCategory, "merge: error opening merged index file '%s': %s", tempPath,
                      std::strerror(errno));
            return E_IO_ERROR;
        }
    }
    Output sink = memory ? Output(buffer->data()) : Output(fd);
    auto writeFailed = [&]() {
        const uint32_t le = platform::file::GetLastError();
        const bool full = le == platform::file::kErrorDiskFull || le == platform::file::kErrorHandleDiskFull;
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: error writing to the merged index file '%s': %s", tempPath,
                  std::strerror(full ? ENOSPC : errno));
        ovk_close(fd);
        ovk_unlink(tempPath.c_str());
        return full ? E_DISK_FULL : E_IO_ERROR;
    };

    std::vector<uint8_t> tocKeys(size_t{out.numBlocks} * keyBytes);
    std::vector<uint8_t> tocSums(size_t{out.numBlocks} * kChecksumBytes);
    std::vector<uint8_t> block(out.blockSize);
    const uint32_t shift = 8 * maxOffset;
    for (uint32_t b = 0; b < out.numBlocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        uint32_t used = 0;
        while (used < out.entriesPerBlock && !heap.empty()) {
            const uint32_t a = heap.top();
            heap.pop();
            Cursor& c = cursors[a];
            uint8_t* entry = block.data() + size_t{used} * out.entrySize;
            std::memcpy(entry, c.keys[c.pos].data(), keyBytes);
            PutBE(entry + keyBytes, c.spans[c.pos].size, out.sizeBytes);
            PutBE(entry + keyBytes + out.sizeBytes, (uint64_t{a} << shift) | c.spans[c.pos].offset, out.offsetBytes);
            std::memcpy(tocKeys.data() + size_t{b} * keyBytes, entry, keyBytes);
            ++used;
            if (++c.pos == c.keys.size()) {
                c.pos = 0;
                if (++c.block >= c.index->Layout().numBlocks)
                    continue;
                if (c.index->ReadBlockEntries(c.block, &c.spans, &c.keys) == 0) {
                    VAXO_LOGA(LOG_ERROR, kCategory, "merge: error reading entry from index '%s' (%s)",
                              m_indexKeys[a], IndexPath(m_indexKeys[a]));
                    if (!memory) {
                        ovk_unlink(IndexPath(m_indexKeys[a]).c_str());
                        ovk_close(fd);
                        ovk_unlink(tempPath.c_str());
                    }
                    return E_DATA_ERROR;
                }
            }
            heap.push(a);
        }
        uint8_t digest[16];
        ovk::Md5Digest(digest, block.data(), block.size());
        std::memcpy(tocSums.data() + size_t{b} * kChecksumBytes, digest, kChecksumBytes);
        if (!sink.Put(block.data(), block.size()))
            return writeFailed();
    }
    // A source whose blocks hold fewer entries than its count claims leaves
    // padding in the merged index; refuse it rather than publish zero keys.
    if (!heap.empty()) {
        if (!memory) {
            ovk_close(fd);
            ovk_unlink(tempPath.c_str());
        }
        return E_DATA_ERROR;
    }
    uint8_t tail[kChecksumBytes + kIndexFooterSize] = {};
    {
        ovk::Md5Context md5;
        ovk::Md5Init(&md5);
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
        footer[6] = static_cast<uint8_t>(keyBytes);
        footer[7] = static_cast<uint8_t>(kChecksumBytes);
        for (int i = 0; i < 4; ++i)
            footer[8 + i] = static_cast<uint8_t>(out.elementCount >> (8 * i));
        ovk::Md5Digest(digest, footer, kIndexFooterSize);
        std::memcpy(footer + 12, digest, 8);
    }
    if (!sink.Put(tocKeys.data(), tocKeys.size()) || !sink.Put(tocSums.data(), tocSums.size())
        || !sink.Put(tail, sizeof(tail)))
        return writeFailed();
    uint8_t keyDigest[16];
    ovk::Md5Digest(keyDigest, tail, sizeof(tail));
    const Key computed(keyDigest, 16);
    if (memory) {
        m_groupBuffer = buffer;
        return E_SUCCESS;
    }
    ovk_close(fd);
    if (m_groupKey.empty()) {
        m_groupKey = computed;
    } else if (m_groupKey != computed) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: group index key mismatch (actual = '%s', expected = '%s')", computed,
                  m_groupKey);
        ovk_unlink(tempPath.c_str());
        return E_DATA_ERROR;
    }
    const std::string finalPath = IndexPath(m_groupKey);
    if (finalPath.empty()) {
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to generate index path for group key '%s'", m_groupKey);
        ovk_unlink(tempPath.c_str());
        return E_FAILURE;
    }
    if (ovk_rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        const int e = errno;
        ovk_unlink(tempPath.c_str());
        // Another process may have finished the same merge meanwhile.
        if (ovk_access(finalPath.c_str(), ovk::kAccessRead) == 0)
            return E_SUCCESS;
        VAXO_LOGA(LOG_ERROR, kCategory, "merge: failed to rename group index file '%s' -> '%s': %s", tempPath,
                  finalPath, std::strerror(e));
        return E_FAILURE;
    }
    return E_SUCCESS;
}

Error StaticArchiveIndexGroup::Find(Span* span, Key* archiveKey, const Key& key)
{
    if (!m_groupIndex)
        return E_FAILURE;
    Span found;
    const Error e = m_groupIndex->Find(&found, key);
    if (e == E_SUCCESS) {
        const uint64_t archive = m_archiveShift >= 8 ? 0 : found.offset >> (8 * m_archiveShift);
        if (archive >= m_indexKeys.size())
            return E_DATA_ERROR;
        *archiveKey = m_indexKeys[archive];
        span->offset = m_archiveShift >= 8 ? found.offset : found.offset & ((uint64_t{1} << (8 * m_archiveShift)) - 1);
        span->size = found.size;
        return E_SUCCESS;
    }
    if ((e == E_DATA_ERROR || e == E_IO_ERROR) && !m_options.repairFolder.empty())
        WriteRepairMarker(m_options.repairFolder.c_str(), 2);
    return e;
}

}  // namespace vaxo
