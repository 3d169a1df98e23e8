// The encoding table from arbitrary bytes, looked up by keys taken from the input.
// Each page's digest in its index is made to match the page before parsing, so
// mutated pages reach the page code instead of all failing their check; seeds
// whose digests are already right are unchanged by it. An input of odd length
// keeps its digests as they are, so the refusal of a bad page stays reachable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ovk/base/md5.h>

#include "game/vaxo/encodingtable.h"
#include "game/vaxo/memorybufferhandler.h"

namespace {

uint32_t BigEndian(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// Writes MD5(page) into each index entry whose page lies inside the data.
void FixDigests(uint8_t* data, size_t size, uint64_t indexAt, uint32_t count, uint32_t keySize, uint64_t pageSize)
{
    const uint64_t stride = uint64_t(keySize) + 16;
    const uint64_t pagesAt = indexAt + uint64_t(count) * stride;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = indexAt + i * stride;
        const uint64_t page = pagesAt + i * pageSize;
        if (entry + stride > size || page + pageSize > size)
            return;
        ovk::Md5Digest(data + entry + keySize, data + page, size_t(pageSize));
    }
}

void FixPageDigests(uint8_t* data, size_t size)
{
    if (size < 22 || data[0] != 'E' || data[1] != 'N')
        return;
    const uint32_t cKeySize = data[3];
    const uint32_t eKeySize = data[4];
    const uint64_t cePageSize = uint64_t(BigEndian(data + 5, 2)) * 1024;
    const uint64_t ePageSize = uint64_t(BigEndian(data + 7, 2)) * 1024;
    const uint32_t ceCount = BigEndian(data + 9, 4);
    const uint32_t eCount = BigEndian(data + 13, 4);
    const uint64_t ceIndexAt = 22 + uint64_t(BigEndian(data + 18, 4));
    FixDigests(data, size, ceIndexAt, ceCount, cKeySize, cePageSize);
    const uint64_t eIndexAt = ceIndexAt + uint64_t(ceCount) * (cKeySize + 16) + uint64_t(ceCount) * cePageSize;
    FixDigests(data, size, eIndexAt, eCount, eKeySize, ePageSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* copy = new uint8_t[size ? size : 1];
    if (size)
        std::memcpy(copy, data, size);
    if (size % 2 == 0)
        FixPageDigests(copy, size);
    vaxo::IQueryHandler* handler = new vaxo::MemoryBufferHandler(copy, size);
    handler->AddRef();
    const uint8_t own[16] = {1};
    vaxo::EncodingTable* table = nullptr;
    if (vaxo::EncodingTable::Create(&table, handler, vaxo::Key(own, 16), vaxo::Key()) == vaxo::E_SUCCESS && table) {
        for (size_t at = 22; at + 16 <= size && at < 22 + 64 * 16; at += 37) {
            const vaxo::Key key(copy + at, 16);
            vaxo::Key eKeys[4];
            uint64_t cSize = 0;
            uint32_t count = 0;
            table->GetEKeys(key, &cSize, eKeys, 4, &count);
            char spec[64];
            uint32_t length = 0;
            uint64_t eSize = 0;
            table->GetESpec(key, spec, sizeof(spec), &length, &eSize);
            table->GetESize(count ? eKeys[0] : key, &eSize);
        }
        delete table;
    }
    handler->Release();
    return 0;
}
