// The encoding table from arbitrary bytes, looked up by keys taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "game/vaxo/encodingtable.h"
#include "game/vaxo/memorybufferhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* copy = new uint8_t[size ? size : 1];
    if (size)
        std::memcpy(copy, data, size);
    vaxo::IQueryHandler* handler = new vaxo::MemoryBufferHandler(copy, size);
    handler->AddRef();
    const uint8_t own[16] = {1};
    vaxo::EncodingTable* table = nullptr;
    if (vaxo::EncodingTable::Create(&table, handler, vaxo::Key(own, 16), vaxo::Key()) == vaxo::E_SUCCESS && table) {
        for (size_t at = 22; at + 16 <= size && at < 22 + 64 * 16; at += 37) {
            const vaxo::Key key(data + at, 16);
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
