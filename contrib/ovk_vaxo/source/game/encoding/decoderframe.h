#pragma once

#include <memory>

#include "game/encoding/decodermode.h"
#include "game/vaxo/freelist.h"

namespace vaxo {

class Decoder;
class IKeyService;

// Mode object of a QRFM frame: a header with a table of blocks, each block
// decoded and verified by a nested decoder of its own.
class DecoderFrame final : public DecoderMode {
    VAXO_POOLED_DECLARE()

public:
    static constexpr size_t MAX_SIZE_UNKNOWN = ~size_t{0};

    // E_SUCCESS with a frame, E_SUCCESS without one and *needed set when more
    // bytes are needed, or E_DATA_ERROR. limit caps the header size a caller
    // can accept (the object's known size), 0 for none.
    static Error ParseHeader(std::unique_ptr<DecoderFrame>* frame, const uint8_t* data, size_t size, uint32_t* headerSize,
                             size_t* needed, IKeyService* keyService, uint32_t keyContext, uint64_t limit);
    ~DecoderFrame() override;

    Error Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                 uint32_t flags) override;
    Error Seek(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags);

    bool HasTable() const;
    uint64_t GetTotalRawSize() const;
    uint64_t GetTotalLogicalSize() const;
    bool IsAtBlockBoundary(uint64_t encodedOffset, uint64_t decodedOffset) const;
    void SetNested(bool nested) { m_nested = nested; }
    bool IsNested() const { return m_nested; }

private:
    struct Block {
        uint32_t m_rawSize;
        uint32_t m_logicalSize;
        uint8_t md5[16];
        std::unique_ptr<Decoder> m_decoder;
    };

    DecoderFrame() = default;
    void FindBlockByInput(uint32_t* index, uint64_t* encStart, uint64_t* decStart);
    uint32_t FindBlockByOutput(uint64_t offset, uint64_t* encStart, uint64_t* decStart) const;
    Decoder* BlockDecoder(uint32_t index, Error* error);
    Error DecodeUntabled(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                         uint32_t flags);

    std::unique_ptr<Block[]> m_blocks;
    uint32_t m_numBlocks = 0;
    bool m_hasTable = false;
    uint64_t m_totalRawSize = 0;
    uint64_t m_totalLogicalSize = 0;
    // Encoded bytes of all blocks, after the header.
    uint64_t m_bodyRawSize = 0;
    uint64_t m_inputOffset = 0;
    uint64_t m_outputOffset = 0;
    uint32_t m_cursorBlock = 0;
    uint64_t m_cursorEnc = 0;
    uint64_t m_cursorDec = 0;
    IKeyService* m_keyService = nullptr;
    uint32_t m_keyContext = 0;
    bool m_nested = false;
};

}  // namespace vaxo
