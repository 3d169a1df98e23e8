/*
 * Splits a QRFM frame into its blocks and runs each through a nested Decoder created on first use.
 * ParseHeader turns the table into Block entries; Decode then finds the block at the current
 * position, aligns its decoder by Seek and clips each call to that block. Two running offsets tie
 * the calls together: m_inputOffset counts encoded bytes after the header and m_outputOffset
 * counts decoded bytes. Seek moves both, and the caller has to continue with input from the
 * encoded offset it returns. A frame without a table is treated as one block of unknown size and
 * takes the DecodeUntabled path.
 */
#include "game/encoding/decoderframe.h"

#include <cstring>
#include <new>

#include "game/vaxo/decoder.h"
#include "util/log.h"
#include "util/bigendian.h"

namespace vaxo {

VAXO_POOLED_DEFINE(DecoderFrame, 32, true)

Error DecoderFrame::ParseHeader(std::unique_ptr<DecoderFrame>* frame, const uint8_t* data, size_t size,
                                uint32_t* headerSize, size_t* needed, IKeyService* keyService, uint32_t keyContext,
                                uint64_t limit)
{
    *frame = nullptr;
    *headerSize = 0;
    *needed = 0;
    // Too few bytes is not an error: *needed tells how many to bring, and parsing starts again
    // from the first byte with the larger buffer.
    if (size < 8) {
        *needed = 8;
        return E_SUCCESS;
    }
    if (std::memcmp(data, "QRFM", 4) != 0) {
        VAXO_LOG(LOG_WARNING, "Decoder", "frame header mismatch (bad QRFM file)");
        return E_DATA_ERROR;
    }
    // Size of the whole header including the magic; zero means there is no table and the payload
    // starts at byte 8.
    const uint32_t field = internal::ReadBigEndian32(data + 4);
    uint32_t count = 1;
    uint32_t total = 8;
    if (field != 0) {
        if (size < 12) {
            *needed = 12;
            return E_SUCCESS;
        }
        // The count is a 24-bit big-endian number, so bytes 00 01 02 mean 258 blocks.
        count = uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
        if (data[8] != 0x0F || count == 0) {
            VAXO_LOGA(LOG_WARNING, "Decoder", "bad table format 0x%x", static_cast<unsigned>(data[8]));
            return E_DATA_ERROR;
        }
        // The stated size must match the count exactly: 12 fixed bytes plus 24 per block, so three
        // blocks need 84. Later reads of the table rely on this.
        if (uint64_t{field} != 12 + 24 * uint64_t{count}) {
            VAXO_LOG(LOG_WARNING, "Decoder", "header size mismatch");
            return E_DATA_ERROR;
        }
        // A table larger than the whole object cannot be right; refuse it
        // before buffering it.
        if (limit != 0 && field > limit) {
            VAXO_LOG(LOG_WARNING, "Decoder", "header size mismatch");
            return E_DATA_ERROR;
        }
        total = field;
        if (size < total) {
            *needed = total;
            return E_SUCCESS;
        }
    }

    std::unique_ptr<DecoderFrame> f(new (std::nothrow) DecoderFrame);
    if (!f)
        return E_INSUFFICIENT_CAPACITY;
    f->m_blocks.reset(new (std::nothrow) Block[count]);
    if (!f->m_blocks)
        return E_INSUFFICIENT_CAPACITY;
    f->m_numBlocks = count;
    f->m_keyService = keyService;
    f->m_keyContext = keyContext;
    if (field == 0) {
        f->m_blocks[0] = Block{0, 0, {}, nullptr};
        f->m_hasTable = false;
    } else {
        // Starting from the header size makes m_totalRawSize cover the header too, while
        // m_bodyRawSize leaves it out. The sums are 64-bit because many 32-bit block sizes can
        // exceed 32 bits.
        uint64_t raw = total;
        uint64_t logical = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = data + 12 + 24 * static_cast<size_t>(i);
            Block& b = f->m_blocks[i];
            b.m_rawSize = internal::ReadBigEndian32(e);
            b.m_logicalSize = internal::ReadBigEndian32(e + 4);
            std::memcpy(b.md5, e + 8, 16);
            raw += b.m_rawSize;
            logical += b.m_logicalSize;
        }
        f->m_totalRawSize = raw;
        f->m_bodyRawSize = raw - total;
        f->m_totalLogicalSize = logical;
        // A single block with raw size 0 has no usable sizes, so it is handled as if there were no
        // table.
        f->m_hasTable = count > 1 || f->m_blocks[0].m_rawSize != 0;
    }
    *frame = std::move(f);
    *headerSize = total;
    return E_SUCCESS;
}

DecoderFrame::~DecoderFrame() = default;

bool DecoderFrame::HasTable() const
{
    return m_hasTable;
}

// All ones stands for an unknown size, as in GetTotalLogicalSize.
uint64_t DecoderFrame::GetTotalRawSize() const
{
    return m_hasTable ? m_totalRawSize : ~uint64_t{0};
}

uint64_t DecoderFrame::GetTotalLogicalSize() const
{
    return m_hasTable ? m_totalLogicalSize : ~uint64_t{0};
}

// Both offsets must match the end of the same block. With blocks of 100 encoded and 200 decoded
// bytes, then 50 and 80, the pairs 100/200 and 150/280 match, while 100/150 does not.
bool DecoderFrame::IsAtBlockBoundary(uint64_t encodedOffset, uint64_t decodedOffset) const
{
    if (encodedOffset == 0 && decodedOffset == 0)
        return true;
    uint64_t enc = 0;
    uint64_t dec = 0;
    for (uint32_t i = 0; i < m_numBlocks; ++i) {
        enc += m_blocks[i].m_rawSize;
        dec += m_blocks[i].m_logicalSize;
        if (enc == encodedOffset && dec == decodedOffset)
            return true;
        // The sums never shrink, so once one has passed its target no later block can match.
        if (enc > encodedOffset || dec > decodedOffset)
            return false;
    }
    return false;
}

// Creates the block's decoder on first use and keeps it in the table; the returned pointer is
// borrowed. On null, *error holds the reason.
Decoder* DecoderFrame::BlockDecoder(uint32_t index, Error* error)
{
    Block& b = m_blocks[index];
    *error = E_SUCCESS;
    if (!b.m_decoder) {
        // Every block holds at least its mode byte.
        if (m_hasTable && b.m_rawSize == 0) {
            *error = E_DATA_ERROR;
            return nullptr;
        }
        b.m_decoder = Decoder::CreateNested(m_keyService, m_keyContext);
        *error = E_INSUFFICIENT_CAPACITY;
        if (!b.m_decoder)
            return nullptr;
        // The index has to be in place before any data is decoded, because an encrypted block
        // mixes it into its keystream.
        b.m_decoder->SetBlockIndex(index);
        if (m_hasTable && b.m_decoder->SetEKey(Key(b.md5, 16), b.m_rawSize, b.m_logicalSize) != E_SUCCESS) {
            // A decoder that was not given its checksum and sizes must not stay in the table, or
            // the next call would use it as if it were ready.
            b.m_decoder.reset();
            return nullptr;
        }
        *error = E_SUCCESS;
    }
    return b.m_decoder.get();
}

// Finds the block that m_inputOffset lies in. The result equals m_numBlocks once all input and all
// output are past the last block.
void DecoderFrame::FindBlockByInput(uint32_t* index, uint64_t* encStart, uint64_t* decStart)
{
    if (!m_hasTable) {
        *index = 0;
        *encStart = 0;
        *decStart = 0;
        return;
    }
    uint32_t i = 0;
    uint64_t enc = 0;
    uint64_t dec = 0;
    // Sequential decoding resumes at the last block found instead of adding up the table again;
    // after a move backwards the scan starts from block 0.
    if (m_inputOffset >= m_cursorEnc) {
        i = m_cursorBlock;
        enc = m_cursorEnc;
        dec = m_cursorDec;
    }
    while (i < m_numBlocks && m_inputOffset >= enc + m_blocks[i].m_rawSize) {
        enc += m_blocks[i].m_rawSize;
        dec += m_blocks[i].m_logicalSize;
        ++i;
    }
    // Input has passed a block end whose output is still pending.
    if (i > 0 && m_outputOffset < dec) {
        // With a block of 100 encoded and 200 decoded bytes, input at 100 and output at 150, the
        // scan has reached block 1, but block 0 still owes 50 bytes and must be called again.
        --i;
        enc -= m_blocks[i].m_rawSize;
        dec -= m_blocks[i].m_logicalSize;
    }
    m_cursorBlock = i;
    m_cursorEnc = enc;
    m_cursorDec = dec;
    *index = i;
    *encStart = enc;
    *decStart = dec;
}

// An offset on a boundary belongs to the following block, and blocks that decode to nothing are
// passed over. With decoded sizes 200 and 80, offset 200 gives block 1, and 280 gives 2, which is
// m_numBlocks.
uint32_t DecoderFrame::FindBlockByOutput(uint64_t offset, uint64_t* encStart, uint64_t* decStart) const
{
    uint64_t enc = 0;
    uint64_t dec = 0;
    uint32_t i = 0;
    for (; i < m_numBlocks; ++i) {
        if (offset < dec + m_blocks[i].m_logicalSize)
            break;
        enc += m_blocks[i].m_rawSize;
        dec += m_blocks[i].m_logicalSize;
    }
    *encStart = enc;
    *decStart = dec;
    return i;
}

Error DecoderFrame::DecodeUntabled(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                                   uint32_t flags)
{
    Error made;
    Decoder* d = BlockDecoder(0, &made);
    if (!d) {
        *inputSize = 0;
        *outputSize = 0;
        return made;
    }
    uint64_t enc = 0;
    // Aligns the decoder with the frame's output offset before each call; the encoded position it
    // returns is not used here.
    Error e = d->Seek(&enc, m_outputOffset, 0);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
        *inputSize = 0;
        *outputSize = 0;
        // Dropping the failed decoder makes the next call start with a new one instead of
        // continuing in a broken state.
        m_blocks[0].m_decoder.reset();
        return e;
    }
    e = d->Process(input, inputSize, output, outputSize, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
        m_blocks[0].m_decoder.reset();
        return e;
    }
    m_inputOffset += *inputSize;
    m_outputOffset += *outputSize;
    return e;
}

Error DecoderFrame::Decode(const uint8_t* input, size_t* inputSize, uint8_t* output, size_t* outputSize,
                           uint32_t flags)
{
    if (!m_hasTable)
        return DecodeUntabled(input, inputSize, output, outputSize, flags);

    const size_t inAvail = *inputSize;
    const size_t outAvail = *outputSize;
    size_t inUsed = 0;
    size_t outUsed = 0;
    Error result = E_SUCCESS;
    bool notVerified = false;
    // Number of the block whose decoder has been aligned during this call. It starts unset, so
    // each Decode call seeks at least once before it processes data.
    uint32_t last = ~uint32_t{0};
    auto finish = [&](Error e) {
        *inputSize = inUsed;
        *outputSize = outUsed;
        return e;
    };

    // Either side alone keeps the loop going: a block may still have output pending after its
    // input is used up, or input to take when no output room is left.
    while (inUsed < inAvail || outUsed < outAvail) {
        uint32_t b;
        uint64_t encStart, decStart;
        FindBlockByInput(&b, &encStart, &decStart);
        if (b >= m_numBlocks) {
            // Bytes after the last block are not part of the frame.
            if (inUsed < inAvail) {
                VAXO_LOGA(LOG_ERROR, "Decoder", "data after the last block at input offset %d", m_inputOffset);
                return finish(E_DATA_ERROR);
            }
            break;
        }
        const Block& block = m_blocks[b];
        Error made;
        Decoder* d = BlockDecoder(b, &made);
        if (!d)
            return finish(made);
        if (b != last) {
            last = b;
            uint64_t enc = 0;
            // The verify flag is passed on only when the input stands at the first byte of the
            // block.
            const uint32_t seekFlags = (flags & DECODE_VERIFY) && m_inputOffset == encStart ? uint32_t{DECODE_VERIFY} : 0u;
            const Error e = d->Seek(&enc, m_outputOffset - decStart, seekFlags);
            if (e != E_SUCCESS)
                return finish(e);
            // Position in the frame body from which the block decoder wants its next input.
            const uint64_t want = encStart + enc;
            if (m_inputOffset < want) {
                // Bytes the decoder does not need are counted as used without being decoded. If
                // the block starts at 100, the decoder wants offset 40 in it and the input is at
                // 110, then 30 bytes are skipped.
                const uint64_t skip = want - m_inputOffset;
                const size_t n = skip < inAvail - inUsed ? static_cast<size_t>(skip) : inAvail - inUsed;
                if (n == 0)
                    break;
                inUsed += n;
                m_inputOffset += n;
                // Forces another Seek on the next pass, because the input position has changed.
                last = ~uint32_t{0};
                continue;
            }
            // The input is already past the wanted byte and cannot be taken back.
            if (m_inputOffset > want)
                return finish(E_FAILURE);
        }
        const uint64_t blockInLeft = encStart + block.m_rawSize - m_inputOffset;
        const uint64_t blockOutLeft = decStart + block.m_logicalSize - m_outputOffset;
        // Neither size may cross the block's end, since the next bytes belong to another decoder.
        // With 40 bytes left in the block and 500 available, 40 are offered.
        size_t c = blockInLeft < inAvail - inUsed ? static_cast<size_t>(blockInLeft) : inAvail - inUsed;
        size_t p = blockOutLeft < outAvail - outUsed ? static_cast<size_t>(blockOutLeft) : outAvail - outUsed;
        // For the nested decoder the data ends with its block, so the final flag is set here even
        // when the caller has more to come.
        const bool reachesEnd = c == blockInLeft;
        const uint32_t f = (flags & ~uint32_t{DECODE_ALIGNED}) | (reachesEnd ? uint32_t{DECODE_FINAL} : 0u);
        const size_t offeredIn = c;
        const size_t offeredOut = p;
        const Error e = d->Process(input + inUsed, &c, output ? output + outUsed : nullptr, &p, f);
        bool missing = false;
        if (e == E_NOT_VERIFIED) {
            // Unverified data does not stop the loop; it is remembered and reported at the end
            // unless a stronger error comes first.
            notVerified = true;
        } else if (e == E_MISSING_CRYPTKEY) {
            result = e;
            missing = true;
        } else if (e != E_SUCCESS) {
            // Partial progress is counted before returning, so the offsets stay in step with the
            // sizes the caller receives.
            inUsed += c;
            outUsed += p;
            m_inputOffset += c;
            m_outputOffset += p;
            return finish(e);
        }
        if (c == 0 && p == 0 && !missing) {
            // Input and room were both offered and neither was used, so another pass would do the
            // same.
            if (offeredIn > 0 && offeredOut > 0) {
                VAXO_LOGA(LOG_ERROR, "Decoder", "block decoder stalled at input offset %d", m_inputOffset);
                return finish(E_DATA_ERROR);
            }
            // All decoded bytes are out, but encoded bytes of the block remain.
            if (blockOutLeft == 0 && offeredIn > 0) {
                VAXO_LOGA(LOG_ERROR, "Decoder", "short block at input offset %d", m_inputOffset);
                return finish(E_DATA_ERROR);
            }
            // The opposite case: the encoded bytes are used up, yet the table promises more
            // output.
            if (blockInLeft == 0 && offeredOut > 0) {
                VAXO_LOGA(LOG_ERROR, "Decoder", "long block at input offset %d", m_inputOffset);
                return finish(E_DATA_ERROR);
            }
        }
        inUsed += c;
        outUsed += p;
        m_inputOffset += c;
        m_outputOffset += p;
        // Ends the call when nothing moved, or when the input has run out and the last pass gave
        // no output.
        if (p == 0 && (c == 0 || inUsed == inAvail))
            break;
        if ((flags & DECODE_VERIFY) && outUsed == outAvail)
            break;
        if (missing)
            break;
    }
    if (result == E_SUCCESS && notVerified)
        result = E_NOT_VERIFIED;
    // The final input must reach the end of the last block. A body of 150 bytes that stops at 120
    // is an error even if each decoded part was good.
    if (result == E_SUCCESS && (flags & DECODE_FINAL) && inUsed == inAvail && m_inputOffset < m_bodyRawSize) {
        VAXO_LOGA(LOG_ERROR, "Decoder", "frame data ends at %d before its blocks do", m_inputOffset);
        return finish(E_DATA_ERROR);
    }
    return finish(result);
}

Error DecoderFrame::Seek(uint64_t* encodedOffset, uint64_t decodedOffset, uint32_t flags)
{
    if (!m_hasTable) {
        Error made;
        Decoder* d = BlockDecoder(0, &made);
        if (!d)
            return made;
        m_outputOffset = decodedOffset;
        uint64_t enc = 0;
        const Error e = d->Seek(&enc, decodedOffset, flags);
        m_inputOffset = enc;
        *encodedOffset = m_inputOffset;
        return e;
    }
    // An offset equal to the total is allowed and means the end of the frame.
    if (decodedOffset > m_totalLogicalSize) {
        VAXO_LOGA(LOG_ERROR, "DecoderFrame", "Invalid offset: %d>%d", decodedOffset, m_totalLogicalSize);
        return E_INVALID_ARGUMENT;
    }
    uint64_t encStart, decStart;
    const uint32_t b = FindBlockByOutput(decodedOffset, &encStart, &decStart);
    if (b >= m_numBlocks) {
        // At the end: nothing more decodes.
        m_inputOffset = encStart;
        m_outputOffset = decodedOffset;
        // Places the cursor behind the last block, where FindBlockByInput then reports that
        // nothing is left.
        m_cursorBlock = b;
        m_cursorEnc = encStart;
        m_cursorDec = decStart;
        *encodedOffset = m_inputOffset;
        return E_SUCCESS;
    }
    Error made;
    Decoder* d = BlockDecoder(b, &made);
    if (!d)
        return made;
    uint64_t enc = 0;
    const Error e = d->Seek(&enc, decodedOffset - decStart, flags);
    // Returning before the offsets are assigned leaves the old position intact when the block
    // refuses to seek.
    if (e != E_SUCCESS)
        return e;
    // The cursor is not touched: FindBlockByInput walks on from it, or starts from block 0 if the
    // new position lies before it.
    m_inputOffset = encStart + enc;
    m_outputOffset = decodedOffset;
    *encodedOffset = m_inputOffset;
    return E_SUCCESS;
}

}  // namespace vaxo
