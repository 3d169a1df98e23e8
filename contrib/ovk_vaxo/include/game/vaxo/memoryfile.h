/*
 * Presents a block of memory through the IFile interface, with its own position and flags for
 * write access, fixed size and ownership.
 */
#pragma once

#include "game/vaxo/freelist.h"
#include "game/vaxo/ifile.h"

namespace vaxo {

// A buffer seen as a file.
class MemoryFile final : public IFile {
    VAXO_POOLED_CREATE_DECLARE(MemoryFile)

public:
    // Stores the pointer without copying the bytes, so a buffer that is not owned must outlive the
    // file.
    MemoryFile(uint8_t* data, uint64_t size, bool readOnly, bool fixedSize, bool ownsData)
        : m_data(data), m_size(size), m_readOnly(readOnly), m_fixedSize(fixedSize), m_ownsData(ownsData)
    {
    }
    ~MemoryFile() override;

    bool IsWritable() const override { return !m_readOnly; }
    Error Read(void* buffer, uint64_t* count) override;
    Error Write(const void* buffer, uint64_t count) override;
    uint64_t Tell() override { return m_position; }
    Error Seek(int64_t* offset, int origin) override;
    Error Stat(FileInfo* info) override;
    // Changes no state: the buffer and position stay as they are.
    Error Close() override { return E_SUCCESS; }

    const uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
    bool m_readOnly;
    bool m_fixedSize;
    bool m_ownsData;
};

}  // namespace vaxo
