// Listfile splitting, names added behind it and the name list built from
// them against a hash table that holds a few of the names.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "platform/file_lock.h"

using namespace Corvane::Rikkal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Archive a;
    a.listfileNames = std::make_unique<ListfileNames>();
    ListfileNames* store = a.listfileNames.get();
    SetListfileText(store, reinterpret_cast<const char*>(data), static_cast<std::int64_t>(size));
    // Every name again through the pool, as created files add theirs.
    const std::size_t listed = store->names.size();
    for (std::size_t i = 0; i < listed && i < 64; ++i) AddName(store, store->names[i]);
    a.hashTable.assign(64, RklHashEntry{});
    for (std::size_t i = 0; i < store->names.size() && i < 32; i += 2) {
        const char* name = store->names[i];
        RklHashEntry& e = a.hashTable[RklHashName(name, kHashTableIndex) & 63];
        e.hashA = RklHashName(name, kHashCheckA);
        e.hashB = RklHashName(name, kHashCheckB);
        e.blockIndex = static_cast<std::uint32_t>(i);
    }
    BuildNameList(&a);
    return 0;
}
