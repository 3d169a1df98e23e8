// Binary patches from arbitrary bytes against a fixed base, into a bounded output.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "game/vaxo/bspatchfile.h"
#include "game/vaxo/memorybufferhandler.h"

namespace {

vaxo::IQueryHandler* Handler(const uint8_t* data, size_t size)
{
    auto* copy = new uint8_t[size ? size : 1]();
    if (size && data)
        std::memcpy(copy, data, size);
    vaxo::IQueryHandler* h = new vaxo::MemoryBufferHandler(copy, size);
    h->AddRef();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t base[8192];
    for (size_t i = 0; i < sizeof(base); ++i)
        base[i] = static_cast<uint8_t>(i * 7);
    vaxo::IQueryHandler* b = Handler(base, sizeof(base));
    vaxo::IQueryHandler* p = Handler(data, size);
    vaxo::IQueryHandler* o = Handler(nullptr, 1 << 20);
    {
        vaxo::BsPatchInputFile bf(b, vaxo::Key(), 0);
        vaxo::BsPatchInputFile pf(p, vaxo::Key(), 0);
        vaxo::BsPatchOutputFile of(o, vaxo::Key());
        vaxo::BsPatch(bf, pf, of, 4096, 4096);
    }
    b->Release();
    p->Release();
    o->Release();
    return 0;
}
