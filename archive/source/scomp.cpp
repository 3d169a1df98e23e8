/*
 * Packs a block with whichever of the requested methods gives the smallest result, and unpacks it
 * again. A packed block is one method byte followed by coded data; a block that no method shrinks
 * is stored plain, without that byte. Decompress tells the two apart by size alone, so its
 * capacity must be the exact unpacked size: equal sizes mean plain. Both directions work in
 * per-thread scratch buffers that are trimmed when the call returns.
 */
#include "archive/scomp.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/file/file.h"

namespace System_SComp {
namespace {

// Scratch reused per thread, so a steady stream of blocks makes no heap
// traffic. Scratch grown past kKeptScratch by a large block goes back at the
// end of that call: one large table must not stay resident in every thread
// that once coded it.
constexpr std::size_t kKeptScratch = 1u << 20;

// Buffer 0 holds the current candidate or, when decoding, the middle stage; 1 the zero-run stage
// of the combined method; 2 a copy of overlapping input; 3 the best result so far.
std::vector<std::uint8_t>* ThreadScratch()
{
    thread_local std::vector<std::uint8_t> buffers[4];
    return buffers;
}

std::vector<std::uint8_t>& Scratch(int which) { return ThreadScratch()[which]; }

class ScratchTrim {
public:
    ScratchTrim() = default;
    ScratchTrim(const ScratchTrim&) = delete;
    ScratchTrim& operator=(const ScratchTrim&) = delete;
    // Swapping with an empty vector gives the memory back, which clear() would not do. As a local
    // at the top of Compress and Decompress it runs on every return path.
    ~ScratchTrim()
    {
        for (int i = 0; i < 4; ++i)
            if (Scratch(i).capacity() > kKeptScratch) std::vector<std::uint8_t>().swap(Scratch(i));
    }
};

// Only ever grows the buffer and does not clear old content. The pointer holds until the same
// buffer is asked for a larger size.
std::uint8_t* ScratchOf(int which, std::size_t size)
{
    auto& b = Scratch(which);
    if (b.size() < size) b.resize(size);
    return b.data();
}

// The ranges are half open, so blocks that merely touch do not overlap: 0 to 10 and 10 to 20 give
// false.
bool Overlaps(const void* a, std::size_t aSize, const void* b, std::size_t bSize)
{
    const auto* pa = static_cast<const std::uint8_t*>(a);
    const auto* pb = static_cast<const std::uint8_t*>(b);
    return pa < pb + bSize && pb < pa + aSize;
}

// The level is a selector and not zlib's own scale: 1 asks for the strongest compression, 2 for
// the fastest, and other values for the default.
int ZlibLevel(std::uint8_t level)
{
    if (level == 1) return 9;
    if (level == 2) return 1;
    return Z_DEFAULT_COMPRESSION;
}

// Picks the smallest window that covers the input, between 8 and 15 bits: 1000 bytes pass 256 and
// 512 and stop at 1024, which gives 10.
int WindowBits(std::uint32_t size)
{
    int bits = 8;
    for (std::uint32_t limit = 256; bits < 15 && size > limit; limit <<= 1) ++bits;
    return bits;
}

// Returns the produced size, or capacity when the result does not fit below it.
std::uint32_t ZlibEncode(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in, std::uint32_t size,
                         std::uint8_t level)
{
    z_stream z{};
    if (deflateInit2(&z, ZlibLevel(level), Z_DEFLATED, WindowBits(size), 8, Z_DEFAULT_STRATEGY) != Z_OK) return capacity;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = size;
    z.next_out = out;
    z.avail_out = capacity;
    // All input and output are offered in one call, so anything but Z_STREAM_END means that the
    // result did not fit. A stream that fills capacity exactly returns the same value and is also
    // taken as not fitting.
    const int rc = deflate(&z, Z_FINISH);
    const std::uint32_t produced = static_cast<std::uint32_t>(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? produced : capacity;
}

// The capacity receives the number of bytes produced even on failure. MaxDecodedSize relies on
// this when it decodes just the first four bytes.
bool ZlibDecode(std::uint8_t* out, std::uint32_t* capacity, const std::uint8_t* in, std::uint32_t size)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = size;
    z.next_out = out;
    z.avail_out = *capacity;
    const int rc = inflate(&z, Z_FINISH);
    *capacity = static_cast<std::uint32_t>(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

void SetError(std::uint32_t code, const char* text) { Corvane::File::SetErrorMessage(code, text, 4); }

}  // namespace

// Writes the source size in four bytes, highest first, then codes. A code with the top bit set is
// followed by 1 to 128 literal bytes, its low bits plus one; a code without it stands for 3 to 130
// zeros, its value plus three. Returns capacity when the result does not fit.
std::uint32_t SparseEncode(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in, std::uint32_t size)
{
    std::uint32_t o = 0;
    // The comparison is strict, so a finished result is always smaller than capacity and cannot be
    // confused with the failure value.
    auto room = [&](std::uint32_t n) { return o + n < capacity; };
    if (!room(4)) return capacity;
    out[o++] = static_cast<std::uint8_t>(size >> 24);
    out[o++] = static_cast<std::uint8_t>(size >> 16);
    out[o++] = static_cast<std::uint8_t>(size >> 8);
    out[o++] = static_cast<std::uint8_t>(size);
    auto literals = [&](const std::uint8_t* p, std::uint32_t n) {
        out[o++] = static_cast<std::uint8_t>(0x80 | (n - 1));
        std::memcpy(out + o, p, n);
        o += n;
    };
    std::uint32_t pos = 0;
    while (size - pos > 3) {
        std::uint32_t litEnd = pos, zeros = 0;
        while (litEnd < size) {
            if (in[litEnd] == 0) {
                std::uint32_t z = litEnd;
                while (z < size && in[z] == 0) ++z;
                // One or two zeros stay among the literals, since the shortest zero code stands
                // for three.
                if (z - litEnd >= 3) {
                    zeros = z - litEnd;
                    break;
                }
                litEnd = z;
            } else {
                ++litEnd;
            }
        }
        std::uint32_t n = litEnd - pos;
        // Splits literals into runs of at most 128. A rest of 129 becomes 1 and 128: 257 bytes go
        // out as 128, 1 and 128.
        while (n > 129) {
            if (!room(129)) return capacity;
            literals(in + pos, 128);
            pos += 128;
            n -= 128;
        }
        if (n == 129) {
            if (!room(2)) return capacity;
            literals(in + pos, 1);
            pos += 1;
            n -= 1;
        }
        if (n > 0) {
            if (!room(n + 1)) return capacity;
            literals(in + pos, n);
            pos += n;
        }
        // 0x7F is the longest zero code, 130 zeros. A run of 300 goes out as 130, 130 and 40, the
        // last with code 37.
        while (zeros > 133) {
            if (!room(1)) return capacity;
            out[o++] = 0x7F;
            zeros -= 130;
            pos += 130;
        }
        // For 131 to 133 zeros three are written first, leaving 128 to 130 for one code. Without
        // this step, 131 - 3 = 0x80 would set the top bit and read as a literal run.
        if (zeros >= 131) {
            if (!room(1)) return capacity;
            out[o++] = 0x00;
            zeros -= 3;
            pos += 3;
        }
        if (zeros >= 3) {
            if (!room(1)) return capacity;
            out[o++] = static_cast<std::uint8_t>(zeros - 3);
            pos += zeros;
        }
    }
    // At most three bytes remain. Their code claims 128 literals or 130 zeros, more than there
    // are; this works because SparseDecode cuts each run at the stated total.
    const std::uint32_t tail = size - pos;
    if (tail > 0) {
        bool anyNonZero = false;
        for (std::uint32_t i = pos; i < size; ++i) anyNonZero |= in[i] != 0;
        if (anyNonZero) {
            if (!room(tail + 1)) return capacity;
            out[o++] = 0xFF;
            std::memcpy(out + o, in + pos, tail);
            o += tail;
        } else {
            if (!room(1)) return capacity;
            out[o++] = 0x7F;
        }
    }
    return o;
}

// The stated total must fit the capacity before anything is written, and the capacity is changed
// only on success. Five bytes are the least accepted: the size and one code.
bool SparseDecode(std::uint8_t* out, std::uint32_t* capacity, const std::uint8_t* in, std::uint32_t size)
{
    if (size < 5) return false;
    const std::uint32_t total = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                (std::uint32_t{in[2]} << 8) | in[3];
    if (total > *capacity) return false;
    std::uint32_t o = 0, i = 4;
    while (i < size && o < total) {
        const std::uint8_t c = in[i++];
        if (c & 0x80) {
            std::uint32_t n = (c & 0x7Fu) + 1;
            // Cut to the total before the input is checked: a closing 0xFF claims 128 literals but
            // carries three at most, and would otherwise fail the next test.
            if (n > total - o) n = total - o;
            if (n > size - i) return false;  // literal run past the coded data
            std::memcpy(out + o, in + i, n);
            i += n;
            o += n;
        } else {
            std::uint32_t n = c + 3u;
            if (n > total - o) n = total - o;
            std::memset(out + o, 0, n);
            o += n;
        }
    }
    // A stream that ends early would leave unwritten bytes counted as data.
    if (o != total) return false;
    *capacity = total;
    return true;
}

bool Compress(void* destination, std::uint32_t* destinationSize, std::uint32_t* needsChecksum, const void* source,
              std::uint32_t sourceSize, std::uint32_t pairCount, const MethodPair* pairs)
{
    const ScratchTrim trim;
    auto* dst = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    std::uint32_t dummy = 0;
    // The flag is optional, so null is pointed at a local. It ends as 0 only when SCOMP_ZLIB alone
    // won, whose stream carries its own Adler-32, and as 1 for the other methods and for plain
    // data.
    if (!needsChecksum) needsChecksum = &dummy;
    // The whole list is checked before any work, so one bad entry fails the call even if another
    // method would do. SCOMP_IMPLODE is accepted here but skipped below.
    for (std::uint32_t p = 0; p < pairCount; ++p) {
        const std::uint8_t m = pairs[p].method;
        if (m == SCOMP_LZMA) {
            SetError(4, "System_SComp::Compress - Lzma compression isn't enabled");
            return false;
        }
        if (m != SCOMP_ZLIB && m != SCOMP_IMPLODE && m != SCOMP_SPARSE && m != SCOMP_SPARSE_ZLIB) {
            SetError(4, "System_SComp::Compress - Unrecognized Compression Type");
            return false;
        }
    }
    // A copy of the source first when the output may land on it.
    if (pairCount > 0 && Overlaps(dst, sourceSize, src, sourceSize)) {
        std::uint8_t* copy = ScratchOf(2, sourceSize);
        std::memcpy(copy, src, sourceSize);
        src = copy;
    }
    std::uint32_t bestSize = sourceSize;
    std::uint8_t bestMethod = 0;  // 0 = plain
    std::uint8_t* candidate = ScratchOf(0, sourceSize + 1);
    std::uint8_t* stage = ScratchOf(1, sourceSize + 1);
    std::uint8_t* keep = nullptr;
    std::vector<std::uint8_t>& kept = Scratch(3);
    for (std::uint32_t p = 0; p < pairCount; ++p) {
        const std::uint8_t m = pairs[p].method;
        if (sourceSize < 2 || m == SCOMP_IMPLODE) continue;
        // Together with the strict test below this ensures a real gain: for 100 source bytes at
        // most 98 coded ones are accepted, 99 with the method byte. Decompress needs packed data
        // to be shorter than the block.
        const std::uint32_t capacity = sourceSize - 1;
        std::uint32_t produced = capacity;
        if (m == SCOMP_ZLIB) {
            produced = ZlibEncode(candidate + 1, capacity, src, sourceSize, pairs[p].level);
        } else if (m == SCOMP_SPARSE) {
            produced = SparseEncode(candidate + 1, capacity, src, sourceSize);
        } else {
            const std::uint32_t first = SparseEncode(stage, capacity, src, sourceSize);
            if (first >= capacity || first < 2) continue;
            // Zlib must also shrink the zero-run stage; otherwise the second step is not worth
            // keeping and the pair is dropped.
            produced = ZlibEncode(candidate + 1, first - 1, stage, first, pairs[p].level);
            if (produced >= first - 1) continue;
        }
        if (produced >= capacity) continue;
        // On a tie the later pair wins. The result is copied aside because the next pair
        // overwrites the candidate buffer.
        if (produced + 1 <= bestSize) {
            bestSize = produced + 1;
            bestMethod = m;
            candidate[0] = m;
            if (kept.size() < bestSize) kept.resize(bestSize);
            std::memcpy(kept.data(), candidate, bestSize);
            keep = kept.data();
        }
    }
    if (*destinationSize < bestSize) {
        SetError(87, "System_SComp::Compress - destination too small");
        return false;
    }
    if (keep) {
        std::memcpy(dst, keep, bestSize);
    } else if (dst != src) {
        // With no pairs no copy of the source was made, so the two blocks may still overlap and
        // memmove is needed.
        std::memmove(dst, src, sourceSize);
    }
    *destinationSize = bestSize;
    *needsChecksum = (bestMethod == SCOMP_ZLIB) ? 0 : 1;
    return true;
}

// Grows the output as the stream yields data instead of reserving the stated size up front.
// Success needs a complete stream of exactly statedSize bytes; on a decoding failure the output is
// emptied and its memory given back.
bool DecompressZlibInSteps(std::vector<std::uint8_t>* out, std::uint64_t statedSize, const void* source,
                           std::uint32_t sourceSize)
{
    out->clear();
    const auto* src = static_cast<const std::uint8_t*>(source);
    if (sourceSize < 2 || src[0] != SCOMP_ZLIB) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(src + 1);
    z.avail_in = sourceSize - 1;
    // One byte beyond the stated size shows a stream that runs on past it.
    const std::uint64_t limit = statedSize + 1;
    std::uint64_t step = 64u << 10;
    int rc = Z_OK;
    while (rc == Z_OK) {
        const std::uint64_t have = out->size();
        if (have == limit) break;
        // Steps double from 64 KiB up to 16 MiB and are cut at the limit: a stated size of 100000
        // gives 65536 and then 34465, one byte more than stated.
        const std::uint64_t grow = std::min(step, limit - have);
        out->resize(have + grow);
        // Set anew in each round, because resize may have moved the buffer.
        z.next_out = out->data() + have;
        z.avail_out = static_cast<uInt>(grow);
        rc = inflate(&z, Z_NO_FLUSH);
        out->resize(have + (grow - z.avail_out));
        step = std::min<std::uint64_t>(step * 2, 16u << 20);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || out->size() != statedSize) {
        std::vector<std::uint8_t>().swap(*out);
        return false;
    }
    return true;
}

// Gives an upper bound for the unpacked size from the coded bytes, without unpacking the block. An
// unknown method byte is taken as plain data, which cannot grow.
std::uint64_t MaxDecodedSize(const void* source, std::uint32_t sourceSize)
{
    const auto* src = static_cast<const std::uint8_t*>(source);
    if (sourceSize < 2) return sourceSize;
    const std::uint8_t* data = src + 1;
    const std::uint32_t size = sourceSize - 1;
    auto total = [](const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    };
    switch (src[0]) {
    // A deflate symbol pair of two bits at the least copies 258 bytes.
    case SCOMP_ZLIB: return std::uint64_t{size} * 1032;
    case SCOMP_IMPLODE: return Corvane::Rikkal::MaxExplodedSize(size);
    // The zero-run form states its size in front; each code byte gives at
    // most 130 zeros, so a stated size beyond that is damage.
    case SCOMP_SPARSE: return size < 4 ? 0 : std::min<std::uint64_t>(total(data), std::uint64_t{size - 4} * 130);
    case SCOMP_SPARSE_ZLIB: {
        std::uint8_t head[4];
        std::uint32_t got = sizeof head;
        // Only the four size bytes are wanted, so the decoder normally stops on a full buffer and
        // returns false; got is what counts.
        ZlibDecode(head, &got, data, size);
        return got < 4 ? 0 : std::min<std::uint64_t>(total(head), std::uint64_t{size} * 1032 * 130);
    }
    default: return sourceSize;
    }
}

bool Decompress(void* destination, std::uint32_t* capacity, const void* source, std::uint32_t sourceSize)
{
    const ScratchTrim trim;
    auto* dst = static_cast<std::uint8_t*>(destination);
    const auto* src = static_cast<const std::uint8_t*>(source);
    // Packed data is never larger than the block, so a smaller capacity is an error, as is empty
    // input.
    if (*capacity < sourceSize || sourceSize == 0) {
        char text[160];
        std::snprintf(text, sizeof text, "%s - size error %u %u %u", "System_SComp::Decompress", *capacity, sourceSize,
                      sourceSize ? src[0] : 0u);
        SetError(87, text);
        return false;
    }
    if (sourceSize == *capacity) {
        if (dst != src) std::memmove(dst, src, sourceSize);
        return true;
    }
    const std::uint8_t method = src[0];
    if (method != SCOMP_ZLIB && method != SCOMP_IMPLODE && method != SCOMP_SPARSE && method != SCOMP_SPARSE_ZLIB) {
        SetError(method, "System_SComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    const std::uint32_t room = *capacity;
    // Decoders write forward over their own input otherwise.
    if (Overlaps(dst, room, src, sourceSize)) {
        std::uint8_t* copy = ScratchOf(2, sourceSize);
        std::memcpy(copy, src, sourceSize);
        src = copy;
    }
    const std::uint8_t* data = src + 1;
    const std::uint32_t size = sourceSize - 1;
    std::uint32_t produced = room;
    bool ok = false;
    switch (method) {
    case SCOMP_ZLIB: ok = ZlibDecode(dst, &produced, data, size); break;
    case SCOMP_IMPLODE: ok = Corvane::Rikkal::ExplodeBuffer(dst, &produced, data, size); break;
    case SCOMP_SPARSE: ok = SparseDecode(dst, &produced, data, size); break;
    default: {
        // The zero-run stage fits in room, since Compress accepts it only when it is shorter than
        // the source.
        std::uint8_t* middle = ScratchOf(0, room);
        std::uint32_t mid = room;
        ok = ZlibDecode(middle, &mid, data, size) && SparseDecode(dst, &produced, middle, mid);
        break;
    }
    }
    // On failure the capacity keeps its value, though part of the destination may already be
    // overwritten.
    if (!ok) return false;
    *capacity = produced;
    return true;
}

}  // namespace System_SComp
