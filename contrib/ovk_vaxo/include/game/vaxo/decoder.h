#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "game/vaxo/error.h"
#include "game/vaxo/freelist.h"
#include "game/vaxo/key.h"

namespace vaxo {

class IKeyService;
class DecoderMode;
class DecoderFrame;

enum DecodeFlags : uint32_t {
    DECODE_FINAL = 1,       // the given input ends the encoded data
    DECODE_VERIFY = 2,      // only verified data; seeks keep the stream hash unbroken
    DECODE_ALIGNED = 4,     // the call must stop at an aligned position
    DECODE_RESET = 8,       // Seek: restart at decoded offset 0
    DECODE_FORCE_SEEK = 16, // Seek: reposition even when already there
};

enum DecoderType { DEC_NONE = 0, DEC_FRAME = 1, DEC_DECOMPRESS = 2, DEC_CRYPT = 3 };

// Streaming decoder of encoded objects: a frame of blocks at the top level;
// nested decoders start with a mode byte ("N", "Z", "4", "E", "F").
class Decoder {
    VAXO_POOLED_DECLARE()

public:
    // Top level: the data begins with a frame header.
    Decoder(IKeyService* keyService, uint32_t keyContext);
    // Nested: the data begins with a mode byte. Null when memory is short.
    static std::unique_ptr<Decoder> CreateNested(IKeyService* keyService, uint32_t keyContext);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Expected MD5 of the encoded data (16 bytes) and the sizes; before any byte.
    Error SetEKey(const Key& eKey, uint64_t eSize, uint64_t dSize = ~uint64_t{0});
    void SetBlockIndex(uint32_t index);

    // On entry the sizes are the input given and the output room; on return
    // the input consumed and the output produced.
    Error Process(const void* input, size_t* inputSize, void* output, size_t* outputSize, uint32_t flags);
    // Positions at a decoded offset; *encodedOffset is where to continue feeding.
    Error Seek(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags);
    Error GetPosition(uint64_t* inputOffset, uint64_t* outputOffset) const;
    void Reset();

    DecoderType GetType() const { return m_type; }
    IKeyService* GetKeyService() const { return m_keyService; }
    uint32_t GetKeyContext() const { return m_keyContext; }
    uint64_t GetInputOffset() const { return m_inputOffset; }
    uint64_t GetOutputOffset() const { return m_outputOffset; }

private:
    struct NestedTag {};
    Decoder(IKeyService* keyService, uint32_t keyContext, NestedTag);

    Error InitImpl(const uint8_t* data, size_t size, size_t* needed);
    // Steps of Process. Those with *stop set tell Process to end the call
    // with their result, having used *inUsed (or *taken) bytes.
    Error ReadHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* inUsed, bool* stop);
    Error StartHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* taken, bool* stop);
    Error ContinueHeader(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* taken, bool* stop);
    Error SkipPending(const uint8_t* input, size_t inAvail, uint32_t flags, size_t* inUsed, bool* stop);
    bool AtAlignedPosition() const;
    Error DecodeImpl(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, uint32_t flags);
    Error SeekImpl(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags);
    Error Fail(Error error);
    void ReleaseImpl();
    void FreeHeaderBuffer();
    bool HashActive() const;
    bool HasMoreOutput();
    void StartHash(const uint8_t* header, size_t size);
    // Back to the state before the header, for a restart from encoded byte 0.
    void RestartFromStart();

    uint64_t m_inputOffset = 0;
    uint64_t m_outputOffset = 0;
    uint64_t m_outputSkip = 0;
    uint32_t m_headerSize = 0;
    Error m_error = E_SUCCESS;
    uint8_t* m_headerBuffer = nullptr;
    uint32_t m_headerBufferSize = 0;
    uint32_t m_headerBufferCapacity = 0;
    DecoderType m_type;
    // Owns the mode object, except the plain mode's shared one.
    struct ModeDelete {
        void operator()(DecoderMode* mode) const;
    };
    std::unique_ptr<DecoderMode, ModeDelete> m_impl;
    uint8_t m_eKey[16] = {};
    uint32_t m_eKeySize = 0;
    uint64_t m_eSize = 0;
    uint64_t m_dSize = ~uint64_t{0};
    bool m_haveKey = false;
    bool m_retained = false;
    bool m_nested;
    bool m_hashing = false;
    alignas(8) unsigned char m_hash[128];
    uint64_t m_hashOffset = 0;
    IKeyService* m_keyService;
    uint32_t m_keyContext;
    uint32_t m_blockIndex = 0;
    bool m_cryptArc4 = false;
};

}  // namespace vaxo
