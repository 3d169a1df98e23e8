// Binary patches from arbitrary bytes against a fixed base, into a bounded output.
#include <array>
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

// The output size the patch header asks for (sign and magnitude, little-endian,
// at offset 24), capped: a patch asking for more fails on the bounded output.
size_t OutputSize(const uint8_t* data, size_t size)
{
    constexpr uint64_t kCap = 1 << 20;
    if (size < 32)
        return 1;
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | data[24 + i];
    n &= ~(uint64_t{1} << 63);
    return static_cast<size_t>(n == 0 ? 1 : n < kCap ? n : kCap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::array<uint8_t, 8192> base = [] {
        std::array<uint8_t, 8192> b{};
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 7);
        return b;
    }();
    vaxo::IQueryHandler* b = Handler(base.data(), base.size());
    vaxo::IQueryHandler* p = Handler(data, size);
    vaxo::IQueryHandler* o = Handler(nullptr, OutputSize(data, size));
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
