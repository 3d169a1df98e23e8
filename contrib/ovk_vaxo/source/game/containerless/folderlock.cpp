#include "folderlock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <ovk/base/file.h>
#include <platform/file_lock.h>
#include <platform/rooted_folder.h>

#include "journal.h"
#include "util/log.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr auto POLL = std::chrono::milliseconds(50);

// The lock file, made when missing; -1 when something else stands at its name.
int OpenLockFile(const platform::rooted::Folder& folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = folder.OpenFile(LOCK_NAME, true);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        const int made = folder.CreateFile(LOCK_NAME, true);
        if (made >= 0 || errno != EEXIST)
            return made;
    }
    return -1;
}

}  // namespace

FolderLock::FolderLock(std::shared_ptr<const platform::rooted::Folder> folder, int fd)
    : m_folder(std::move(folder)), m_fd(fd)
{
}

FolderLock::~FolderLock()
{
    // Removed while held: whoever waits on the removed file finds it gone
    // from its name once it has the lock, and opens the name again.
    m_folder->RemoveFile(LOCK_NAME);
    ovk_close(m_fd);
}

std::unique_ptr<FolderLock> FolderLock::Acquire(std::shared_ptr<const platform::rooted::Folder> folder,
                                                const std::function<bool()>& stop, Error* error)
{
    bool said = false;
    for (;;) {
        const int fd = OpenLockFile(*folder);
        if (fd < 0) {
            *error = FileFailure(E_IO_ERROR);
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't open the lock file of the folder - %s/%s", folder->Path(),
                      LOCK_NAME);
            return nullptr;
        }
        while (!platform::file::TryLockDescriptor(fd)) {
            const bool busy = errno == EWOULDBLOCK;
            if (!busy || (stop && stop())) {
                *error = busy ? E_CANCEL : E_IO_ERROR;
                ovk_close(fd);
                return nullptr;
            }
            if (!said) {
                VAXO_LOGA(LOG_INFO, CATEGORY, "Waiting for another update of the folder to end - %s",
                          folder->Path());
                said = true;
            }
            std::this_thread::sleep_for(POLL);
        }
        // Held, but the holder before may have removed the file from its name.
        platform::rooted::Status held;
        platform::rooted::Status named;
        if (platform::rooted::StatOpen(fd, &held) && folder->Stat(LOCK_NAME, &named) &&
            held.device == named.device && held.inode == named.inode) {
            *error = E_SUCCESS;
            return std::unique_ptr<FolderLock>(new FolderLock(std::move(folder), fd));
        }
        ovk_close(fd);
    }
}

}  // namespace vaxo
