/*
 * Reads binary patches in two formats, a fixed legacy header and a chain of tagged chunks, and
 * rebuilds a target from a source and the patch. CreatePatch tries the chunked format first, and a
 * patch object is handed out only after its Read has checked the layout, which the getters and
 * Apply rely on. Both formats lead to the same run-length decoder and difference routine. Patch
 * objects keep a view of the caller's data, so that data must outlive them. A separate bitfield
 * check stands at the end.
 */
#include "base/patch/patch.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"

namespace Corvane::Patch {

namespace {

constexpr std::size_t kLegacyHeaderSize = 24;
// Eight bytes of magic text and three 8-byte fields.
constexpr std::size_t kBsdiffHeaderSize = 32;
constexpr std::uint32_t kTagPatch = FourCc("PTCH");
constexpr std::uint32_t kTagMd5 = FourCc("MD5_");
constexpr std::uint32_t kTagTransform = FourCc("XFRM");
// One run-length control byte yields at most 128 bytes.
constexpr std::uint64_t kMaxRunExpansion = 128;

// Puts the bytes together low byte first, so neither alignment nor the machine's byte order
// matters: 18 00 00 00 gives 24.
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sign-magnitude: bit 31 is the sign.
std::int64_t SignMagnitude(const std::uint8_t* p) {
    std::uint32_t v = U32(p);
    // The 64-bit type keeps the negation from overflowing. Bytes 05 00 00 80 give -5, and a sign
    // bit with no magnitude gives 0.
    std::int64_t magnitude = v & 0x7FFFFFFFu;
    return (v & 0x80000000u) ? -magnitude : magnitude;
}

void SetError(std::string* error, const char* text) {
    if (error) *error = text;
}

bool RunLengthThenDifference(const std::uint8_t* data, std::size_t length, std::uint64_t decodedSize,
                             std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source,
                             std::size_t sourceSize) {
    std::vector<std::uint8_t> decoded;
    if (!DecodeRunLength(data, length, decodedSize, &decoded)) return false;
    return ApplyBinaryDifference(decoded.data(), decoded.size(), target, targetSize, source, sourceSize);
}

// The older format: a 24-byte header followed directly by the transform data. One CRC serves both
// as the source check in Apply and as the value Verify compares with.
class LegacyPatch : public Patch {
public:
    explicit LegacyPatch(PatchBuffer buffer) : buffer_(buffer) {}

    bool Read(std::string* error) {
        if (!buffer_.Require(0, kLegacyHeaderSize)) {
            SetError(error, "Failed to read old-style header - too short?");
            return false;
        }
        const std::uint8_t* h = buffer_.data;
        // The first two bytes hold the header's own size, low byte first, so a legacy patch starts
        // with 18 00. Byte 2 is the version and byte 3 the transform.
        if ((h[0] | (h[1] << 8)) != static_cast<int>(kLegacyHeaderSize)) {
            SetError(error, "Old style patch - header size mismatch");
            return false;
        }
        if (h[2] != 4) {
            SetError(error, "Old style patch - version mismatch");
            return false;
        }
        switch (h[3]) {
            case 1: type_ = kTypeCopy; break;
            case 2: type_ = kTypeBsdiff; break;
            case 4: type_ = kTypeBsdiffRle; break;
            case 16: type_ = kTypeCopyOg; break;
            case 32: type_ = kTypeCoup; break;
            default: SetError(error, "Old style patch - Invalid flag for transform type"); return false;
        }
        crc_ = U32(h + 4);
        sourceSize_ = U32(h + 8);
        targetSize_ = U32(h + 12);
        return true;
    }

    std::uint32_t GetSourceSize() const override { return sourceSize_; }
    std::uint32_t GetTargetSize() const override { return targetSize_; }
    std::uint32_t GetTransformType() const override { return type_; }
    const char* GetTypeName() const override { return "legacy"; }
    const std::uint8_t* GetTransformData(std::size_t* count) const override {
        // Cannot wrap, because Read required the full header.
        if (count) *count = buffer_.total - kLegacyHeaderSize;
        return buffer_.data + kLegacyHeaderSize;
    }
    std::size_t GetHeaderSize() const override { return kLegacyHeaderSize; }

    bool Apply(const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
               std::size_t targetSize) const override {
        // The source size must match exactly, while the target buffer may be larger than needed.
        if (targetSize < targetSize_ || sourceSize != sourceSize_) return false;
        // A difference is only meaningful against the exact source it was made from, so a wrong
        // source is refused before the target is touched.
        if (Hash::CRC32(source, source ? sourceSize : 0, 0) != crc_) return false;
        std::size_t count = 0;
        const std::uint8_t* data = GetTransformData(&count);
        switch (type_) {
            case kTypeCopy:
            case kTypeCopyOg:
                // The whole target must come from the patch, or part of it stays unwritten.
                if (count != targetSize_) return false;
                if (count > 0) std::memcpy(target, data, count);
                return true;
            case kTypeBsdiff:
                if (buffer_.total < kBsdiffHeaderSize) return false;
                return ApplyBinaryDifference(data, count, target, targetSize, source, sourceSize);
            case kTypeBsdiffRle: {
                if (buffer_.total < kBsdiffHeaderSize || count < 4) return false;
                const std::uint32_t stored = U32(data);
                // The stored size counts the 24-byte header too: 1024 means 1000 decoded bytes. A
                // value below 24 would wrap around in the subtraction.
                if (stored < kLegacyHeaderSize) return false;
                return RunLengthThenDifference(data + 4, count - 4, stored - kLegacyHeaderSize, target, targetSize,
                                               source, sourceSize);
            }
            default: return false;
        }
    }

    bool Verify(const std::uint8_t* data, std::size_t size, std::string* error) const override {
        const std::uint32_t actual = data ? Hash::CRC32(data, size, 0) : 0;
        if (actual == crc_) return true;
        // Appends to the caller's text, unlike Read, which replaces it.
        if (error) {
            char text[96];
            std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual);
            *error += text;
        }
        return false;
    }

private:
    PatchBuffer buffer_;
    std::uint32_t type_ = 0;
    std::uint32_t crc_ = 0;
    std::uint32_t sourceSize_ = 0;
    std::uint32_t targetSize_ = 0;
};

// The chunked format. Read records the offsets of three chunks, and the other methods read through
// them without checking again.
class V2Patch : public Patch {
public:
    explicit V2Patch(PatchBuffer buffer) : buffer_(buffer) {}

    // Chunks from `start` on: the "PTCH" header always spans 16 bytes; a size
    // of 0, one that runs past the data, or the end of the data ends the search.
    static bool FindChunk(const PatchBuffer& buffer, std::size_t start, std::uint32_t tag, std::size_t* at) {
        std::size_t position = start;
        while (buffer.Require(position, 8)) {
            const std::uint32_t found = U32(buffer.data + position);
            const std::uint32_t size = found == kTagPatch ? 16 : U32(buffer.data + position + 4);
            // A match returns before its own size is checked, so callers must Require the bytes
            // they read from it.
            if (found == tag) {
                *at = position;
                return true;
            }
            // A chunk's size includes its 8-byte tag and size, so at least 8 guarantees that the
            // search moves on. With the header at 0 and an MD5 chunk of size 40 at 16, the next
            // chunk is looked for at 56.
            if (size < 8 || !buffer.Require(position, size)) return false;
            position += size;
        }
        return false;
    }

    // False with error untouched when the data is not a v2 patch at all.
    bool Read(std::string* error) {
        if (!FindChunk(buffer_, 0, kTagPatch, &header_) || !buffer_.Require(header_, 16)) return false;
        sourceSize_ = U32(buffer_.data + header_ + 8);
        targetSize_ = U32(buffer_.data + header_ + 12);
        // Both searches start at the header, so the MD5 and transform chunks may come in either
        // order.
        if (!FindChunk(buffer_, header_, kTagMd5, &md5_) || !buffer_.Require(md5_, 40)) {
            SetError(error, "New style patch - couldn't find MD5 chunk");
            return false;
        }
        if (!FindChunk(buffer_, header_, kTagTransform, &transform_) || !buffer_.Require(transform_, 12)) {
            SetError(error, "New style patch - couldn't find transform chunk");
            return false;
        }
        transformSize_ = U32(buffer_.data + transform_ + 4);
        // Tag, size and type take 12 bytes; a smaller size would make the data length in
        // GetTransformData wrap.
        if (transformSize_ < 12 || !buffer_.Require(transform_, transformSize_)) {
            SetError(error, "New style patch - couldn't find transform chunk");
            return false;
        }
        return true;
    }

    std::uint32_t GetSourceSize() const override { return sourceSize_; }
    std::uint32_t GetTargetSize() const override { return targetSize_; }
    std::uint32_t GetTransformType() const override { return U32(buffer_.data + transform_ + 8); }
    const char* GetTypeName() const override { return "v2patch"; }
    const std::uint8_t* GetTransformData(std::size_t* count) const override {
        if (count) *count = transformSize_ - 12;
        return buffer_.data + transform_ + 12;
    }
    // Depends on where the transform chunk lies, since other chunks may come before it.
    std::size_t GetHeaderSize() const override { return transform_ + 12; }

    bool Apply(const std::uint8_t* source, std::size_t sourceSize, std::uint8_t* target,
               std::size_t targetSize) const override {
        if (sourceSize != sourceSize_ || targetSize < targetSize_) return false;
        // Passes the chunk with its 12-byte header, because ApplyTransform reads the type from it.
        return ApplyTransform(buffer_.data + transform_, transformSize_, target, targetSize, source, sourceSize);
    }

    bool Verify(const std::uint8_t* data, std::size_t size, std::string* error) const override {
        std::uint8_t actual[16];
        MD5::Digest(actual, data, data ? size : 0);
        const std::uint8_t* expected = buffer_.data + md5_ + 8;
        if (std::memcmp(actual, expected, 16) == 0) return true;
        if (error) {
            // Sixteen bytes make 32 hex digits and a terminator; the whole message is 103
            // characters and fits in text.
            char a[33], e[33], text[128];
            MD5::ToHex(actual, a);
            MD5::ToHex(expected, e);
            std::snprintf(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", e, a);
            *error += text;
        }
        return false;
    }

private:
    PatchBuffer buffer_;
    std::size_t header_ = 0;
    std::size_t md5_ = 0;
    std::size_t transform_ = 0;
    std::uint32_t transformSize_ = 0;
    std::uint32_t sourceSize_ = 0;
    std::uint32_t targetSize_ = 0;
};

}  // namespace

bool MemoryView::Read(std::size_t offset, void* destination, std::size_t length) const {
    // Subtracts rather than adding offset and length, whose sum could wrap. With size 10 and
    // offset 8, a length of 3 is refused because only 2 bytes remain; offset 10 with length 0
    // passes.
    if (offset > size || length > size - offset) return false;
    if (length > 0) std::memcpy(destination, data + offset, length);
    return true;
}

bool PatchBuffer::Require(std::size_t offset, std::size_t length) const {
    return offset <= total && length <= total - offset;
}

namespace {
// The caller gets the one reference of a new patch and releases it when done.
Patch* Handed(Patch* patch) {
    patch->AddRef();
    return patch;
}
}  // namespace

Patch* CreatePatch(const std::uint8_t* data, std::size_t size, std::string* error) {
    if (!data && size > 0) return nullptr;
    PatchBuffer buffer{data, size, size};
    // Kept apart from the caller's string, which may be null or already hold text, because an
    // empty reason decides what happens next.
    std::string reason;
    auto v2 = std::make_unique<V2Patch>(buffer);
    if (v2->Read(&reason)) return Handed(v2.release());
    // An empty reason means the data has no chunked header, so the legacy format gets a try. A
    // damaged chunked patch has a reason and is reported as such instead.
    if (reason.empty()) {
        auto legacy = std::make_unique<LegacyPatch>(buffer);
        if (legacy->Read(&reason)) return Handed(legacy.release());
        if (reason.empty()) reason = "Unknown patch type!";
    }
    if (error) *error = reason;
    return nullptr;
}

bool ApplyPatch(const std::uint8_t* patch, std::size_t patchSize, std::uint8_t* target, std::size_t targetSize,
                const std::uint8_t* source, std::size_t sourceSize) {
    Patch* p = CreatePatch(patch, patchSize);
    if (!p) return false;
    // On failure the target may already be partly written.
    bool ok = p->Apply(source, sourceSize, target, targetSize);
    p->Release();
    return ok;
}

// Applies one transform chunk, taking its length from chunkSize and not from the size stored in
// the chunk. Only an unknown type, or a copy with unequal sizes, reaches the error report below;
// other failures just return false.
bool ApplyTransform(const std::uint8_t* chunk, std::size_t chunkSize, std::uint8_t* target, std::size_t targetSize,
                    const std::uint8_t* source, std::size_t sourceSize) {
    if (!chunk || chunkSize < 12) return false;
    const std::uint32_t type = U32(chunk + 8);
    const std::uint8_t* data = chunk + 12;
    const std::size_t length = chunkSize - 12;
    switch (type) {
        case kTypeBsdiffRle:
            if (length < 4) return false;
            // Here the stored number is the decoded size itself, without the header bytes that the
            // legacy format adds.
            return RunLengthThenDifference(data + 4, length - 4, U32(data), target, targetSize, source, sourceSize);
        case kTypeBsdiff: return ApplyBinaryDifference(data, length, target, targetSize, source, sourceSize);
        case kTypeCopy:
            // Copies the source and ignores the chunk's data, whereas a legacy copy takes the
            // target from the patch.
            if (targetSize == sourceSize) {
                if (sourceSize > 0) std::memcpy(target, source, sourceSize);
                return true;
            }
            break;
        case kTypeCoup: return false;
        default: break;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s - apply patch error %u %u %u %u", "Corvane::Patch::ApplyTransform", type,
                  static_cast<unsigned>(length), static_cast<unsigned>(targetSize), static_cast<unsigned>(sourceSize));
    File::SetLastError(kErrorApplyPatch);
    File::SetErrorMessage(kErrorApplyPatch, text, 4);
    return false;
}

// Rebuilds the target from three streams that follow the header: control, difference and extra.
// Each control record has three numbers: x bytes of difference to add to the source, y bytes to
// copy from extra, and z, a further move of the source position.
bool ApplyBinaryDifference(const std::uint8_t* stream, std::size_t length, std::uint8_t* target,
                           std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize) {
    if (!stream || length < kBsdiffHeaderSize || std::memcmp(stream, "BSDIFF40", 8) != 0) return false;
    const std::int64_t controlLength = SignMagnitude(stream + 8);
    const std::int64_t differenceLength = SignMagnitude(stream + 16);
    const std::int64_t newSize = SignMagnitude(stream + 24);
    if (controlLength < 0 || differenceLength < 0 || newSize < 0) return false;
    const std::uint64_t body = length - kBsdiffHeaderSize;
    // Each length is below 2^31, so the sum cannot overflow. What remains of the body is the extra
    // stream.
    if (static_cast<std::uint64_t>(controlLength) + static_cast<std::uint64_t>(differenceLength) > body) return false;
    // Equality is required, so a target buffer larger than the result is refused here even if
    // Apply let it through.
    if (static_cast<std::uint64_t>(newSize) != targetSize) return false;
    if (targetSize > 0 && !target) return false;

    const std::uint8_t* control = stream + kBsdiffHeaderSize;
    const std::uint8_t* difference = control + controlLength;
    const std::uint8_t* extra = difference + differenceLength;
    const std::uint64_t extraLength = body - static_cast<std::uint64_t>(controlLength + differenceLength);
    std::uint64_t controlAt = 0, differenceAt = 0, extraAt = 0;
    std::uint64_t newPos = 0;
    std::int64_t oldPos = 0;
    while (newPos < targetSize) {
        // Each turn uses 12 control bytes, so records that produce nothing cannot keep the loop
        // running forever.
        if (static_cast<std::uint64_t>(controlLength) - controlAt < 12) return false;
        const std::int64_t x = SignMagnitude(control + controlAt);
        const std::int64_t y = SignMagnitude(control + controlAt + 4);
        const std::int64_t z = SignMagnitude(control + controlAt + 8);
        controlAt += 12;
        if (x < 0 || y < 0) return false;
        const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
        // Checked against the room left in both the target and the difference stream before
        // anything is copied.
        if (ux > targetSize - newPos || ux > static_cast<std::uint64_t>(differenceLength) - differenceAt) return false;
        // One pass: difference plus source where the run lies inside the source, a copy elsewhere.
        const std::int64_t runEnd = oldPos + x;
        // The source position may be negative or past the end, so the run is cut into head, middle
        // and tail. With 100 source bytes, position -3 and x = 10, from is 0 and to is 7: 3 bytes
        // are copied as they are, then 7 are added to source bytes 0 to 6. At position 95 the
        // middle has 5 bytes and the tail 5.
        std::int64_t from = oldPos > 0 ? oldPos : 0;
        std::int64_t to = runEnd < static_cast<std::int64_t>(sourceSize) ? runEnd : static_cast<std::int64_t>(sourceSize);
        // The run misses the source altogether; head and middle become empty and the tail copy
        // takes it all.
        if (from >= to) from = to = oldPos;
        const std::uint8_t* diff = difference + differenceAt;
        std::uint8_t* out = target + newPos;
        const auto head = static_cast<std::size_t>(from - oldPos);
        const auto mid = static_cast<std::size_t>(to - from);
        if (head > 0) std::memcpy(out, diff, head);
        const std::uint8_t* in = source ? source + from : nullptr;
        // The sum wraps at 256, which is how a difference byte lowers a value: 0xFF added to 0x02
        // gives 0x01.
        for (std::size_t i = 0; i < mid; ++i) out[head + i] = static_cast<std::uint8_t>(diff[head + i] + in[i]);
        if (ux > head + mid) std::memcpy(out + head + mid, diff + head + mid, ux - head - mid);
        differenceAt += ux;
        newPos += ux;
        if (uy > targetSize - newPos || uy > extraLength - extraAt) return false;
        if (uy > 0) std::memcpy(target + newPos, extra + extraAt, uy);
        extraAt += uy;
        newPos += uy;
        // The x source bytes count as passed even where they lay outside the source; x = 10 and z
        // = -4 move the position on by 6.
        oldPos += x + z;
    }
    // A full target is not enough: bytes left over in any stream mean that the patch does not fit
    // together, and the result is rejected.
    return controlAt == static_cast<std::uint64_t>(controlLength) &&
           differenceAt == static_cast<std::uint64_t>(differenceLength) && extraAt == extraLength;
}

bool DecodeRunLength(const std::uint8_t* data, std::size_t length, std::uint64_t decodedSize,
                     std::vector<std::uint8_t>* out) {
    // A size the data could never produce is refused before anything is allocated.
    if (decodedSize > kMaxRunExpansion * static_cast<std::uint64_t>(length)) return false;
    // Zeroed in advance, so a run of zeros only has to move the write position.
    out->assign(static_cast<std::size_t>(decodedSize), 0);
    std::size_t at = 0;
    std::uint64_t written = 0;
    while (at < length && written < decodedSize) {
        const std::uint8_t c = data[at++];
        // The low seven bits hold the run length minus one, and the top bit marks literal bytes:
        // 0x83 copies the next 4 bytes, 0x03 stands for 4 zeros.
        const std::uint64_t run = (c & 0x7Fu) + 1u;
        const std::uint64_t room = decodedSize - written;
        if (c & 0x80u) {
            // The whole literal run must be present even if the output has room for only part of
            // it; reading then moves past the full run.
            if (run > length - at) return false;
            const std::uint64_t n = run < room ? run : room;
            std::memcpy(out->data() + written, data + at, static_cast<std::size_t>(n));
            at += static_cast<std::size_t>(run);
            written += n;
        } else {
            written += run < room ? run : room;  // already zero
        }
    }
    // Data that ends early is accepted, and the rest of the output stays zero.
    return true;
}

}  // namespace Corvane::Patch

namespace Corvane::Storage {

// Tells whether bits 0 to n, n included, are all set, with bit 0 the lowest of the first byte. For
// n = 18 there are 19 bits: two whole bytes, then 3 bits tested with mask 0x07.
bool Bitfield::AllSetThrough(std::uint64_t n) const {
    // Also keeps n + 1 from wrapping to 0.
    if (n >= bitCount) return false;
    const std::uint64_t bits = n + 1;
    const std::uint64_t wholeBytes = bits / 8;
    std::uint64_t i = 0;
    for (; i + 8 <= wholeBytes; i += 8) {
        std::uint64_t word;
        // Copied out because the bytes need not be aligned for a 64-bit read; byte order is
        // irrelevant when comparing with all ones.
        std::memcpy(&word, bytes.data() + i, 8);
        if (word != ~0ull) return false;
    }
    for (; i < wholeBytes; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    const unsigned rest = static_cast<unsigned>(bits % 8);
    // Returns before the last access, which could lie past the end when the bits fill whole bytes.
    if (rest == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>((1u << rest) - 1u);
    return (bytes[wholeBytes] & mask) == mask;
}

}  // namespace Corvane::Storage
