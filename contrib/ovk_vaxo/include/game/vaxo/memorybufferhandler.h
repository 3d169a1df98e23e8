/*
 * Keeps one memory buffer and answers queries from it through the IQueryHandler interface.
 */
#pragma once

#include "game/vaxo/queryhandler.h"

namespace vaxo {

// Serves one buffer held in memory (owned, freed with delete[]).
class MemoryBufferHandler : public IQueryHandler {
public:
    // Takes ownership, so buffer must come from new[] or be null, and the caller must not free it.
    MemoryBufferHandler(uint8_t* buffer, uint64_t size) : m_buffer(buffer), m_bufferSize(size) {}
    ~MemoryBufferHandler() override { delete[] m_buffer; }
    // A copy would delete the same buffer twice.
    MemoryBufferHandler(const MemoryBufferHandler&) = delete;
    MemoryBufferHandler& operator=(const MemoryBufferHandler&) = delete;

    void SetBuffer(uint8_t* buffer, uint64_t size);
    const uint8_t* Buffer() const { return m_buffer; }
    uint64_t Size() const { return m_bufferSize; }

    QueryResult Execute(const QueryParams& params) override;

private:
    uint8_t* m_buffer;
    uint64_t m_bufferSize;
};

}  // namespace vaxo
