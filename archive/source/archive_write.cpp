// Preparing an archive for writing, the write-cache backup and the writer
// that runs at the last close: listfile, attributes, hash and block tables,
// then the header, which makes the archive valid again.

#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "archive/file_api.h"
#include "archive/scomp.h"
#include "base/file/file.h"
#include "base/file/preallocate.h"
#include "base/hash/md5.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {
namespace {

// WriteCacheBackup and DeleteCacheBackup both take the name from here, so the file that is deleted
// is the one that was written.
std::string BackupPath(const std::string& path) { return path + ".writeCacheBackup"; }

// WriteBlock gets a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB takes
// three calls. Size 0 succeeds without touching the stream. After a failure the earlier pieces
// stay written.
bool WriteAll(File::StreamRecord* s, std::uint64_t position, const std::uint8_t* data, std::uint64_t size)
{
    while (size > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 1u << 30));
        if (!File::WriteBlock(s, data, position, n)) return false;
        data += n;
        position += n;
        size -= n;
    }
    return true;
}

// Splits the range as WriteAll does. The buffer must have room for the whole size, and after a
// failure it may be partly filled.
bool ReadAll(File::StreamRecord* s, std::uint64_t position, std::uint8_t* data, std::uint64_t size)
{
    while (size > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 1u << 30));
        if (!File::ReadAtExact(s, data, position, n)) return false;
        data += n;
        position += n;
        size -= n;
    }
    return true;
}

// The archive's tail: everything from the first special file or table on.
std::uint64_t TailPosition(Archive* a)
{
    // Table and file positions count from the archive's start, while archiveEnd is a position in
    // the stream, so the end is made relative before the two are compared.
    const std::uint64_t end = a->archiveEnd - a->archiveStart;
    // Capped at the end, so an archive with no special files or tables gives an empty tail. A
    // table position of 0 means the table is absent and is skipped below.
    std::uint64_t tail = std::min(LowestSpecialFilePosition(a), end);
    // Tables are part of what a restore must bring back, listfile or not.
    for (std::uint64_t p : {a->header.HashTablePosition(), a->header.BlockTablePosition(), a->header.extBlockTablePos,
                            a->header.packedBlockTablePos, a->header.hashEntryTablePos})
        if (p && p < tail) tail = p;
    return tail;
}

// Stores a whole buffer as a named file through the ordinary file calls, so it gets block and hash
// entries like other files. It must therefore run before the tables are rebuilt and written.
bool WriteCreatedFile(Archive* a, const char* name, const std::vector<std::uint8_t>& data, const char* what)
{
    FileRef* file = nullptr;
    CreateOptions plain;
    plain.pairs.clear();
    plain.atDataEnd = true;
    if (!RklFileCreateFileEx(name, static_cast<std::uint32_t>(data.size()), a->handle, plain, &file)) {
        DebugOutput("*** WriteArchiveChanges: creating %s failed\n", what);
        return false;
    }
    bool ok = data.empty() || RklFileWriteFile(file, data.data(), static_cast<std::uint32_t>(data.size()));
    if (!ok) DebugOutput("*** WriteArchiveChanges: writing %s failed\n", what);
    // The close runs even after a failed write, so the handle does not stay open. Its own failure
    // also fails the file, however well the write went.
    if (!RklFileCloseFile(file)) {
        DebugOutput("*** WriteArchiveChanges: closing %s failed\n", what);
        ok = false;
    }
    return ok;
}

bool WriteListfile(Archive* a)
{
    // The text is complete before the listfile is created. The item pointers refer into nameList
    // and would dangle if the list grew while they were still in use.
    std::vector<std::uint8_t> text;
    std::vector<const NameItem*> items;
    for (const auto& item : a->nameList)
        if (item.blockIndex != kSlotEmpty) items.push_back(&item);
    for (const NameItem* item : items) {
        text.insert(text.end(), item->name.begin(), item->name.end());
        text.push_back('\r');
        text.push_back('\n');
    }
    if (!WriteCreatedFile(a, kListfileName, text, "listfile")) return false;
    // The listfile names itself in the name list as a special file.
    a->nameList.erase(std::remove_if(a->nameList.begin(), a->nameList.end(),
                                     [](const NameItem& i) { return i.name == kListfileName; }),
                      a->nameList.end());
    // RehashTable needs a name for each live hash entry, so the listfile has to stay in the list.
    // With kSlotEmpty as its block index it is left out of the listfile text and of the names
    // passed to BuildHashEntryTable.
    a->nameList.push_back({kListfileName, kSlotEmpty});
    return true;
}

// Only the arrays whose flags are set, in flag order, as the reader expects.
bool WriteAttributeFile(Archive* a)
{
    // One entry more than there are blocks now, because the attributes file itself is created only
    // after this data is built. The loops below stop at n - 2, so the last entry stays zero.
    const std::size_t n = a->blockTable.size() + 1;
    std::uint32_t flags = 0;
    // One block with a non-zero value is enough to include that array for all blocks; blocks
    // without a value then store zeros.
    for (const auto& b : a->blockTable) {
        if (b.crc32) flags |= ATTRIBUTES_CRC32;
        if (b.fileTime) flags |= ATTRIBUTES_FILETIME;
        for (auto byte : b.md5)
            if (byte) flags |= ATTRIBUTES_MD5;
        if (b.delta) flags |= ATTRIBUTES_DELTA;
    }
    // With nothing to record no attributes file is created, and that counts as success.
    if (!flags) return true;
    std::vector<std::uint8_t> data(8);
    Put32(data.data(), kAttributesVersion);
    Put32(data.data() + 4, flags);
    // Grows the data by zeroed bytes and returns where they begin. The next call may move the
    // buffer, so each pointer is good only until then.
    auto append = [&](std::size_t bytes) {
        data.resize(data.size() + bytes, 0);
        return data.data() + data.size() - bytes;
    };
    if (flags & ATTRIBUTES_CRC32) {
        std::uint8_t* p = append(4 * n);
        for (std::size_t i = 0; i + 1 < n; ++i) Put32(p + 4 * i, a->blockTable[i].crc32);
    }
    if (flags & ATTRIBUTES_FILETIME) {
        std::uint8_t* p = append(8 * n);
        for (std::size_t i = 0; i + 1 < n; ++i) Put64(p + 8 * i, a->blockTable[i].fileTime);
    }
    if (flags & ATTRIBUTES_MD5) {
        std::uint8_t* p = append(16 * n);
        for (std::size_t i = 0; i + 1 < n; ++i) std::memcpy(p + 16 * i, a->blockTable[i].md5, 16);
    }
    if (flags & ATTRIBUTES_DELTA) {
        // As n is the block count plus one, this rounds the block count up to whole bytes: 8
        // blocks take 1 byte and 9 take 2. Bits run from the top of each byte, so block 10 sets
        // 0x20 in byte 1.
        std::uint8_t* p = append((n + 6) / 8);
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (a->blockTable[i].delta) p[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return WriteCreatedFile(a, kAttributesName, data, "attributes file");
}

// Drops block entries that neither exist nor hold stored bytes, then renumbers everything that
// refers to a block by index: gaps, hash entries and names. A new structure that keeps block
// indexes must be renumbered here too.
void CompactBlocks(Archive* a)
{
    // Old index to new index, with kSlotEmpty for a dropped block. If block 1 of 0, 1 and 2 goes,
    // the map reads 0, kSlotEmpty, 1.
    std::vector<std::uint32_t> moved(a->blockTable.size(), kSlotEmpty);
    std::vector<BlockEntry> kept;
    // Removed entries that still describe a gap stay.
    RebuildGapMap(a);
    for (std::size_t i = 0; i < a->blockTable.size(); ++i) {
        const BlockEntry& b = a->blockTable[i];
        if (!(b.flags & RKLFILE_BLOCK_EXISTS) && b.storedSize == 0) continue;
        moved[i] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(b);
    }
    a->blockTable = std::move(kept);
    // There is no range check here: the gap map was rebuilt from this same table just above, so
    // its indexes are old block indexes. Rebuilding it after the move would renumber them twice.
    for (auto& gap : a->space.gaps) gap.second = moved[gap.second];
    // The markers for empty and deleted slots lie above any block index, so the range test leaves
    // them as they are.
    for (auto& e : a->hashTable)
        if (e.blockIndex < moved.size()) {
            e.blockIndex = moved[e.blockIndex];
            // A slot that loses its block becomes deleted, not empty, since in a probed table an
            // empty slot ends a search and would hide entries placed after it.
            if (e.blockIndex == kSlotEmpty) e.blockIndex = kSlotDeleted;
        }
    for (auto& item : a->nameList)
        if (item.blockIndex < moved.size()) item.blockIndex = moved[item.blockIndex];
    a->header.blockTableCount = static_cast<std::uint32_t>(a->blockTable.size());
}

// The smallest power of two that keeps the table at most three quarters full, and at least 4: 90
// blocks want 120 slots and get 128, while 100 want 133 and get 256. RehashTable masks with the
// size minus one, so it must stay a power of two.
std::uint32_t NewHashSize(std::size_t n)
{
    // In this range the size is held at 65536, though the load may pass three quarters: 50000
    // blocks would want 66666 slots and otherwise get 131072. There is still a slot for each
    // block.
    if (n >= 32768 && n < 65536) return 65536;
    std::uint64_t want = std::max<std::uint64_t>(n * 4 / 3, 4);
    std::uint32_t size = 4;
    while (size < want) size <<= 1;
    return size;
}

// Table bytes as stored: compressed when the archive's tables were, then enciphered.
std::vector<std::uint8_t> StoreTable(Archive* a, std::vector<std::uint8_t> plain, std::uint32_t key)
{
    // The output buffer is as large as the input, so compression cannot make the table longer. If
    // it fails, the plain bytes are kept. Enciphering comes last because enciphered bytes hardly
    // compress.
    if (a->tablesCompressed && !plain.empty()) {
        std::vector<std::uint8_t> packed(plain.size());
        std::uint32_t size = static_cast<std::uint32_t>(packed.size());
        const System_SComp::MethodPair zlib{System_SComp::SCOMP_ZLIB, 0};
        if (System_SComp::Compress(packed.data(), &size, nullptr, plain.data(), static_cast<std::uint32_t>(plain.size()),
                                   1, &zlib)) {
            packed.resize(size);
            plain = std::move(packed);
        }
    }
    RklEncryptBlock(plain.data(), plain.size(), key);
    return plain;
}

// Reserves space, writes, and commits the space only once the bytes are in the stream. The digest
// covers the bytes as stored, after compression and enciphering, and the position returned is
// relative to the archive's start.
bool WriteTableAt(Archive* a, const std::vector<std::uint8_t>& bytes, std::uint64_t* position, std::uint8_t md5[16])
{
    *position = AllocateSpace(a, bytes.size(), false, true);
    if (!WriteAll(a->stream, a->archiveStart + *position, bytes.data(), bytes.size())) return false;
    CommitSpace(a, *position, bytes.size());
    MD5::Digest(md5, bytes.data(), bytes.size());
    return true;
}

// Head, then the data compressed when the tables are and enciphered; its
// chunk digests follow when the archive keeps them.
bool WriteCompactTable(Archive* a, const char* signature, std::vector<std::uint8_t> plain, std::uint32_t key,
                       std::uint64_t* position, std::uint64_t* size, std::uint8_t md5[16])
{
    // The head records the size before compression, so it is taken before the vector is moved
    // away. The 12 head bytes are neither compressed nor enciphered, but they do count in the
    // table's size and MD5.
    const auto dataSize = static_cast<std::uint32_t>(plain.size());
    std::vector<std::uint8_t> data = StoreTable(a, std::move(plain), key);
    std::vector<std::uint8_t> bytes(12);
    std::memcpy(bytes.data(), signature, 4);
    Put32(bytes.data() + 4, 1);
    Put32(bytes.data() + 8, dataSize);
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (!WriteTableAt(a, bytes, position, md5)) return false;
    *size = bytes.size();
    if (a->header.rawChunkSize <= 0) return true;
    std::vector<std::uint8_t> digests(ChunkDigestSize(bytes.size(), a->header.rawChunkSize));
    // The chunks cover the head as well as the data. With 4096-byte chunks, a table of 10000 bytes
    // gets three digests, the last one over 1808 bytes.
    const auto chunk = static_cast<std::uint64_t>(a->header.rawChunkSize);
    for (std::uint64_t at = 0, i = 0; at < bytes.size(); at += chunk, ++i)
        MD5::Digest(digests.data() + 16 * i, bytes.data() + at, std::min<std::uint64_t>(chunk, bytes.size() - at));
    // The header has no field for where these digests lie or for their own MD5, so both results
    // are dropped.
    std::uint64_t digestPosition = 0;
    std::uint8_t unused[16];
    return WriteTableAt(a, digests, &digestPosition, unused);
}

// The packed block table is built first because the hash entry table is built from it. Both are
// serialized before either is written, so a failure up to that point leaves the stream untouched.
// The caller clears the header fields when this fails.
bool WriteCompactTables(Archive* a)
{
    auto packed = BuildPackedBlockTable(a);
    if (!packed) {
        DebugOutput("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        return false;
    }
    std::vector<std::string> names;
    for (const auto& item : a->nameList)
        if (item.blockIndex != kSlotEmpty) names.push_back(item.name);
    auto het = BuildHashEntryTable(a, packed.get(), names);
    if (!het) {
        DebugOutput("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
        return false;
    }
    RklHeader& h = a->header;
    std::vector<std::uint8_t> hetBytes(het->SerializedSize());
    std::vector<std::uint8_t> betBytes(packed->SerializedSize());
    if (!het->Serialize(hetBytes.data(), hetBytes.size()) || !packed->Serialize(betBytes.data(), betBytes.size()))
        return false;
    if (!WriteCompactTable(a, "HET\x1A", std::move(hetBytes), kHashTableKey, &h.hashEntryTablePos,
                           &h.hashEntryTableSize, h.hashEntryTableMd5)) {
        DebugOutput("*** WriteArchiveChangesNew: writing hash table failed\n");
        return false;
    }
    if (!WriteCompactTable(a, "BET\x1A", std::move(betBytes), kBlockTableKey, &h.packedBlockTablePos,
                           &h.packedBlockTableSize, h.packedBlockTableMd5)) {
        DebugOutput("*** WriteArchiveChangesNew: writing block table failed\n");
        return false;
    }
    return true;
}

// Writes the hash table, the block table and, only when needed, the extended block table, noting
// position, size and MD5 of each in the header in memory. The header itself goes to the stream
// later.
bool WriteTables(Archive* a)
{
    RklHeader& h = a->header;
    std::vector<std::uint8_t> hash(a->hashTable.size() * 16);
    for (std::size_t i = 0; i < a->hashTable.size(); ++i) {
        const RklHashEntry& e = a->hashTable[i];
        std::uint8_t* p = hash.data() + 16 * i;
        Put32(p, e.hashA);
        Put32(p + 4, e.hashB);
        Put16(p + 8, e.locale);
        p[10] = e.platform;
        p[11] = 0;
        // Deleted slots are stored as empty.
        Put32(p + 12, e.blockIndex >= kSlotDeleted ? kSlotEmpty : e.blockIndex);
    }
    std::uint64_t position = 0;
    const std::vector<std::uint8_t> hashStored = StoreTable(a, std::move(hash), kHashTableKey);
    if (!WriteTableAt(a, hashStored, &position, h.hashTableMd5)) {
        DebugOutput("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    // The position is split into 32 low and 16 high bits: 0x123456789A becomes 0x3456789A and
    // 0x12.
    h.hashTablePos = static_cast<std::uint32_t>(position);
    h.hashTablePosHigh = static_cast<std::uint16_t>(position >> 32);
    h.hashTableSize = hashStored.size();
    h.hashTableCount = static_cast<std::uint32_t>(a->hashTable.size());

    std::vector<std::uint8_t> block(a->blockTable.size() * 16);
    bool high = false;
    for (std::size_t i = 0; i < a->blockTable.size(); ++i) {
        const BlockEntry& b = a->blockTable[i];
        std::uint8_t* p = block.data() + 16 * i;
        Put32(p, static_cast<std::uint32_t>(b.position));
        Put32(p + 4, static_cast<std::uint32_t>(b.storedSize));
        Put32(p + 8, static_cast<std::uint32_t>(b.fileSize));
        Put32(p + 12, b.flags);
        high |= (b.position >> 32) != 0;
    }
    const std::vector<std::uint8_t> blockStored = StoreTable(a, std::move(block), kBlockTableKey);
    if (!WriteTableAt(a, blockStored, &position, h.blockTableMd5)) {
        DebugOutput("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    h.blockTablePos = static_cast<std::uint32_t>(position);
    h.blockTablePosHigh = static_cast<std::uint16_t>(position >> 32);
    h.blockTableSize = blockStored.size();
    h.blockTableCount = static_cast<std::uint32_t>(a->blockTable.size());
    // The archive ends where its last table ends. This holds for the block table and is set again
    // below if an extended table follows it.
    h.archiveSize64 = position + blockStored.size();
    // Cleared first, so that values from an earlier write do not survive when no block needs high
    // position bits now.
    h.extBlockTablePos = 0;
    h.extBlockTableSize = 0;
    std::memset(h.extBlockTableMd5, 0, 16);
    if (high) {
        if (h.version == 0) {
            DebugOutput("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
            return false;
        }
        // Two bytes per block, holding bits 32 to 47 of its position, in block table order. Unlike
        // the other tables this one skips StoreTable and is stored neither compressed nor
        // enciphered.
        std::vector<std::uint8_t> ext(a->blockTable.size() * 2);
        for (std::size_t i = 0; i < a->blockTable.size(); ++i)
            Put16(ext.data() + 2 * i, static_cast<std::uint16_t>(a->blockTable[i].position >> 32));
        if (!WriteTableAt(a, ext, &position, h.extBlockTableMd5)) {
            DebugOutput("*** WriteArchiveChanges: writing extended block table failed\n");
            return false;
        }
        h.extBlockTablePos = position;
        h.extBlockTableSize = ext.size();
        h.archiveSize64 = position + ext.size();
    }
    h.archiveSize32 = static_cast<std::uint32_t>(h.archiveSize64);
    return true;
}

}  // namespace

// The slot hash cannot be worked out from the two check hashes in an entry, so each live entry is
// matched to a listed name and placed again from that name. The new table is built apart and
// replaces the old one only on success; newSize must be a power of two.
bool RehashTable(Archive* a, std::uint32_t newSize)
{
    std::vector<RklHashEntry> table(newSize, RklHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, kSlotEmpty});
    struct Key {
        std::uint64_t ab;
        const std::string* name;
    };
    // Both check hashes joined into one 64-bit value, B above A, and sorted, so each entry finds
    // its name by binary search instead of a pass over the list.
    std::vector<Key> keys;
    for (const auto& item : a->nameList)
        keys.push_back({(std::uint64_t{RklHashName(item.name.c_str(), kHashCheckB)} << 32) |
                            RklHashName(item.name.c_str(), kHashCheckA),
                        &item.name});
    std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.ab < y.ab; });
    for (const auto& e : a->hashTable) {
        if (e.blockIndex >= kSlotDeleted) continue;
        const std::uint64_t ab = (std::uint64_t{e.hashB} << 32) | e.hashA;
        auto it = std::lower_bound(keys.begin(), keys.end(), ab, [](const Key& k, std::uint64_t v) { return k.ab < v; });
        // A live entry with no listed name has no known home slot, so the whole rehash fails
        // rather than lose the file.
        if (it == keys.end() || it->ab != ab) return false;
        // Probing starts here and wraps round: with 8 slots and home 6 the order is 6, 7, 0, 1 and
        // so on.
        const std::uint32_t home = RklHashName(it->name->c_str(), kHashTableIndex) & (newSize - 1);
        std::uint32_t step = 0;
        for (; step < newSize; ++step) {
            RklHashEntry& slot = table[(home + step) & (newSize - 1)];
            if (slot.blockIndex >= kSlotDeleted) {
                slot = e;
                break;
            }
        }
        if (step == newSize) return false;
    }
    a->hashTable = std::move(table);
    a->header.hashTableCount = newSize;
    return true;
}

// Copies what a writing session overwrites, the header and the tail, to a file beside the archive.
// It refuses once writerSet is on, because the archive's first bytes are zeroed by then and the
// copy would preserve a broken header.
bool WriteCacheBackup(Archive* a)
{
    if (!a->stream || a->path.empty() || a->writerSet || !(a->openFlags & RKLFILE_OPEN_WRITE)) return false;
    const std::string path = BackupPath(a->path);
    File::StreamRecord* backup = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenCreateNew, &backup)) return false;
    const std::uint32_t headerSize = a->header.version == 0 ? 32 : a->header.version == 1 ? 44 : 208;
    const std::uint64_t end = a->archiveEnd - a->archiveStart;
    const std::uint64_t tail = TailPosition(a);
    const std::uint64_t tailLength = end - tail;
    // The tail length has a 32-bit field in the backup, so a longer tail fails before any memory
    // is reserved for it.
    bool ok = tailLength <= 0xFFFFFFFFu;
    // Layout: 32 bytes of description, the header, the tail, then a 16-byte MD5 over all of that.
    // The description holds the archive start at 0, header size at 8, tail position at 16 and tail
    // length at 24; its other bytes stay zero.
    std::vector<std::uint8_t> data(32 + headerSize + (ok ? tailLength : 0), 0);
    // An archive shorter than its header size is read only up to its end, and the rest of the
    // header area stays zero.
    ok = ok && ReadAll(a->stream, a->archiveStart, data.data() + 32,
                       std::min<std::uint64_t>(headerSize, end)) &&
         ReadAll(a->stream, a->archiveStart + tail, data.data() + 32 + headerSize, tailLength);
    if (ok) {
        Put64(data.data(), a->archiveStart);
        Put32(data.data() + 8, headerSize);
        Put64(data.data() + 16, tail);
        Put32(data.data() + 24, static_cast<std::uint32_t>(tailLength));
        data.resize(data.size() + 16);
        MD5::Digest(data.data() + data.size() - 16, data.data(), data.size() - 16);
        // The flush is part of success: the caller destroys the header's first bytes next, so the
        // backup has to be out before that.
        ok = WriteAll(backup, 0, data.data(), data.size()) && File::Flush(backup);
    }
    File::Close(backup);
    if (!ok) File::Delete(path.c_str());
    return ok;
}

bool DeleteCacheBackup(const char* archivePath) { return File::Delete(BackupPath(archivePath).c_str()); }

// Runs before the first change, and later calls return early through writerSet. The order matters:
// the backup is taken while header and tail are intact, then the old special files are removed,
// and last the header is made invalid.
bool PrepareArchiveForWriting(Archive* a)
{
    if (!(a->openFlags & RKLFILE_OPEN_WRITE)) return false;
    if (!a->stream || a->writerSet) return true;
    InitializeTables(a);
    if (!InitSpace(a)) return false;
    // Without a backup there is nothing to bring the archive back after a crash.
    if (!WriteCacheBackup(a)) return false;
    AcquireListfile(a);
    // The listfile and attributes are written anew at the last close, and a signature would no
    // longer match the changed contents.
    for (const char* name : {kAttributesName, kSignatureName, kListfileName})
        if (FindHashEntry(a, name, true) != kSlotEmpty) RemoveFileEntry(a, name);
    // With its first four bytes zeroed the archive does not pass as valid until
    // WriteArchiveChanges writes the full header, so an interrupted session can be told from a
    // finished one.
    const std::uint8_t zero[4] = {};
    if (!File::WriteBlock(a->stream, zero, a->archiveStart, 4)) return false;
    a->writerSet = true;
    return true;
}

namespace {

// The file takes the larger of the archive's end and the preallocated end:
// reserved at once or by zeros where the stream allows, else just resized.
bool ExtendToPreallocatedEnd(Archive* a)
{
    File::PreallocateParams params;
    // The archive's size is relative to its start, so the start is added to get a stream position
    // comparable with preallocatedEnd.
    params.targetSize = std::max(a->archiveStart + a->header.ArchiveSize(), a->preallocatedEnd);
    return File::Preallocate(a->stream, &params) || File::SetSize(a->stream, params.targetSize);
}

}  // namespace

// Each step feeds the next: compacting settles the block indexes, the special files add their
// blocks, the rehash sizes the table for all of them, and the tables fill in the header that is
// written last. After a failure the remaining writes are skipped, but the closing cleanup still
// runs.
bool WriteArchiveChanges(Archive* a)
{
    std::lock_guard guard(a->lock);
    a->locale = 0;
    a->platform = 0;
    a->stateFlags = 1;
    bool ok = true;
    CompactBlocks(a);
    // Names listed twice would make the rehash place one file twice.
    std::stable_sort(a->nameList.begin(), a->nameList.end(),
                     [](const NameItem& x, const NameItem& y) { return x.blockIndex < y.blockIndex; });
    a->nameList.erase(std::unique(a->nameList.begin(), a->nameList.end(),
                                  [](const NameItem& x, const NameItem& y) {
                                      return x.blockIndex == y.blockIndex &&
                                             String::EqualsNoCase(x.name.c_str(), y.name.c_str());
                                  }),
                      a->nameList.end());
    // The attributes come second so that they also cover the listfile's block.
    ok = WriteListfile(a) && WriteAttributeFile(a);
    if (ok && !RehashTable(a, NewHashSize(a->blockTable.size()))) {
        DebugOutput("*** WriteArchiveChanges: rehashing the table failed\n");
        ok = false;
    }
    // Stale pointers to old compact tables go, whether new ones are written or not.
    a->header.packedBlockTablePos = a->header.hashEntryTablePos = 0;
    a->header.packedBlockTableSize = a->header.hashEntryTableSize = 0;
    std::memset(a->header.packedBlockTableMd5, 0, 16);
    std::memset(a->header.hashEntryTableMd5, 0, 16);
    // Failing here is not fatal: the pointers are cleared again and the plain hash and block
    // tables are still written, so the archive stays usable through those.
    if (ok && a->header.version >= 2 && !WriteCompactTables(a)) {
        a->header.packedBlockTablePos = a->header.hashEntryTablePos = 0;
        a->header.packedBlockTableSize = a->header.hashEntryTableSize = 0;
    }
    ok = ok && WriteTables(a);
    if (ok) {
        // Goes out only after all tables are in the stream, since this write restores the first
        // bytes that PrepareArchiveForWriting zeroed.
        const std::vector<std::uint8_t> header = SerializeHeader(a->header);
        if (!WriteAll(a->stream, a->archiveStart, header.data(), header.size())) {
            DebugOutput("*** WriteArchiveChanges: writing archive header failed\n");
            ok = false;
        }
    }
    if (ok && a->preallocate && !ExtendToPreallocatedEnd(a)) {
        DebugOutput("*** WriteArchiveChanges: preallocating archive failed\n");
        ok = false;
    }
    if (ok && !File::Flush(a->stream)) {
        DebugOutput("*** WriteArchiveChanges: flushing archive failed\n");
        ok = false;
    }
    a->archiveEnd = a->archiveStart + a->header.ArchiveSize();
    a->stateFlags = 0;
    ReleaseListfile(a);
    return ok;
}

}  // namespace Corvane::Rikkal
