/*
 * Decodes a stream made of a header and a run of LZ4 blocks, taking input and giving output in
 * pieces of whatever size the caller has. Decode runs DecodeInner, which hands out pending bytes,
 * gathers input in m_input when needed, parses the header once and then passes one block at a time
 * to DecodeBlock. Each block may refer back into the one before it, so m_dict tracks that block's
 * output, whether it lies in one of two alternating buffers or directly in the caller's memory.
 */
#include "game/encoding/lz4decode.h"

#include <cstring>
#include <new>

#include "game/encoding/lz4block.h"
#include "util/log.h"

namespace vaxo {

namespace {

// Equals InputBlockSize() at the largest block size the header check accepts, so filling m_input
// up to that size cannot overrun it.
constexpr size_t kMaxInput = LZ4Decode::MAX_BLOCK + LZ4Decode::MAX_BLOCK / 255 + 16;

}  // namespace

// Returns null if any allocation fails. The caller owns the result.
LZ4Decode* LZ4Decode::Create()
{
    LZ4Decode* d = new (std::nothrow) LZ4Decode;
    if (!d)
        return nullptr;
    d->m_input = new (std::nothrow) uint8_t[kMaxInput];
    d->m_output[0] = new (std::nothrow) uint8_t[MAX_BLOCK + internal::LZ4_OUTPUT_SLACK];
    d->m_output[1] = new (std::nothrow) uint8_t[MAX_BLOCK + internal::LZ4_OUTPUT_SLACK];
    if (!d->m_input || !d->m_output[0] || !d->m_output[1]) {
        delete d;
        return nullptr;
    }
    return d;
}

// m_dict is not freed here, since it only borrows from m_output or the caller's buffer.
LZ4Decode::~LZ4Decode()
{
    delete[] m_input;
    delete[] m_output[0];
    delete[] m_output[1];
}

// How much input to gather before the next step. A zero m_blockSize means the header is still to
// be parsed; after that it is room for a block of incompressible data, e.g. 1024 + 4 + 16 = 1044
// bytes for a block size of 1024.
size_t LZ4Decode::InputBlockSize() const
{
    if (m_blockSize == 0)
        return HEADER_SIZE;
    return m_blockSize + m_blockSize / 255 + 16;
}

// Decoding the last block is not enough: its bytes must also have been handed out.
bool LZ4Decode::IsComplete() const
{
    return m_blockSize != 0 && m_decoded == m_decodedSize && m_outputSize[0] == 0 && m_outputSize[1] == 0;
}

// Decodes one block and advances m_decoded. On success the bytes are either in output, counted by
// *direct, or pending in m_output[m_current] with *direct at 0. Call it only when the current
// buffer is drained and the stream still has bytes left.
Error LZ4Decode::DecodeBlock(const uint8_t* src, size_t srcSize, size_t* used, uint8_t* output, size_t room,
                             size_t* direct)
{
    *direct = 0;
    const uint64_t left = m_decodedSize - m_decoded;
    // Every block but the last must be full: a stream of 2500 bytes with 1024-byte blocks expects
    // 1024, 1024 and 452.
    const uint64_t expected = left < m_blockSize ? left : m_blockSize;
    // The block decoder may write a little past the block, so only a room
    // with that much to spare takes the output directly.
    const bool toCaller = output && m_outputSize[m_current] == 0 && room >= expected + internal::LZ4_OUTPUT_SLACK &&
                          expected == m_blockSize;
    uint8_t* dst;
    if (toCaller) {
        dst = output;
    } else {
        // The buffer holding the history must stay intact while this block reads from it, so the
        // output goes to the other one.
        m_current = (m_dict == m_output[0]) ? 1 : 0;
        dst = m_output[m_current];
    }
    // The capacity is the full block size even for a short last block, which therefore ends only
    // where its input ends. This is also why only full blocks go straight to the caller.
    const long n = internal::DecodeLZ4Block(src, srcSize, used, dst, m_blockSize, m_dict, m_dictSize);
    if (n < 0) {
        VAXO_LOGA(LOG_ERROR, "LZ4", "LZ4 decompression error (%d)", static_cast<int>(n));
        return E_DATA_ERROR;
    }
    if (*used == 0) {
        VAXO_LOG(LOG_ERROR, "LZ4", "LZ4 input sequence too long");
        return E_DATA_ERROR;
    }
    if (n == 0) {
        VAXO_LOG(LOG_ERROR, "LZ4", "LZ4 empty output block");
        return E_DATA_ERROR;
    }
    if (static_cast<uint64_t>(n) != expected) {
        VAXO_LOGA(LOG_ERROR, "LZ4", "output block size mismatch (expected %d, actual %d)", expected,
                  static_cast<uint64_t>(n));
        return E_DATA_ERROR;
    }
    // Only this block serves as history for the next one.
    m_dict = dst;
    m_dictSize = static_cast<size_t>(n);
    m_dictInCaller = toCaller;
    if (toCaller) {
        *direct = static_cast<size_t>(n);
    } else {
        m_outputLength[m_current] = static_cast<size_t>(n);
        m_outputSize[m_current] = static_cast<size_t>(n);
        m_outputPos[m_current] = 0;
    }
    m_decoded += static_cast<uint64_t>(n);
    return E_SUCCESS;
}

// Wraps DecodeInner so that m_dict points into an own buffer again before returning, on errors
// too.
Error LZ4Decode::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize, bool final)
{
    const Error e = DecodeInner(input, inputSize, output, outputSize, final);
    // History in the caller's buffer does not outlive the call.
    if (m_dictInCaller) {
        const int k = m_outputSize[0] == 0 ? 0 : 1;
        std::memcpy(m_output[k], m_dict, m_dictSize);
        m_outputLength[k] = m_dictSize;
        m_dict = m_output[k];
        m_dictInCaller = false;
    }
    return e;
}

// On entry the two sizes are what is available; on return they are what was consumed and produced,
// including on errors. Consumed input may still sit in m_input. A null output discards the bytes
// but still counts them.
Error LZ4Decode::DecodeInner(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                              bool final)
{
    const size_t inAvail = *inputSize;
    const size_t outAvail = *outputSize;
    size_t inUsed = 0;
    size_t outUsed = 0;
    *inputSize = 0;
    *outputSize = 0;

    for (;;) {
        bool progress = false;
        // Hand out what the current buffer holds.
        if (m_outputSize[m_current] > 0 && outUsed < outAvail) {
            const size_t n = std::min(outAvail - outUsed, m_outputSize[m_current]);
            if (output)
                std::memcpy(output + outUsed, m_output[m_current] + m_outputPos[m_current], n);
            m_outputPos[m_current] += n;
            m_outputSize[m_current] -= n;
            outUsed += n;
            progress = true;
        }
        // The caller's room is used up. Decoding on would overwrite bytes not yet delivered.
        if (m_outputSize[m_current] > 0)
            break;
        // A declared size of 0 gets here right after the header, without any block.
        if (m_blockSize != 0 && m_decoded == m_decodedSize) {
            // Bytes after the last block are not part of the stream.
            if (m_inputSize > 0 || inUsed < inAvail) {
                VAXO_LOG(LOG_ERROR, "LZ4", "LZ4 input sequence too long");
                *inputSize = inUsed;
                *outputSize = outUsed;
                return E_DATA_ERROR;
            }
            break;
        }

        const size_t want = InputBlockSize();
        // A whole block in the caller's input decodes without a copy.
        if (m_blockSize != 0 && m_inputSize == 0 && (inAvail - inUsed >= want || (final && inUsed < inAvail))) {
            size_t used = 0, direct = 0;
            const Error e = DecodeBlock(input + inUsed, inAvail - inUsed, &used, output ? output + outUsed : nullptr,
                                        outAvail - outUsed, &direct);
            if (e != E_SUCCESS) {
                *inputSize = inUsed;
                *outputSize = outUsed;
                return e;
            }
            inUsed += used;
            outUsed += direct;
            // If the block went to an internal buffer, the top of the loop hands it out.
            continue;
        }

        // Fill.
        if (m_inputSize < want && inUsed < inAvail) {
            // Never takes more than want, so while the header is being read no block bytes enter
            // m_input.
            const size_t n = std::min(inAvail - inUsed, want - m_inputSize);
            std::memcpy(m_input + m_inputSize, input + inUsed, n);
            m_inputSize += n;
            inUsed += n;
            progress = true;
        }
        if (m_inputSize == 0) {
            // All input is in, nothing is pending, and the stream is not complete.
            if (final) {
                VAXO_LOG(LOG_ERROR, "LZ4", "truncated LZ4 stream");
                *inputSize = inUsed;
                *outputSize = outUsed;
                return E_DATA_ERROR;
            }
            break;
        }
        // Without final, a short input may be a block cut in half, so it is kept for the next
        // call. A tail shorter than want is thus decoded only once final is set.
        if (m_inputSize < want && !final) {
            if (!progress)
                break;
            continue;
        }

        if (m_blockSize == 0) {
            if (m_inputSize < HEADER_SIZE) {
                VAXO_LOG(LOG_ERROR, "LZ4", "truncated LZ4 stream");
                *inputSize = inUsed;
                *outputSize = outUsed;
                return E_DATA_ERROR;
            }
            const uint8_t* h = m_input;
            Error e = E_SUCCESS;
            if (h[0] != 1) {
                VAXO_LOGA(LOG_ERROR, "LZ4", "unsupported LZ4 stream version %d", static_cast<unsigned>(h[0]));
                e = E_DATA_ERROR;
            } else if (h[9] > 31) {
                VAXO_LOGA(LOG_ERROR, "LZ4", "invalid LZ4 block size shift value %d", static_cast<unsigned>(h[9]));
                e = E_DATA_ERROR;
            } else {
                // The range check above keeps this shift within 64 bits. A shift of 10 gives the
                // minimum of 1024.
                const uint64_t bs = uint64_t{1} << h[9];
                if (bs < 1024 || bs > MAX_BLOCK) {
                    VAXO_LOGA(LOG_ERROR, "LZ4", "invalid LZ4 block size %d", bs);
                    e = E_DATA_ERROR;
                } else {
                    uint64_t size = 0;
                    // The size is big-endian: bytes 0 0 0 0 0 0 4 0 give 1024.
                    for (int k = 1; k <= 8; ++k)
                        size = size << 8 | h[k];
                    m_decodedSize = size;
                    m_blockSize = static_cast<uint32_t>(bs);
                    // m_input held just the header, so it can be emptied whole.
                    m_inputSize = 0;
                }
            }
            if (e != E_SUCCESS) {
                *inputSize = inUsed;
                *outputSize = outUsed;
                return e;
            }
            continue;
        }

        size_t used = 0, direct = 0;
        const Error e = DecodeBlock(m_input, m_inputSize, &used, output ? output + outUsed : nullptr,
                                    outAvail - outUsed, &direct);
        if (e != E_SUCCESS) {
            *inputSize = inUsed;
            *outputSize = outUsed;
            return e;
        }
        outUsed += direct;
        // Gathered input can reach into the next block, as a block's length is known only after
        // decoding. The rest moves to the front and is topped up on the next pass.
        std::memmove(m_input, m_input + used, m_inputSize - used);
        m_inputSize -= used;
    }
    *inputSize = inUsed;
    *outputSize = outUsed;
    return E_SUCCESS;
}

}  // namespace vaxo
