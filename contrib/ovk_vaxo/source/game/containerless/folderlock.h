#pragma once
// One update of an install folder at a time: an advisory lock on a file of
// its own inside the folder, "update.lock", held by an open descriptor so
// that a kill releases it. A second update waits for the first to end.
#include <functional>
#include <memory>
#include <string>

#include "game/vaxo/error.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

inline constexpr const char* LOCK_NAME = "update.lock";

class FolderLock {
public:
    // Waits until the lock is had, or null when stop answers true (E_CANCEL)
    // or the lock file cannot be opened (*error says why, logged).
    static std::unique_ptr<FolderLock> Acquire(std::shared_ptr<const platform::rooted::Folder> folder,
                                               const std::function<bool()>& stop, Error* error);
    // Removes the lock file while still held, then lets go.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    FolderLock(std::shared_ptr<const platform::rooted::Folder> folder, int fd);

    std::shared_ptr<const platform::rooted::Folder> m_folder;
    int m_fd;
};

}  // namespace vaxo
