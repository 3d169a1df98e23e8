#pragma once
// MD5 (RFC 1321) of the base library. The context is a plain value and may be
// copied to hash a common prefix once.

#include <cstddef>
#include <cstdint>

namespace Corvane {

struct MD5 {
    std::uint32_t count[2];  // bits fed so far, low word first
    std::uint32_t state[4];
    std::uint8_t buffer[64];

    static void Init(MD5& context);
    static void Update(MD5& context, const void* data, std::size_t length);
    static void Final(MD5& context, std::uint8_t digest[16]);
    static void Digest(std::uint8_t digest[16], const void* data, std::size_t length);
    // Transforms one 64-byte block into the state.
    static void Transform(std::uint32_t state[4], const std::uint8_t block[64]);

    // 32 upper-case hexadecimal digits and a terminator.
    static bool ToHex(const std::uint8_t digest[16], char text[33]);
    // Exactly 32 hexadecimal digits (either case); false, with the digest
    // untouched, for any other length or character.
    static bool FromHex(std::uint8_t digest[16], const char* text, std::size_t length);
};

}  // namespace Corvane
