#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo {

// Bit arrays: bit i is 0x80 >> (i % 8) of byte i / 8. Ranges are [begin, end).
inline bool GetBit(const uint8_t* bits, size_t i) { return (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }
void SetBit(uint8_t* bits, size_t i, bool value);
void SetBitRange(uint8_t* bits, size_t begin, size_t end, bool value);
// First index in the range whose bit equals value, or end.
size_t FindBit(const uint8_t* bits, size_t begin, size_t end, bool value);
const uint8_t* FindByteNotEqual(const uint8_t* bytes, uint8_t value, size_t count);
void AndBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count);
void OrBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace vaxo
