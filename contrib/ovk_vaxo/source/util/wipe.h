#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo::internal {

// Overwrites key material in a way the compiler does not drop.
inline void SecureZero(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

}  // namespace vaxo::internal
