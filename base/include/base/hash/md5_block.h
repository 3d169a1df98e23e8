#pragma once
// The MD5 compression function and the buffering around it, shared by the two
// MD5 contexts (the base library's and the network library's), which differ only
// in how they store the bit count.

#include <cstddef>
#include <cstdint>

namespace Corvane::Hash {

inline constexpr std::uint32_t kMd5InitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Transforms `blocks` whole 64-byte blocks.
void Md5Blocks(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks);

// Feeds bytes; `total` is the number of bytes fed before this call.
void Md5Feed(std::uint32_t state[4], std::uint8_t buffer[64], std::uint64_t total, const void* data,
             std::size_t length);

// Pads, appends the bit count (low byte first) and writes the digest.
void Md5Finish(std::uint32_t state[4], std::uint8_t buffer[64], std::uint64_t bitCount, std::uint8_t digest[16]);

}  // namespace Corvane::Hash
