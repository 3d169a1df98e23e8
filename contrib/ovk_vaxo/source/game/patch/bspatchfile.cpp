/*
 * Adapts query handlers to the file-like access a patcher needs. The input side turns each read
 * into one query at an explicit offset and keeps no position, while the output side appends
 * through an optional buffer. Open must come before Write, and Flush must follow the last Write,
 * because the destructor does not flush. Both classes hold a reference on their handler for as
 * long as they live.
 */
#include "game/vaxo/bspatchfile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "util/contract.h"

namespace vaxo {

BsPatchInputFile::BsPatchInputFile(IQueryHandler* handler, const Key& key, uint32_t options)
    : m_handler(handler), m_key(key), m_options(options | 0x80)
{
    if (m_handler)
        m_handler->AddRef();
}

BsPatchInputFile::~BsPatchInputFile()
{
    if (m_handler)
        m_handler->Release();
}

void BsPatchInputFile::Execute(QueryResult* result, void* buffer, uint64_t offset, uint64_t size, uint32_t kind)
{
    *result = QueryResult{};
    if (!m_handler) {
        result->error = E_INVALID_ARGUMENT;
        return;
    }
    QueryParams params;
    params.kind = kind;
    params.key = m_key;
    params.span = {offset, size};
    params.data = buffer;
    params.options = m_options;
    params.context = &m_context;
    *result = m_handler->Execute(params);
}

BsPatchOutputFile::BsPatchOutputFile(IQueryHandler* handler, const Key& key) : m_storage(handler), m_key(key)
{
    if (m_storage)
        m_storage->AddRef();
}

BsPatchOutputFile::~BsPatchOutputFile()
{
    if (m_storage)
        m_storage->Release();
}

Error BsPatchOutputFile::Open(uint64_t targetSize, uint64_t bufferSize)
{
    if (!VAXO_CHECK(m_storage, "m_storage"))
        return E_INVALID_ARGUMENT;
    // With a bufferSize of 0 there is no buffer, and Write passes its bytes straight to WriteAt.
    if (bufferSize) {
        m_buffer.reset(new (std::nothrow) uint8_t[bufferSize]);
        if (!m_buffer)
            return E_INSUFFICIENT_CAPACITY;
        m_capacity = bufferSize;
    }
    m_targetSize = targetSize;
    m_position = 0;
    m_bufferPosition = 0;
    // Announces the final size to the storage before the first write.
    QueryParams params;
    params.kind = QUERY_MAXSIZE;
    params.key = m_key;
    params.maxSize = targetSize;
    params.context = &m_context;
    return m_storage->Execute(params).error;
}

Error BsPatchOutputFile::Write(const void* bytes, uint64_t count)
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    if (!m_capacity) {
        const Error e = WriteAt(in, m_position, count);
        m_position += count;
        return e;
    }
    // With capacity 8 and 5 bytes held, writing 6 copies 3, flushes the full buffer and keeps the
    // other 3. Flushing as soon as it is full keeps used below m_capacity.
    while (count) {
        const uint64_t used = m_position - m_bufferPosition;
        const uint64_t n = std::min(count, m_capacity - used);
        std::memcpy(m_buffer.get() + used, in, n);
        m_position += n;
        in += n;
        count -= n;
        if (m_position == m_bufferPosition + m_capacity) {
            const Error e = Flush();
            if (e != E_SUCCESS)
                return e;
        }
    }
    return E_SUCCESS;
}

Error BsPatchOutputFile::Flush()
{
    if (!m_capacity || m_position == m_bufferPosition)
        return E_SUCCESS;
    const Error e = WriteAt(m_buffer.get(), m_bufferPosition, m_position - m_bufferPosition);
    // Moves on even when the write failed, so those bytes are not retried and the caller has to
    // stop on the error.
    m_bufferPosition = m_position;
    return e;
}

Error BsPatchOutputFile::WriteAt(const void* bytes, uint64_t offset, uint64_t count)
{
    if (!VAXO_CHECK(m_storage, "m_storage"))
        return E_INVALID_ARGUMENT;
    QueryParams params;
    params.kind = QUERY_WRITE;
    params.key = m_key;
    params.span = {offset, count};
    params.data = const_cast<void*>(bytes);
    params.context = &m_context;
    const QueryResult r = m_storage->Execute(params);
    // A short write reported as success becomes an error, since the buffer has already moved past
    // those bytes.
    if (r.error == E_SUCCESS && r.transferred != count)
        return E_IO_ERROR;
    return r.error;
}

}  // namespace vaxo
