#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo::internal {

// Bytes that the block decoder may write past the output capacity while
// copying in wide steps; output buffers must have this much spare room.
constexpr size_t LZ4_OUTPUT_SLACK = 32;

// Decodes one LZ4 block from the front of src, whose length need not be the
// block's: the block ends where its last literal run fills the capacity or
// the input ends. dict holds the history that precedes dst (the previous
// block). Returns the decoded size, or -1 on malformed input; *used gets the
// input bytes of the block. Never reads outside src or dict, never writes
// outside dst + capacity + LZ4_OUTPUT_SLACK.
long DecodeLZ4Block(const uint8_t* src, size_t srcSize, size_t* used, uint8_t* dst, size_t capacity,
                    const uint8_t* dict, size_t dictSize);

}  // namespace vaxo::internal
