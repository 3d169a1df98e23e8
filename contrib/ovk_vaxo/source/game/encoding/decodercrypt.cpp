/*
 * Decrypts the payload of an encrypted block chunk by chunk and feeds the plaintext to a nested
 * Decoder that produces the output. ParseHeader reads the header, asks the key service for the key
 * and builds the object together with its nested decoder. The block index is part of the
 * keystream, so it has to be set before data is decrypted; Decode falls back to index 0. Salsa20
 * can start at any payload position, but ARC4 only runs forward, so Decode saves and rewinds its
 * state whenever the nested decoder takes less than it was offered.
 */
#include "game/encoding/decodercrypt.h"

#include <cstring>
#include <memory>
#include <new>

#include "game/vaxo/decoder.h"
#include "game/vaxo/keyservice.h"
#include "util/contract.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/wipe.h"

namespace vaxo {

VAXO_POOLED_DEFINE(DecoderCrypt, 8, true)

namespace {

using internal::SecureZero;

// Upper bound of the scratch buffer in Decode. An input of 300000 bytes goes through as 131072,
// 131072 and 37856 bytes if the nested decoder takes everything.
constexpr size_t kWorkSize = 131072;

}  // namespace

void CoderCrypt::CryptSalsa20(uint8_t* data, uint64_t position, size_t size)
{
    // All ones marks an index that was never set; Decode replaces it with 0 before it decrypts.
    VAXO_CHECK(m_blockIndex != ~uint32_t{0}, "m_blockIndex != UINT32_MAX");
    uint8_t key[16] = {};
    // A key shorter than 16 bytes is padded with zeros, since the cipher is given 16 bytes
    // regardless of m_keySize.
    std::memcpy(key, m_key, m_keySize);
    uint8_t nonce[8] = {};
    std::memcpy(nonce, m_iv, m_ivSize < 8 ? m_ivSize : 8);
    // The index goes into the first four nonce bytes, lowest byte first, so blocks that share key
    // and IV still get different keystreams. Index 0x0102 changes nonce[0] by 0x02 and nonce[1] by
    // 0x01.
    for (int k = 0; k < 4; ++k)
        nonce[k] ^= static_cast<uint8_t>(m_blockIndex >> (8 * k));
    Salsa20Crypt(key, 16, nonce, position, data, size);
    SecureZero(key, sizeof(key));
}

void CoderCrypt::InitARC4()
{
    // The hashed material is 8 bytes of index, 4 of IV and 16 of key, 28 in all, with short fields
    // padded by zeros. The index is big-endian here, unlike in the Salsa20 nonce: index 1 sets
    // material[7].
    uint8_t material[28] = {};
    const uint64_t index = m_blockIndex;
    for (int k = 0; k < 8; ++k)
        material[k] = static_cast<uint8_t>(index >> (56 - 8 * k));
    std::memcpy(material + 8, m_iv, m_ivSize < 4 ? m_ivSize : 4);
    std::memcpy(material + 12, m_key, m_keySize);
    uint8_t key[16];
    internal::Md5::Digest(material, sizeof(material), key);
    m_arc4.Init(key, sizeof(key));
    m_arc4.Skip(768);
    // Offset 0 is the first payload byte, so the skipped keystream bytes are not counted.
    m_arc4Offset = 0;
    SecureZero(material, sizeof(material));
    SecureZero(key, sizeof(key));
}

void CoderCrypt::CryptARC4(uint8_t* data, uint64_t position, size_t size)
{
    // The keystream cannot jump, so data at another position is left untouched. This method
    // returns nothing, which is why Decode makes the same comparison first and reports E_FAILURE.
    if (!VAXO_CHECK(position == m_arc4Offset, "offset == m_arc4Offset"))
        return;
    m_arc4.Crypt(data, size);
    m_arc4Offset += size;
}

void CoderCrypt::Wipe()
{
    SecureZero(m_iv, sizeof(m_iv));
    SecureZero(m_key, sizeof(m_key));
    m_arc4.Wipe();
    m_ivSize = 0;
    m_keySize = 0;
}

// The layout is 'E', a length n, n bytes for the key service, a length m, m bytes of IV and a
// cipher letter, n + m + 4 bytes in total; n = 8 and m = 4 give 16. A short buffer is no error:
// the result is E_SUCCESS with no object and *needed set.
Error DecoderCrypt::ParseHeader(std::unique_ptr<DecoderCrypt>* object, const uint8_t* data, size_t size,
                                uint32_t* headerSize, size_t* needed, IKeyService* keyService, uint32_t keyContext)
{
    *object = nullptr;
    *needed = 0;
    *headerSize = 0;
    if (size < 3) {
        *needed = 3;
        return E_SUCCESS;
    }
    const uint32_t n = data[1];
    if (data[0] != 'E' || n == 0)
        return E_DATA_ERROR;
    if (size < n + 3) {
        *needed = n + 3;
        return E_SUCCESS;
    }
    const uint32_t m = data[2 + n];
    // Keeps the later copy inside m_iv, which holds 16 bytes.
    if (m > 16)
        return E_DATA_ERROR;
    if (size < n + m + 4) {
        *needed = n + m + 4;
        return E_SUCCESS;
    }
    const uint8_t cipher = data[3 + n + m];
    if (cipher != 'S' && cipher != 'A')
        return E_DATA_ERROR;

    uint8_t key[16] = {};
    uint32_t keySize = 0;
    if (keyService) {
        keySize = keyService->GetKey(data + 2, n, key, sizeof(key), keyContext);
        // The size reported by the service is checked before it is used as a copy length into
        // m_key.
        if (keySize > 16) {
            SecureZero(key, sizeof(key));
            return E_FAILURE;
        }
    }
    std::unique_ptr<DecoderCrypt> d(new (std::nothrow) DecoderCrypt);
    if (!d) {
        SecureZero(key, sizeof(key));
        return E_INSUFFICIENT_CAPACITY;
    }
    d->m_coder.m_algorithm = cipher == 'S' ? CoderCrypt::SALSA20 : CoderCrypt::ALGO_ARC4;
    d->m_headerSize = n + m + 4;
    std::memcpy(d->m_coder.m_iv, data + 3 + n, m);
    d->m_coder.m_ivSize = m;
    std::memcpy(d->m_coder.m_key, key, keySize);
    d->m_coder.m_keySize = keySize;
    SecureZero(key, sizeof(key));
    d->m_decoder = Decoder::CreateNested(keyService, keyContext);
    if (!d->m_decoder)
        return E_INSUFFICIENT_CAPACITY;
    *headerSize = d->m_headerSize;
    *object = std::move(d);
    // Without a key the object and header size are still handed out, so a caller must not take
    // this error to mean that nothing was created.
    return keySize == 0 ? E_MISSING_CRYPTKEY : E_SUCCESS;
}

DecoderCrypt::~DecoderCrypt()
{
    m_coder.Wipe();
}

// ARC4 is rekeyed and rewound to offset 0 by this call, so it belongs before the first payload
// byte. Salsa20 reads the index afresh on each call and needs no setup.
void DecoderCrypt::SetBlockIndex(uint32_t index)
{
    m_coder.m_blockIndex = index;
    if (m_coder.m_algorithm == CoderCrypt::ALGO_ARC4)
        m_coder.InitARC4();
    if (m_decoder)
        m_decoder->SetBlockIndex(index);
}

void DecoderCrypt::Restart()
{
    // Service and context are read from the old decoder, so the new one must be made before the
    // old one is replaced.
    std::unique_ptr<Decoder> fresh = Decoder::CreateNested(m_decoder ? m_decoder->GetKeyService() : nullptr,
                                           m_decoder ? m_decoder->GetKeyContext() : 0);
    if (fresh && m_coder.m_blockIndex != ~uint32_t{0})
        fresh->SetBlockIndex(m_coder.m_blockIndex);
    m_decoder = std::move(fresh);
    // The payload starts over, so the ARC4 keystream has to return to offset 0 as well.
    if (m_coder.m_algorithm == CoderCrypt::ALGO_ARC4)
        m_coder.InitARC4();
}

// Only the nested decoder moves. The next Decode takes its position from there, which Salsa20
// follows directly, while ARC4 refuses a position other than the one its keystream has reached.
Error DecoderCrypt::Seek(uint64_t* payloadPosition, uint64_t decodedOffset, uint32_t flags)
{
    if (!m_decoder) {
        VAXO_LOG(LOG_ERROR, "DecoderCrypt", "No specified Decoder - Seek");
        return E_INVALID_ARGUMENT;
    }
    return m_decoder->Seek(payloadPosition, decodedOffset, flags);
}

Error DecoderCrypt::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                           uint32_t flags)
{
    const size_t inAvail = *inputSize;
    const size_t outAvail = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (!m_decoder) {
        VAXO_LOG(LOG_ERROR, "DecoderCrypt", "No specified Decoder");
        return E_INVALID_ARGUMENT;
    }
    if (m_coder.m_keySize == 0)
        return E_MISSING_CRYPTKEY;
    if (m_coder.m_blockIndex == ~uint32_t{0})
        SetBlockIndex(0);

    const size_t workSize = inAvail < kWorkSize ? inAvail : kWorkSize;
    std::unique_ptr<uint8_t[]> work;
    // With no input there is no buffer, yet the nested decoder is still called once so that it can
    // deliver pending output.
    if (workSize) {
        work.reset(new (std::nothrow) uint8_t[workSize]);
        if (!work)
            return E_INSUFFICIENT_CAPACITY;
    }
    uint64_t position = m_decoder->GetInputOffset();
    size_t inUsed = 0;
    size_t outUsed = 0;
    Error result = E_SUCCESS;
    for (;;) {
        const size_t n = workSize < inAvail - inUsed ? workSize : inAvail - inUsed;
        const bool all = n == inAvail - inUsed;
        ARC4 saved;
        uint64_t savedOffset = 0;
        if (n) {
            std::memcpy(work.get(), input + inUsed, n);
            if (m_coder.m_algorithm == CoderCrypt::SALSA20) {
                m_coder.CryptSalsa20(work.get(), position, n);
            } else {
                // Kept because the nested decoder may consume less than the n bytes about to be
                // decrypted.
                saved = m_coder.m_arc4;
                savedOffset = m_coder.m_arc4Offset;
                if (position != m_coder.m_arc4Offset) {
                    result = E_FAILURE;
                    break;
                }
                m_coder.CryptARC4(work.get(), position, n);
            }
        }
        uint32_t f = flags & ~uint32_t{DECODE_ALIGNED};
        // Only the last chunk may carry the final flag; otherwise the nested decoder would take
        // the end of the first 131072 bytes for the end of the data.
        if (!all)
            f &= ~uint32_t{DECODE_FINAL};
        size_t c = n;
        size_t p = outAvail - outUsed;
        const Error e = m_decoder->Process(work.get(), &c, output ? output + outUsed : nullptr, &p, f);
        // Puts the keystream back to the first unconsumed byte. With n = 1000 and c = 600 the
        // saved state is restored and advanced by 600, so the other 400 bytes decrypt correctly
        // when they are offered again.
        if (m_coder.m_algorithm == CoderCrypt::ALGO_ARC4 && n && c < n) {
            m_coder.m_arc4 = saved;
            m_coder.m_arc4Offset = savedOffset;
            m_coder.m_arc4.Skip(c);
            m_coder.m_arc4Offset += c;
        }
        saved.Wipe();
        if (e != E_SUCCESS) {
            result = e;
            break;
        }
        inUsed += c;
        outUsed += p;
        position += c;
        // Unconsumed bytes of the last chunk are left to the caller. The second test ends a loop
        // that makes no progress and would otherwise spin forever.
        if (all || (c == 0 && p == 0))
            break;
    }
    // The buffer holds decrypted payload, so it is cleared before it is freed.
    if (work)
        SecureZero(work.get(), workSize);
    *inputSize = inUsed;
    *outputSize = outUsed;
    return result;
}

}  // namespace vaxo
