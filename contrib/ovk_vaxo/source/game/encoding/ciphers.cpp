/*
 * Implements the Salsa20 and ARC4 stream ciphers, which XOR a keystream into data in place, so the
 * same call encrypts and decrypts. Salsa20Crypt builds a 16-word state from key, nonce and block
 * counter, and can start at any byte position because each 64-byte block depends only on that
 * state. It works through the data with the widest routine available, eight blocks, then four,
 * then one, and all of them must yield the same keystream. ARC4 instead keeps a running state:
 * Init sets it, and Crypt and Skip move it forward.
 */
#include "game/vaxo/ciphers.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vaxo {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined. The rounds use 7, 9, 13 and 18.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Little-endian whatever the host's byte order, and without alignment needs: bytes 01 02 03 04
// give 0x04030201.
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

// The Salsa20 quarter round. The order of the four steps counts, as each uses the word that the
// previous step has just changed. It expands to several statements and evaluates its arguments
// repeatedly, so it needs plain variables and a braced body.
#define QR(a, b, c, d)           \
    b ^= Rotl(a + d, 7);         \
    c ^= Rotl(b + a, 9);         \
    d ^= Rotl(c + b, 13);        \
    a ^= Rotl(d + c, 18)

// Produces one 64-byte keystream block from the state, which it leaves unchanged.
void SalsaBlock(const uint32_t in[16], uint8_t out[64])
{
    uint32_t x[16];
    std::memcpy(x, in, sizeof(x));
    // Ten passes make the 20 rounds: the first four lines of each pass mix the columns of the 4 by
    // 4 word matrix, the last four its rows.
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
    // Adding the input back is part of the cipher: the rounds alone can be run backwards, which
    // would expose the key from a known block.
    for (int k = 0; k < 16; ++k)
        Store32(out + 4 * k, x[k] + in[k]);
}

#undef QR

// XORs n bytes of keystream block `counter`, from byte skip of the block on.
void XorBlock(uint32_t state[16], uint64_t counter, uint8_t stream[64], size_t skip, uint8_t* data, size_t n)
{
    // The 64-bit block counter fills words 8 and 9, low half first. Only these words change
    // between blocks, so the caller can reuse one state.
    state[8] = static_cast<uint32_t>(counter);
    state[9] = static_cast<uint32_t>(counter >> 32);
    SalsaBlock(state, stream);
    // A full block implies skip is 0, because callers pass at most 64 - skip bytes. It is XORed 8
    // bytes at a time, with memcpy because data may be unaligned.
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
}

#if defined(__SSE2__)
// Four consecutive keystream blocks at once, one block per 32-bit lane.
inline __m128i Rotl4(__m128i v, int n) { return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n)); }

#define QR4(a, b, c, d)                                 \
    b = _mm_xor_si128(b, Rotl4(_mm_add_epi32(a, d), 7));  \
    c = _mm_xor_si128(c, Rotl4(_mm_add_epi32(b, a), 9));  \
    d = _mm_xor_si128(d, Rotl4(_mm_add_epi32(c, b), 13)); \
    a = _mm_xor_si128(a, Rotl4(_mm_add_epi32(d, c), 18))

// Gives the same bytes as four SalsaBlock calls with counters counter to counter + 3. Words 8 and
// 9 of the input are ignored and replaced per lane.
void SalsaBlocks4(const uint32_t in[16], uint64_t counter, uint8_t out[256])
{
    __m128i start[16];
    for (int k = 0; k < 16; ++k)
        start[k] = _mm_set1_epi32(static_cast<int>(in[k]));
    // The additions are done in 64 bits so that a carry reaches word 9 in the right lanes: from
    // 0xFFFFFFFE, the low words are FFFFFFFE, FFFFFFFF, 0 and 1, and the high words 0, 0, 1 and 1.
    const uint64_t c0 = counter, c1 = counter + 1, c2 = counter + 2, c3 = counter + 3;
    // _mm_set_epi32 takes the highest lane first, so c0 comes last to land in lane 0, which is
    // block 0.
    start[8] = _mm_set_epi32(static_cast<int>(c3), static_cast<int>(c2), static_cast<int>(c1), static_cast<int>(c0));
    start[9] = _mm_set_epi32(static_cast<int>(c3 >> 32), static_cast<int>(c2 >> 32), static_cast<int>(c1 >> 32),
                             static_cast<int>(c0 >> 32));
    __m128i x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = start[k];
    for (int round = 0; round < 10; ++round) {
        QR4(x[0], x[4], x[8], x[12]);
        QR4(x[5], x[9], x[13], x[1]);
        QR4(x[10], x[14], x[2], x[6]);
        QR4(x[15], x[3], x[7], x[11]);
        QR4(x[0], x[1], x[2], x[3]);
        QR4(x[5], x[6], x[7], x[4]);
        QR4(x[10], x[11], x[8], x[9]);
        QR4(x[15], x[12], x[13], x[14]);
    }
    // Transpose four words of four blocks at a time into block order.
    for (int k = 0; k < 16; k += 4) {
        const __m128i a = _mm_add_epi32(x[k], start[k]);
        const __m128i b = _mm_add_epi32(x[k + 1], start[k + 1]);
        const __m128i c = _mm_add_epi32(x[k + 2], start[k + 2]);
        const __m128i d = _mm_add_epi32(x[k + 3], start[k + 3]);
        // With lanes numbered by block, ab0 holds a0 b0 a1 b1 and cd0 holds c0 d0 c1 d1. Joining
        // their low halves gives a0 b0 c0 d0, four consecutive words of block 0, and the high
        // halves give those of block 1. ab1 and cd1 do the same for blocks 2 and 3.
        const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
        const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * 64 + 4 * k), _mm_unpacklo_epi64(ab0, cd0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * 64 + 4 * k), _mm_unpackhi_epi64(ab0, cd0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * 64 + 4 * k), _mm_unpacklo_epi64(ab1, cd1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * 64 + 4 * k), _mm_unpackhi_epi64(ab1, cd1));
    }
}

#undef QR4
#endif

#if defined(__x86_64__)
// Eight consecutive keystream blocks at once, one block per 32-bit lane of
// the 256-bit registers, XORed straight into 512 bytes of data. Built for
// AVX2, and again for AVX-512VL (a rotate in one instruction and registers
// enough for the rounds), each chosen at run time so the program still runs
// on a processor with neither.
#define CRV_AVX2 __attribute__((target("avx2")))
// The 256-bit form of the rotate instruction needs avx512vl as well as avx512f, which is why
// PickXor8 tests both.
#define CRV_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))

#define CRV_ROTL_AVX2(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define CRV_ROTL_AVX512(v, n) _mm256_rol_epi32(v, n)

// Input word k of eight blocks: the counter words differ per block.
CRV_AVX2 inline __m256i Input8(const uint32_t in[16], const uint32_t low[8], const uint32_t high[8], int k)
{
    // This load requires 32-byte alignment, which the caller's alignas(32) arrays provide.
    if (k == 8)
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
    if (k == 9)
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
    return _mm256_set1_epi32(static_cast<int>(in[k]));
}

// Transposes eight words of eight blocks, x[0..7] holding one word of each
// block per lane, and XORs word run `first`..`first` + 7 of each block into data.
CRV_AVX2 inline void XorTransposed8(const __m256i* t, int first, uint8_t* data)
{
    // The unpack steps work within each 128-bit half, so b0 ends up with words 0 to 3 of block 0
    // in its low half and those of block 4 in its high half, and b4 has words 4 to 7 of the same
    // two blocks.
    const __m256i a0 = _mm256_unpacklo_epi32(t[0], t[1]), a1 = _mm256_unpackhi_epi32(t[0], t[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(t[2], t[3]), a3 = _mm256_unpackhi_epi32(t[2], t[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(t[4], t[5]), a5 = _mm256_unpackhi_epi32(t[4], t[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(t[6], t[7]), a7 = _mm256_unpackhi_epi32(t[6], t[7]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
    // Selector 0x20 joins the low halves of two registers and 0x31 the high halves: b0 and b4 give
    // all eight words of block 0 with the first and of block 4 with the second.
    const __m256i out[8] = {
        _mm256_permute2x128_si256(b0, b4, 0x20), _mm256_permute2x128_si256(b1, b5, 0x20),
        _mm256_permute2x128_si256(b2, b6, 0x20), _mm256_permute2x128_si256(b3, b7, 0x20),
        _mm256_permute2x128_si256(b0, b4, 0x31), _mm256_permute2x128_si256(b1, b5, 0x31),
        _mm256_permute2x128_si256(b2, b6, 0x31), _mm256_permute2x128_si256(b3, b7, 0x31),
    };
    for (int j = 0; j < 8; ++j) {
        // Block j starts at byte 64 * j. A first of 0 covers bytes 0 to 31 of each block and a
        // first of 8 covers bytes 32 to 63, so both calls are needed to process it whole.
        __m256i* p = reinterpret_cast<__m256i*>(data + 64 * j + 4 * first);
        _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), out[j]));
    }
}

// The input words are broadcast again after the rounds rather than kept in
// registers through them, which leaves the registers to the rounds.
#define CRV_SALSA_XOR8(Name, Target, Rotl)                                        \
    Target void Name(const uint32_t in[16], uint64_t counter, uint8_t* data)      \
    {                                                                             \
        alignas(32) uint32_t low[8], high[8];                                     \
        for (int i = 0; i < 8; ++i) {                                             \
            low[i] = static_cast<uint32_t>(counter + i);                          \
            high[i] = static_cast<uint32_t>((counter + i) >> 32);                 \
        }                                                                         \
        __m256i x[16];                                                            \
        for (int k = 0; k < 16; ++k)                                              \
            x[k] = Input8(in, low, high, k);                                      \
        for (int round = 0; round < 10; ++round) {                                \
            CRV_QR8(Rotl, x[0], x[4], x[8], x[12]);                               \
            CRV_QR8(Rotl, x[5], x[9], x[13], x[1]);                               \
            CRV_QR8(Rotl, x[10], x[14], x[2], x[6]);                              \
            CRV_QR8(Rotl, x[15], x[3], x[7], x[11]);                              \
            CRV_QR8(Rotl, x[0], x[1], x[2], x[3]);                                \
            CRV_QR8(Rotl, x[5], x[6], x[7], x[4]);                                \
            CRV_QR8(Rotl, x[10], x[11], x[8], x[9]);                              \
            CRV_QR8(Rotl, x[15], x[12], x[13], x[14]);                            \
        }                                                                         \
        for (int k = 0; k < 16; ++k)                                              \
            x[k] = _mm256_add_epi32(x[k], Input8(in, low, high, k));              \
        XorTransposed8(x, 0, data);                                               \
        XorTransposed8(x + 8, 8, data);                                           \
    }

// May be defined after the macro that uses it, because macro names are resolved only at the
// expansions below. Rotl receives the name of a rotate macro.
#define CRV_QR8(Rotl, a, b, c, d)                          \
    b = _mm256_xor_si256(b, Rotl(_mm256_add_epi32(a, d), 7));  \
    c = _mm256_xor_si256(c, Rotl(_mm256_add_epi32(b, a), 9));  \
    d = _mm256_xor_si256(d, Rotl(_mm256_add_epi32(c, b), 13)); \
    a = _mm256_xor_si256(a, Rotl(_mm256_add_epi32(d, c), 18))

CRV_SALSA_XOR8(SalsaXor8Avx2, CRV_AVX2, CRV_ROTL_AVX2)
CRV_SALSA_XOR8(SalsaXor8Avx512, CRV_AVX512, CRV_ROTL_AVX512)

#undef CRV_QR8
#undef CRV_SALSA_XOR8
#undef CRV_ROTL_AVX2
#undef CRV_ROTL_AVX512

using Xor8 = void (*)(const uint32_t in[16], uint64_t counter, uint8_t* data);

// The widest eight-block form this processor runs, or none.
Xor8 PickXor8()
{
    // The processor is queried once, on first use; initialization of a local static is
    // thread-safe, and later calls only read the pointer.
    static const Xor8 picked = [] {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
            return &SalsaXor8Avx512;
        if (__builtin_cpu_supports("avx2"))
            return &SalsaXor8Avx2;
        return static_cast<Xor8>(nullptr);
    }();
    return picked;
}
#endif

}  // namespace

// The key must be 32 or 16 bytes: any size other than 32 is handled as 16. Position is a byte
// offset into the keystream, so a call for 100 bytes at 0 equals one for 60 at 0 followed by one
// for 40 at 60.
void Salsa20Crypt(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t position,
                  uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    static const uint8_t sigma[] = "expand 32-byte k";
    static const uint8_t tau[] = "expand 16-byte k";
    // The constants differ by key size. The arrays also hold a terminating zero, but only their
    // first 16 bytes are loaded.
    const uint8_t* constants = keySize == 32 ? sigma : tau;
    // The state has room for 32 key bytes, so a 16-byte key is used twice.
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
    // Position 100 gives counter 1 and, further down, a skip of 36.
    uint64_t counter = position / 64;
    state[10] = Load32(constants + 8);
    state[11] = Load32(k2);
    state[12] = Load32(k2 + 4);
    state[13] = Load32(k2 + 8);
    state[14] = Load32(k2 + 12);
    state[15] = Load32(constants + 12);

    // Sized for the four-block routine; single blocks use just the first 64 bytes.
    uint8_t stream[256];
    // A start inside a block: the rest of that block on its own, so that the
    // runs below begin on a block boundary.
    const size_t skip = static_cast<size_t>(position % 64);
    if (skip != 0) {
        // With a skip of 36, at most 28 bytes are taken here, fewer if the data ends inside this
        // block.
        const size_t n = size < 64 - skip ? size : 64 - skip;
        XorBlock(state, counter++, stream, skip, data, n);
        data += n;
        size -= n;
    }
#if defined(__x86_64__)
    // Whole runs of eight blocks; the little-endian lanes match the byte order.
    if (const Xor8 xor8 = PickXor8()) {
        while (size >= 512) {
            xor8(state, counter, data);
            // The wide routines take the counter by value, so it has to be advanced here by the
            // number of blocks used.
            counter += 8;
            data += 512;
            size -= 512;
        }
    }
#endif
#if defined(__SSE2__)
    // Whole runs of four blocks.
    while (size >= 256) {
        SalsaBlocks4(state, counter, stream);
        for (size_t w = 0; w < 256; w += 16) {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + w));
            const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stream + w));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + w), _mm_xor_si128(d, k));
        }
        counter += 4;
        data += 256;
        size -= 256;
    }
#endif
    // The unused rest of a partial last block is dropped; a later call regenerates that block from
    // its position.
    while (size > 0) {
        const size_t n = size < 64 ? size : 64;
        XorBlock(state, counter++, stream, 0, data, n);
        data += n;
        size -= n;
    }
    std::memset(stream, 0, sizeof(stream));
    std::memset(state, 0, sizeof(state));
}

// Starts from the identity table and swaps entries under control of the key, which is repeated to
// cover 256 steps. keySize must not be 0, as it is used as a divisor.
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

// The table and both indexes carry over between calls, so 10 bytes and then 20 give the same
// result as 30 at once. Decrypting needs an object set up with the same key and brought to the
// same point.
void ARC4::Crypt(uint8_t* data, size_t size)
{
    // Local copies serve the loop and are stored back after it, so that the next call continues
    // from there.
    uint8_t ii = i, jj = j;
    for (size_t n = 0; n < size; ++n) {
        ii = static_cast<uint8_t>(ii + 1);
        const uint8_t a = s[ii];
        jj = static_cast<uint8_t>(jj + a);
        const uint8_t b = s[jj];
        s[ii] = b;
        s[jj] = a;
        // The sum of two bytes can reach 510; the cast reduces it modulo 256 to a valid index.
        data[n] ^= s[static_cast<uint8_t>(a + b)];
    }
    i = ii;
    j = jj;
}

// Makes the same state changes as Crypt without producing output, so Skip(n) stands in for
// encrypting n unwanted bytes. There is no shortcut: the cost grows with count.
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
    // Writing through a volatile pointer keeps the stores from being optimized away when the
    // object is not used again. Init must run before the next use.
    volatile uint8_t* p = s;
    for (size_t k = 0; k < sizeof(s); ++k)
        p[k] = 0;
    i = 0;
    j = 0;
}

}  // namespace vaxo
