#pragma once

#include <functional>
#include <memory>
#include <string>

#include "game/vaxo/queryhandler.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

// Serves one file on disk, opened on first use. Given the folder it lies in,
// every operation goes through that folder's descriptor and never follows a
// symbolic link below it.
class FileBufferHandler : public IQueryHandler {
public:
    explicit FileBufferHandler(std::string path, bool readOnly = false, bool deleteOnDestroy = true);
    FileBufferHandler(std::shared_ptr<const platform::rooted::Folder> folder, std::string path, bool readOnly,
                      bool deleteOnDestroy);
    ~FileBufferHandler() override;
    FileBufferHandler(const FileBufferHandler&) = delete;
    FileBufferHandler& operator=(const FileBufferHandler&) = delete;

    QueryResult Execute(const QueryParams& params) override;

    // A missing file is created empty, exclusively and readable by the owner
    // only. Below a folder a writable file is always made new: a name already
    // there fails the open, and once made only that same file is opened again.
    bool Open();
    void Close(bool remove);
    // Copies the file into a new file at target, made through targetFolder
    // when given (else through the handler's own folder); `finish`, if given,
    // gets the new file's descriptor once every byte is in.
    bool WriteToFile(const std::string& target, const platform::rooted::Folder* targetFolder = nullptr,
                     const std::function<bool(int)>& finish = {});
    // Renames through folder when given; the handler keeps to that folder from then on.
    bool Rename(const std::string& newPath, const std::shared_ptr<const platform::rooted::Folder>& folder = nullptr);
    // The two files trade names in one step where the file system can.
    bool SwapName(FileBufferHandler& other);
    // Puts the file's written bytes on disk.
    bool Sync();

    const std::string& Path() const { return m_path; }
    // The open file's descriptor, -1 while closed.
    int Descriptor() const { return m_fd; }
    const std::shared_ptr<const platform::rooted::Folder>& Folder() const { return m_folder; }
    uint64_t FileSize() const { return m_filesize; }
    // The file the handler made (its inode), 0 before.
    uint64_t Inode() const { return m_inode; }
    void SetDeleteOnDestroy(bool value) { m_deleteOnDestroy = value; }

private:
    bool StatSize(uint64_t* size) const;
    bool RenameFile(const std::string& from, const std::string& to) const;
    bool RemoveFile(const std::string& path) const;

    std::shared_ptr<const platform::rooted::Folder> m_folder;
    std::string m_path;
    bool m_readOnly;
    uint64_t m_filesize = 0;
    bool m_deleteOnDestroy;
    int m_fd = -1;
    uint64_t m_position = 0;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
};

// Tests see each rename a handler makes, just before it is made.
void SetRenameObserverForTesting(std::function<void(const std::string& from, const std::string& to)> observer);

}  // namespace vaxo
