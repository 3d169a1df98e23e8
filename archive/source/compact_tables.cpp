/*
 * Packs block entries and a name lookup into bit-tight arrays and converts both to and from flat
 * byte blocks. Packed values sit at index times width with no padding between them. A lookup
 * hashes the name, probes one-byte slots, follows the slot's packed index to a block and compares
 * the rest of the hash, which is kept with the block table, so the two tables only work as a pair.
 * Widths have to be settled before values are stored, since changing them does not repack. Parsing
 * checks the stated sizes against the given length before it copies.
 */
#include "archive/compact_tables.h"

#include <algorithm>
#include <cstring>

#include "base/hash/hash.h"

namespace Corvane::Rikkal {

// Drops the old contents: each byte is set to fill, and a partial last byte is rounded up, so 10
// bits take 2 bytes.
void BitArray::Allocate(std::uint64_t bits, std::uint8_t fill)
{
    bits_ = bits;
    bytes_.assign((bits + 7) / 8, fill);
}

// Collects a value that may straddle bytes, lowest bits first. For position 5 and width 6, the
// first round takes bits 5 to 7 of byte 0 as result bits 0 to 2, the second takes bits 0 to 2 of
// byte 1 as result bits 3 to 5. On failure the value is left at 0.
bool BitArray::Get(std::uint64_t position, std::uint32_t width, std::uint64_t* value) const
{
    *value = 0;
    // Testing position first keeps bits_ - position from wrapping. A width of 0 passes, even at
    // the very end, and reads as 0; a table with a single flag value relies on this.
    if (width > 64 || position > bits_ || width > bits_ - position) return false;
    std::uint32_t got = 0;
    while (got < width) {
        const std::uint32_t offset = static_cast<std::uint32_t>(position % 8);
        const std::uint32_t take = std::min(8 - offset, width - got);
        const std::uint64_t bits = (bytes_[position / 8] >> offset) & ((1u << take) - 1);
        *value |= bits << got;
        got += take;
        position += take;
    }
    return true;
}

// Uses the same bit order as Get. Bits of value above width are dropped without an error, so the
// width must have been chosen to hold it.
bool BitArray::Set(std::uint64_t position, std::uint32_t width, std::uint64_t value)
{
    if (width > 64 || position > bits_ || width > bits_ - position) return false;
    std::uint32_t put = 0;
    while (put < width) {
        const std::uint32_t offset = static_cast<std::uint32_t>(position % 8);
        const std::uint32_t take = std::min(8 - offset, width - put);
        const auto mask = static_cast<std::uint8_t>(((1u << take) - 1) << offset);
        std::uint8_t& byte = bytes_[position / 8];
        // The mask keeps neighbouring values in the same byte intact; for offset 5 and take 3 it
        // is 0xE0.
        byte = static_cast<std::uint8_t>((byte & ~mask) | ((static_cast<std::uint32_t>(value >> put) << offset) & mask));
        put += take;
        position += take;
    }
    return true;
}

// openFlags decides which side arrays exist. An empty array means that value is not kept, and
// GetEntry tests for that. delta and marks hold one bit per entry.
PackedBlockTable::PackedBlockTable(std::uint32_t entryCount, std::uint32_t openFlags)
    : entryCount_(entryCount), openFlags_(openFlags)
{
    if (openFlags & RKLFILE_OPEN_KEEP_CRC) crc32.assign(entryCount, 0);
    if (openFlags & RKLFILE_OPEN_KEEP_MD5) md5.assign(std::size_t{entryCount} * 16, 0);
    if (openFlags & RKLFILE_OPEN_KEEP_TIME) fileTime.assign(entryCount, 0);
    if (openFlags & RKLFILE_OPEN_KEEP_DELTA) delta.assign((std::size_t{entryCount} + 7) / 8, 0);
    if (openFlags & RKLFILE_OPEN_BLOCK_MARKS) marks.assign((std::size_t{entryCount} + 7) / 8, 0);
}

// Lays the five fields end to end by summing the widths again: 10, 7 and 9 give offsets 0, 10 and
// 17. Entries already stored are not moved, so set the widths before the first SetEntry. field
// must be 0 to 4.
void PackedBlockTable::SetFieldWidth(int field, std::uint32_t width)
{
    widths_[field] = width;
    entryWidth_ = 0;
    for (int i = 0; i < 5; ++i) {
        offsets_[i] = entryWidth_;
        entryWidth_ += widths_[i];
    }
}

// The hash table keeps the top 8 bits of a hash in its slot byte, so only the rest is stored here:
// 64 becomes 56. An unchanged layout keeps its hashes; a new one starts zeroed.
void PackedBlockTable::SetNameHashWidth(std::uint32_t hashWidth)
{
    const std::uint32_t width = hashWidth > 8 ? hashWidth - 8 : 0;
    if (width == nameHashWidth_ && nameHashes_.Bits() == std::uint64_t{entryCount_} * width) return;
    nameHashWidth_ = width;
    nameHashes_.Allocate(std::uint64_t{entryCount_} * width, 0);
}

// Clears out first, so a failed read leaves a default entry. Four packed fields are read:
// position, file size, stored size and an index into flagValues.
bool PackedBlockTable::GetEntry(std::uint32_t index, BlockEntry* out) const
{
    *out = BlockEntry{};
    if (index >= entryCount_ || flagValues.empty()) return false;
    const std::uint64_t base = std::uint64_t{index} * entryWidth_;
    std::uint64_t position = 0, fileSize = 0, storedSize = 0, flag = 0;
    if (!entries_.Get(base + offsets_[0], widths_[0], &position) ||
        !entries_.Get(base + offsets_[1], widths_[1], &fileSize) ||
        !entries_.Get(base + offsets_[2], widths_[2], &storedSize) ||
        !entries_.Get(base + offsets_[3], widths_[3], &flag))
        return false;
    // With a single flag value the index carries no information and is ignored; with several, an
    // index past the list is rejected.
    if (flagValues.size() > 1 && flag >= flagValues.size()) return false;
    out->position = position;
    out->fileSize = fileSize;
    out->storedSize = storedSize;
    out->flags = flagValues[flagValues.size() > 1 ? flag : 0];
    if (!crc32.empty()) out->crc32 = crc32[index];
    if (!md5.empty()) std::memcpy(out->md5, md5.data() + 16 * std::size_t{index}, 16);
    if (!fileTime.empty()) out->fileTime = fileTime[index];
    // The two bit arrays run in opposite directions: for index 10, delta uses bit 5 of byte 1 and
    // marks uses bit 2.
    if (!delta.empty()) out->delta = (delta[index / 8] >> (7 - index % 8)) & 1;
    if (!marks.empty()) out->mark = (marks[index / 8] >> (index % 8)) & 1;
    return true;
}

// Writes only the packed fields; the caller fills the side arrays. The flags must already be in
// flagValues, because the entry stores their index there.
bool PackedBlockTable::SetEntry(std::uint32_t index, const BlockEntry& entry)
{
    if (index >= entryCount_) return false;
    // The first write, or one after the total entry width changed, sizes the array and zeroes
    // whatever it held.
    if (entries_.Bits() != std::uint64_t{entryCount_} * entryWidth_)
        entries_.Allocate(std::uint64_t{entryCount_} * entryWidth_, 0);
    std::uint64_t flag = 0;
    if (flagValues.size() > 1) {
        auto it = std::find(flagValues.begin(), flagValues.end(), entry.flags);
        if (it == flagValues.end()) return false;
        flag = static_cast<std::uint64_t>(it - flagValues.begin());
    } else if (flagValues.empty() || flagValues[0] != entry.flags) {
        return false;
    }
    const std::uint64_t base = std::uint64_t{index} * entryWidth_;
    return entries_.Set(base + offsets_[0], widths_[0], entry.position) &&
           entries_.Set(base + offsets_[1], widths_[1], entry.fileSize) &&
           entries_.Set(base + offsets_[2], widths_[2], entry.storedSize) &&
           entries_.Set(base + offsets_[3], widths_[3], flag);
}

// An index out of range gives 0, which a stored hash can also be, so the hash table checks the
// index itself.
std::uint64_t PackedBlockTable::GetNameHash(std::uint32_t index) const
{
    std::uint64_t value = 0;
    if (index < entryCount_) nameHashes_.Get(std::uint64_t{index} * nameHashWidth_, nameHashWidth_, &value);
    return value;
}

// There is one hash per block, so a second call for a block replaces the first.
bool PackedBlockTable::SetNameHash(std::uint32_t index, std::uint64_t value)
{
    return index < entryCount_ && nameHashes_.Set(std::uint64_t{index} * nameHashWidth_, nameHashWidth_, value);
}

// Entries and hashes are rounded up to bytes separately. Three entries of 26 bits, two flag values
// and 56-bit hashes take 76 + 8 + 10 + 21 = 115 bytes.
std::uint64_t PackedBlockTable::SerializedSize() const
{
    return 76 + 4 * flagValues.size() + (std::uint64_t{entryCount_} * entryWidth_ + 7) / 8 +
           (std::uint64_t{entryCount_} * nameHashWidth_ + 7) / 8;
}

// Writes the header, flag values, entries and name hashes in that order. The side arrays are not
// part of it.
bool PackedBlockTable::Serialize(std::uint8_t* d, std::uint64_t size) const
{
    if (!d || size < SerializedSize()) return false;
    std::memset(d, 0, 76);
    const std::uint64_t entryBytes = (std::uint64_t{entryCount_} * entryWidth_ + 7) / 8;
    const std::uint64_t hashBytes = (std::uint64_t{entryCount_} * nameHashWidth_ + 7) / 8;
    Put32(d, static_cast<std::uint32_t>(SerializedSize()));
    Put32(d + 4, entryCount_);
    Put32(d + 8, openFlags_);
    Put32(d + 12, entryWidth_);
    // Offsets fill bytes 16 to 35 and widths bytes 36 to 55; Parse insists that they agree.
    for (int i = 0; i < 5; ++i) {
        Put32(d + 16 + 4 * i, offsets_[i]);
        Put32(d + 36 + 4 * i, widths_[i]);
    }
    Put32(d + 56, nameHashWidth_);
    Put32(d + 60, 0);
    Put32(d + 64, nameHashWidth_);
    Put32(d + 68, static_cast<std::uint32_t>(hashBytes));
    Put32(d + 72, static_cast<std::uint32_t>(flagValues.size()));
    std::uint8_t* p = d + 76;
    for (std::uint32_t f : flagValues) {
        Put32(p, f);
        p += 4;
    }
    std::vector<std::uint8_t> zeros;
    const auto& e = entries_.Bytes();
    // Until an entry is written the array may not have its size yet; zeros keep the layout at the
    // promised length.
    if (e.size() == entryBytes) std::memcpy(p, e.data(), entryBytes);
    else std::memset(p, 0, entryBytes);
    p += entryBytes;
    const auto& h = nameHashes_.Bytes();
    if (h.size() == hashBytes) std::memcpy(p, h.data(), hashBytes);
    else std::memset(p, 0, hashBytes);
    return true;
}

// Data longer than the stated total is accepted and the surplus ignored. The caller's openFlags,
// not the stored ones, choose the side arrays, which start zeroed.
std::unique_ptr<PackedBlockTable> PackedBlockTable::Parse(const std::uint8_t* d, std::uint64_t size,
                                                          std::uint32_t openFlags)
{
    if (!d || size < 76) return nullptr;
    const std::uint64_t total = Get32(d);
    if (total > size || total < 76) return nullptr;
    const std::uint32_t count = Get32(d + 4);
    const std::uint32_t flagCount = Get32(d + 72);
    // Dividing the room left bounds the loop that reads the flag values further down.
    if (flagCount > (total - 76) / 4) return nullptr;
    std::uint32_t sum = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint32_t offset = Get32(d + 16 + 4 * i);
        const std::uint32_t width = Get32(d + 36 + 4 * i);
        // Consecutive fields of at most 64 bits: anything else is damage.
        if (width > 64 || offset != sum) return nullptr;
        sum += width;
    }
    if (Get32(d + 12) != sum) return nullptr;
    const std::uint32_t hashWidth = Get32(d + 64);
    if (hashWidth > 64 || Get32(d + 56) != hashWidth || Get32(d + 60) != 0) return nullptr;
    const std::uint64_t entryBytes = (std::uint64_t{count} * sum + 7) / 8;
    const std::uint64_t hashBytes = (std::uint64_t{count} * hashWidth + 7) / 8;
    if (Get32(d + 68) != hashBytes) return nullptr;
    // The parts must fill the total exactly, which keeps the copies below within the data. The bit
    // products fit 64 bits, as count is below 2^32 and sum is at most 320.
    if (76 + 4ull * flagCount + entryBytes + hashBytes != total) return nullptr;
    auto table = std::make_unique<PackedBlockTable>(count, openFlags);
    for (int i = 0; i < 5; ++i) table->SetFieldWidth(i, Get32(d + 36 + 4 * i));
    const std::uint8_t* p = d + 76;
    for (std::uint32_t i = 0; i < flagCount; ++i, p += 4) table->flagValues.push_back(Get32(p));
    table->entries_.Allocate(std::uint64_t{count} * sum, 0);
    std::memcpy(table->entries_.Bytes().data(), p, entryBytes);
    p += entryBytes;
    // The stored width already lacks the 8 slot bits, so it is set directly: SetNameHashWidth
    // would turn 56 into 48.
    table->nameHashWidth_ = hashWidth;
    table->nameHashes_.Allocate(std::uint64_t{count} * hashWidth, 0);
    std::memcpy(table->nameHashes_.Bytes().data(), p, hashBytes);
    return table;
}

// Gives about a third more slots than entries: 100 entries get 133. Two entries get just 2, so a
// table can be full and probing needs its own stop. slots_ is sized from slotCount_, which has to
// be declared before it.
HashEntryTable::HashEntryTable(std::uint32_t entryCount, std::uint32_t hashWidth)
    : entryCount_(entryCount),
      slotCount_(static_cast<std::uint32_t>(std::uint64_t{entryCount} * 100 / 75)),
      indexWidth_(SignificantBits32(entryCount)),
      slots_(slotCount_, 0)
{
    SetHashWidth(hashWidth);
}

// orMask_ forces the top bit, so the slot byte cut from the top 8 bits is at least 0x80 and 0 can
// mean a free slot. Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
void HashEntryTable::SetHashWidth(std::uint32_t width)
{
    hashWidth_ = width;
    andMask_ = width >= 64 ? ~0ull : (1ull << width) - 1;
    orMask_ = 1ull << (width - 1);
}

// With index_ emptied, Find gives up at once and Insert allocates it afresh. Hashes in the block
// table stay.
void HashEntryTable::Clear()
{
    index_ = BitArray{};
    std::fill(slots_.begin(), slots_.end(), 0);
}

// Folds ASCII capitals to small letters and slashes to backslashes, so both spellings of a path
// share a hash. Only the first 259 characters count.
std::uint64_t HashEntryTable::HashName(const char* name)
{
    char folded[260];
    std::size_t n = 0;
    for (; name[n] && n < 259; ++n) {
        char c = name[n];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        folded[n] = c;
    }
    return Hash::Lookup3Hash64(folded, n);
}

// With width 16, hash 0x12345678 is cut to 0x5678 and becomes 0xD678 with the top bit set: the
// slot byte is 0xD6, the name hash 0x78, and with 133 slots home is 108. slotCount_ must not be 0.
void HashEntryTable::Reduce(std::uint64_t hash, std::uint64_t* home, std::uint8_t* byte, std::uint64_t* nameHash) const
{
    const std::uint64_t reduced = (hash & andMask_) | orMask_;
    *home = reduced % slotCount_;
    *byte = static_cast<std::uint8_t>(reduced >> (hashWidth_ - 8));
    *nameHash = reduced & (andMask_ >> 8);
}

// Probes from home to the next free slot. Fails if there are no slots, the table is full, the same
// reduced hash is present or the block index lies outside packed.
bool HashEntryTable::Insert(const char* name, std::uint32_t blockIndex, PackedBlockTable* packed)
{
    if (slotCount_ == 0) return false;
    if (index_.Bits() == 0) index_.Allocate(std::uint64_t{slotCount_} * indexWidth_, 0xFF);
    std::uint64_t home = 0, nameHash = 0;
    std::uint8_t byte = 0;
    Reduce(HashName(name), &home, &byte, &nameHash);
    std::uint64_t slot = home;
    while (slots_[slot] != 0) {
        std::uint64_t index = 0;
        index_.Get(slot * indexWidth_, indexWidth_, &index);
        if (slots_[slot] == byte && index < packed->EntryCount() &&
            packed->GetNameHash(static_cast<std::uint32_t>(index)) == nameHash)
            return false;
        slot = (slot + 1) % slotCount_;
        if (slot == home) return false;
    }
    // The slot byte comes last: if the index or hash cannot be stored, the slot still reads as
    // free.
    if (!index_.Set(slot * indexWidth_, indexWidth_, blockIndex) || !packed->SetNameHash(blockIndex, nameHash))
        return false;
    slots_[slot] = byte;
    return true;
}

// Names themselves are not compared: slot byte and stored hash together make up the whole reduced
// hash. packed must be the table that Insert filled.
std::uint32_t HashEntryTable::Find(std::uint64_t hash, const PackedBlockTable* packed) const
{
    if (slotCount_ == 0 || index_.Bits() == 0) return kSlotEmpty;
    std::uint64_t home = 0, nameHash = 0;
    std::uint8_t byte = 0;
    Reduce(hash, &home, &byte, &nameHash);
    std::uint64_t slot = home;
    do {
        // Insert takes the first free slot after home, so the name cannot lie beyond one. Freeing
        // a single slot would cut off entries behind it.
        if (slots_[slot] == 0) return kSlotEmpty;
        if (slots_[slot] == byte) {
            std::uint64_t index = 0;
            // An index past the block count comes only from damage: nothing found.
            if (index_.Get(slot * indexWidth_, indexWidth_, &index) && index < packed->EntryCount() &&
                packed->GetNameHash(static_cast<std::uint32_t>(index)) == nameHash)
                return static_cast<std::uint32_t>(index);
        }
        slot = (slot + 1) % slotCount_;
    } while (slot != home);
    return kSlotEmpty;
}

// With 133 slots and 7-bit indexes this is 32 + 133 + 117 = 282 bytes.
std::uint64_t HashEntryTable::SerializedSize() const
{
    return 32 + std::uint64_t{slotCount_} + (std::uint64_t{slotCount_} * indexWidth_ + 7) / 8;
}

bool HashEntryTable::Serialize(std::uint8_t* d, std::uint64_t size) const
{
    if (!d || size < SerializedSize()) return false;
    const std::uint64_t indexBytes = (std::uint64_t{slotCount_} * indexWidth_ + 7) / 8;
    Put32(d, static_cast<std::uint32_t>(SerializedSize()));
    Put32(d + 4, entryCount_);
    Put32(d + 8, slotCount_);
    Put32(d + 12, hashWidth_);
    Put32(d + 16, indexWidth_);
    Put32(d + 20, 0);
    Put32(d + 24, indexWidth_);
    Put32(d + 28, static_cast<std::uint32_t>(indexBytes));
    std::memcpy(d + 32, slots_.data(), slotCount_);
    if (index_.Bytes().size() == indexBytes) std::memcpy(d + 32 + slotCount_, index_.Bytes().data(), indexBytes);
    else std::memset(d + 32 + slotCount_, 0xFF, indexBytes);
    return true;
}

std::unique_ptr<HashEntryTable> HashEntryTable::Parse(const std::uint8_t* d, std::uint64_t size)
{
    if (!d || size < 32) return nullptr;
    const std::uint64_t total = Get32(d);
    if (total > size || total < 32) return nullptr;
    const std::uint32_t count = Get32(d + 4);
    const std::uint32_t width = Get32(d + 12);
    // After the slot byte takes 8 bits, at least one must remain for the name hash.
    if (width < 9 || width > 64) return nullptr;
    // One byte per slot lies in the data: a count it cannot hold is damage,
    // found before the slots are sized.
    if (std::uint64_t{count} * 100 / 75 > total - 32) return nullptr;
    auto table = std::make_unique<HashEntryTable>(count, width);
    const std::uint32_t indexWidth = Get32(d + 24);
    // The constructor derived slot count and index width from the entry count; stored values that
    // differ would place names in other slots.
    if (Get32(d + 8) != table->slotCount_ || indexWidth != table->indexWidth_ || Get32(d + 16) != indexWidth ||
        Get32(d + 20) != 0)
        return nullptr;
    const std::uint64_t indexBytes = (std::uint64_t{table->slotCount_} * indexWidth + 7) / 8;
    if (Get32(d + 28) != indexBytes || 32 + std::uint64_t{table->slotCount_} + indexBytes != total) return nullptr;
    std::memcpy(table->slots_.data(), d + 32, table->slotCount_);
    table->index_.Allocate(std::uint64_t{table->slotCount_} * indexWidth, 0xFF);
    std::memcpy(table->index_.Bytes().data(), d + 32 + table->slotCount_, indexBytes);
    return table;
}

// Works in two passes: the first finds the largest values and the distinct flags, which fix the
// widths, and the second stores the entries.
std::unique_ptr<PackedBlockTable> BuildPackedBlockTable(const Archive* a)
{
    const auto count = static_cast<std::uint32_t>(a->blockTable.size());
    auto table = std::make_unique<PackedBlockTable>(count, a->openFlags);
    std::uint64_t maxPosition = 0, maxFile = 0, maxStored = 0;
    for (const auto& b : a->blockTable) {
        maxPosition = std::max(maxPosition, b.position);
        maxFile = std::max(maxFile, b.fileSize);
        maxStored = std::max(maxStored, b.storedSize);
        if (std::find(table->flagValues.begin(), table->flagValues.end(), b.flags) == table->flagValues.end())
            table->flagValues.push_back(b.flags);
    }
    table->SetFieldWidth(0, SignificantBits(maxPosition));
    table->SetFieldWidth(1, SignificantBits(maxFile));
    table->SetFieldWidth(2, SignificantBits(maxStored));
    // One shared flag value needs no bits per entry. Otherwise the width comes from the list size,
    // which is one above the largest index.
    table->SetFieldWidth(3, table->flagValues.size() > 1 ? SignificantBits32(static_cast<std::uint32_t>(table->flagValues.size())) : 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const BlockEntry& b = a->blockTable[i];
        if (!table->SetEntry(i, b)) return nullptr;
        if (!table->crc32.empty()) table->crc32[i] = b.crc32;
        if (!table->md5.empty()) std::memcpy(table->md5.data() + 16 * std::size_t{i}, b.md5, 16);
        if (!table->fileTime.empty()) table->fileTime[i] = b.fileTime;
        // Highest bit first, to match GetEntry.
        if (!table->delta.empty() && b.delta) table->delta[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    return table;
}

// Returns null if a listed name is missing from the archive's hash table or cannot be inserted, as
// when it is listed twice.
std::unique_ptr<HashEntryTable> BuildHashEntryTable(const Archive* a, PackedBlockTable* packed,
                                                    const std::vector<std::string>& names)
{
    // Has to precede the inserts, which store their hashes there, and must match the width given
    // to the hash table.
    packed->SetNameHashWidth(64);
    auto table = std::make_unique<HashEntryTable>(packed->EntryCount(), 64);
    auto add = [&](const std::string& name, bool optional) {
        const std::uint32_t slot = FindHashEntry(a, name.c_str(), true);
        if (slot == kSlotEmpty) return optional;
        return table->Insert(name.c_str(), a->hashTable[slot].blockIndex, packed);
    };
    for (const auto& name : names)
        if (!add(name, false)) return nullptr;
    // A special name may already be in names, and inserting it again would fail the build, so it
    // is looked up first. Its absence from the archive is accepted.
    for (const char* special : {kListfileName, kAttributesName, kSignatureName})
        if (table->Find(HashEntryTable::HashName(special), packed) == kSlotEmpty && !add(special, true)) return nullptr;
    return table;
}

}  // namespace Corvane::Rikkal
