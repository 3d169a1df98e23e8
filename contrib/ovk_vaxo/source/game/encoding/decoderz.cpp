/*
 * Decompresses zlib or LZ4 data behind the DecoderMode interface. The decompressor is set up by
 * Init on the first Decode rather than in the constructor, and End releases it. Decode writes into
 * the caller's buffer or, when output is null, runs the data through a scratch buffer and only
 * counts it. Once m_ended is set, later calls take no more input until Restart clears it.
 */
#include "game/encoding/decoderz.h"

#include <climits>
#include <cstring>

#include "game/encoding/lz4decode.h"
#include "game/encoding/zlibpool.h"
#include "game/vaxo/decoder.h"
#include "util/contract.h"

namespace vaxo {

VAXO_POOLED_DEFINE(DecoderZ, 32, true)

DecoderZ::~DecoderZ()
{
    End();
}

DecoderZ::DecoderZ(DecompressKind kind) : m_kind(kind) {}

// Does nothing when already set up, so Decode can call it each time. DECOMPRESS_NONE fails.
Error DecoderZ::Init()
{
    if (m_initialized)
        return E_SUCCESS;
    if (m_kind == DECOMPRESS_ZLIB) {
        // inflateInit reads the allocator and input fields, so they must be cleared or set before
        // the call.
        std::memset(&m_zlib, 0, sizeof(m_zlib));
        m_zlib.zalloc = ZlibPoolAlloc;
        m_zlib.zfree = ZlibPoolFree;
        if (inflateInit(&m_zlib) != Z_OK)
            return E_FAILURE;
    } else if (m_kind == DECOMPRESS_LZ4) {
        m_lz4.reset(LZ4Decode::Create());
        if (!m_lz4)
            return E_FAILURE;
    } else {
        return E_FAILURE;
    }
    // Set only after success, because End calls inflateEnd on the strength of this flag.
    m_initialized = true;
    return E_SUCCESS;
}

void DecoderZ::Restart()
{
    m_ended = false;
    // A released decompressor needs no reset; the next Decode builds a new one.
    if (!m_initialized)
        return;
    if (m_kind == DECOMPRESS_ZLIB) {
        const int r = inflateReset(&m_zlib);
        VAXO_CHECK(r == Z_OK, "vaxo_z_zError == 0");
    } else {
        m_lz4.reset(LZ4Decode::Create());
        // Makes the next Decode try Init again instead of using a null decoder.
        if (!m_lz4)
            m_initialized = false;
    }
}

void DecoderZ::End()
{
    if (!m_initialized)
        return;
    if (m_kind == DECOMPRESS_ZLIB)
        inflateEnd(&m_zlib);
    m_lz4.reset();
    m_initialized = false;
}

Error DecoderZ::Inflate(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, bool final,
                        bool checkTail)
{
    // zlib counts in 32-bit units; larger calls are cut and report less.
    const size_t origIn = *inputSize;
    const uInt inAvail = *inputSize > UINT_MAX ? UINT_MAX : static_cast<uInt>(*inputSize);
    const uInt outAvail = *outputSize > UINT_MAX ? UINT_MAX : static_cast<uInt>(*outputSize);
    m_zlib.next_in = const_cast<Bytef*>(input);
    m_zlib.avail_in = inAvail;
    m_zlib.next_out = output;
    m_zlib.avail_out = outAvail;
    const int r = inflate(&m_zlib, final ? Z_FINISH : Z_NO_FLUSH);
    *inputSize = inAvail - m_zlib.avail_in;
    *outputSize = outAvail - m_zlib.avail_out;
    // Counts bytes cut off by the 32-bit limit too, which avail_in alone would not show.
    const bool inputLeft = m_zlib.avail_in > 0 || origIn > inAvail;
    switch (r) {
    case Z_OK:
        return E_SUCCESS;
    case Z_STREAM_END:
        // The stream ended although the caller said that more input follows.
        if (!final)
            return E_DATA_ERROR;
        if (checkTail && inputLeft)
            return E_DATA_ERROR;
        // Must be set along with End, since otherwise the next Decode would see no decompressor
        // and start a new stream.
        m_ended = true;
        End();
        return E_SUCCESS;
    case Z_BUF_ERROR:
        // With the last input given and room left, the stream stopped short of its end.
        if (final && m_zlib.avail_in == 0 && m_zlib.avail_out > 0)
            return E_DATA_ERROR;
        // zlib reports this when it cannot go on for now. An empty input or a full output is
        // normal, and the caller comes back with more.
        if (m_zlib.avail_in == 0 || m_zlib.avail_out == 0 || final)
            return E_SUCCESS;
        return E_FAILURE;
    case Z_DATA_ERROR:
    // No preset dictionary is ever supplied, so a stream that asks for one cannot be decoded.
    case Z_NEED_DICT:
        return E_DATA_ERROR;
    default:
        return E_FAILURE;
    }
}

Error DecoderZ::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, uint32_t flags)
{
    const bool final = (flags & DECODE_FINAL) != 0;
    if (m_ended) {
        // Bytes after the end of the stream are not part of the block.
        const bool extra = *inputSize > 0;
        *inputSize = 0;
        *outputSize = 0;
        return extra ? E_DATA_ERROR : E_SUCCESS;
    }
    if (Init() != E_SUCCESS) {
        *inputSize = 0;
        *outputSize = 0;
        return E_FAILURE;
    }
    if (output) {
        if (m_kind == DECOMPRESS_ZLIB)
            return Inflate(input, inputSize, output, outputSize, final, true);
        return m_lz4->Decode(input, inputSize, output, outputSize, final);
    }

    // Skipping: decode through a scratch buffer.
    uint8_t scratch[4096];
    const size_t inAvail = *inputSize;
    const size_t want = *outputSize;
    size_t inUsed = 0;
    size_t produced = 0;
    Error result = E_SUCCESS;
    // At least one pass, so that a block that decodes to nothing still takes its input.
    do {
        size_t in = inAvail - inUsed;
        // Skipping 10000 bytes takes passes of at most 4096, so 4096, 4096 and 1808 when each one
        // fills up.
        size_t out = want - produced < sizeof(scratch) ? want - produced : sizeof(scratch);
        if (m_ended)
            break;
        if (!m_initialized && Init() != E_SUCCESS) {
            result = E_FAILURE;
            break;
        }
        if (m_kind == DECOMPRESS_ZLIB) {
            result = Inflate(input + inUsed, &in, scratch, &out, final, false);
        } else {
            result = m_lz4->Decode(input + inUsed, &in, scratch, &out, final);
            // Inflate marks the end of a zlib stream itself; for LZ4 the skip loop has to do it.
            if (result == E_SUCCESS && m_lz4->IsComplete() && final) {
                m_ended = true;
                End();
            }
        }
        inUsed += in;
        produced += out;
        // A pass without output needs more input or has finished, and a released decompressor must
        // not be called again.
        if (result != E_SUCCESS || out == 0 || !m_initialized)
            break;
    } while (produced < want);
    *inputSize = inUsed;
    *outputSize = produced;
    return result;
}

}  // namespace vaxo
