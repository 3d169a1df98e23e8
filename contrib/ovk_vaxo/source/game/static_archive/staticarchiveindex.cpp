/*
 * Opens an archive index from disk or memory and finds where a key's data lies. The index is a run
 * of fixed-size blocks of sorted entries, then a table with one key and one checksum per block, a
 * checksum of that table, and a footer. Both ways of opening end in Load, which checks the tail
 * and the table before the layout is kept. A lookup searches the table in memory, then reads one
 * block through LoadBlock, which compares it with its checksum. A failed open leaves the object
 * closed.
 */
#include "game/vaxo/staticarchiveindex.h"

#include <cstring>
#include <new>

#include <ovk/base/md5.h>

#include "game/vaxo/filetree.h"
#include "game/vaxo/memoryfile.h"
#include "util/bigendian.h"
#include "util/log.h"
#include "game/vaxo/installpath.h"

namespace vaxo {

namespace {

const char* const kCategory = "StaticArchiveIndex";

// Read may deliver fewer bytes than asked, so the loop goes on until size is used up. A read of
// zero bytes counts as failure, which ends the loop at the end of the file; the buffer may then be
// partly filled.
bool ReadExactly(IFile* file, void* buffer, uint64_t size)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (size) {
        uint64_t n = size;
        if (file->Read(out, &n) != E_SUCCESS || n == 0)
            return false;
        out += n;
        size -= n;
    }
    return true;
}

}  // namespace

Error StaticArchiveIndex::ParseFooter(const uint8_t footer[kIndexFooterSize], IndexLayout* layout)
{
    if (footer[0] != 1)
        return E_NOT_AVAILABLE;
    uint8_t copy[kIndexFooterSize];
    std::memcpy(copy, footer, sizeof(copy));
    // The footer's own hash was taken with its eight bytes set to zero, so they are cleared in a
    // copy before hashing.
    std::memset(copy + 12, 0, 8);
    uint8_t digest[16];
    ovk::Md5Digest(digest, copy, sizeof(copy));
    if (std::memcmp(digest, footer + 12, 8) != 0)
        return E_NOT_AVAILABLE;
    IndexLayout l;
    l.blockSizeKb = footer[3];
    l.offsetBytes = footer[4];
    l.sizeBytes = footer[5];
    l.keyBytes = footer[6];
    l.checksumBytes = footer[7];
    // The count is little-endian, unlike the sizes and offsets inside the entries, which are
    // big-endian.
    l.elementCount = footer[8] | (footer[9] << 8) | (footer[10] << 16) | (static_cast<uint32_t>(footer[11]) << 24);
    // Widths are bounded before anything is sized or copied by them: keys fit a
    // Key and the look-up's prefix rule, numbers fit 64 bits.
    if (l.checksumBytes > 16 || l.keyBytes < 9 || l.keyBytes > 16 || l.sizeBytes < 1 || l.sizeBytes > 8
        || l.offsetBytes < 1 || l.offsetBytes > 8 || l.blockSizeKb == 0)
        return E_NOT_AVAILABLE;
    l.blockSize = l.blockSizeKb * 1024u;
    l.entrySize = l.keyBytes + l.sizeBytes + l.offsetBytes;
    if (l.entrySize > l.blockSize)
        return E_NOT_AVAILABLE;
    l.entriesPerBlock = l.blockSize / l.entrySize;
    // Rounds up so that a partly filled last block counts. With 16-byte keys and 4-byte sizes and
    // offsets an entry takes 24 bytes, a 4 KB block holds 170, and 1000 entries need (1000 + 169)
    // / 170 = 6 blocks. The sum is done in 64 bits because a count near the 32-bit limit would
    // wrap.
    l.numBlocks = static_cast<uint32_t>((uint64_t{l.elementCount} + l.entriesPerBlock - 1) / l.entriesPerBlock);
    *layout = l;
    return E_SUCCESS;
}

// The file goes before the buffer, since a memory file was made over the buffer's bytes. Both open
// methods call this first, so even a rejected argument leaves the previous index closed.
void StaticArchiveIndex::Close()
{
    m_layout = IndexLayout{};
    m_toc.clear();
    m_toc.shrink_to_fit();
    m_checked.Reset(0);
    if (m_file) {
        m_file->Close();
        m_file = nullptr;
    }
    m_buffer.reset();
}

Error StaticArchiveIndex::Open(const char* folder, const Key& key)
{
    Close();
    if (key.size() != 16) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Failed to load the index file - %s", key);
        return E_INVALID_ARGUMENT;
    }
    char name[64];
    key.ToHex(name);
    std::strcat(name, ".index");
    char path[kPathBufferSize];
    if (!PathOps::Combine(path, folder, name)) {
        VAXO_LOGA(LOG_ERROR, kCategory, "The path concatenation failed - %s + %s", folder, name);
        return E_INVALID_ARGUMENT;
    }
    // Lives for this call only: no file it opens keeps a reference to it.
    FileTree tree("");
    FilePtr file;
    const Error e = tree.OpenFile(&file, path, OPEN_READ);
    // A missing file keeps its own code because the group deletes files that fail in other ways.
    if (e != E_SUCCESS)
        return e == E_NOT_FOUND ? E_NOT_FOUND : E_IO_ERROR;
    m_file = file;
    const Error le = Load(key);
    if (le != E_SUCCESS)
        Close();
    return le;
}

Error StaticArchiveIndex::OpenFromMemory(Buffer buffer, const Key& key)
{
    Close();
    if (key.size() != 16) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Failed to load the index file - %s", key);
        return E_INVALID_ARGUMENT;
    }
    if (!buffer)
        return E_INVALID_ARGUMENT;
    m_buffer = std::move(buffer);
    m_file = FilePtr(MemoryFile::Create(const_cast<uint8_t*>(m_buffer->data()), m_buffer->size(), true, true, false));
    if (!m_file) {
        Close();
        return E_INSUFFICIENT_CAPACITY;
    }
    const Error le = Load(key);
    if (le != E_SUCCESS)
        Close();
    return le;
}

Error StaticArchiveIndex::Load(const Key& expected)
{
    uint8_t tail[36];
    uint64_t fileSize = 0;
    if (GetFileSize(m_file.get(), &fileSize) != E_SUCCESS || fileSize < kIndexFooterSize + 4)
        return E_NOT_AVAILABLE;
    const size_t tailSize = fileSize < 36 ? static_cast<size_t>(fileSize) : 36;
    int64_t pos = static_cast<int64_t>(fileSize - tailSize);
    if (m_file->Seek(&pos, 0) != E_SUCCESS || !ReadExactly(m_file.get(), tail, tailSize))
        return E_NOT_AVAILABLE;
    const uint8_t* footer = tail + tailSize - kIndexFooterSize;
    IndexLayout layout;
    if (ParseFooter(footer, &layout) != E_SUCCESS)
        return E_NOT_AVAILABLE;
    const uint32_t h = layout.checksumBytes;
    if (h + kIndexFooterSize > tailSize)
        return E_NOT_AVAILABLE;
    if (!expected.empty()) {
        uint8_t digest[16];
        // The index key is the MD5 of the table checksum and the footer together. The key thus
        // covers the tail, the tail covers the table, and the table covers the blocks.
        ovk::Md5Digest(digest, tail + tailSize - kIndexFooterSize - h, h + kIndexFooterSize);
        if (expected.size() > 16 || std::memcmp(digest, expected.data(), expected.size()) != 0)
            return E_NOT_AVAILABLE;
    }
    const uint64_t n = layout.numBlocks;
    const uint64_t tocSize = n * (layout.keyBytes + h);
    // The size must match exactly, which also keeps a large count in the footer from asking for a
    // table bigger than the file.
    if (fileSize != n * layout.blockSize + tocSize + h + kIndexFooterSize)
        return E_NOT_AVAILABLE;
    int64_t tocPos = static_cast<int64_t>(n * layout.blockSize);
    if (m_file->Seek(&tocPos, 0) != E_SUCCESS)
        return E_NOT_AVAILABLE;
    std::vector<uint8_t> toc(tocSize + h);
    if (!ReadExactly(m_file.get(), toc.data(), toc.size()))
        return E_IO_ERROR;
    uint8_t digest[16];
    ovk::Md5Digest(digest, toc.data(), tocSize);
    if (std::memcmp(digest, toc.data() + tocSize, h) != 0)
        return E_NOT_AVAILABLE;
    toc.resize(tocSize);
    m_toc = std::move(toc);
    m_checked.Reset(layout.numBlocks);
    m_layout = layout;
    return E_SUCCESS;
}

// Binary search for the first block whose table key is not below the wanted one. That key is the
// block's last, so with last keys 10, 20 and 30 a search for 15 gives block 1, and one for 35
// gives 3, the block count, which Find takes as not found. A shortened key compares only its own
// bytes, and a block whose last key starts with them is returned at once.
uint32_t StaticArchiveIndex::FindBlock(const uint8_t* key, size_t length) const
{
    const size_t n = std::min<size_t>(length, m_layout.keyBytes);
    uint32_t low = 0;
    uint32_t high = m_layout.numBlocks;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const int c = std::memcmp(m_toc.data() + size_t{mid} * m_layout.keyBytes, key, n);
        if (c == 0)
            return mid;
        if (c > 0)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

Error StaticArchiveIndex::LoadBlock(uint32_t block, uint8_t* buffer)
{
    const uint32_t bs = m_layout.blockSize;
    {
        // The file position is shared, so seek and read stay under one lock, or two callers could
        // get each other's blocks. Hashing runs outside it, on the caller's buffer.
        std::lock_guard<std::mutex> hold(m_lock);
        int64_t offset = static_cast<int64_t>(uint64_t{block} * bs);
        uint64_t size = 0;
        GetFileSize(m_file.get(), &size);
        Error e = m_file->Seek(&offset, 0);
        if (e != E_SUCCESS) {
            VAXO_LOGA(LOG_ERROR, kCategory, "LoadBlock: Seek failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d",
                      m_file->GetName(), e, size, uint64_t{block} * bs, block, bs);
            return E_IO_ERROR;
        }
        uint64_t got = 0;
        while (got < bs) {
            uint64_t n = bs - got;
            e = m_file->Read(buffer + got, &n);
            if (e != E_SUCCESS || n == 0)
                break;
            got += n;
        }
        if (got != bs) {
            VAXO_LOGA(LOG_ERROR, kCategory, "LoadBlock: Read failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d, rs:%d",
                      m_file->GetName(), e, size, uint64_t{block} * bs, block, bs, got);
            return E_IO_ERROR;
        }
    }
    // The index file does not change while it is open: a block that matched
    // once needs no second hash.
    if (m_checked.IsChecked(block))
        return E_SUCCESS;
    uint8_t digest[16];
    ovk::Md5Digest(digest, buffer, bs);
    const uint8_t* expected = m_toc.data() + size_t{m_layout.numBlocks} * m_layout.keyBytes
                              + size_t{block} * m_layout.checksumBytes;
    if (std::memcmp(digest, expected, m_layout.checksumBytes) != 0)
        return E_DATA_ERROR;
    m_checked.MarkChecked(block);
    return E_SUCCESS;
}

// With 1000 entries at 170 per block, block 5 starts at entry 850 and holds 150, and block 6 would
// hold 0. Without this limit the padding of the last block would be read as entries.
uint32_t StaticArchiveIndex::EntriesInBlock(uint32_t block) const
{
    const uint64_t before = uint64_t{block} * m_layout.entriesPerBlock;
    const uint64_t left = m_layout.elementCount > before ? m_layout.elementCount - before : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(left, m_layout.entriesPerBlock));
}

// A key shorter than the stored ones matches by prefix and the first hit wins; fullKey, if given,
// then receives the complete key. Bytes beyond the stored key length are ignored. On failure span
// and fullKey are left alone.
Error StaticArchiveIndex::Find(Span* span, const Key& key, Key* fullKey)
{
    if (key.size() < 9)
        return E_INVALID_KEY_FORMAT;
    if (!m_file)
        return E_NOT_AVAILABLE;
    const uint32_t block = FindBlock(key.data(), key.size());
    if (block >= m_layout.numBlocks)
        return E_NOT_FOUND;
    std::vector<uint8_t> buffer(m_layout.blockSize);
    const Error e = LoadBlock(block, buffer.data());
    if (e != E_SUCCESS)
        return e;
    const size_t n = std::min<size_t>(key.size(), m_layout.keyBytes);
    const uint32_t count = EntriesInBlock(block);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = buffer.data() + size_t{i} * m_layout.entrySize;
        if (std::memcmp(entry, key.data(), n) != 0)
            continue;
        span->size = internal::ReadBigEndian(entry + m_layout.keyBytes, m_layout.sizeBytes);
        span->offset = internal::ReadBigEndian(entry + m_layout.keyBytes + m_layout.sizeBytes, m_layout.offsetBytes);
        if (fullKey)
            *fullKey = Key(entry, m_layout.keyBytes);
        return E_SUCCESS;
    }
    return E_NOT_FOUND;
}

// Returns 0 for a closed index, a block out of range or one that fails to load, and a merge gives
// up on that value. Otherwise spans[i] belongs to keys[i], in stored order.
size_t StaticArchiveIndex::ReadBlockEntries(uint32_t block, std::vector<Span>* spans, std::vector<Key>* keys)
{
    spans->clear();
    keys->clear();
    if (!m_file || block >= m_layout.numBlocks)
        return 0;
    std::vector<uint8_t> buffer(m_layout.blockSize);
    if (LoadBlock(block, buffer.data()) != E_SUCCESS)
        return 0;
    const uint32_t count = EntriesInBlock(block);
    spans->reserve(count);
    keys->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = buffer.data() + size_t{i} * m_layout.entrySize;
        keys->emplace_back(entry, m_layout.keyBytes);
        Span s;
        s.size = internal::ReadBigEndian(entry + m_layout.keyBytes, m_layout.sizeBytes);
        s.offset = internal::ReadBigEndian(entry + m_layout.keyBytes + m_layout.sizeBytes, m_layout.offsetBytes);
        spans->push_back(s);
    }
    return count;
}

}  // namespace vaxo
