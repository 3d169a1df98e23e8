#pragma once
// The compact forms of the tables: a block table bit-packed to the widths its
// values need, and a hash entry table of one byte per slot plus bit-packed
// block indexes, found by a 64-bit name hash.

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive.h"

namespace Corvane::Rikkal {

// Bits least significant first; reads and writes past the end are refused.
class BitArray {
public:
    void Allocate(std::uint64_t bits, std::uint8_t fill);
    std::uint64_t Bits() const { return bits_; }
    bool Get(std::uint64_t position, std::uint32_t width, std::uint64_t* value) const;
    bool Set(std::uint64_t position, std::uint32_t width, std::uint64_t value);
    std::vector<std::uint8_t>& Bytes() { return bytes_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t bits_ = 0;
};

class PackedBlockTable {
public:
    PackedBlockTable(std::uint32_t entryCount, std::uint32_t openFlags);

    bool GetEntry(std::uint32_t index, BlockEntry* out) const;
    bool SetEntry(std::uint32_t index, const BlockEntry& entry);
    std::uint64_t GetNameHash(std::uint32_t index) const;
    bool SetNameHash(std::uint32_t index, std::uint64_t value);
    void SetNameHashWidth(std::uint32_t hashWidth);
    void SetFieldWidth(int field, std::uint32_t width);

    std::uint32_t EntryCount() const { return entryCount_; }
    std::uint64_t SerializedSize() const;
    bool Serialize(std::uint8_t* buffer, std::uint64_t size) const;
    static std::unique_ptr<PackedBlockTable> Parse(const std::uint8_t* data, std::uint64_t size, std::uint32_t openFlags);

    std::vector<std::uint32_t> flagValues;
    // Side arrays of the values "(attributes)" gives, when the open flags keep them.
    std::vector<std::uint32_t> crc32;
    std::vector<std::uint8_t> md5;
    std::vector<std::uint64_t> fileTime;
    std::vector<std::uint8_t> delta;
    // One run-time mark bit per block, with RKLFILE_OPEN_BLOCK_MARKS.
    std::vector<std::uint8_t> marks;

private:
    std::uint32_t entryCount_;
    std::uint32_t openFlags_;
    std::uint32_t widths_[5] = {};
    std::uint32_t offsets_[5] = {};
    std::uint32_t entryWidth_ = 0;
    std::uint32_t nameHashWidth_ = 0;
    BitArray entries_;
    BitArray nameHashes_;
};

class HashEntryTable {
public:
    HashEntryTable(std::uint32_t entryCount, std::uint32_t hashWidth);

    static std::uint64_t HashName(const char* name);
    bool Insert(const char* name, std::uint32_t blockIndex, PackedBlockTable* packed);
    std::uint32_t Find(std::uint64_t hash, const PackedBlockTable* packed) const;
    void Clear();
    void SetHashWidth(std::uint32_t width);

    std::uint32_t SlotCount() const { return slotCount_; }
    std::uint32_t EntryCount() const { return entryCount_; }
    std::uint64_t SerializedSize() const;
    bool Serialize(std::uint8_t* buffer, std::uint64_t size) const;
    static std::unique_ptr<HashEntryTable> Parse(const std::uint8_t* data, std::uint64_t size);

private:
    void Reduce(std::uint64_t hash, std::uint64_t* home, std::uint8_t* byte, std::uint64_t* nameHash) const;
    std::uint32_t entryCount_;
    std::uint32_t slotCount_;
    std::uint32_t hashWidth_ = 64;
    std::uint64_t andMask_ = ~0ull;
    std::uint64_t orMask_ = 1ull << 63;
    std::uint32_t indexWidth_;
    std::vector<std::uint8_t> slots_;
    BitArray index_;
};

// Builds the compact tables from the classic ones and the listfile names.
std::unique_ptr<PackedBlockTable> BuildPackedBlockTable(const Archive* archive);
std::unique_ptr<HashEntryTable> BuildHashEntryTable(const Archive* archive, PackedBlockTable* packed,
                                                    const std::vector<std::string>& names);

}  // namespace Corvane::Rikkal
