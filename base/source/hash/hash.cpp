/*
 * Provides non-cryptographic hashes and checksums over memory: the lookup3 hash, zlib's CRC-32 and
 * FNV-1a in several widths. The lookup3 part keeps three 32-bit words, stirs them after each full
 * 12-byte block and finishes them with the tail. The functions hold no state between calls; a
 * caller continues a CRC by passing the previous result back in.
 */
#include <base/hash/hash.h>

#include <zlib.h>

#include <cstring>

namespace Corvane::Hash {

namespace {

// k must stay within 1 to 31, because a shift by 32 is undefined.
inline std::uint32_t Rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= c, a ^= Rot(c, 4), c += b;
    b -= a, b ^= Rot(a, 6), a += c;
    c -= b, c ^= Rot(b, 8), b += a;
    a -= c, a ^= Rot(c, 16), c += b;
    b -= a, b ^= Rot(a, 19), a += c;
    c -= b, c ^= Rot(b, 4), b += a;
}

inline void Final(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    c ^= b, c -= Rot(b, 14);
    a ^= c, a -= Rot(c, 11);
    b ^= a, b -= Rot(a, 25);
    c ^= b, c -= Rot(b, 16);
    a ^= c, a -= Rot(c, 4);
    b ^= a, b -= Rot(a, 14);
    c ^= b, c -= Rot(b, 24);
}

}  // namespace

// Both pointers are read as seeds and then overwritten with the results, so they must be
// initialized before the call.
void HashLittle2(const void* data, std::size_t length, std::uint32_t* primary, std::uint32_t* secondary) {
    const auto* k = static_cast<const std::uint8_t*>(data);
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + *primary;
    c += *secondary;

    // The test is "more than 12", so a final full block goes to Final rather than Mix. For 25
    // bytes, two rounds run and 1 byte is left.
    while (length > 12) {
        a += Load32(k);
        b += Load32(k + 4);
        c += Load32(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Reached only for empty input, since the loop leaves at least 1 byte. Nothing is mixed:
    // Lookup3Hash64 then returns 0xdeadbef1deadbef2.
    if (length == 0) {
        *primary = c;
        *secondary = b;
        return;
    }
    // The last 1 to 12 bytes, read little-endian into a zero-padded block.
    std::uint8_t tail[12] = {};
    std::memcpy(tail, k, length);
    a += Load32(tail);
    if (length > 4) b += Load32(tail + 4);
    if (length > 8) c += Load32(tail + 8);
    Final(a, b, c);
    *primary = c;
    *secondary = b;
}

std::uint64_t Lookup3Hash64(const void* data, std::size_t length) {
    std::uint32_t primary = 2, secondary = 1;
    HashLittle2(data, length, &primary, &secondary);
    return primary + (static_cast<std::uint64_t>(secondary) << 32);
}

// Start a chain with previous set to 0. Null data returns 0 and thereby drops the previous value.
std::uint32_t CRC32(const void* data, std::size_t length, std::uint32_t previous) {
    if (!data) return 0;
    return static_cast<std::uint32_t>(crc32_z(previous, static_cast<const Bytef*>(data), length));
}

std::uint32_t FNV1a32(const char* text) {
    std::uint32_t h = 0x811c9dc5u;
    // Null hashes like an empty string.
    if (text)
        for (const char* p = text; *p; ++p) h = (h ^ static_cast<std::uint8_t>(*p)) * 0x01000193u;
    return h;
}

std::uint64_t FNV1a64(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

std::uint64_t FNV1a64NoCase(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        // Only ASCII letters are folded, to upper case, so "ab" here equals FNV1a64 of "AB"; other
        // bytes count unchanged.
        const std::uint8_t c = p[i] >= 'a' && p[i] <= 'z' ? p[i] - ('a' - 'A') : p[i];
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

}  // namespace Corvane::Hash
