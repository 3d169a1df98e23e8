#pragma once

#include <memory>

#include "game/encoding/decodermode.h"
#include "game/vaxo/ciphers.h"
#include "game/vaxo/freelist.h"

namespace vaxo {

class Decoder;
class IKeyService;

// Cipher state of an encrypted block: Salsa20 or ARC4, keyed from the key,
// the IV and the index of the frame block.
class CoderCrypt {
public:
    enum Algorithm { SALSA20 = 0, ALGO_ARC4 = 1 };

    void CryptSalsa20(uint8_t* data, uint64_t position, size_t size);
    void CryptARC4(uint8_t* data, uint64_t position, size_t size);
    void InitARC4();
    void Wipe();

    uint8_t m_iv[16] = {};
    uint32_t m_ivSize = 0;
    uint8_t m_key[16] = {};
    uint32_t m_keySize = 0;
    uint32_t m_blockIndex = ~uint32_t{0};
    Algorithm m_algorithm = SALSA20;
    ARC4 m_arc4{};
    uint64_t m_arc4Offset = 0;
};

// Mode object of "E" blocks: decrypts the payload as it streams through and
// hands it to a nested decoder.
class DecoderCrypt final : public DecoderMode {
    VAXO_POOLED_DECLARE()

public:
    static Error ParseHeader(std::unique_ptr<DecoderCrypt>* object, const uint8_t* data, size_t size, uint32_t* headerSize,
                             size_t* needed, IKeyService* keyService, uint32_t keyContext);
    ~DecoderCrypt() override;

    Error Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                 uint32_t flags) override;
    Error Seek(uint64_t* payloadPosition, uint64_t decodedOffset, uint32_t flags);
    void Restart();
    void SetBlockIndex(uint32_t index);
    bool IsARC4() const { return m_coder.m_algorithm == CoderCrypt::ALGO_ARC4; }

private:
    DecoderCrypt() = default;

    CoderCrypt m_coder;
    uint32_t m_headerSize = 0;
    std::unique_ptr<Decoder> m_decoder;
};

}  // namespace vaxo
