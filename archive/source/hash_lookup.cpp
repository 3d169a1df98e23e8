// Name look-ups and inserts in the classic hash table (linear probing).

#include "archive/archive.h"

namespace Corvane::Rikkal {

// Returns the slot of a name, or kSlotEmpty if there is none. The table size must be a power of
// two, since the mask replaces a modulo: with 16 slots and home 14, the probe visits 14, 15, 0, 1
// and so on.
std::uint32_t FindHashEntry(const Archive* a, const char* name, bool allowNeutral)
{
    const auto count = static_cast<std::uint32_t>(a->hashTable.size());
    if (count == 0 || (count & (count - 1)) != 0) return kSlotEmpty;
    const std::uint32_t hashA = RklHashName(name, kHashCheckA);
    const std::uint32_t hashB = RklHashName(name, kHashCheckB);
    const std::uint32_t home = RklHashName(name, kHashTableIndex) & (count - 1);
    std::uint32_t remembered = kSlotEmpty;
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t slot = (home + step) & (count - 1);
        const RklHashEntry& e = a->hashTable[slot];
        // An empty slot ends the chain, but a deleted one does not: names inserted past it must
        // still be found.
        if (e.blockIndex == kSlotEmpty) break;
        if (e.blockIndex == kSlotDeleted) continue;
        if (e.hashA != hashA || e.hashB != hashB) continue;
        if (e.locale == a->locale && e.platform == a->platform) return slot;
        // A neutral match is only remembered, because an exact one may follow. Among several, the
        // last wins.
        if (allowNeutral && (e.locale == 0 || e.locale == a->locale) && (e.platform == 0 || e.platform == a->platform))
            remembered = slot;
    }
    return remembered;
}

// Takes the first empty or deleted slot and does not look for an existing entry of the same name.
// The block index is the table's size before the append, so it must be taken first.
bool InsertHashEntry(Archive* a, const char* name, const BlockEntry& entry, std::uint32_t* blockIndex)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto count = static_cast<std::uint32_t>(a->hashTable.size());
        const std::uint32_t home = RklHashName(name, kHashTableIndex) & (count - 1);
        for (std::uint32_t step = 0; step < count; ++step) {
            const std::uint32_t slot = (home + step) & (count - 1);
            RklHashEntry& e = a->hashTable[slot];
            if (e.blockIndex != kSlotEmpty && e.blockIndex != kSlotDeleted) continue;
            e.hashA = RklHashName(name, kHashCheckA);
            e.hashB = RklHashName(name, kHashCheckB);
            e.locale = a->locale;
            e.platform = a->platform;
            e.zero = 0;
            e.blockIndex = static_cast<std::uint32_t>(a->blockTable.size());
            *blockIndex = e.blockIndex;
            a->blockTable.push_back(entry);
            a->header.blockTableCount = static_cast<std::uint32_t>(a->blockTable.size());
            return true;
        }
        if (attempt == 1) break;
        // Reached only when no slot is free. 4096 slots grow to 65536, and 65536 to 131072; then
        // the insert is tried once more.
        const std::uint32_t newSize = count * 2 > 65536 ? count * 2 : 65536;
        if (newSize >= 1048576) DebugOutput("RklFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!RehashTable(a, newSize)) break;
    }
    DebugOutput("RklFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

}  // namespace Corvane::Rikkal
