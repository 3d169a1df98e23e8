#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo::internal {

// The unsigned big-endian number in the n bytes at p; n is at most 8.
inline uint64_t ReadBigEndian(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

inline uint32_t ReadBigEndian32(const uint8_t* p)
{
    return static_cast<uint32_t>(ReadBigEndian(p, 4));
}

}  // namespace vaxo::internal
