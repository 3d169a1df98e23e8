#pragma once
// On-disk layout of an archive: header, classic hash and block entries, the
// table cipher and the small arithmetic helpers the tables use.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/rkl_constants.h"

namespace Corvane::Rikkal {

inline constexpr std::uint8_t kRklSignature[4] = {'R', 'K', 'L', 0x1A};
inline constexpr std::uint32_t kHashEntrySize = 16;
inline constexpr std::uint32_t kBlockEntrySize = 16;
inline constexpr std::uint32_t kSlotEmpty = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSlotDeleted = 0xFFFFFFFEu;
inline constexpr std::uint64_t kNoPosition = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kMaxClassicPosition = (1ull << 48) - 1;

// Block flags.
enum : std::uint32_t {
    kBlockCompressionMask = 0x0000FF00,
    kBlockCompressSComp = 0x00000200,
    kBlockCompressImplode = 0x00000100,
    kBlockEncryptionMask = 0x000F0000,
    kBlockEncrypted = 0x00010000,
    kBlockKeyAdjusted = 0x00020000,
    kBlockSingleUnit = 0x01000000,
    kBlockSectorChecksums = 0x04000000,
    RKLFILE_BLOCK_EXISTS = 0x80000000,
};

// "(attributes)" flags.
enum : std::uint32_t {
    ATTRIBUTES_CRC32 = 1,
    ATTRIBUTES_FILETIME = 2,
    ATTRIBUTES_MD5 = 4,
    ATTRIBUTES_DELTA = 8,
};
inline constexpr std::uint32_t kAttributesVersion = 100;

inline constexpr const char* kListfileName = "(listfile)";
inline constexpr const char* kAttributesName = "(attributes)";
inline constexpr const char* kSignatureName = "(signature)";
inline constexpr const char* kPatchMetadataName = "(patch_metadata)";

// Header size of a format version; 0 for an unknown version.
constexpr std::uint32_t HeaderSizeForVersion(std::uint32_t version)
{
    switch (version) {
    case 0: return 32;
    case 1: return 44;
    case 2: return 68;
    case 3: return 208;
    default: return 0;
    }
}

struct RklHeader {
    std::uint32_t headerSize = 0;
    std::uint32_t archiveSize32 = 0;
    std::uint16_t version = 0;
    std::uint16_t sectorShift = 0;
    std::uint32_t hashTablePos = 0;
    std::uint32_t blockTablePos = 0;
    std::uint32_t hashTableCount = 0;
    std::uint32_t blockTableCount = 0;
    std::uint64_t extBlockTablePos = 0;
    std::uint16_t hashTablePosHigh = 0;
    std::uint16_t blockTablePosHigh = 0;
    std::uint64_t archiveSize64 = 0;
    std::uint64_t packedBlockTablePos = 0;
    std::uint64_t hashEntryTablePos = 0;
    std::uint64_t hashTableSize = 0;
    std::uint64_t blockTableSize = 0;
    std::uint64_t extBlockTableSize = 0;
    std::uint64_t hashEntryTableSize = 0;
    std::uint64_t packedBlockTableSize = 0;
    std::int32_t rawChunkSize = 0;
    std::uint8_t blockTableMd5[16] = {};
    std::uint8_t hashTableMd5[16] = {};
    std::uint8_t extBlockTableMd5[16] = {};
    std::uint8_t packedBlockTableMd5[16] = {};
    std::uint8_t hashEntryTableMd5[16] = {};
    std::uint8_t headerMd5[16] = {};

    std::uint32_t SectorSize() const { return 512u << sectorShift; }
    std::uint64_t HashTablePosition() const { return hashTablePos | (std::uint64_t{hashTablePosHigh} << 32); }
    std::uint64_t BlockTablePosition() const { return blockTablePos | (std::uint64_t{blockTablePosHigh} << 32); }
    std::uint64_t ArchiveSize() const { return version >= 2 ? archiveSize64 : archiveSize32; }
};

enum class HeaderError { kNone, kShort, kSignature, kVersion, kHeaderSize, kSectorShift, kDigest };

// Reads a header from the bytes at the archive start. Fields a version does
// not hold stay 0. Checks signature, version against header size, the sector
// shift and, for version 3, the header digest.
HeaderError ParseHeader(const std::uint8_t* data, std::size_t size, RklHeader* header);
// The header bytes of header.version (header size and signature filled in;
// version 3 gets its digest over bytes 0-191).
std::vector<std::uint8_t> SerializeHeader(const RklHeader& header);

// Table cipher over the 32-bit words of a buffer; trailing bytes untouched.
void RklEncryptBlock(void* data, std::size_t size, std::uint32_t key);
void RklDecryptBlock(void* data, std::size_t size, std::uint32_t key);

constexpr std::uint32_t SignificantBits32(std::uint32_t v)
{
    std::uint32_t n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}
constexpr std::uint32_t SignificantBits(std::uint64_t v)
{
    const auto high = static_cast<std::uint32_t>(v >> 32);
    return high ? 32 + SignificantBits32(high) : SignificantBits32(static_cast<std::uint32_t>(v));
}
constexpr std::uint16_t SectorShiftFromSize(std::uint32_t sectorSize)
{
    return static_cast<std::uint16_t>(SignificantBits32(sectorSize / 1024));
}

// Digest array size for n stored bytes with a raw chunk size.
constexpr std::uint64_t ChunkDigestSize(std::uint64_t n, std::int32_t chunk)
{
    if (n == 0 || chunk <= 0) return 0;
    return ((n - 1) / static_cast<std::uint64_t>(chunk) + 1) * 16;
}

// Little-endian helpers.
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | (std::uint64_t{Get32(p + 4)} << 32); }
inline void Put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v)
{
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace Corvane::Rikkal
