#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "game/vaxo/error.h"

namespace vaxo {

// Reads the library's LZ4 stream: a 10-byte header (version 1, decoded size
// as u64 big-endian, block size shift), then linked blocks without size
// prefixes, each decoding to min(block size, bytes still expected).
class LZ4Decode {
public:
    static constexpr size_t HEADER_SIZE = 10;
    static constexpr size_t MAX_BLOCK = 65536;

    // Null when memory is short.
    static LZ4Decode* Create();
    ~LZ4Decode();

    Error Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, bool final);

    // Header read, every decoded byte produced and handed out.
    bool IsComplete() const;

private:
    LZ4Decode() = default;
    size_t InputBlockSize() const;
    Error DecodeInner(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, bool final);
    // Decodes one block into the caller's output when it has room for it,
    // else into the buffer that does not hold the history.
    Error DecodeBlock(const uint8_t* src, size_t srcSize, size_t* used, uint8_t* output, size_t room,
                      size_t* direct);

    uint64_t m_decodedSize = 0;
    uint64_t m_decoded = 0;
    uint32_t m_blockSize = 0;
    uint8_t* m_input = nullptr;  // room for the largest encoded block
    size_t m_inputSize = 0;
    uint8_t* m_output[2] = {nullptr, nullptr};
    size_t m_outputSize[2] = {0, 0};  // bytes not yet handed out
    size_t m_outputPos[2] = {0, 0};
    size_t m_outputLength[2] = {0, 0};  // bytes the buffer holds (history)
    int m_current = 0;
    // The previous block's output: the history of the next block.
    const uint8_t* m_dict = nullptr;
    size_t m_dictSize = 0;
    bool m_dictInCaller = false;
};

}  // namespace vaxo
