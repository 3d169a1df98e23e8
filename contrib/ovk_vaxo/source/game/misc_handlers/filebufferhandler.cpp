/*
 * Serves read, write and size queries from a file on disk that is opened on first use, either by
 * plain path or below a rooted folder. The handler remembers the device and inode of the file it
 * opened for writing, so that later opens, renames and removals through a folder can tell that
 * file from another one put at the same name. m_position follows the last transfer and returns to
 * 0 at each open. m_filesize is taken at open, or at close while it is still 0; writes do not
 * advance it. Rename and SwapName close the descriptor first, and queries open it again.
 */
#include "game/vaxo/filebufferhandler.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <ovk/base/file.h>
#include <platform/file.h>
#include <platform/private_file.h>
#include <platform/rooted_folder.h>

#include "game/containerless/tempname.h"
#include "util/log.h"

namespace vaxo {

namespace {

const char* const kCategory = "FileBufferHandler";
const char* const kMemCategory = "MemoryBufferHandler";

// Depends on the last platform error, so it must be asked before another call can replace that
// error.
bool DiskFull()
{
    const uint32_t e = platform::file::GetLastError();
    return e == platform::file::kErrorDiskFull || e == platform::file::kErrorHandleDiskFull;
}

// Reads up to count bytes at offset, looping over short reads; 0 at the end.
bool ReadAt(int fd, void* data, uint64_t count, uint64_t offset, uint64_t* done)
{
    *done = 0;
    auto* bytes = static_cast<uint8_t*>(data);
    while (*done < count) {
        // Read takes a 32-bit count, so large requests go in pieces of at most 1 GiB: 2.5 GiB is
        // asked as 1, 1 and 0.5.
        const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(count - *done, 1u << 30));
        uint32_t got = 0;
        const bool ok = platform::file::Read(fd, bytes + *done, ask, static_cast<int64_t>(offset + *done), &got);
        *done += got;
        // Reaching the end may be reported as an error; that still counts as success, with done
        // holding what was read before it.
        if (!ok)
            return platform::file::GetLastError() == platform::file::kErrorHandleEof;
        // A read shorter than asked ends the loop with success, so callers must look at done to
        // learn how much arrived.
        if (got < ask)
            break;
    }
    return true;
}

}  // namespace

FileBufferHandler::FileBufferHandler(std::string path, bool readOnly, bool deleteOnDestroy)
    : m_path(std::move(path)), m_readOnly(readOnly), m_deleteOnDestroy(deleteOnDestroy)
{
}

FileBufferHandler::FileBufferHandler(std::shared_ptr<const platform::rooted::Folder> folder, std::string path,
                                     bool readOnly, bool deleteOnDestroy)
    : m_folder(std::move(folder)), m_path(std::move(path)), m_readOnly(readOnly), m_deleteOnDestroy(deleteOnDestroy)
{
    // A file outside the folder (the installed build read from elsewhere) is reached by its path.
    if (m_folder && !m_folder->Contains(m_path))
        m_folder.reset();
}

FileBufferHandler::~FileBufferHandler()
{
    Close(m_deleteOnDestroy);
}

// Below a folder only a plain file has a size; a link or directory there counts as a failure. On
// failure size is left untouched, so callers set it beforehand.
bool FileBufferHandler::StatSize(uint64_t* size) const
{
    if (m_folder) {
        platform::rooted::Status st;
        if (!m_folder->Stat(m_path, &st) || st.kind != platform::rooted::Kind::File)
            return false;
        *size = st.size;
        return true;
    }
    ovk_stat_t st{};
    if (ovk_stat(m_path.c_str(), &st) != 0)
        return false;
    *size = static_cast<uint64_t>(st.size);
    return true;
}

namespace {
// Called before each rename made through RenameFile, even one that then fails. The atomic Exchange
// in SwapName does not pass here.
std::function<void(const std::string&, const std::string&)> g_renameObserver;
}  // namespace

void SetRenameObserverForTesting(std::function<void(const std::string& from, const std::string& to)> observer)
{
    g_renameObserver = std::move(observer);
}

bool FileBufferHandler::RenameFile(const std::string& from, const std::string& to) const
{
    if (g_renameObserver)
        g_renameObserver(from, to);
    return m_folder ? m_folder->Rename(from, to) : ovk_rename(from.c_str(), to.c_str()) == 0;
}

bool FileBufferHandler::RemoveFile(const std::string& path) const
{
    return m_folder ? m_folder->RemoveFile(path) : ovk_unlink(path.c_str()) == 0;
}

// Leaves a valid m_fd and position 0 on success. On failure m_fd stays negative, so the next query
// tries again.
bool FileBufferHandler::Open()
{
    if (m_fd >= 0) {
        VAXO_LOGA(LOG_WARNING, kCategory, "Tried to open file twice: '%s'", m_path);
        return true;
    }
    if (m_folder && !m_readOnly) {
        // Made exclusively and private, so a name planted before (a file, a
        // hard link of another file or a symbolic link) is never written
        // through; opened again later, it must still be the file made.
        platform::rooted::Status st;
        // An inode of 0 means that no file of this handler is known yet, so the name must be
        // created. Once it is known, the file is reopened instead and compared with the stored
        // device and inode.
        if (m_inode == 0) {
            m_fd = m_folder->CreateFile(m_path, true);
            m_filesize = 0;
            if (m_fd >= 0 && platform::rooted::StatOpen(m_fd, &st)) {
                m_device = st.device;
                m_inode = st.inode;
            }
        } else {
            m_fd = m_folder->OpenFile(m_path, true);
            uint64_t size = 0;
            // Checked on the open descriptor and not on the name, so the name cannot be switched
            // between the check and the use.
            if (m_fd >= 0 && (!platform::rooted::StatOpen(m_fd, &st) || st.device != m_device || st.inode != m_inode)) {
                ovk_close(m_fd);
                m_fd = -1;
                errno = EEXIST;
            }
            if (m_fd >= 0 && platform::file::GetSize(m_fd, &size))
                m_filesize = size;
        }
        if (m_fd < 0) {
            VAXO_LOGA(LOG_ERROR, kCategory, "Failed to open file: '%s': %s", m_path, std::strerror(errno));
            return false;
        }
        m_position = 0;
        return true;
    }
    // From here on the handler is read-only or has no folder.
    uint64_t size = 0;
    bool exists = StatSize(&size);
    if (m_folder && !exists) {
        // Anything at the name that is not a plain file (a link above all) is
        // neither opened nor replaced.
        platform::rooted::Status st;
        exists = m_folder->Stat(m_path, &st) || errno != ENOENT;
    }
    m_filesize = exists ? size : 0;
    // A new file is made exclusively and private, so a name planted meanwhile (a
    // file or a link) is never written through; a link at the name is never
    // opened through.
    if (m_folder)
        m_fd = exists || m_readOnly ? m_folder->OpenFile(m_path, !m_readOnly) : m_folder->CreateFile(m_path, true);
    else
        m_fd = exists || m_readOnly ? platform::private_file::OpenNoFollow(m_path.c_str(), !m_readOnly)
                                    : platform::private_file::CreateExclusive(m_path.c_str(), true);
    if (m_fd < 0) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Failed to open file: '%s': %s", m_path, std::strerror(errno));
        return false;
    }
    // Which file it is, for the checks once it is reached through a folder.
    platform::rooted::Status st;
    // Read-only handlers keep m_inode at 0, so Rename makes no identity check for them.
    if (m_inode == 0 && !m_readOnly && platform::rooted::StatOpen(m_fd, &st)) {
        m_device = st.device;
        m_inode = st.inode;
    }
    m_position = 0;
    return true;
}

// Can be called on a closed handler: the descriptor part is skipped, while a requested removal
// still takes place.
void FileBufferHandler::Close(bool remove)
{
    if (m_fd >= 0) {
        // A new file starts with size 0 and writes do not change that, so the real size is fetched
        // before the descriptor goes. After 100 bytes are written to a new file, m_filesize is 0
        // until this point and 100 afterwards.
        if (m_filesize == 0) {
            uint64_t size = 0;
            if (platform::file::GetSize(m_fd, &size))
                m_filesize = size;
        }
        ovk_close(m_fd);
        m_fd = -1;
    }
    if (remove) {
        // Below a folder only the file made here goes, never a name found there.
        platform::rooted::Status st;
        const bool made = !m_folder || m_readOnly ||
                          (m_inode != 0 && m_folder->Stat(m_path, &st) && st.device == m_device && st.inode == m_inode);
        // Gone: a later open makes the file new again.
        if (made && RemoveFile(m_path))
            m_inode = 0;
        m_filesize = 0;
    }
}

// The bits of kind can be combined and are handled in the order write, size, read. A failed write
// returns before the others are looked at.
QueryResult FileBufferHandler::Execute(const QueryParams& params)
{
    QueryResult result;
    if (m_fd < 0 && !Open()) {
        VAXO_LOG(LOG_ERROR, kCategory, "FileBufferHandler - Execute error");
        result.error = E_IO_ERROR;
        return result;
    }
    if ((params.kind & QUERY_WRITE) && params.data) {
        uint64_t written = 0;
        const auto* bytes = static_cast<const uint8_t*>(params.data);
        bool ok = true;
        while (ok && written < params.span.size) {
            const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(params.span.size - written, 1u << 30));
            uint32_t done = 0;
            ok = platform::file::Write(m_fd, bytes + written, ask, static_cast<int64_t>(params.span.offset + written),
                                       &done);
            written += done;
        }
        // Set even when the write failed, so the position matches the bytes that did reach the
        // file.
        m_position = params.span.offset + written;
        if (!ok) {
            // Evaluated ahead of the log call, which could change the last error.
            const bool full = DiskFull();
            VAXO_LOGA(LOG_ERROR, kCategory, "Failed to execute - write fail: %s(readonly: %d), %s", m_path, m_readOnly,
                      std::strerror(full ? ENOSPC : errno));
            result.error = full ? E_DISK_FULL : E_IO_ERROR;
            result.transferred = written;
            return result;
        }
        result.transferred = written;
    }
    if (params.kind & QUERY_SIZE)
        result.totalSize = m_filesize;
    if ((params.kind & QUERY_READ) && params.data) {
        uint64_t offset = params.span.offset;
        uint64_t size = params.span.size;
        // The whole span is a marker and not a range: it continues from m_position and asks for
        // m_filesize bytes. In a 100-byte file with the position at 40, it asks for 100 bytes and
        // gets 60.
        if (params.span.offset == kWholeSpan.offset && params.span.size == kWholeSpan.size) {
            offset = m_position;
            size = m_filesize;
        } else {
            const Span cspan = params.span.ClampTo(m_filesize);
            size = cspan.size;
        }
        if (size) {
            uint64_t done = 0;
            if (!ReadAt(m_fd, params.data, size, offset, &done)) {
                VAXO_LOGA(LOG_ERROR, kMemCategory, "Failed to execute - read fail: %s, %d", m_path, errno);
                result.error = E_IO_ERROR;
                return result;
            }
            m_position = offset + done;
            result.transferred = done;
        }
        result.totalSize = m_filesize;
    }
    return result;
}

// Copies from m_position to the end, not from the start: right after a query wrote 100 bytes at
// offset 0, the copy begins at 100. The position itself does not move. finish gets the still open
// target after the last write, and its false becomes the result. On failure the partial target is
// not removed here.
bool FileBufferHandler::WriteToFile(const std::string& target, const platform::rooted::Folder* targetFolder,
                                    const std::function<bool(int)>& finish)
{
    if (!targetFolder)
        targetFolder = m_folder.get();
    if (m_fd < 0 && !Open()) {
        VAXO_LOGA(LOG_ERROR, kCategory, "FileBufferHandler - WriteToFile error: '%s'", target);
        return false;
    }
    int out;
    if (targetFolder) {
        out = targetFolder->ReplaceFile(target, false);
    } else {
        // The old name goes first because the exclusive open refuses an existing one. The result
        // can be ignored: a missing file is fine, and one that could not be removed makes the open
        // fail.
        ovk_unlink(target.c_str());
        out = ovk_open(target.c_str(), ovk::kOpenWriteOnly | ovk::kOpenCreate | ovk::kOpenExclusive | ovk::kOpenBinary,
                       ovk::kPermissionRead | ovk::kPermissionWrite);
    }
    if (out < 0) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Failed to create file '%s': %s", target, std::strerror(errno));
        return false;
    }
    // A 20000-byte file takes reads of 8192, 8192 and 3616 bytes, then one of 0 that ends the
    // loop.
    std::vector<uint8_t> chunk(8192);
    uint64_t offset = m_position;
    for (;;) {
        uint64_t got = 0;
        if (!ReadAt(m_fd, chunk.data(), chunk.size(), offset, &got)) {
            VAXO_LOGA(LOG_ERROR, kCategory, "Failed to write into '%s': %s", target, std::strerror(errno));
            ovk_close(out);
            return false;
        }
        if (got == 0)
            break;
        uint32_t done = 0;
        if (!platform::file::Write(out, chunk.data(), static_cast<uint32_t>(got), -1, &done)) {
            VAXO_LOGA(LOG_ERROR, kCategory, "Failed to write into '%s': %s", target,
                      std::strerror(DiskFull() ? ENOSPC : errno));
            ovk_close(out);
            return false;
        }
        offset += got;
    }
    const bool finished = !finish || finish(out);
    ovk_close(out);
    return finished;
}

// A folder passed in replaces the handler's own and stays in place even if the rename fails. After
// a failed check or rename the handler is closed but keeps its old path.
bool FileBufferHandler::Rename(const std::string& newPath,
                               const std::shared_ptr<const platform::rooted::Folder>& folder)
{
    Close(false);
    if (folder)
        m_folder = folder;
    // Only the file this handler made moves to the new name.
    platform::rooted::Status st;
    if (m_folder && m_inode != 0 &&
        (!m_folder->Stat(m_path, &st) || st.kind != platform::rooted::Kind::File || st.device != m_device ||
         st.inode != m_inode)) {
        VAXO_LOGA(LOG_ERROR, kMemCategory, "Failed to rename - %s -> %s: not the file written", m_path, newPath);
        return false;
    }
    if (!RenameFile(m_path, newPath)) {
        VAXO_LOGA(LOG_ERROR, kMemCategory, "Failed to rename - %s -> %s, %d", m_path, newPath, errno);
        return false;
    }
    // Changed only after the rename worked, since Open below reaches the file through m_path.
    m_path = newPath;
    return Open();
}

// The files trade names while both handlers keep their paths, so each then reaches the other's
// content; that is why the cached sizes are swapped. Both names are resolved through this
// handler's folder, and both handlers end up closed.
bool FileBufferHandler::SwapName(FileBufferHandler& other)
{
    Close(false);
    other.Close(false);
    if (m_folder && m_folder->Exchange(other.m_path, m_path)) {
        std::swap(m_filesize, other.m_filesize);
        return true;
    }
    // Only a missing exchange operation leads to the three renames below; any other error ends the
    // swap.
    if (m_folder && errno != ENOTSUP) {
        VAXO_LOGA(LOG_ERROR, kMemCategory, "Failed to rename in SwapName - %s -> %s, %s", other.m_path, m_path,
                  std::strerror(errno));
        return false;
    }
    // Through a third name the clean-up knows, in case the process ends between the renames.
    const std::string temp = MakeTempName(m_path);
    // With other at A and this at B, the steps are A to temp, B to A, temp to B. A step that fails
    // returns at once, and the renames before it are not undone.
    const std::string* steps[3][2] = {{&other.m_path, &temp}, {&m_path, &other.m_path}, {&temp, &m_path}};
    for (auto& step : steps) {
        if (!RenameFile(*step[0], *step[1])) {
            VAXO_LOGA(LOG_ERROR, kMemCategory, "Failed to rename in SwapName - %s -> %s, %s", *step[0], *step[1],
                      std::strerror(errno));
            return false;
        }
    }
    std::swap(m_filesize, other.m_filesize);
    return true;
}

bool FileBufferHandler::Sync()
{
    if (m_fd < 0 && !Open())
        return false;
    return platform::file::Flush(m_fd);
}

}  // namespace vaxo
