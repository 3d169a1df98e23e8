#include "game/vaxo/ciphers.h"

#include <cstring>

namespace vaxo {

namespace {

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t Load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

#define QR(a, b, c, d)           \
    b ^= Rotl(a + d, 7);         \
    c ^= Rotl(b + a, 9);         \
    d ^= Rotl(c + b, 13);        \
    a ^= Rotl(d + c, 18)

void SalsaBlock(const uint32_t in[16], uint8_t out[64])
{
    uint32_t x[16];
    std::memcpy(x, in, sizeof(x));
    for (int round = 0; round < 10; ++round) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[5], x[9], x[13], x[1]);
        QR(x[10], x[14], x[2], x[6]);
        QR(x[15], x[3], x[7], x[11]);
        QR(x[0], x[1], x[2], x[3]);
        QR(x[5], x[6], x[7], x[4]);
        QR(x[10], x[11], x[8], x[9]);
        QR(x[15], x[12], x[13], x[14]);
    }
    for (int k = 0; k < 16; ++k)
        Store32(out + 4 * k, x[k] + in[k]);
}

#undef QR

}  // namespace

void Salsa20Crypt(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t position,
                  uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    static const uint8_t sigma[] = "expand 32-byte k";
    static const uint8_t tau[] = "expand 16-byte k";
    const uint8_t* constants = keySize == 32 ? sigma : tau;
    const uint8_t* k2 = keySize == 32 ? key + 16 : key;
    uint32_t state[16];
    state[0] = Load32(constants);
    state[1] = Load32(key);
    state[2] = Load32(key + 4);
    state[3] = Load32(key + 8);
    state[4] = Load32(key + 12);
    state[5] = Load32(constants + 4);
    state[6] = Load32(nonce);
    state[7] = Load32(nonce + 4);
    uint64_t counter = position / 64;
    state[10] = Load32(constants + 8);
    state[11] = Load32(k2);
    state[12] = Load32(k2 + 4);
    state[13] = Load32(k2 + 8);
    state[14] = Load32(k2 + 12);
    state[15] = Load32(constants + 12);

    uint8_t stream[64];
    size_t skip = static_cast<size_t>(position % 64);
    while (size > 0) {
        state[8] = static_cast<uint32_t>(counter);
        state[9] = static_cast<uint32_t>(counter >> 32);
        SalsaBlock(state, stream);
        ++counter;
        const size_t n = size < 64 - skip ? size : 64 - skip;
        if (n == 64) {
            for (size_t w = 0; w < 64; w += 8) {
                uint64_t a, b;
                std::memcpy(&a, data + w, 8);
                std::memcpy(&b, stream + w, 8);
                a ^= b;
                std::memcpy(data + w, &a, 8);
            }
        } else {
            for (size_t b = 0; b < n; ++b)
                data[b] ^= stream[skip + b];
        }
        data += n;
        size -= n;
        skip = 0;
    }
    std::memset(stream, 0, sizeof(stream));
    std::memset(state, 0, sizeof(state));
}

void ARC4::Init(const uint8_t* key, size_t keySize)
{
    for (int k = 0; k < 256; ++k)
        s[k] = static_cast<uint8_t>(k);
    uint8_t jj = 0;
    for (int k = 0; k < 256; ++k) {
        jj = static_cast<uint8_t>(jj + s[k] + key[k % keySize]);
        const uint8_t t = s[k];
        s[k] = s[jj];
        s[jj] = t;
    }
    i = 0;
    j = 0;
}

void ARC4::Crypt(uint8_t* data, size_t size)
{
    uint8_t ii = i, jj = j;
    for (size_t n = 0; n < size; ++n) {
        ii = static_cast<uint8_t>(ii + 1);
        const uint8_t a = s[ii];
        jj = static_cast<uint8_t>(jj + a);
        const uint8_t b = s[jj];
        s[ii] = b;
        s[jj] = a;
        data[n] ^= s[static_cast<uint8_t>(a + b)];
    }
    i = ii;
    j = jj;
}

void ARC4::Skip(size_t count)
{
    uint8_t ii = i, jj = j;
    for (size_t n = 0; n < count; ++n) {
        ii = static_cast<uint8_t>(ii + 1);
        const uint8_t a = s[ii];
        jj = static_cast<uint8_t>(jj + a);
        s[ii] = s[jj];
        s[jj] = a;
    }
    i = ii;
    j = jj;
}

void ARC4::Wipe()
{
    volatile uint8_t* p = s;
    for (size_t k = 0; k < sizeof(s); ++k)
        p[k] = 0;
    i = 0;
    j = 0;
}

}  // namespace vaxo
