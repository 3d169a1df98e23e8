/*
 * Serves queries from one fixed block of memory that never grows. SetBuffer hands the block over,
 * and Execute checks reservations first, then writes, then reads.
 */
#include "game/vaxo/memorybufferhandler.h"

#include <cstring>

#include "util/contract.h"
#include "util/log.h"

namespace vaxo {

// Takes ownership: the former block is freed with delete[], so buffers must come from new[].
// Passing the same pointer again only changes the size.
void MemoryBufferHandler::SetBuffer(uint8_t* buffer, uint64_t size)
{
    if (buffer != m_buffer)
        delete[] m_buffer;
    m_buffer = buffer;
    m_bufferSize = size;
}

QueryResult MemoryBufferHandler::Execute(const QueryParams& params)
{
    QueryResult result;
    if (params.kind & QUERY_MAXSIZE) {
        // The storage is fixed: a larger reservation cannot be served.
        if (params.maxSize > m_bufferSize)
            result.error = E_INSUFFICIENT_CAPACITY;
        // A reservation that fits lets the other bits of the same query go on.
        if (params.kind == QUERY_MAXSIZE || result.error)
            return result;
    }
    const Span cspan = params.span.ClampTo(m_bufferSize);
    if (params.kind & QUERY_WRITE) {
        result.totalSize = m_bufferSize;
        if (params.data) {
            // Written as a subtraction because offset + size could overflow. With 100 bytes, a
            // write of 20 at 90 fails since 20 exceeds 10, yet the clamped part is still stored.
            if (params.span.offset > m_bufferSize || params.span.size > m_bufferSize - params.span.offset) {
                VAXO_LOGA(LOG_ERROR, "MemoryBufferHandler", "Exceeded memory boundary: (%d, %d)",
                          static_cast<unsigned long long>(params.span.offset),
                          static_cast<unsigned long long>(params.span.size));
                result.error = E_INSUFFICIENT_CAPACITY;
            }
            if (cspan.size)
                std::memcpy(m_buffer + cspan.offset, params.data, cspan.size);
            // Only what was really stored counts as written.
            result.transferred = cspan.size;
        }
        return result;
    }
    if ((params.kind & (QUERY_READ | QUERY_SIZE)) && params.data) {
        if (cspan.size)
            std::memcpy(params.data, m_buffer + cspan.offset, cspan.size);
        result.transferred = (params.kind & QUERY_READ) ? cspan.size : 0;
        result.totalSize = m_bufferSize;
    }
    return result;
}

}  // namespace vaxo
