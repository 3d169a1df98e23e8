/*
 * Wraps one open descriptor and turns platform failures into Error codes. The object owns m_fd,
 * and a negative value means closed; Read, Write, Seek and Stat then fail, while Tell gives 0 and
 * Close succeeds. Reads and writes use the descriptor's current position, which Seek moves, so
 * callers sharing a File also share its position.
 */
#include "game/vaxo/file.h"

#include <cerrno>
#include <cstring>

#include <ovk/base/file.h>
#include <platform/file.h>

#include "game/vaxo/filetree.h"
#include "util/log.h"

namespace vaxo {

VAXO_POOLED_CREATE_DEFINE(File, 8, false)

namespace {
const char* const kCategory = "File";
}

File::~File()
{
    if (m_fd >= 0)
        ovk_close(m_fd);
}

// count is the buffer size going in and the bytes read coming out. One call asks for at most 1
// GiB, so a larger request can come back short and the caller has to loop.
Error File::Read(void* buffer, uint64_t* count)
{
    if (m_fd < 0) {
        *count = 0;
        return E_INVALID_ARGUMENT;
    }
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(*count, 1u << 30));
    uint32_t done = 0;
    // End of file makes the platform call fail too; it is let through as success with the bytes in
    // done, so a count of 0 marks the end.
    if (ask && !platform::file::Read(m_fd, buffer, ask, -1, &done)
        && platform::file::GetLastError() != platform::file::kErrorHandleEof) {
        *count = 0;
        return E_IO_ERROR;
    }
    *count = done;
    return E_SUCCESS;
}

Error File::Write(const void* buffer, uint64_t count)
{
    if (m_fd < 0)
        return E_INVALID_ARGUMENT;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Continues after partial writes and splits counts above 1 GiB. When a later piece fails, the
    // earlier ones are already written and the position has moved.
    while (count) {
        const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 30));
        uint32_t done = 0;
        if (!platform::file::Write(m_fd, bytes, ask, -1, &done)) {
            const uint32_t e = platform::file::GetLastError();
            return (e == platform::file::kErrorDiskFull || e == platform::file::kErrorHandleDiskFull) ? E_DISK_FULL
                                                                                                   : E_IO_ERROR;
        }
        bytes += done;
        count -= done;
    }
    return E_SUCCESS;
}

uint64_t File::Tell()
{
    int64_t position = 0;
    if (m_fd < 0 || !platform::file::Seek(m_fd, 0, 1, &position))
        return 0;
    return static_cast<uint64_t>(position);
}

// offset is replaced by the resulting position on success and left alone on failure.
Error File::Seek(int64_t* offset, int origin)
{
    if (m_fd < 0 || origin < 0 || origin > 2)
        return E_INVALID_ARGUMENT;
    int64_t position = 0;
    if (!platform::file::Seek(m_fd, *offset, origin, &position))
        return E_IO_ERROR;
    *offset = position;
    return E_SUCCESS;
}

Error File::Stat(FileInfo* info)
{
    *info = FileInfo{};
    platform::file::Attributes attributes;
    if (m_fd < 0 || !platform::file::GetHandleAttributes(m_fd, &attributes)) {
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to stat file '%s': %s", m_name, std::strerror(errno));
        return E_IO_ERROR;
    }
    // lastWriteTime is in nanoseconds and FillFileInfo takes whole seconds, so the fraction is
    // dropped.
    FillFileInfo(info, false, attributes.lastWriteTime / 1000000000, static_cast<int64_t>(attributes.size));
    return E_SUCCESS;
}

Error File::Close()
{
    if (m_fd < 0)
        return E_SUCCESS;
    const int fd = m_fd;
    // Cleared before closing, so that neither a second Close nor the destructor closes the same
    // number again, even when this close reports an error.
    m_fd = -1;
    if (ovk_close(fd) != 0) {
        const int e = errno;
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to close file '%s': %s", m_name, std::strerror(e));
        return e == ENOSPC ? E_INSUFFICIENT_CAPACITY : E_IO_ERROR;
    }
    return E_SUCCESS;
}

// size is written only on success.
Error GetFileSize(IFile* file, uint64_t* size)
{
    FileInfo info;
    const Error e = file->Stat(&info);
    if (e != E_SUCCESS)
        return e;
    if (!(info.validFields & FileInfo::VALID_SIZE))
        return E_INVALID_ARGUMENT;
    *size = info.size;
    return E_SUCCESS;
}

}  // namespace vaxo
