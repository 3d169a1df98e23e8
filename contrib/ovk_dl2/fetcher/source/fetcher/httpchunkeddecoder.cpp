/*
 * Decodes a chunked HTTP body piece by piece, taking whatever input and output room each Decode
 * call offers. A size line gathers in m_buffer until its LF arrives and ParseSizeLine reads it;
 * chunk data is copied straight from input to output. m_crlfCount carries the position between
 * calls: 0 in or right after chunk data, 2 at the start of a line, 4 once the empty line after the
 * last chunk has been read.
 */
#include <algorithm>
#include <cstring>

#include "async/log.h"
#include "fetcher/http.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
} // namespace

bool HTTPChunkedDecoder::IsComplete() const
{
    return m_lastChunk && m_chunkOffset == m_chunkSize && m_crlfCount == 4;
}

// Parses one size line from m_buffer when its LF is there. False on a
// malformed line.
bool HTTPChunkedDecoder::ParseSizeLine(bool* parsed, size_t* lineLength)
{
    *parsed = false;
    const char* lf = static_cast<const char*>(memchr(m_buffer, '\n', m_bufferOffset));
    if (!lf)
        return true;
    const char* p = m_buffer;
    while (p < lf && (*p == ' ' || *p == '\t'))
        ++p;
    // Leading zeros are skipped so that they do not use up the 16 digits that fit 64 bits. "01A"
    // counts two digits: 1, then 0x1A, which is 26.
    while (p < lf && *p == '0')
        ++p;
    uint64_t size = 0;
    int digits = 0;
    for (; p < lf && HexDigitValue(*p) >= 0; ++p) {
        if (++digits > 16)
            return false;
        size = (size << 4) | static_cast<uint64_t>(HexDigitValue(*p));
    }
    while (p < lf && IsLineBlank(*p))
        ++p;
    if (p < lf && *p != ';')
        return false;
    size_t length = static_cast<size_t>(lf - m_buffer) + 1;
    OVK_ASSERT(length <= m_bufferOffset);
    memmove(m_buffer, m_buffer + length, m_bufferOffset - length);
    m_bufferOffset -= static_cast<uint32_t>(length);
    m_chunkSize = size;
    m_chunkOffset = 0;
    OVK_ASSERT(m_crlfCount == 2);
    // The zero chunk leaves m_crlfCount at 2, so an empty line right after it reaches 4. Other
    // chunks restart at 0, because their data has a line end of its own to count.
    if (size == 0)
        m_lastChunk = true;
    else
        m_crlfCount = 0;
    *parsed = true;
    *lineLength = length;
    return true;
}

bool HTTPChunkedDecoder::Decode(const void* inputBytes, size_t* inputCount, void* outputBytes, size_t* outputCount,
                                bool endOfInput)
{
    const char* input = static_cast<const char*>(inputBytes);
    char* output = static_cast<char*>(outputBytes);
    const size_t inAvail = *inputCount, outAvail = *outputCount;
    size_t in = 0, out = 0;
    auto finish = [&](bool result) {
        *inputCount = in;
        *outputCount = out;
        return result;
    };

    for (;;) {
        bool progress = false;
        if (m_crlfCount == 4) {
            OVK_ASSERT(m_chunkOffset == m_chunkSize);
            return finish(m_lastChunk);
        }

        if (!m_lastChunk && m_chunkOffset == m_chunkSize && m_crlfCount == 2 && in < inAvail) {
            size_t n = std::min<size_t>(sizeof m_buffer - m_bufferOffset, inAvail - in);
            memcpy(m_buffer + m_bufferOffset, input + in, n);
            m_bufferOffset += static_cast<uint32_t>(n);
            in += n;
            if (n)
                progress = true;
            bool parsed;
            size_t lineLength;
            if (!ParseSizeLine(&parsed, &lineLength))
                return finish(false);
            if (parsed) {
                // Bytes copied beyond the line go back to the input.
                OVK_ASSERT(m_bufferOffset <= n);
                in -= m_bufferOffset;
                m_bufferOffset = 0;
            } else if (m_bufferOffset == sizeof m_buffer) {
                // A size line that cannot fit would never complete.
                return finish(false);
            }
        }

        while (m_chunkOffset < m_chunkSize && in < inAvail && out < outAvail) {
            OVK_ASSERT(m_crlfCount == 0 && m_bufferOffset == 0);
            size_t n = static_cast<size_t>(
                std::min<uint64_t>(m_chunkSize - m_chunkOffset, std::min(inAvail - in, outAvail - out)));
            memcpy(output + out, input + in, n);
            in += n;
            out += n;
            m_chunkOffset += n;
            progress = true;
        }

        if (m_chunkOffset == m_chunkSize && m_bufferOffset == 0 && in < inAvail &&
            (m_lastChunk || m_crlfCount < 2)) {
            while (in < inAvail && m_crlfCount < 4) {
                char c = input[in];
                if (c == '\r') {
                    if (m_crlfCount & 1)
                        return finish(false);
                    m_crlfCount += 1;
                } else if (c == '\n') {
                    // A bare LF counts as a full line end, the same as CR LF.
                    m_crlfCount += (m_crlfCount & 1) ? 1 : 2;
                } else if (m_lastChunk) {
                    // Trailer fields are skipped.
                    m_crlfCount = 0;
                } else {
                    // Chunk data must be followed by its line end.
                    return finish(false);
                }
                ++in;
                progress = true;
                // Stops at the line end so that the next size line goes through m_buffer.
                if (!m_lastChunk && m_crlfCount == 2)
                    break;
            }
            if (m_crlfCount == 4)
                return finish(m_lastChunk);
        }

        if (endOfInput && in == inAvail && !IsComplete())
            return finish(false);
        // Nothing moved in this round: more input or more output room is needed, and the counts
        // tell the caller how far it got.
        if (!progress)
            return finish(true);
    }
}

} // namespace ovk
