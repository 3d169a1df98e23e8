#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vaxo {

// A non-owning view of key bytes held elsewhere (index and table readers).
struct KeyRef {
    const uint8_t* data = nullptr;
    size_t size = 0;

    KeyRef() = default;
    KeyRef(const uint8_t* d, size_t n) : data(d), size(n) {}

    friend bool operator==(const KeyRef& a, const KeyRef& b)
    {
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }
    friend bool operator<(const KeyRef& a, const KeyRef& b)
    {
        const size_t n = a.size < b.size ? a.size : b.size;
        const int c = n ? std::memcmp(a.data, b.data, n) : 0;
        return c != 0 ? c < 0 : a.size < b.size;
    }
};

}  // namespace vaxo
