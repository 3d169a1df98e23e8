#pragma once

#include <cstdint>

#include <crv/atomic_ref_count_base.h>
#include <crv/intrusive_ptr.h>

#include "game/vaxo/error.h"

namespace vaxo {

enum OpenMode : uint32_t {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_CREATE = 4,
    OPEN_EXCLUSIVE = 8,
};

struct FileInfo {
    enum : uint32_t { VALID_MTIME = 1, VALID_SIZE = 2 };
    uint32_t validFields = 0;
    bool isDirectory = false;
    uint64_t modificationTime = 0;  // microseconds since 1970
    uint64_t size = 0;
};

// An open file of a file tree, or a buffer seen as a file. Positions and sizes are 64-bit.
class IFile : public crv::atomic_ref_count_base<IFile> {
public:
    virtual bool IsWritable() const = 0;
    // count: room on entry, bytes read on return (0 at the end).
    virtual Error Read(void* buffer, uint64_t* count) = 0;
    // Writes all bytes or fails (E_DISK_FULL when the disk is full).
    virtual Error Write(const void* buffer, uint64_t count) = 0;
    virtual uint64_t Tell() = 0;
    // origin 0 start, 1 current, 2 end; offset receives the new position.
    virtual Error Seek(int64_t* offset, int origin) = 0;
    virtual Error Stat(FileInfo* info) = 0;
    virtual Error Close() = 0;
    virtual const char* GetName() const { return ""; }
};

using FilePtr = crv::intrusive_ptr<IFile>;

// The file's size from its status.
Error GetFileSize(IFile* file, uint64_t* size);

}  // namespace vaxo
