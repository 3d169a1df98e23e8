#pragma once
// Binary patches applied to data in memory: the legacy format (24-byte
// header, CRC-32 of the source) and the chunked v2 format ("PTCH", "MD5_",
// "XFRM"), each with one transform: a copy, or a binary difference stored
// plainly ("BSDP") or run-length compressed ("BSD0").

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/misc/refcount.h"


namespace Corvane::Patch {

// Four-character codes as little-endian words.
constexpr std::uint32_t FourCc(const char (&code)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])) << 24);
}
inline constexpr std::uint32_t kTypeCopy = FourCc("COPY");
inline constexpr std::uint32_t kTypeCopyOg = FourCc("CPOG");
inline constexpr std::uint32_t kTypeBsdiff = FourCc("BSDP");
inline constexpr std::uint32_t kTypeBsdiffRle = FourCc("BSD0");
inline constexpr std::uint32_t kTypeCoup = FourCc("COUP");

// The file error set by a transform of an unknown type.
inline constexpr std::uint32_t kErrorApplyPatch = 1006;

struct MemoryView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // Copies length bytes from offset; false, copying nothing, past the end.
    bool Read(std::size_t offset, void* destination, std::size_t length) const;
};

// The bytes of one patch, all of them in memory.
struct PatchBuffer {
    const std::uint8_t* data = nullptr;
    std::size_t loaded = 0;
    std::size_t total = 0;
    // True when [offset, offset + length) lies inside the patch.
    bool Require(std::size_t offset, std::size_t length) const;
};

class Patch : public Lock::RefCounted {
public:
    virtual std::uint32_t GetSourceSize() const = 0;
    virtual std::uint32_t GetTargetSize() const = 0;
    virtual std::uint32_t GetTransformType() const = 0;
    virtual const char* GetTypeName() const = 0;
    virtual const std::uint8_t* GetTransformData(std::size_t* count) const = 0;
    virtual std::size_t GetHeaderSize() const = 0;
    virtual bool Apply(const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
                       std::size_t targetSize) const = 0;
    // Checks that data is the source this patch expects; appends the reason to error.
    virtual bool Verify(const std::uint8_t* data, std::size_t size, std::string* error) const = 0;
};

// The patch reads the bytes in place: they must outlive it. Null on failure,
// with the reason in error when given.
Patch* CreatePatch(const std::uint8_t* data, std::size_t size, std::string* error = nullptr);
bool ApplyPatch(const std::uint8_t* patch, std::size_t patchSize, std::uint8_t* target, std::size_t targetSize,
                const std::uint8_t* source, std::size_t sourceSize);
// An "XFRM" chunk, header included.
bool ApplyTransform(const std::uint8_t* chunk, std::size_t chunkSize, std::uint8_t* target, std::size_t targetSize,
                    const std::uint8_t* source, std::size_t sourceSize);
bool ApplyBinaryDifference(const std::uint8_t* stream, std::size_t length, std::uint8_t* target,
                           std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize);
// "BSD0" data after its size word; false for sizes the data cannot produce.
bool DecodeRunLength(const std::uint8_t* data, std::size_t length, std::uint64_t decodedSize,
                     std::vector<std::uint8_t>* out);

}  // namespace Corvane::Patch

namespace Corvane::Storage {

struct Bitfield {
    std::vector<std::uint8_t> bytes;
    std::uint64_t bitCount = 0;

    explicit Bitfield(std::uint64_t bits) : bytes((bits + 7) / 8, 0), bitCount(bits) {}
    void Set(std::uint64_t bit) { bytes[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8)); }
    bool Get(std::uint64_t bit) const { return (bytes[bit / 8] >> (bit % 8)) & 1u; }
    // Bits 0 to n, n included, are all set (false when n is past the end).
    bool AllSetThrough(std::uint64_t n) const;
};

}  // namespace Corvane::Storage
