#pragma once

#include <string>

#include "game/vaxo/freelist.h"
#include "game/vaxo/ifile.h"

namespace vaxo {

// A file on disk behind a descriptor; owners call Close before the last release.
class File final : public IFile {
    VAXO_POOLED_CREATE_DECLARE(File)

public:
    File(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
    ~File() override;

    bool IsWritable() const override { return false; }
    Error Read(void* buffer, uint64_t* count) override;
    Error Write(const void* buffer, uint64_t count) override;
    uint64_t Tell() override;
    Error Seek(int64_t* offset, int origin) override;
    Error Stat(FileInfo* info) override;
    Error Close() override;
    const char* GetName() const override { return m_name.c_str(); }

private:
    int m_fd;
    std::string m_name;
};

}  // namespace vaxo
