/*
 * Sets, finds and combines bits in byte arrays, and passes failed pool checks on to the contract
 * handler. Bit 0 is the highest bit of byte 0, and the masks of SetBit and SetBitRange both rest
 * on that order. Lengths are the caller's duty: nothing here knows the size of an array.
 */
#include "game/vaxo/bitarray.h"

#include <cstring>

namespace vaxo {

void SetBit(uint8_t* bits, size_t i, bool value)
{
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (i & 7));
    if (value)
        bits[i >> 3] |= mask;
    else
        bits[i >> 3] &= static_cast<uint8_t>(~mask);
}

void SetBitRange(uint8_t* bits, size_t begin, size_t end, bool value)
{
    if (begin >= end)
        return;
    if (end - begin < 8) {
        for (size_t i = begin; i < end; ++i)
            SetBit(bits, i, value);
        return;
    }
    const size_t firstByte = begin >> 3;
    const size_t lastByte = (end - 1) >> 3;
    // The masks keep the bits of the first and last byte that lie in the range. For bits 3 to 12
    // (begin 3, end 13) the head mask is 0x1F and the tail mask 0xF8; whole bytes between them are
    // filled at once.
    const uint8_t headMask = static_cast<uint8_t>(0xFFu >> (begin & 7));
    const uint8_t tailMask = static_cast<uint8_t>(0xFFu << (7 - ((end - 1) & 7)));
    if (firstByte == lastByte) {
        const uint8_t mask = headMask & tailMask;
        bits[firstByte] = value ? (bits[firstByte] | mask) : (bits[firstByte] & static_cast<uint8_t>(~mask));
        return;
    }
    bits[firstByte] = value ? (bits[firstByte] | headMask) : (bits[firstByte] & static_cast<uint8_t>(~headMask));
    if (lastByte > firstByte + 1)
        std::memset(bits + firstByte + 1, value ? 0xFF : 0x00, lastByte - firstByte - 1);
    bits[lastByte] = value ? (bits[lastByte] | tailMask) : (bits[lastByte] & static_cast<uint8_t>(~tailMask));
}

size_t FindBit(const uint8_t* bits, size_t begin, size_t end, bool value)
{
    size_t i = begin;
    if (end > begin && end - begin >= 8) {
        // Goes bit by bit up to a byte boundary, so that the loop below can pass over whole bytes
        // without a match. The last loop then finds the exact bit.
        while (i < end && (i & 7) != 0) {
            if (GetBit(bits, i) == value)
                return i;
            ++i;
        }
        const uint8_t skip = value ? 0x00 : 0xFF;
        while (i + 8 <= end && bits[i >> 3] == skip)
            i += 8;
    }
    for (; i < end; ++i) {
        if (GetBit(bits, i) == value)
            return i;
    }
    return end;
}

const uint8_t* FindByteNotEqual(const uint8_t* bytes, uint8_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != value)
            return bytes + i;
    }
    return nullptr;
}

void AndBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = a[i] & b[i];
}

void OrBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = a[i] | b[i];
}

}  // namespace vaxo

#include "game/vaxo/freelist.h"
#include "util/contract.h"

namespace vaxo {

void ReportPoolContract(const char* expression)
{
    internal::ContractFailed(expression, __FILE__, __LINE__);
}

}  // namespace vaxo
