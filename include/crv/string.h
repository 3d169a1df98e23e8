#pragma once
// Bounded text helpers of the crv package.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crv {

// Copies what fits and terminates (nothing for size 0); returns the source
// length, so a result >= size means the text was cut.
inline std::size_t strlcpy(char* dst, std::size_t size, const char* src) {
    const std::size_t len = std::strlen(src);
    if (size != 0) {
        const std::size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// Appends what fits and terminates; returns the length the whole text would
// have. A destination without a terminator inside size is left alone.
inline std::size_t strlcat(char* dst, std::size_t size, const char* src) {
    const std::size_t len = std::strlen(src);
    const void* end = std::memchr(dst, '\0', size);
    if (!end) return size + len;
    const std::size_t dlen = static_cast<const char*>(end) - dst;
    const std::size_t room = size - dlen - 1;
    const std::size_t n = len < room ? len : room;
    std::memcpy(dst + dlen, src, n);
    dst[dlen + n] = '\0';
    return dlen + len;
}

// Writes the decimal digits without terminator when they fit, nothing
// otherwise; returns the number of digits needed.
inline std::size_t format_u32(char* dst, std::size_t size, std::uint32_t value) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::size_t digits = 1;
    for (std::uint32_t v = value; v >= 10; v /= 10) ++digits;
    if (digits > size) return digits;
    char* p = dst + digits;
    while (value >= 100) {
        const std::uint32_t r = value % 100;
        value /= 100;
        *--p = pairs[r * 2 + 1];
        *--p = pairs[r * 2];
    }
    if (value >= 10) {
        *--p = pairs[value * 2 + 1];
        *--p = pairs[value * 2];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return digits;
}

}  // namespace crv
