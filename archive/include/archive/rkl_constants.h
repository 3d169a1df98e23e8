#pragma once
// The archive's fixed constants: the scramble table of the name hash and the
// table cipher, the hash and cipher seeds, the multiplier and addend, the key
// mixing and the two table keys.
//
// Every value is drawn, in the order below, from one splitmix64 stream seeded
// with kRklConstantSeed, keeping the low 32 bits of each output:
//   1. 5 x 256 scramble words, row by row (rows as in RklHashType, then the
//      cipher row);
//   2. hash seed 1, hash seed 2, cipher seed;
//   3. multiplier M (forced odd), addend A (forced odd, so never zero);
//   4. the key-mixing constant C.
// The key-mixing shifts are fixed: key' = ((~key << 21) + C) | (key >> 11).
// The table keys are the file-key hashes of "(hash table)" and "(block table)".
// tools/archive_fixtures builds the same values from the same seed.
//
// These keys are public: enciphering tables or files hides nothing from anyone
// who has this header. Never rely on it to protect content.

#include <array>
#include <cstdint>

namespace Corvane::Rikkal {

inline constexpr std::uint64_t kRklConstantSeed = 0x524B4C1A'0D0A0001ull;

enum RklHashType : std::uint32_t {
    kHashTableIndex = 0,
    kHashCheckA = 1,
    kHashCheckB = 2,
    kHashFileKey = 3,
};
inline constexpr std::uint32_t kCipherRow = 4;
inline constexpr unsigned kKeyShiftLeft = 21;
inline constexpr unsigned kKeyShiftRight = 11;

namespace detail {

struct SplitMix64 {
    std::uint64_t state;
    constexpr std::uint32_t Next32()
    {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>(z ^ (z >> 31));
    }
};

struct RklConstants {
    std::array<std::array<std::uint32_t, 256>, 5> scramble{};
    std::uint32_t hashSeed1 = 0;
    std::uint32_t hashSeed2 = 0;
    std::uint32_t cipherSeed = 0;
    std::uint32_t multiplier = 0;
    std::uint32_t addend = 0;
    std::uint32_t mixConstant = 0;
};

constexpr RklConstants MakeConstants()
{
    RklConstants c;
    SplitMix64 rng{kRklConstantSeed};
    for (auto& row : c.scramble)
        for (auto& value : row) value = rng.Next32();
    c.hashSeed1 = rng.Next32();
    c.hashSeed2 = rng.Next32();
    c.cipherSeed = rng.Next32();
    c.multiplier = rng.Next32() | 1u;
    c.addend = rng.Next32() | 1u;
    c.mixConstant = rng.Next32();
    return c;
}

}  // namespace detail

inline constexpr detail::RklConstants kRkl = detail::MakeConstants();

constexpr char FoldNameByte(char c)
{
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

// Name hash of a terminated name for one hash type.
constexpr std::uint32_t RklHashName(const char* name, std::uint32_t type)
{
    std::uint32_t a1 = kRkl.hashSeed1;
    std::uint32_t a2 = kRkl.hashSeed2;
    for (; *name; ++name) {
        const auto c = static_cast<std::uint8_t>(FoldNameByte(*name));
        a1 = kRkl.scramble[type][c] ^ (a1 + a2);
        a2 = c + a1 + a2 * kRkl.multiplier + kRkl.addend;
    }
    return a1;
}

constexpr std::uint32_t MixKey(std::uint32_t key)
{
    return ((~key << kKeyShiftLeft) + kRkl.mixConstant) | (key >> kKeyShiftRight);
}

inline constexpr std::uint32_t kHashTableKey = RklHashName("(hash table)", kHashFileKey);
inline constexpr std::uint32_t kBlockTableKey = RklHashName("(block table)", kHashFileKey);

}  // namespace Corvane::Rikkal
