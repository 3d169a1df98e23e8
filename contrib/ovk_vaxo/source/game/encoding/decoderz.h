#pragma once

#include <zlib.h>

#include <memory>

#include "game/encoding/decodermode.h"
#include "game/vaxo/freelist.h"

namespace vaxo {

class LZ4Decode;

enum DecompressKind { DECOMPRESS_NONE = 0, DECOMPRESS_ZLIB = 1, DECOMPRESS_LZ4 = 2 };

// Mode object of "Z" (zlib) and "4" (LZ4) blocks.
class DecoderZ final : public DecoderMode {
    VAXO_POOLED_DECLARE()

public:
    explicit DecoderZ(DecompressKind kind);
    ~DecoderZ() override;

    Error Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                 uint32_t flags) override;
    // Back to the start of the stream.
    void Restart();
    void End();

private:
    Error Init();
    Error Inflate(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, bool final,
                  bool checkTail);

    DecompressKind m_kind;
    z_stream m_zlib{};
    std::unique_ptr<LZ4Decode> m_lz4;
    bool m_initialized = false;
    // The stream's end was reached; nothing more decodes until a restart.
    bool m_ended = false;
};

}  // namespace vaxo
