// The block decoders: DCL explode, the zero-run decoder and the dispatch.

#include <cstdint>
#include <vector>

#include "archive/scomp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> in(data, data + size);  // exact size, so overreads are seen
    const auto n = static_cast<std::uint32_t>(in.size());
    for (std::uint32_t capacity : {0u, 13u, 4096u, 70000u}) {
        std::vector<std::uint8_t> out(capacity);
        std::uint32_t produced = capacity;
        Corvane::Rikkal::ExplodeBuffer(out.data(), &produced, in.data(), n);
        produced = capacity;
        System_SComp::SparseDecode(out.data(), &produced, in.data(), n);
        if (capacity >= n) {
            produced = capacity;
            System_SComp::Decompress(out.data(), &produced, in.data(), n);
        }
    }
    return 0;
}
