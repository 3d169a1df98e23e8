#pragma once
// The archive's compression dispatch: each compressed block is one method
// byte and the coded data; a block as long as its plain data is stored plain.
// Failures set the calling thread's file error record.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_SComp {

enum : std::uint8_t {
    SCOMP_ZLIB = 0x02,
    SCOMP_IMPLODE = 0x08,
    SCOMP_LZMA = 0x12,
    SCOMP_SPARSE = 0x20,
    SCOMP_SPARSE_ZLIB = 0x22,
};

struct MethodPair {
    std::uint8_t method;
    std::uint8_t level;  // zlib only: 1 -> 9, 2 -> 1, else the default level
};

// Keeps the smallest of the requested forms (ties go to the later pair).
// Destination and source may overlap; the destination holds at least
// sourceSize bytes.
bool Compress(void* destination, std::uint32_t* destinationSize, std::uint32_t* needsChecksum, const void* source,
              std::uint32_t sourceSize, std::uint32_t pairCount, const MethodPair* pairs);

// capacity in: room of the destination; out: bytes produced.
bool Decompress(void* destination, std::uint32_t* capacity, const void* source, std::uint32_t sourceSize);

// Decodes a zlib block (its method byte first) that states statedSize bytes
// into *out, which grows only as bytes come out: a block that claims more
// than it holds costs what it holds. True only for exactly statedSize bytes.
bool DecompressZlibInSteps(std::vector<std::uint8_t>* out, std::uint64_t statedSize, const void* source,
                           std::uint32_t sourceSize);

// The most bytes a block of this method byte and size can decode to. A stated
// size above it marks a damaged entry before a buffer is sized for it.
std::uint64_t MaxDecodedSize(const void* source, std::uint32_t sourceSize);

// The zero-run coder and decoder (method 0x20 without its method byte).
// Encode returns the produced size, or capacity when it would not fit below it.
std::uint32_t SparseEncode(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in, std::uint32_t size);
bool SparseDecode(std::uint8_t* out, std::uint32_t* capacity, const std::uint8_t* in, std::uint32_t size);

}  // namespace System_SComp

namespace Corvane::Rikkal {

// Input: sets *data and returns the count of further bytes, 0 at the end.
using DclInputFn = std::uint32_t (*)(void* context, const std::uint8_t** data);
// Output: returns non-zero to stop.
using DclOutputFn = int (*)(void* context, const std::uint8_t* data, std::uint32_t count);

// 0 done, 1 output refused, 2 input ran out, -1 bad literal mode,
// -2 bad dictionary size, -3 distance before the output start.
int DclExplode(DclInputFn input, void* inputContext, DclOutputFn output, void* outputContext);

// Every token starts with a flag bit and copies at most 518 bytes.
constexpr std::uint64_t MaxExplodedSize(std::uint32_t sourceSize) { return std::uint64_t{sourceSize} * 8 * 518; }

// Explodes one whole buffer; capacity in/out as for Decompress.
bool ExplodeBuffer(void* destination, std::uint32_t* capacity, const void* source, std::uint32_t sourceSize);

}  // namespace Corvane::Rikkal
