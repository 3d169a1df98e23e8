/*
 * Presents a block of memory as a file with a position that Read and Write advance and Seek moves.
 * The block may be borrowed or owned, and a Write that outgrows it moves the contents to a new
 * owned block unless the size is fixed.
 */
#include "game/vaxo/memoryfile.h"

#include <cstring>
#include <new>

namespace vaxo {

VAXO_POOLED_CREATE_DEFINE(MemoryFile, 8, false)

MemoryFile::~MemoryFile()
{
    if (m_ownsData)
        delete[] m_data;
}

Error MemoryFile::Read(void* buffer, uint64_t* count)
{
    // At or past the end this gives 0, so the read succeeds with a count of 0.
    const uint64_t left = m_position < m_size ? m_size - m_position : 0;
    const uint64_t n = std::min(left, *count);
    if (n)
        std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    *count = n;
    return E_SUCCESS;
}

Error MemoryFile::Write(const void* buffer, uint64_t count)
{
    if (m_readOnly)
        return E_INVALID_ARGUMENT;
    if (!count)
        return E_SUCCESS;
    // The position is compared first because the subtraction would wrap for a position past the
    // end.
    if (m_position > m_size || count > m_size - m_position) {
        if (m_fixedSize)
            return E_INSUFFICIENT_CAPACITY;
        const uint64_t newSize = m_position + count;
        // Zero-filled, so a gap left by seeking past the end reads as zeros: with size 10 and
        // position 15, writing 4 bytes gives size 19 and zeros at 10 to 14.
        auto* grown = new (std::nothrow) uint8_t[newSize]();
        if (!grown)
            return E_INSUFFICIENT_CAPACITY;
        if (m_size)
            std::memcpy(grown, m_data, m_size);
        // A borrowed block is left to its owner; from here on the new one is freed by this object.
        if (m_ownsData)
            delete[] m_data;
        m_data = grown;
        m_size = newSize;
        m_ownsData = true;
    }
    std::memcpy(m_data + m_position, buffer, count);
    m_position += count;
    return E_SUCCESS;
}

Error MemoryFile::Seek(int64_t* offset, int origin)
{
    int64_t base = 0;
    switch (origin) {
    case 0:
        m_position = *offset < 0 ? 0 : static_cast<uint64_t>(*offset);
        return E_SUCCESS;
    case 1:
        base = static_cast<int64_t>(m_position);
        break;
    case 2:
        base = static_cast<int64_t>(m_size);
        break;
    default:
        return E_INVALID_ARGUMENT;
    }
    const int64_t target = base + *offset;
    // Positions before the start are clamped to 0, while positions past the end are kept as they
    // are.
    m_position = target < 0 ? 0 : static_cast<uint64_t>(target);
    *offset = static_cast<int64_t>(m_position);
    return E_SUCCESS;
}

Error MemoryFile::Stat(FileInfo* info)
{
    *info = FileInfo{};
    info->validFields = FileInfo::VALID_SIZE;
    info->size = m_size;
    return E_SUCCESS;
}

}  // namespace vaxo
