#pragma once
// MD5 (RFC 1321) of the network library.

#include <cstddef>
#include <cstdint>

namespace ovk {

struct Md5Context {
    std::uint64_t bitCount;
    std::uint32_t state[4];
    std::uint8_t buffer[64];
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, std::size_t count);
void Md5Final(Md5Context* context, std::uint8_t digest[16]);
void Md5Digest(std::uint8_t digest[16], const void* data, std::size_t count);
// The digest of a terminated text, without its terminator.
void Md5DigestOfString(std::uint8_t digest[16], const char* text);

}  // namespace ovk
