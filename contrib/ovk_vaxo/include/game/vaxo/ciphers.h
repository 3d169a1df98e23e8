#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo {

// Salsa20/20 with a 64-bit nonce and a 64-bit block counter. XORs the
// keystream into data, which starts at byte position of the stream; any
// position may be the start. key is 16 or 32 bytes.
void Salsa20Crypt(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t position,
                  uint8_t* data, size_t size);

// The ARC4 keystream generator.
struct ARC4 {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;

    void Init(const uint8_t* key, size_t keySize);
    void Crypt(uint8_t* data, size_t size);
    void Skip(size_t count);
    void Wipe();
};

}  // namespace vaxo
