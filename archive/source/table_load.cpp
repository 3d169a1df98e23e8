// Loading the classic tables and "(attributes)" from the header image.

#include <cstring>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "archive/file_api.h"
#include "archive/locality.h"
#include "archive/scomp.h"
#include "base/file/file.h"
#include "base/hash/md5.h"

namespace Corvane::Rikkal {
namespace {

bool IsZero(const std::uint8_t* d, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (d[i]) return false;
    return true;
}

// Whether a stated range lies inside the archive: checked before any buffer
// is sized from it.
bool ArchiveSpans(const Archive* a, std::uint64_t position, std::uint64_t size)
{
    const std::uint64_t end = a->archiveEnd - a->archiveStart;
    return position <= end && size <= end - position;
}

// Reads size bytes at an archive position, checked against the header digest
// when the archive keeps digests.
bool ReadVerified(Archive* a, std::uint64_t position, std::uint32_t size, const std::uint8_t expected[16],
                  std::uint8_t* out)
{
    if (size == 0 && IsZero(expected, 16)) return false;
    if (size == 0) return true;
    if (!ArchiveSpans(a, position, size)) return false;
    if (!File::ReadAtExact(a->stream, out, a->archiveStart + position, size)) return false;
    if (a->header.rawChunkSize > 0) {
        std::uint8_t digest[16];
        MD5::Digest(digest, out, size);
        if (std::memcmp(digest, expected, 16) != 0)
            return !GetGlobalConfig().repairOnDemandOff && HandleLoadAndVerify(a, out, position, size, expected);
    }
    return true;
}

// Writers store tables plain or with zlib alone, so any other method is
// damage. A decoded size beyond what the stored bytes reach at the most the
// writer's tables compress (maxRatio) is refused before anything is sized,
// and the rest decodes in steps: a stream that ends early costs only what it held.
bool DecodeTable(const std::uint8_t* stored, std::uint64_t storedSize, std::uint64_t decodedSize,
                 std::uint64_t maxRatio, std::vector<std::uint8_t>* out)
{
    if (storedSize < 2 || storedSize > 0xFFFFFFFFu || stored[0] != System_SComp::SCOMP_ZLIB ||
        decodedSize > (storedSize - 1) * maxRatio)
        return false;
    return System_SComp::DecompressZlibInSteps(out, decodedSize, stored, static_cast<std::uint32_t>(storedSize));
}

// A deflate symbol of at least one bit copies at most 258 bytes: the classic
// hash table, mostly empty slots of one repeated value, comes close to that.
constexpr std::uint64_t kClassicTableRatio = 1032;
// The hash entry table has slots for every block entry, and removed files keep
// theirs: with most files of an archive removed it is nearly all empty slots,
// which its writer compresses 400:1 and more.
constexpr std::uint64_t kHashEntryTableRatio = kClassicTableRatio;
// The packed block table holds 56 bits of name hash per block, which no coder
// shrinks: its writer never gets near 4:1 beyond the few bytes of its head.
constexpr std::uint64_t kPackedBlockTableRatio = 16;

// A classic table: plain when the stored size is count x 16, else deciphered
// and decompressed.
bool ReadClassicTable(Archive* a, std::uint64_t storedSize, std::uint32_t count, std::uint64_t position,
                      std::uint32_t key, const std::uint8_t digest[16], std::vector<std::uint8_t>* table,
                      bool* compressed)
{
    const std::uint64_t expected = std::uint64_t{count} * 16;
    if (storedSize == 0 || storedSize > expected || expected > 0xFFFFFFFFu || !ArchiveSpans(a, position, storedSize))
        return false;
    if (storedSize == expected) {
        table->assign(expected, 0);
        if (!ReadVerified(a, position, static_cast<std::uint32_t>(storedSize), digest, table->data())) return false;
        RklDecryptBlock(table->data(), table->size(), key);
        *compressed = false;
        return true;
    }
    std::vector<std::uint8_t> stored(storedSize);
    if (!ReadVerified(a, position, static_cast<std::uint32_t>(storedSize), digest, stored.data())) return false;
    RklDecryptBlock(stored.data(), stored.size(), key);
    if (!DecodeTable(stored.data(), storedSize, expected, kClassicTableRatio, table)) return false;
    *compressed = true;
    return true;
}

bool LoadClassic(Archive* a)
{
    const RklHeader& h = a->header;
    const std::uint64_t hashPos = h.HashTablePosition();
    const std::uint64_t blockPos = h.BlockTablePosition();
    std::vector<std::uint8_t> raw;
    bool compressed = false;
    // Stored sizes come from the layout: each table ends where the next begins.
    if (blockPos <= hashPos ||
        !ReadClassicTable(a, blockPos - hashPos, h.hashTableCount, hashPos, kHashTableKey, h.hashTableMd5, &raw,
                          &compressed)) {
        DebugOutput("Unable to read archive hash table: \"%s\"\n", a->path.c_str());
        return false;
    }
    a->tablesCompressed = compressed;
    a->hashTable.resize(h.hashTableCount);
    for (std::uint32_t i = 0; i < h.hashTableCount; ++i) {
        const std::uint8_t* e = raw.data() + i * 16;
        RklHashEntry& entry = a->hashTable[i];
        entry.hashA = Get32(e);
        entry.hashB = Get32(e + 4);
        entry.locale = Get16(e + 8);
        entry.platform = e[10];
        entry.zero = 0;
        entry.blockIndex = Get32(e + 12);
        if (entry.blockIndex != kSlotEmpty && entry.blockIndex >= h.blockTableCount) {
            DebugOutput("Unable to read archive hash table: \"%s\"\n", a->path.c_str());
            return false;
        }
    }
    const std::uint64_t blockEnd = h.extBlockTablePos ? h.extBlockTablePos : a->archiveEnd - a->archiveStart;
    if (blockEnd <= blockPos || !ReadClassicTable(a, blockEnd - blockPos, h.blockTableCount, blockPos, kBlockTableKey,
                                                  h.blockTableMd5, &raw, &compressed)) {
        DebugOutput("Unable to read archive block table: \"%s\"\n", a->path.c_str());
        return false;
    }
    a->blockTable.assign(h.blockTableCount, BlockEntry{});
    for (std::uint32_t i = 0; i < h.blockTableCount; ++i) {
        const std::uint8_t* e = raw.data() + i * 16;
        BlockEntry& b = a->blockTable[i];
        b.position = Get32(e);
        b.storedSize = Get32(e + 4);
        b.fileSize = Get32(e + 8);
        b.flags = Get32(e + 12);
    }
    if (h.extBlockTablePos) {
        std::vector<std::uint8_t> ext;
        if (ArchiveSpans(a, h.extBlockTablePos, std::uint64_t{h.blockTableCount} * 2))
            ext.resize(std::size_t{h.blockTableCount} * 2);
        if (ext.empty() || !ReadVerified(a, h.extBlockTablePos, static_cast<std::uint32_t>(ext.size()), h.extBlockTableMd5,
                          ext.data())) {
            DebugOutput("Unable to read extended block table: \"%s\"\n", a->path.c_str());
            return false;
        }
        for (std::uint32_t i = 0; i < h.blockTableCount; ++i)
            a->blockTable[i].position += std::uint64_t{Get16(ext.data() + 2 * i)} << 32;
    }
    return true;
}

// A compact table: plain 12-byte head, then data enciphered and maybe compressed.
bool ReadCompactTable(Archive* a, std::uint64_t position, std::uint64_t size, std::uint32_t key, const char* signature,
                      const std::uint8_t digest[16], std::uint64_t maxRatio, std::vector<std::uint8_t>* data)
{
    if (size < 12 || size > 0xFFFFFFFFu || !ArchiveSpans(a, position, size)) return false;
    std::vector<std::uint8_t> stored(size);
    if (!ReadVerified(a, position, static_cast<std::uint32_t>(size), digest, stored.data())) return false;
    if (std::memcmp(stored.data(), signature, 4) != 0) return false;
    RklDecryptBlock(stored.data() + 12, size - 12, key);
    const std::uint32_t dataSize = Get32(stored.data() + 8);
    if (dataSize == size - 12) {
        data->assign(stored.begin() + 12, stored.end());
        return true;
    }
    return dataSize > size - 12 && DecodeTable(stored.data() + 12, size - 12, dataSize, maxRatio, data);
}

// The stored sizes of the compact tables. Version 2 stores none: the tables
// lie back to back, hash entry table first.
void CompactSizes(const RklHeader& h, std::uint64_t* hetSize, std::uint64_t* betSize)
{
    *hetSize = h.version >= 3 ? h.hashEntryTableSize & 0xFFFFFFFFu : h.packedBlockTablePos - h.hashEntryTablePos;
    *betSize = h.version >= 3 ? h.packedBlockTableSize & 0xFFFFFFFFu : h.HashTablePosition() - h.packedBlockTablePos;
}

bool CompactTablesLocal(const Archive* a)
{
    const RklHeader& h = a->header;
    std::uint64_t hetSize = 0, betSize = 0;
    CompactSizes(h, &hetSize, &betSize);
    return IsArchiveRangeLocal(a, h.packedBlockTablePos, betSize) &&
           IsArchiveRangeLocal(a, h.hashEntryTablePos, hetSize);
}

bool ClassicTablesLocal(const Archive* a)
{
    const RklHeader& h = a->header;
    const std::uint64_t hashPos = h.HashTablePosition();
    const std::uint64_t blockPos = h.BlockTablePosition();
    const std::uint64_t blockEnd = h.extBlockTablePos ? h.extBlockTablePos : a->archiveEnd - a->archiveStart;
    return blockPos > hashPos && blockEnd > blockPos && IsArchiveRangeLocal(a, hashPos, blockPos - hashPos) &&
           IsArchiveRangeLocal(a, blockPos, blockEnd - blockPos) &&
           (!h.extBlockTablePos || IsArchiveRangeLocal(a, h.extBlockTablePos, std::uint64_t{h.blockTableCount} * 2));
}

bool LoadCompact(Archive* a)
{
    const RklHeader& h = a->header;
    if (!h.hashEntryTablePos || !h.packedBlockTablePos) return false;
    std::uint64_t hetSize = 0, betSize = 0;
    CompactSizes(h, &hetSize, &betSize);
    // The hash entry table holds a byte per slot, so its count is bounded by
    // its data; the block table's count must match it before it is sized.
    std::vector<std::uint8_t> data;
    if (!ReadCompactTable(a, h.hashEntryTablePos, hetSize, kHashTableKey, "HET\x1A", h.hashEntryTableMd5,
                          kHashEntryTableRatio, &data))
        return false;
    auto het = HashEntryTable::Parse(data.data(), data.size());
    if (!het || het->EntryCount() != h.blockTableCount) return false;
    if (!ReadCompactTable(a, h.packedBlockTablePos, betSize, kBlockTableKey, "BET\x1A", h.packedBlockTableMd5,
                          kPackedBlockTableRatio, &data))
        return false;
    if (data.size() < 8 || Get32(data.data() + 4) != h.blockTableCount) return false;
    auto packed = PackedBlockTable::Parse(data.data(), data.size(), a->openFlags);
    if (!packed) return false;
    a->packedBlockTable = std::move(packed);
    a->hashEntryTable = std::move(het);
    a->blockTable.clear();
    a->hashTable.clear();
    return true;
}

// Replaces the classic arrays by the compact forms where they can be built.
void ConvertToCompact(Archive* a)
{
    auto packed = BuildPackedBlockTable(a);
    if (!packed) return;
    AcquireListfile(a);
    const std::vector<std::string> names(a->listfileNames->names.begin(), a->listfileNames->names.end());
    ReleaseListfile(a);
    auto het = BuildHashEntryTable(a, packed.get(), names);
    a->packedBlockTable = std::move(packed);
    a->blockTable.clear();
    if (het) {
        a->hashEntryTable = std::move(het);
        a->hashTable.clear();
    }
}

}  // namespace

std::uint32_t BlockCount(const Archive* a)
{
    return a->packedBlockTable ? a->packedBlockTable->EntryCount() : static_cast<std::uint32_t>(a->blockTable.size());
}

std::uint32_t FindBlockIndex(const Archive* a, const char* name)
{
    if (!a->hashTable.empty()) {
        const std::uint32_t slot = FindHashEntry(a, name, true);
        return slot == kSlotEmpty ? kSlotEmpty : a->hashTable[slot].blockIndex;
    }
    if (a->hashEntryTable && a->packedBlockTable)
        return a->hashEntryTable->Find(HashEntryTable::HashName(name), a->packedBlockTable.get());
    return kSlotEmpty;
}

void ResetToEmptyTables(Archive* a)
{
    a->blockTable.clear();
    a->packedBlockTable.reset();
    a->hashEntryTable.reset();
    a->hashTable.assign(1, RklHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kSlotEmpty});
    a->header.blockTableCount = 0;
    a->header.hashTableCount = 1;
    a->nameList.clear();
    a->emptyTables = true;
    a->tablesInitialized = true;
}

bool InitializeTables(Archive* a)
{
    if (a->tablesInitialized) return true;
    std::lock_guard guard(a->lock);
    if (a->tablesInitialized) return true;
    if (a->baseArchive) {
        // Nothing is loaded here: the base's tables serve, loaded once for all over it.
        ArchiveLock base(a->baseArchive, false);
        a->tablesInitialized = base && InitializeTables(base.get());
        return a->tablesInitialized;
    }
    // Counts beyond 2^24 come from damage; they would only make huge tables.
    if (a->header.blockTableCount == 0 && a->header.hashTableCount == 1) {
        ResetToEmptyTables(a);
        a->emptyTables = false;
        return true;
    }
    if (a->header.hashTableCount == 0 || a->header.blockTableCount == 0 || a->header.hashTableCount > (1u << 24) ||
        a->header.blockTableCount > (1u << 24) ||
        (a->header.hashTableCount & (a->header.hashTableCount - 1)) != 0) {
        DebugOutput("Unable to read archive hash/block table: \"%s\"\n", a->path.c_str());
        ResetToEmptyTables(a);
        return false;
    }
    const bool compact = (a->openFlags & RKLFILE_OPEN_COMPACT_TABLES) && !(a->openFlags & RKLFILE_OPEN_WRITE);
    const bool checkLocal = (a->openFlags & RKLFILE_OPEN_CHECK_LOCAL) != 0;
    // With the check, tables whose bytes are not on disk yet are not read at
    // all: reading would wait for the streaming storage to fetch them.
    auto notLocal = [a] {
        ResetToEmptyTables(a);
        SetArchiveError(4, "InitializeTables - not local");
        return false;
    };
    const bool compactPath = compact && a->header.version >= 2 && a->header.hashEntryTablePos &&
                             a->header.packedBlockTablePos;
    if (checkLocal && compactPath && !CompactTablesLocal(a)) return notLocal();
    // Compact tables that fail to load fall back to the classic ones silently.
    if (!(compactPath && LoadCompact(a))) {
        a->packedBlockTable.reset();
        a->hashEntryTable.reset();
        if (checkLocal && !ClassicTablesLocal(a)) return notLocal();
        if (!LoadClassic(a)) {
            ResetToEmptyTables(a);
            return false;
        }
        a->tablesInitialized = true;
        if (compact) ConvertToCompact(a);
    }
    a->tablesInitialized = true;
    if (!GetGlobalConfig().skipAttributes && !ReadAttributes(a))
        DebugOutput("Unable to read extra attributes: \"%s\"\n", a->path.c_str());
    SetBlockMarks(a);
    a->emptyTables = false;
    return true;
}

void ClearBlockMark(Archive* a, std::uint32_t index)
{
    if (PackedBlockTable* packed = a->packedBlockTable.get()) {
        if (index < packed->EntryCount() && !packed->marks.empty())
            packed->marks[index / 8] &= static_cast<std::uint8_t>(~(1u << (index % 8)));
        return;
    }
    if (index < a->blockTable.size()) a->blockTable[index].mark = 0;
}

void SetBlockMarks(Archive* a)
{
    if (PackedBlockTable* packed = a->packedBlockTable.get()) {
        std::fill(packed->marks.begin(), packed->marks.end(), std::uint8_t{0xFF});
        return;
    }
    for (auto& b : a->blockTable) b.mark = 1;
}

bool GetBlockEntry(const Archive* a, std::uint32_t index, BlockEntry* out)
{
    if (a->packedBlockTable) return a->packedBlockTable->GetEntry(index, out);
    if (index >= a->blockTable.size()) return false;
    *out = a->blockTable[index];
    return true;
}

std::uint64_t FindSpecialFilePosition(Archive* a, const char* name)
{
    BlockEntry e;
    if (!GetBlockEntry(a, FindBlockIndex(a, name), &e)) return kNoPosition;
    return e.position;
}

std::uint64_t LowestSpecialFilePosition(Archive* a)
{
    std::uint64_t lowest = kNoPosition;
    for (const char* name : {kAttributesName, kListfileName, kSignatureName}) {
        const std::uint64_t p = FindSpecialFilePosition(a, name);
        if (p < lowest) lowest = p;
    }
    return lowest;
}

bool ReadAttributes(Archive* a)
{
    FileRef* file = nullptr;
    const int opened = RklFileOpenFileEx(kAttributesName, nullptr, a->handle, kFileOpenIgnoreAvailability, &file);
    if (opened != 1) return FindBlockIndex(a, kAttributesName) == kSlotEmpty;
    const std::uint64_t n = BlockCount(a);
    const std::uint64_t size = RklFileGetFileSize(file);
    if (size < 8 || size > n * 512 + 8 || ((a->openFlags & RKLFILE_OPEN_CHECK_LOCAL) && IsFileLocal(file) != 1)) {
        RklFileCloseFile(file);
        return false;
    }
    std::vector<std::uint8_t> data(size);
    std::uint32_t got = 0;
    const bool read = RklFileReadFile(file, data.data(), static_cast<std::uint32_t>(size), &got) && got == size;
    RklFileCloseFile(file);
    if (!read) return false;
    const std::uint32_t flags = Get32(data.data() + 4);
    const std::uint64_t deltaBytes = n ? (n + 6) / 8 : 0;
    std::uint64_t expected = 0;
    if (flags & ATTRIBUTES_CRC32) expected += 4 * n;
    if (flags & ATTRIBUTES_FILETIME) expected += 8 * n;
    if (flags & ATTRIBUTES_MD5) expected += 16 * n;
    if (flags & ATTRIBUTES_DELTA) expected += deltaBytes;
    a->attributesPresent = flags & 0xF;
    const std::uint64_t have = size - 8;
    if (have < expected || (have != expected && (flags & ~0xFu) == 0)) return false;
    const std::uint8_t* p = data.data() + 8;
    if (PackedBlockTable* packed = a->packedBlockTable.get()) {
        // Compact form: only the values its side arrays keep.
        if (flags & ATTRIBUTES_CRC32) {
            for (std::uint64_t i = 0; i < n && !packed->crc32.empty(); ++i) packed->crc32[i] = Get32(p + 4 * i);
            p += 4 * n;
        }
        if (flags & ATTRIBUTES_FILETIME) {
            for (std::uint64_t i = 0; i < n && !packed->fileTime.empty(); ++i) packed->fileTime[i] = Get64(p + 8 * i);
            p += 8 * n;
        }
        if (flags & ATTRIBUTES_MD5) {
            if (!packed->md5.empty()) std::memcpy(packed->md5.data(), p, 16 * n);
            p += 16 * n;
        }
        if ((flags & ATTRIBUTES_DELTA) && !packed->delta.empty())
            for (std::uint64_t i = 0; i + 1 < n; ++i)
                if ((p[i / 8] >> (7 - i % 8)) & 1) packed->delta[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        return true;
    }
    if (flags & ATTRIBUTES_CRC32) {
        for (std::uint64_t i = 0; i < n; ++i) a->blockTable[i].crc32 = Get32(p + 4 * i);
        p += 4 * n;
    }
    if (flags & ATTRIBUTES_FILETIME) {
        for (std::uint64_t i = 0; i < n; ++i) a->blockTable[i].fileTime = Get64(p + 8 * i);
        p += 8 * n;
    }
    if (flags & ATTRIBUTES_MD5) {
        for (std::uint64_t i = 0; i < n; ++i) std::memcpy(a->blockTable[i].md5, p + 16 * i, 16);
        p += 16 * n;
    }
    if (flags & ATTRIBUTES_DELTA) {
        for (std::uint64_t i = 0; i + 1 < n; ++i) a->blockTable[i].delta = (p[i / 8] >> (7 - i % 8)) & 1;
    }
    return true;
}

}  // namespace Corvane::Rikkal
