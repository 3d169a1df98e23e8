/*
 * Rebuilds a new file from a base file and a patch that holds three zlib streams: control, diff
 * and extra. BsPatch checks the 32-byte patch header, opens the output and follows the control
 * triplets; each one adds a run of diff bytes to base bytes, copies a run of extra bytes and then
 * moves the base position. Stream inflates one block on demand and BaseReader serves base bytes
 * from a window or a sector cache, so buffers are bounded by chunkSize and baseWindowSize. Output
 * is written strictly front to back and needs the final Flush.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#include "game/vaxo/bspatchfile.h"
#include "game/encoding/zlibpool.h"
#include "util/contract.h"
#include "util/log.h"

namespace vaxo {

namespace {

const char* const kCategory = "ClientUpdate";
const uint8_t kMagic[8] = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};

// Decodes eight bytes, lowest first, as sign and magnitude rather than two's complement: the top
// bit of p[7] is the sign, the other 63 bits the value. Bytes 05 00 00 00 00 00 00 80 give -5.
// Clearing the sign bit first keeps the cast and the negation in range.
int64_t ReadNumber(const uint8_t* p)
{
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(uint64_t{1} << 63);
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// One zlib-compressed block of the patch, read through a bounded input buffer.
class Stream {
public:
    // The starting m_bufferPosition is only a placeholder and may wrap below zero; m_valid is 0,
    // so the first Read refills and sets it before it is used.
    Stream(BsPatchInputFile& file, uint64_t offset, uint64_t readSize)
        : m_file(file), m_readSize(readSize), m_next(offset), m_bufferPosition(offset - readSize)
    {
        std::memset(&m_z, 0, sizeof(m_z));
        m_z.zalloc = ZlibPoolAlloc;
        m_z.zfree = ZlibPoolFree;
        m_buffer.reset(new (std::nothrow) uint8_t[readSize]);
        // m_ok is true only when both the buffer and the inflate state exist, which is what lets
        // the destructor pair inflateEnd with a successful inflateInit.
        m_ok = m_buffer && inflateInit(&m_z) == Z_OK;
    }
    ~Stream()
    {
        if (m_ok)
            inflateEnd(&m_z);
    }
    bool Ok() const { return m_ok; }

    // Produces exactly n bytes or an error. A stream that ends just as the last byte is delivered
    // still succeeds; only a later request for more fails. Asking for 0 bytes touches nothing.
    Error Read(uint8_t* out, uint64_t n)
    {
        if (!m_ok)
            return E_INSUFFICIENT_CAPACITY;
        m_z.next_out = out;
        // The narrowing holds because BsPatch asks for at most chunkSize bytes, which it limits to
        // 2^30.
        m_z.avail_out = static_cast<uInt>(n);
        while (m_z.avail_out) {
            if (m_ended)
                return E_DATA_ERROR;
            // Refill only when every buffered byte is consumed, or nothing was loaded yet. The
            // read may run past this block into the next one; inflate finds the end of the stream
            // itself, so the surplus is simply not consumed.
            if (m_next == m_bufferPosition + m_valid || m_valid == 0) {
                m_bufferPosition = m_next;
                QueryResult r;
                m_file.Execute(&r, m_buffer.get(), m_bufferPosition, m_readSize, QUERY_READ);
                if (r.error != E_SUCCESS)
                    return r.error;
                m_valid = std::min<uint64_t>(r.transferred, m_readSize);
                // Out of input before the stream produced what was asked.
                if (m_valid == 0)
                    return E_DATA_ERROR;
            }
            const uint64_t used = m_next - m_bufferPosition;
            m_z.next_in = m_buffer.get() + used;
            m_z.avail_in = static_cast<uInt>(m_valid - used);
            const uInt before = m_z.avail_in;
            const int zr = inflate(&m_z, Z_PARTIAL_FLUSH);
            // m_next is the patch offset of the first byte inflate has not taken, so next_in can
            // be recomputed from it on each pass.
            m_next += before - m_z.avail_in;
            if (zr == Z_STREAM_END)
                m_ended = true;
            else if (zr != Z_OK && !(zr == Z_BUF_ERROR && m_z.avail_in == 0))
                return E_DATA_ERROR;
        }
        return E_SUCCESS;
    }

private:
    BsPatchInputFile& m_file;
    uint64_t m_readSize;
    uint64_t m_next;
    uint64_t m_bufferPosition;
    uint64_t m_valid = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    z_stream m_z;
    bool m_ok = false;
    bool m_ended = false;
};

// The base file: a window for long runs and a small sector cache for scattered
// short reads. Positions before the start or past the end of the base read as
// zero, so such base bytes add nothing.
class BaseReader {
public:
    // The allocation does not throw; the caller has to test Ok() before the first Get.
    BaseReader(BsPatchInputFile& file, uint64_t windowSize) : m_file(file), m_windowSize(windowSize)
    {
        m_window.reset(new (std::nothrow) uint8_t[windowSize]);
    }
    bool Ok() const { return static_cast<bool>(m_window); }

    // At most count bytes from position on; *available is never above count.
    Error Get(int64_t signedPosition, uint64_t count, const uint8_t** data, uint64_t* available)
    {
        static const uint8_t kZeros[4096] = {};
        if (signedPosition < 0) {
            // Distance up to position 0, computed unsigned so that even the lowest int64_t works.
            // For position -10 and count 100 the caller gets 10 zeros, then asks again from
            // position 0.
            const uint64_t before = 0 - static_cast<uint64_t>(signedPosition);
            *data = kZeros;
            *available = std::min({count, before, uint64_t{sizeof(kZeros)}});
            return E_SUCCESS;
        }
        const uint64_t position = static_cast<uint64_t>(signedPosition);
        if (!InWindow(position)) {
            // Short misses go to the sector cache up to four times in a row; the fifth moves the
            // window, on the guess that access has settled there. Requests above 256 bytes move it
            // at once. The returned pointer is good only until the next Get, which may overwrite
            // the window or the slot.
            if (count <= 256 && ++m_misses < 5)
                return FromSectors(position, count, data, available);
            m_misses = 0;
            const Error e = Fill(m_window.get(), position, m_windowSize);
            if (e != E_SUCCESS)
                return e;
            m_windowPosition = position;
        }
        *data = m_window.get() + (position - m_windowPosition);
        *available = std::min(m_windowPosition + m_windowSize, position + count) - position;
        return E_SUCCESS;
    }

private:
    static constexpr uint64_t kSector = 512;
    static constexpr int kSlots = 32;

    bool InWindow(uint64_t position) const
    {
        // The all-ones position means that no window has been loaded.
        return m_windowPosition != ~uint64_t{0} && position >= m_windowPosition
               && position - m_windowPosition < m_windowSize;
    }

    Error Fill(uint8_t* out, uint64_t position, uint64_t size)
    {
        QueryResult r;
        m_file.Execute(&r, out, position, size, QUERY_READ);
        if (r.error != E_SUCCESS)
            return r.error;
        const uint64_t valid = std::min(r.transferred, size);
        // Bytes past the end of the base become zero here, which also clears what an earlier fill
        // left in the buffer.
        std::memset(out + valid, 0, size - valid);
        return E_SUCCESS;
    }

    // Looks up one 512-byte sector and returns at most the rest of it. Position 1300 with count
    // 256 is sector 2, offset 276, so 236 bytes are available and the caller asks again for the
    // other 20.
    Error FromSectors(uint64_t position, uint64_t count, const uint8_t** data, uint64_t* available)
    {
        const uint64_t sector = position / kSector;
        const uint64_t offset = position % kSector;
        *available = std::min(kSector - offset, count);
        int pick = 0;
        for (int i = 0; i < kSlots; ++i) {
            if (m_stamps[i] && m_tags[i] == sector) {
                m_stamps[i] = ++m_clock;
                *data = m_sectors[i] + offset;
                return E_SUCCESS;
            }
            // Least recently used slot wins. Empty slots have stamp 0, below the stamp of a filled
            // one, so they are taken before anything is evicted.
            if (m_stamps[i] < m_stamps[pick])
                pick = i;
        }
        m_tags[pick] = sector;
        m_stamps[pick] = ++m_clock;
        *data = m_sectors[pick] + offset;
        const Error e = Fill(m_sectors[pick], sector * kSector, kSector);
        // A zero stamp marks the slot empty again, so a later lookup cannot match the tag over bad
        // data.
        if (e != E_SUCCESS)
            m_stamps[pick] = 0;
        return e;
    }

    BsPatchInputFile& m_file;
    uint64_t m_windowSize;
    uint64_t m_windowPosition = ~uint64_t{0};
    std::unique_ptr<uint8_t[]> m_window;
    // Starts at the limit so that the very first read, even a short one, loads the window.
    uint8_t m_misses = 5;
    uint8_t m_sectors[kSlots][kSector];
    uint64_t m_tags[kSlots] = {};
    uint64_t m_stamps[kSlots] = {};
    uint64_t m_clock = 0;
};

// Wraps a code in an otherwise fresh result; BsPatch also uses it to return E_SUCCESS.
QueryResult Fail(Error e)
{
    QueryResult r;
    r.error = e;
    return r;
}

}  // namespace

// Stops at the first error and returns its code. By then the output may already be opened and
// partly written, so a caller must not use it unless the result is E_SUCCESS. A new size of 0
// reads no triplet at all.
QueryResult BsPatch(BsPatchInputFile& base, BsPatchInputFile& patch, BsPatchOutputFile& output, uint64_t chunkSize,
                    uint64_t baseWindowSize)
{
    if (chunkSize == 0 || baseWindowSize == 0 || chunkSize > (1u << 30))
        return Fail(E_INVALID_ARGUMENT);
    uint8_t header[32];
    QueryResult r;
    patch.Execute(&r, header, 0, 32, QUERY_READ | QUERY_SIZE);
    if (r.error != E_SUCCESS) {
        VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to read the patch info: %s", r.error);
        return r;
    }
    BsPatchInfo info;
    const int64_t controlLength = ReadNumber(header + 8);
    const int64_t diffLength = ReadNumber(header + 16);
    const int64_t newSize = ReadNumber(header + 24);
    const uint64_t total = r.totalSize;
    // Lengths must be non-negative and fit in the patch after the 32-byte header. With total 1000,
    // control 100 and diff 300, diff starts at 132, extra at 432, and extra gets the remaining 568
    // bytes; its length is not stored in the header.
    if (r.transferred < 32 || total < 32 || std::memcmp(header, kMagic, 8) != 0 || controlLength < 0 || diffLength < 0
        || newSize < 0 || uint64_t(controlLength) > total || uint64_t(diffLength) > total
        || 32 + uint64_t(controlLength) + uint64_t(diffLength) > total) {
        VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to read the patch info: %s", E_DATA_ERROR);
        return Fail(E_DATA_ERROR);
    }
    info.newSize = uint64_t(newSize);
    info.controlOffset = 32;
    info.controlLength = uint64_t(controlLength);
    info.diffOffset = 32 + info.controlLength;
    info.diffLength = uint64_t(diffLength);
    info.extraOffset = info.diffOffset + info.diffLength;
    info.extraLength = total - info.extraOffset;

    Error e = output.Open(info.newSize, chunkSize);
    if (e != E_SUCCESS) {
        VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to allocate: %s, size %d", e,
                  static_cast<unsigned long long>(info.newSize));
        return Fail(e);
    }
    // An empty block still gets a one-byte buffer, since a read size of 0 could never load input.
    auto readSize = [chunkSize](uint64_t length) { return std::max<uint64_t>(1, std::min(length, chunkSize)); };
    Stream control(patch, info.controlOffset, readSize(info.controlLength));
    Stream diff(patch, info.diffOffset, readSize(info.diffLength));
    Stream extra(patch, info.extraOffset, readSize(info.extraLength));
    // On the heap because the sector cache alone takes 16 KB.
    auto reader = std::make_unique<BaseReader>(base, baseWindowSize);
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[chunkSize]);
    if (!control.Ok() || !diff.Ok() || !extra.Ok() || !reader->Ok() || !work)
        return Fail(E_INSUFFICIENT_CAPACITY);

    uint64_t newPos = 0;
    // Signed: a triplet may step the base position before the start of the base.
    int64_t oldPos = 0;
    while (newPos < info.newSize) {
        uint8_t triplet[24];
        e = control.Read(triplet, 24);
        if (e != E_SUCCESS) {
            VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to read a control data triplet: %s, offset %d, newSize %d",
                      e, static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(info.newSize));
            return Fail(e);
        }
        // A negative count turns into a huge unsigned one, so the checks against the remaining
        // output size reject it too. Those subtractions cannot wrap, as newPos never passes
        // newSize.
        const uint64_t x = static_cast<uint64_t>(ReadNumber(triplet));
        const uint64_t y = static_cast<uint64_t>(ReadNumber(triplet + 8));
        const int64_t z = ReadNumber(triplet + 16);
        if (x > info.newSize - newPos) {
            VAXO_LOGA(LOG_ERROR, kCategory,
                      "BsPatch: failed to read a control data triplet: offset %d, diffBytes %d, newSize %d",
                      static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(x),
                      static_cast<unsigned long long>(info.newSize));
            return Fail(E_DATA_ERROR);
        }
        for (uint64_t done = 0; done < x;) {
            const uint64_t ask = std::min(x - done, chunkSize);
            const uint8_t* baseBytes = nullptr;
            uint64_t available = 0;
            // Get may return less than asked, but at least one byte, so the loop advances. The
            // diff stream is then read for exactly that many bytes to keep both sides in step.
            e = reader->Get(oldPos, ask, &baseBytes, &available);
            if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory,
                          "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d", e,
                          static_cast<unsigned long long>(oldPos), static_cast<unsigned long long>(ask),
                          static_cast<unsigned long long>(available));
                return Fail(e);
            }
            e = diff.Read(work.get(), available);
            if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to get the diff data: %s, offset %d, chunkSize %d", e,
                          static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(available));
                return Fail(e);
            }
            // Addition is modulo 256: base 250 plus diff 10 gives 4.
            for (uint64_t i = 0; i < available; ++i)
                work[i] = static_cast<uint8_t>(work[i] + baseBytes[i]);
            e = output.Write(work.get(), available);
            if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory,
                          "BsPatch: failed to write the patch-applied data: %s, offset %d, chunkSize %d", e,
                          static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(available));
                return Fail(e);
            }
            oldPos += static_cast<int64_t>(available);
            newPos += available;
            done += available;
        }
        if (y > info.newSize - newPos) {
            VAXO_LOGA(LOG_ERROR, kCategory,
                      "BsPatch: failed to read a control data triplet: offset %d, extraBytes %d, newSize %d",
                      static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(y),
                      static_cast<unsigned long long>(info.newSize));
            return Fail(E_DATA_ERROR);
        }
        // Extra bytes are new data, so they advance newPos but leave oldPos alone.
        for (uint64_t done = 0; done < y;) {
            const uint64_t n = std::min(y - done, chunkSize);
            e = extra.Read(work.get(), n);
            if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory,
                          "BsPatch: failed to read new data: %s, offset %d, newBytes %d, chunkSize %d", e,
                          static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(y),
                          static_cast<unsigned long long>(n));
                return Fail(e);
            }
            e = output.Write(work.get(), n);
            if (e != E_SUCCESS) {
                VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to write new data: %s, offset %d, chunkSize %d", e,
                          static_cast<unsigned long long>(newPos), static_cast<unsigned long long>(n));
                return Fail(e);
            }
            newPos += n;
            done += n;
        }
        // The base position stays where 64-bit arithmetic holds it; beyond that the patch is bad.
        constexpr int64_t kLimit = int64_t{1} << 62;
        if (z > kLimit || z < -kLimit || oldPos > kLimit - z || oldPos < -kLimit - z) {
            VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to read a control data triplet: offset %d",
                      static_cast<unsigned long long>(newPos));
            return Fail(E_DATA_ERROR);
        }
        // The move is relative to the end of the diff run. From oldPos 0, the triplet 100, 20, -50
        // writes 120 bytes and leaves oldPos at 50.
        oldPos += z;
    }
    // The last partial buffer is still in memory here; without this call the tail of the new file
    // would be lost.
    e = output.Flush();
    if (e != E_SUCCESS) {
        VAXO_LOGA(LOG_ERROR, kCategory, "BsPatch: failed to flush: %s", e);
        return Fail(e);
    }
    return Fail(E_SUCCESS);
}

}  // namespace vaxo
