/*
 * Turns explicit triples into complete patch bytes, working from the inside out. Bsdiff makes the
 * raw stream, Bsd0 can pack it through RunLength behind a size field, and Legacy or V2 adds the
 * header and checksums. The functions share no state, and numbers are written lowest byte first on
 * any machine. Sizes and tags passed in are not checked against the data, which lets a test build
 * a patch that contradicts itself.
 */
#pragma once
// Builds patches for tests: a binary difference from old and new bytes, its
// run-length form, and the legacy and v2 wrappers around a transform.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hash/md5.h"

namespace patch_writer {

using Bytes = std::vector<std::uint8_t>;

inline void Put32(Bytes* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Stores sign and magnitude, not two's complement: -5 becomes 0x80000005. The magnitude must stay
// below 2^31, or it runs into the sign bit.
inline void PutSm(Bytes* out, std::int64_t v) {
    Put32(out, v < 0 ? (0x80000000u | static_cast<std::uint32_t>(-v)) : static_cast<std::uint32_t>(v));
}
inline void Put64Low(Bytes* out, std::uint32_t v) {
    Put32(out, v);
    Put32(out, 0);
}
inline void PutTag(Bytes* out, const char* tag) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(tag[i]));
}

// Take x bytes as differences from the old data, then y new bytes as they are, then move z bytes
// in the old data.
struct Triple {
    std::int64_t x, y, z;
};

// A difference stream from explicit triples; the difference bytes are
// new - old over each x run, the extra bytes the new bytes of each y run.
inline Bytes Bsdiff(const Bytes& oldData, const Bytes& newData, const std::vector<Triple>& triples) {
    Bytes control, difference, extra;
    std::int64_t oldPos = 0;
    std::size_t newPos = 0;
    for (const Triple& t : triples) {
        PutSm(&control, t.x);
        PutSm(&control, t.y);
        PutSm(&control, t.z);
        for (std::int64_t i = 0; i < t.x; ++i) {
            std::int64_t at = oldPos + i;
            // Old positions before the start or past the end count as 0, so the new byte itself is
            // stored there. The applier has to use the same rule.
            std::uint8_t base = (at >= 0 && static_cast<std::size_t>(at) < oldData.size()) ? oldData[at] : 0;
            // The difference wraps modulo 256: new 97 minus old 98 is stored as 0xFF. Indexes into
            // the new data are not checked, so the x and y runs must not add up to more than its
            // size.
            difference.push_back(static_cast<std::uint8_t>(newData[newPos + i] - base));
        }
        newPos += static_cast<std::size_t>(t.x);
        for (std::int64_t i = 0; i < t.y; ++i) extra.push_back(newData[newPos + i]);
        newPos += static_cast<std::size_t>(t.y);
        // The seek counts from the end of the x run, and y does not move the old position: {10, 4,
        // 6} leads from 0 to 16 in the old data but to 14 in the new.
        oldPos += t.x + t.z;
    }
    // The magic and three 8-byte sizes make a 32-byte header. The size of the extra block is not
    // stored; it is whatever follows the difference block.
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    Put64Low(&out, static_cast<std::uint32_t>(control.size()));
    Put64Low(&out, static_cast<std::uint32_t>(difference.size()));
    Put64Low(&out, static_cast<std::uint32_t>(newData.size()));
    out.insert(out.end(), control.begin(), control.end());
    out.insert(out.end(), difference.begin(), difference.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Run-length form: zero runs and literal runs of at most 128 bytes.
inline Bytes RunLength(const Bytes& data) {
    Bytes out;
    std::size_t i = 0;
    while (i < data.size()) {
        // A run stops at 128 so that its length less one fits in seven bits; the top bit marks
        // literals. 200 zeros become 0x7F 0x47, and the bytes 0 0 5 become 0x01 0x80 0x05.
        std::size_t run = 0;
        while (i + run < data.size() && data[i + run] == 0 && run < 128) ++run;
        if (run > 0) {
            out.push_back(static_cast<std::uint8_t>(run - 1));
            i += run;
            continue;
        }
        while (i + run < data.size() && data[i + run] != 0 && run < 128) ++run;
        out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + run));
        i += run;
    }
    return out;
}

inline Bytes Legacy(std::uint8_t flag, const Bytes& source, std::uint32_t targetSize, const Bytes& transform,
                    std::uint8_t version = 4) {
    // The header is 24 bytes long and states that size in its first field.
    Bytes out = {24, 0, version, flag};
    Put32(&out, static_cast<std::uint32_t>(crc32(0, source.empty() ? nullptr : source.data(),
                                                 static_cast<uInt>(source.size()))));
    Put32(&out, static_cast<std::uint32_t>(source.size()));
    Put32(&out, targetSize);
    Put32(&out, 0);
    Put32(&out, 0);
    out.insert(out.end(), transform.begin(), transform.end());
    return out;
}

inline Bytes V2(const char* type, const Bytes& source, const Bytes& target, const Bytes& transform, bool withMd5 = true) {
    Bytes out;
    PutTag(&out, "PTCH");
    // Holds the place of the total size, which is known only at the end and is then written over
    // bytes 4 to 7.
    Put32(&out, 0);
    Put32(&out, static_cast<std::uint32_t>(source.size()));
    Put32(&out, static_cast<std::uint32_t>(target.size()));
    if (withMd5) {
        PutTag(&out, "MD5_");
        // Chunk sizes include their own tag and size field: 8 bytes plus two digests of 16, source
        // first.
        Put32(&out, 40);
        std::uint8_t digest[16];
        Corvane::MD5::Digest(digest, source.data(), source.size());
        out.insert(out.end(), digest, digest + 16);
        Corvane::MD5::Digest(digest, target.data(), target.size());
        out.insert(out.end(), digest, digest + 16);
    }
    PutTag(&out, "XFRM");
    // The 12 bytes are the chunk tag, this size and the transform type.
    Put32(&out, static_cast<std::uint32_t>(12 + transform.size()));
    PutTag(&out, type);
    out.insert(out.end(), transform.begin(), transform.end());
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    return out;
}

// The "BSD0" data: decoded size (plus bias), then the run-length bytes.
inline Bytes Bsd0(const Bytes& stream, std::uint32_t bias) {
    Bytes out;
    Put32(&out, static_cast<std::uint32_t>(stream.size()) + bias);
    Bytes rle = RunLength(stream);
    out.insert(out.end(), rle.begin(), rle.end());
    return out;
}

}  // namespace patch_writer
