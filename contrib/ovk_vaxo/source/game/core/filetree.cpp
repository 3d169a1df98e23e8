/*
 * Maps paths relative to a root folder onto file system calls and turns errno into Error codes.
 * Nearly every operation first builds the full path in a stack buffer through FullPath, then makes
 * its call, and saves errno before logging can change it. Opening yields a File, another FileTree
 * rooted at the subfolder, or a FileIterator that refers back to this tree for Stat. Output
 * pointers are set only once the new object exists.
 */
#include "game/vaxo/filetree.h"

#include <cerrno>
#include <cstring>

#include <ovk/base/file.h>

#include "game/vaxo/file.h"
#include "game/vaxo/fileiterator.h"
#include "game/vaxo/path.h"
#include "util/log.h"
#include "game/vaxo/installpath.h"

namespace vaxo {

VAXO_POOLED_CREATE_DEFINE(FileTree, 4, false)

namespace {

const char* const kFile = "File";
const char* const kTree = "FileTree";

Error StatusError(int e)
{
    if (e == EPERM || e == EACCES)
        return E_ACCESS_DENIED;
    if (e == ENOENT)
        return E_NOT_FOUND;
    return E_IO_ERROR;
}

// buf must hold kPathBufferSize bytes. The longest text accepted is two bytes shorter than that.
Error CopyPath(char* buf, const char* path)
{
    if (!path)
        return E_INVALID_ARGUMENT;
    const size_t n = std::strlen(path);
    if (n + 1 >= kPathBufferSize) {
        VAXO_LOG(LOG_ERROR, kFile, "path too long on Open()");
        return E_INVALID_ARGUMENT;
    }
    std::memcpy(buf, path, n + 1);
    return E_SUCCESS;
}

}  // namespace

// Both callers give whole seconds, stored here as microseconds: 5 becomes 5000000.
void FillFileInfo(FileInfo* info, bool isDirectory, int64_t mtimeSeconds, int64_t size)
{
    info->validFields = FileInfo::VALID_MTIME | FileInfo::VALID_SIZE;
    info->isDirectory = isDirectory;
    info->modificationTime = static_cast<uint64_t>(mtimeSeconds) * 1000000u;
    info->size = static_cast<uint64_t>(size);
}

// Writes root, separator and parsed path to buf, which must hold kPathBufferSize bytes. Root
// "/data" and path "a" give "/data/a". An invalid path is refused before buf is touched.
Error FileTree::FullPath(char* buf, const char* path) const
{
    if (!path)
        return E_INVALID_ARGUMENT;
    // Through the path type: components are checked and escapes resolved.
    const Path parsed(path);
    if (!parsed.IsValid())
        return E_INVALID_ARGUMENT;
    char text[kPathBufferSize];
    const size_t pathLen = parsed.ToString(text, sizeof(text));
    // Leaves room for a separator and the terminator even if no separator is added. A 5-byte root
    // with a 3-byte path needs 5 + 1 + 3 + 1 = 10 bytes, and the test passes from a buffer size of
    // 10 upward.
    if (m_root.size() + pathLen + 1 >= kPathBufferSize) {
        VAXO_LOG(LOG_ERROR, kFile, "path too long on Open()");
        return E_INVALID_ARGUMENT;
    }
    size_t n = m_root.size();
    std::memcpy(buf, m_root.data(), n);
    // No separator follows an empty root, which would turn a relative path into an absolute one,
    // or a root that already ends in one. A path without components names the root itself and gets
    // no trailing slash.
    if (n && m_root.back() != '/' && parsed.NumComponents() > 0)
        buf[n++] = '/';
    std::memcpy(buf + n, text, pathLen);
    buf[n + pathLen] = 0;
    return E_SUCCESS;
}

Error FileTree::OpenFile(FilePtr* out, const char* path, uint32_t mode)
{
    char full[kPathBufferSize];
    // A tree without a root opens the text as given.
    const Error fe = m_root.empty() ? CopyPath(full, path) : FullPath(full, path);
    if (fe != E_SUCCESS)
        return fe;
    const uint32_t access = mode & (OPEN_READ | OPEN_WRITE);
    // A mode with neither OPEN_READ nor OPEN_WRITE opens for reading.
    int flags = access == OPEN_WRITE ? ovk::kOpenWriteOnly
                : access == (OPEN_READ | OPEN_WRITE) ? ovk::kOpenReadWrite
                                                     : ovk::kOpenReadOnly;
    flags |= ovk::kOpenBinary;
    if (mode & OPEN_CREATE)
        flags |= ovk::kOpenCreate;
    const int fd = ovk_open(full, flags, ovk::kPermissionRead | ovk::kPermissionWrite);
    if (fd < 0) {
        const int e = errno;
        // A file that does not exist is an ordinary answer for callers that probe, so it is
        // returned without a log entry.
        if (e != ENOENT)
            VAXO_LOGA(LOG_ERROR, kFile, "Open fail for %s (%x): %s ErrorCode: %d", full,
                      static_cast<unsigned>(flags), std::strerror(e), e);
        if (e == EISDIR)
            return E_IS_DIRECTORY;
        return e == EPERM ? E_ACCESS_DENIED : e == ENOENT ? E_NOT_FOUND : e == ENOSPC ? E_INSUFFICIENT_CAPACITY
                                                                                       : E_IO_ERROR;
    }
    File* file = File::Create(fd, full);
    // No File took over the descriptor, so it has to be closed here.
    if (!file) {
        ovk_close(fd);
        return E_INSUFFICIENT_CAPACITY;
    }
    *out = FilePtr(file);
    return E_SUCCESS;
}

// Opens a folder below this tree as a tree of its own, creating it first if OPEN_CREATE is set.
// Unlike OpenFile, it refuses a mode with neither OPEN_READ nor OPEN_WRITE.
Error FileTree::OpenSubtree(FileTreePtr* out, const char* path, uint32_t mode)
{
    char full[kPathBufferSize];
    const Error fe = FullPath(full, path);
    if (fe != E_SUCCESS)
        return fe;
    if (!(mode & (OPEN_READ | OPEN_WRITE)))
        return E_INVALID_ARGUMENT;
    if (mode & OPEN_CREATE) {
        if (m_readOnly) {
            VAXO_LOGA(LOG_ERROR, kTree,
                      "failed attempt to create a subdirectory '%s' in a read-only file tree '%s'", path, m_root);
            return E_ACCESS_DENIED;
        }
        if (ovk_mkdir(full) != 0) {
            const int e = errno;
            // An existing entry is accepted unless OPEN_EXCLUSIVE is set. Trying mkdir and looking
            // at EEXIST leaves no gap between a check and the creation in which another process
            // could create the folder.
            if (e != EEXIST) {
                VAXO_LOGA(LOG_ERROR, kTree, "failed to create subdirectory '%s' of file tree '%s': %s [errno %d]",
                          path, m_root, std::strerror(e), e);
                return e == EACCES ? E_ACCESS_DENIED : E_IO_ERROR;
            }
            if (mode & OPEN_EXCLUSIVE) {
                VAXO_LOGA(LOG_ERROR, kTree, "exclusive creation of directory '%s' failed for file tree '%s'", path,
                          m_root);
                return E_EXISTS;
            }
        }
    }
    FileInfo info;
    // Needed after creation as well, since EEXIST is also reported when a plain file has that
    // name. It takes the relative path, because Stat adds the root itself.
    const Error se = Stat(path, &info);
    if (se != E_SUCCESS)
        return se;
    if (!info.isDirectory) {
        VAXO_LOGA(LOG_ERROR, kTree, "subpath '%s' of file tree '%s' is not a directory", path, m_root);
        return E_NOT_DIRECTORY;
    }
    // The new tree's root is the full path, so its own paths start at the subfolder.
    FileTree* tree = FileTree::Create(full, !(mode & OPEN_WRITE));
    if (!tree)
        return E_INSUFFICIENT_CAPACITY;
    *out = FileTreePtr(tree);
    return E_SUCCESS;
}

// info is cleared first, so after a failure it has no leftovers from an earlier call. A missing
// entry is not logged.
Error FileTree::Stat(const char* path, FileInfo* info)
{
    *info = FileInfo{};
    char full[kPathBufferSize];
    const Error fe = FullPath(full, path);
    if (fe != E_SUCCESS)
        return fe;
    ovk_stat_t st{};
    if (ovk_stat(full, &st) != 0) {
        const int e = errno;
        if (e != ENOENT)
            VAXO_LOGA(LOG_ERROR, kTree, "error accessing file '%s': %s [errno %d]", full, std::strerror(e), e);
        return StatusError(e);
    }
    FillFileInfo(info, (st.mode & kOvkStatFolder) != 0, st.mtime, st.size);
    return E_SUCCESS;
}

Error FileTree::Delete(const char* path)
{
    char full[kPathBufferSize];
    const Error fe = FullPath(full, path);
    if (fe != E_SUCCESS)
        return fe;
    // unlink removes a link itself, never what it points to.
    if (ovk_unlink(full) != 0) {
        const int e = errno;
        if (e == ENOENT)
            return E_NOT_FOUND;
        VAXO_LOGA(LOG_ERROR, kFile, "error deleting file '%s': %s [errno %d]", full, std::strerror(e), e);
        return (e == EACCES || e == EPERM) ? E_ACCESS_DENIED : E_IO_ERROR;
    }
    return E_SUCCESS;
}

// Both names are resolved against this tree's root, and nothing is renamed unless both are valid.
Error FileTree::Rename(const char* from, const char* to)
{
    char fullFrom[kPathBufferSize];
    char fullTo[kPathBufferSize];
    Error fe = FullPath(fullFrom, from);
    if (fe == E_SUCCESS)
        fe = FullPath(fullTo, to);
    if (fe != E_SUCCESS)
        return fe;
    if (ovk_rename(fullFrom, fullTo) != 0) {
        const int e = errno;
        VAXO_LOGA(LOG_ERROR, kFile, "failed to rename file '%s' to '%s': %s [errno %d]", fullFrom, fullTo,
                  std::strerror(e), e);
        return StatusError(e);
    }
    return E_SUCCESS;
}

// Returns an iterator already standing on the first entry, or at the end for an empty folder.
Error FileTree::OpenIterator(FileIteratorPtr* out, const char* folder)
{
    char full[kPathBufferSize];
    const Error fe = FullPath(full, folder);
    if (fe != E_SUCCESS)
        return fe;
    ovk_DIR* dir = ovk_opendir(full);
    if (!dir) {
        const int e = errno;
        VAXO_LOGA(LOG_ERROR, kFile, "error listing directory '%s': %s [errno %d]", full, std::strerror(e), e);
        return (e == EPERM || e == EACCES) ? E_ACCESS_DENIED
               : e == ENOENT               ? E_NOT_FOUND
               : e == ENOTDIR              ? E_NOT_DIRECTORY
                                           : E_IO_ERROR;
    }
    // The iterator holds a counted reference to this tree, which its Stat needs after the caller
    // has dropped its own. folder is known not to be null here, because FullPath refuses null.
    auto* it = FileIterator::Create(crv::intrusive_ptr<FileTree>(this), folder, dir);
    if (!it)
        return E_INSUFFICIENT_CAPACITY;
    *out = FileIteratorPtr(it);
    // The result can be ignored: a failure stays in the iterator and comes out of its next
    // GetName, Stat or Next.
    it->Next();
    return E_SUCCESS;
}

}  // namespace vaxo
