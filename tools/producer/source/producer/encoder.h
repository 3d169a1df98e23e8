#pragma once

#include <string>

#include "producer/bytes.h"

namespace producer {

// How the blocks of one object are encoded.
struct EncodeSpec {
    char mode = 'N';            // 'N' plain, 'Z' zlib, '4' LZ4 stream
    uint32_t blockSize = 256 * 1024;  // decoded bytes per frame block
    uint32_t lz4Shift = 16;     // LZ4 stream block size 2^shift
    // 'E': every block encrypted with Salsa20 under this key (16 or 32 bytes).
    bool encrypt = false;
    Bytes keyName;              // binary key identifier
    Bytes key;
    Bytes iv;                   // up to 16 bytes; the first 8 make the nonce
};

struct Encoded {
    Bytes data;       // the frame
    Md5Key eKey{};    // MD5 of the frame header (its block table names every block's MD5)
    Md5Key cKey{};    // MD5 of the content
    std::string eSpec;  // a short text describing the encoding
};

Encoded Encode(const Bytes& content, const EncodeSpec& spec);

// Salsa20/20 keystream XOR: nonce 8 bytes, counter from position / 64.
void Salsa20Xor(uint8_t* data, size_t size, const Bytes& key, const uint8_t nonce[8], uint64_t position);

}  // namespace producer
