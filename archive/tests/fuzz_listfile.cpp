// Listfile splitting and the name list built from it against a hash table
// that holds a few of the names.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "platform/file_lock.h"

using namespace Corvane::Rikkal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    Archive a;
    SplitLines(text.data(), text.size(), &a.listfileNames);
    a.hashTable.assign(64, RklHashEntry{});
    for (std::size_t i = 0; i < a.listfileNames.size() && i < 32; i += 2) {
        const char* name = a.listfileNames[i].c_str();
        RklHashEntry& e = a.hashTable[RklHashName(name, kHashTableIndex) & 63];
        e.hashA = RklHashName(name, kHashCheckA);
        e.hashB = RklHashName(name, kHashCheckB);
        e.blockIndex = static_cast<std::uint32_t>(i);
    }
    BuildNameList(&a);
    return 0;
}
