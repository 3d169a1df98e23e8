#pragma once

#include <cstddef>
#include <cstdint>

#include "game/vaxo/error.h"

namespace vaxo {

// What the decoder requires of the object of its mode.
class DecoderMode {
public:
    virtual ~DecoderMode() = default;
    // Same in-out convention as Decoder::Process; a null output skips.
    virtual Error Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                         uint32_t flags) = 0;
};

}  // namespace vaxo
