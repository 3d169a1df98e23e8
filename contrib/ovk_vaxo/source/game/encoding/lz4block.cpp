#include "game/encoding/lz4block.h"

#include <cstring>

namespace vaxo::internal {

namespace {

inline void Copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void Copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// Reads the 255-continued extension of a length; false when input runs out.
inline bool ReadLength(const uint8_t*& ip, const uint8_t* iend, size_t& length)
{
    for (;;) {
        if (ip >= iend)
            return false;
        const unsigned b = *ip++;
        length += b;
        if (b != 255)
            return true;
    }
}

}  // namespace

long DecodeLZ4Block(const uint8_t* src, size_t srcSize, size_t* used, uint8_t* dst, size_t capacity,
                    const uint8_t* dict, size_t dictSize)
{
    const uint8_t* ip = src;
    const uint8_t* const iend = src + srcSize;
    uint8_t* op = dst;
    uint8_t* const oend = dst + capacity;
    *used = 0;
    if (capacity == 0 || srcSize == 0)
        return -1;

    for (;;) {
        if (ip >= iend)
            return -1;
        const unsigned token = *ip++;
        size_t literals = token >> 4;

        // Fast path: short literals and a short match away from both ends,
        // where wide copies cannot pass either buffer.
        if (literals < 15 && static_cast<size_t>(iend - ip) >= 32 && static_cast<size_t>(oend - op) >= 32) {
            Copy16(op, ip);
            op += literals;
            ip += literals;
            const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
            const size_t length = token & 15;
            if (length != 15 && offset >= 8 && offset <= static_cast<size_t>(op - dst)) {
                ip += 2;
                const uint8_t* match = op - offset;
                Copy8(op, match);
                Copy8(op + 8, match + 8);
                Copy8(op + 16, match + 16);
                op += length + 4;
                continue;
            }
            // Anything else takes the careful match path below.
        } else {
            if (literals == 15 && !ReadLength(ip, iend, literals))
                return -1;
            const size_t inLeft = static_cast<size_t>(iend - ip);
            if (literals > inLeft || literals > static_cast<size_t>(oend - op))
                return -1;
            if (literals <= 16 && inLeft >= 16)
                Copy16(op, ip);
            else
                std::memcpy(op, ip, literals);
            op += literals;
            ip += literals;
            // The last sequence of a block is literals only.
            if (op == oend || ip == iend)
                break;
        }

        if (iend - ip < 2)
            return -1;
        const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
        ip += 2;
        size_t length = token & 15;
        if (length == 15 && !ReadLength(ip, iend, length))
            return -1;
        length += 4;
        const size_t produced = static_cast<size_t>(op - dst);
        if (offset == 0 || offset > produced + dictSize || length > static_cast<size_t>(oend - op))
            return -1;

        if (offset > produced) {
            // Starts in the history of the previous block.
            const size_t back = offset - produced;
            const uint8_t* match = dict + dictSize - back;
            if (length <= back) {
                std::memmove(op, match, length);
                op += length;
                continue;
            }
            std::memmove(op, match, back);
            op += back;
            length -= back;
            // The rest continues at the start of this block's output.
            const uint8_t* m = dst;
            for (size_t k = 0; k < length; ++k)
                op[k] = m[k];
            op += length;
            continue;
        }

        const uint8_t* match = op - offset;
        uint8_t* const end = op + length;
        if (offset >= 16) {
            // Wide copies may overrun end by up to 15 bytes, inside the slack.
            while (op < end) {
                Copy16(op, match);
                op += 16;
                match += 16;
            }
        } else if (offset >= 8) {
            while (op < end) {
                Copy8(op, match);
                op += 8;
                match += 8;
            }
        } else {
            while (op < end)
                *op++ = *match++;
        }
        op = end;
    }
    *used = static_cast<size_t>(ip - src);
    return static_cast<long>(op - dst);
}

}  // namespace vaxo::internal
