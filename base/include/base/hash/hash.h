#pragma once
// Hash functions of the base library: lookup3, CRC-32 and FNV-1a. Pure
// functions, safe from any thread.

#include <cstddef>
#include <cstdint>

namespace Corvane::Hash {

// lookup3's hashlittle2. On entry the two values are the seeds; on return the
// two hashes (primary = the reference's c, secondary = its b). The result does
// not depend on the alignment of data.
void HashLittle2(const void* data, std::size_t length, std::uint32_t* primary, std::uint32_t* secondary);

// HashLittle2 with seeds 2 and 1: primary + secondary * 2^32.
std::uint64_t Lookup3Hash64(const void* data, std::size_t length);

// zlib's CRC-32 continued from previous (0 to start); 0 for null data.
std::uint32_t CRC32(const void* data, std::size_t length, std::uint32_t previous);

// FNV-1a over the bytes of a terminated text (null hashes as empty).
std::uint32_t FNV1a32(const char* text);
std::uint64_t FNV1a64(const void* data, std::size_t length);
// As FNV1a64 with "a"-"z" taken as "A"-"Z", so texts that differ only in the
// case of ASCII letters hash alike.
std::uint64_t FNV1a64NoCase(const void* data, std::size_t length);

}  // namespace Corvane::Hash
