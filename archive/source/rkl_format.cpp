/*
 * Turns the header bytes of an archive into an RklHeader and back, and encrypts or decrypts blocks
 * of 32-bit words in place. ParseHeader settles size, signature and version before it reads the
 * fields a later version adds, and from version 3 on the header must match its own MD5.
 * SerializeHeader writes to the same byte offsets and computes that digest afresh, so the
 * headerMd5 field of its input is not used.
 */
#include "archive/rkl_format.h"

#include <cstring>

#include "base/hash/md5.h"

namespace Corvane::Rikkal {

// The result is reset first and then filled step by step, so after an error it holds only what was
// read up to that point.
HeaderError ParseHeader(const std::uint8_t* d, std::size_t size, RklHeader* h)
{
    *h = RklHeader{};
    // The fields common to all versions end at byte 32; the last of them is read from offset 28.
    if (size < 32) return HeaderError::kShort;
    if (std::memcmp(d, kRklSignature, 4) != 0) return HeaderError::kSignature;
    h->headerSize = Get32(d + 4);
    h->archiveSize32 = Get32(d + 8);
    h->version = Get16(d + 12);
    h->sectorShift = Get16(d + 14);
    const std::uint32_t expected = HeaderSizeForVersion(h->version);
    if (expected == 0) return HeaderError::kVersion;
    if (h->headerSize != expected) return HeaderError::kHeaderSize;
    // Checked again now that the version tells the full length: the reads below go past byte 32,
    // up to the end of the expected header.
    if (size < expected) return HeaderError::kShort;
    // 512 << 15 is the largest sector a 32-bit sector size holds comfortably.
    if (h->sectorShift > 15) return HeaderError::kSectorShift;
    h->hashTablePos = Get32(d + 16);
    h->blockTablePos = Get32(d + 20);
    h->hashTableCount = Get32(d + 24);
    h->blockTableCount = Get32(d + 28);
    if (h->version >= 1) {
        h->extBlockTablePos = Get64(d + 32);
        h->hashTablePosHigh = Get16(d + 40);
        h->blockTablePosHigh = Get16(d + 42);
    }
    if (h->version >= 2) {
        h->archiveSize64 = Get64(d + 44);
        h->packedBlockTablePos = Get64(d + 52);
        h->hashEntryTablePos = Get64(d + 60);
    }
    if (h->version >= 3) {
        h->hashTableSize = Get64(d + 68);
        h->blockTableSize = Get64(d + 76);
        h->extBlockTableSize = Get64(d + 84);
        h->hashEntryTableSize = Get64(d + 92);
        h->packedBlockTableSize = Get64(d + 100);
        h->rawChunkSize = static_cast<std::int32_t>(Get32(d + 108));
        std::memcpy(h->blockTableMd5, d + 112, 16);
        std::memcpy(h->hashTableMd5, d + 128, 16);
        std::memcpy(h->extBlockTableMd5, d + 144, 16);
        std::memcpy(h->packedBlockTableMd5, d + 160, 16);
        std::memcpy(h->hashEntryTableMd5, d + 176, 16);
        std::memcpy(h->headerMd5, d + 192, 16);
        std::uint8_t digest[16];
        // The digest covers the 192 bytes in front of it and is stored at 192, which brings this
        // header to 208 bytes.
        MD5::Digest(digest, d, 192);
        if (std::memcmp(digest, h->headerMd5, 16) != 0) return HeaderError::kDigest;
    }
    return HeaderError::kNone;
}

std::vector<std::uint8_t> SerializeHeader(const RklHeader& h)
{
    std::uint32_t size = HeaderSizeForVersion(h.version);
    // A version without a known size is written in the 68-byte layout, though its version number
    // is kept as given.
    if (size == 0) size = 68;
    std::vector<std::uint8_t> out(size, 0);
    std::uint8_t* d = out.data();
    std::memcpy(d, kRklSignature, 4);
    Put32(d + 4, size);
    // From version 2 on this field repeats the low 32 bits of archiveSize64, and archiveSize32 is
    // ignored.
    Put32(d + 8, h.version >= 2 ? static_cast<std::uint32_t>(h.archiveSize64) : h.archiveSize32);
    Put16(d + 12, h.version);
    Put16(d + 14, h.sectorShift);
    Put32(d + 16, h.hashTablePos);
    Put32(d + 20, h.blockTablePos);
    Put32(d + 24, h.hashTableCount);
    Put32(d + 28, h.blockTableCount);
    if (size >= 44) {
        Put64(d + 32, h.extBlockTablePos);
        Put16(d + 40, h.hashTablePosHigh);
        Put16(d + 42, h.blockTablePosHigh);
    }
    if (size >= 68) {
        Put64(d + 44, h.archiveSize64);
        Put64(d + 52, h.packedBlockTablePos);
        Put64(d + 60, h.hashEntryTablePos);
    }
    if (size >= 208) {
        Put64(d + 68, h.hashTableSize & 0xFFFFFFFFu);
        Put64(d + 76, h.blockTableSize & 0xFFFFFFFFu);
        Put64(d + 84, h.extBlockTableSize & 0xFFFFFFFFu);
        Put64(d + 92, h.hashEntryTableSize & 0xFFFFFFFFu);
        Put64(d + 100, h.packedBlockTableSize & 0xFFFFFFFFu);
        Put32(d + 108, static_cast<std::uint32_t>(h.rawChunkSize));
        std::memcpy(d + 112, h.blockTableMd5, 16);
        std::memcpy(d + 128, h.hashTableMd5, 16);
        std::memcpy(d + 144, h.extBlockTableMd5, 16);
        std::memcpy(d + 160, h.packedBlockTableMd5, 16);
        std::memcpy(d + 176, h.hashEntryTableMd5, 16);
        MD5::Digest(d + 192, d, 192);
    }
    return out;
}

namespace {

template <bool kEncrypt>
void Cipher(void* data, std::size_t size, std::uint32_t key)
{
    auto* p = static_cast<std::uint8_t*>(data);
    std::uint32_t acc = kRkl.cipherSeed;
    // Works on whole 32-bit words, so up to three bytes at the end stay as they are: of 10 bytes,
    // 8 are changed.
    for (std::size_t n = size / 4; n > 0; --n, p += 4) {
        acc += kRkl.scramble[kCipherRow][key & 0xFF];
        const std::uint32_t in = Get32(p);
        const std::uint32_t out = in ^ (key + acc);
        Put32(p, out);
        key = MixKey(key);
        // The running value takes in the plain word, which is the input when encrypting and the
        // output when decrypting. That keeps both directions in step, so the same key undoes the
        // cipher.
        acc = (kEncrypt ? in : out) + acc * kRkl.multiplier + kRkl.addend;
    }
}

}  // namespace

void RklEncryptBlock(void* data, std::size_t size, std::uint32_t key) { Cipher<true>(data, size, key); }
void RklDecryptBlock(void* data, std::size_t size, std::uint32_t key) { Cipher<false>(data, size, key); }

}  // namespace Corvane::Rikkal
