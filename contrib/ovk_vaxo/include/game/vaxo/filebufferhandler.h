#pragma once

#include <string>

#include "game/vaxo/queryhandler.h"

namespace vaxo {

// Serves one file on disk, opened on first use.
class FileBufferHandler : public IQueryHandler {
public:
    explicit FileBufferHandler(std::string path, bool readOnly = false, bool deleteOnDestroy = true);
    ~FileBufferHandler() override;
    FileBufferHandler(const FileBufferHandler&) = delete;
    FileBufferHandler& operator=(const FileBufferHandler&) = delete;

    QueryResult Execute(const QueryParams& params) override;

    // A missing file is created empty, exclusively and readable by the owner only.
    bool Open();
    void Close(bool remove);
    bool WriteToFile(const std::string& target);
    bool Rename(const std::string& newPath);
    bool SwapName(FileBufferHandler& other);

    const std::string& Path() const { return m_path; }
    uint64_t FileSize() const { return m_filesize; }
    void SetDeleteOnDestroy(bool value) { m_deleteOnDestroy = value; }

private:
    std::string m_path;
    bool m_readOnly;
    uint64_t m_filesize = 0;
    bool m_deleteOnDestroy;
    int m_fd = -1;
    uint64_t m_position = 0;
};

}  // namespace vaxo
