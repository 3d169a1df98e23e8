/*
 * Maps file, directory and path operations onto Linux system calls and reports failure as false or
 * kInvalidHandle plus an error code kept per thread. Most failures go through Fail, which
 * translates errno with ErrorFromErrno, and a caller reads the code with GetLastError before its
 * next failing call replaces it. Paths pass through NativePath before they reach the kernel, so
 * backslashes work as separators. Handles are plain file descriptors: Open or Duplicate hands one
 * out, the read, write and size functions borrow it, and Close ends it. Success leaves the stored
 * error as it was, so the code means something only after a failure.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace platform::file {

namespace {

// Per thread, so a failure on one thread can't replace the code another thread is about to read.
thread_local std::uint32_t t_lastError = 0;

// Returns false so that a caller can write "call == 0 || Fail(errno)". errno has to be passed
// before a cleanup call such as close can change it, which is why several callers save it first.
bool Fail(int error) {
    t_lastError = ErrorFromErrno(error);
    return false;
}

// 1 s and 500 ns give 1000000500. A time before 1970 has negative seconds and a positive tv_nsec,
// so -1 s and 999999999 ns give -1, and the plain sum stays right.
std::int64_t ToNanoseconds(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Turns stat data into the portable form. sx may be null, and then the creation time falls back to
// the last write time.
void FillAttributes(const struct stat& st, const struct statx* sx, Attributes* out) {
    out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever block size the file system uses: 8 blocks are
    // 4096 bytes. A sparse file can thus report less here than in size.
    out->sizeOnDisk = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    out->directory = S_ISDIR(st.st_mode);
    std::uint32_t attributes = 0;
    if (out->directory) attributes |= kAttributeDirectory;
    // Read-only means that the owner's write bit is clear. Group and other bits aren't looked at,
    // which matches what SetAttributes changes.
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
    // The normal attribute stands alone: it is set when neither of the other two applies, so the
    // result is not 0.
    if (attributes == 0) attributes = kAttributeNormal;
    out->attributes = attributes;
    out->lastWriteTime = ToNanoseconds(st.st_mtim);
    out->lastAccessTime = ToNanoseconds(st.st_atim);
    out->creationTime = out->lastWriteTime;
    // A file system that doesn't record a birth time leaves this bit out of the mask, and
    // stx_btime then holds nothing to use.
    if (sx && (sx->stx_mask & STATX_BTIME)) {
        out->creationTime = static_cast<std::int64_t>(sx->stx_btime.tv_sec) * 1000000000LL + sx->stx_btime.tv_nsec;
    }
}

// Uses statx because plain stat has no birth time, then copies the fields into a struct stat for
// FillAttributes. On failure out is left untouched.
bool StatAt(int dirfd, const char* path, int flags, Attributes* out) {
    struct statx sx {};
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Fail(errno);
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    st.st_atim.tv_sec = sx.stx_atime.tv_sec;
    st.st_atim.tv_nsec = sx.stx_atime.tv_nsec;
    FillAttributes(st, &sx, out);
    return true;
}

}  // namespace

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t error) { t_lastError = error; }

// Errors without a case of their own end as kErrorGenFailure. Callers that need a finer meaning,
// such as CreateDirectory and MoveFile, test errno themselves before they come here.
std::uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR: return kErrorAccessDenied;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EROFS: return kErrorWriteProtect;
        case EXDEV: return kErrorNotSameDevice;
        case EBUSY:
        case ETXTBSY: return kErrorSharingViolation;
        case EEXIST: return kErrorFileExists;
        case EINVAL: return kErrorInvalidParameter;
        case EPIPE: return kErrorBrokenPipe;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case ENOTEMPTY: return kErrorDirNotEmpty;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
        case EOPNOTSUPP: return kErrorNotSupported;
        case ELOOP: return kErrorCantResolveFilename;
        case EIO: return kErrorIoDevice;
        case ETIMEDOUT: return kErrorTimeout;
        // A file that would exceed the size limit is reported like a full disk, as the write can't
        // grow the file either way.
        case EFBIG: return kErrorDiskFull;
        default: return kErrorGenFailure;
    }
}

// Null becomes an empty string, which the system calls then refuse with ENOENT. Only separators
// change: "C:\a" becomes "C:/a", which Linux reads as a relative path.
std::string NativePath(const char* path) {
    std::string out = path ? path : "";
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// Builds the open flags from the disposition and then the access rights, opens, and then checks
// what was opened. The caller owns the returned handle. A directory is refused even when the
// kernel would open it.
Handle Open(const char* path, const OpenMode& mode) {
    if (!path || !*path) {
        Fail(ENOENT);
        return kInvalidHandle;
    }
    const std::string native = NativePath(path);
    // Keeps the descriptor from leaking into programs started with exec.
    int flags = O_CLOEXEC;
    switch (mode.disposition) {
        case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case Disposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case Disposition::OpenExisting: break;
        case Disposition::OpenAlways: flags |= O_CREAT; break;
    }
    if (mode.read && mode.write) {
        flags |= O_RDWR;
    } else if (mode.write) {
        flags |= O_WRONLY;
    } else if (mode.read) {
        flags |= O_RDONLY;
    } else if (flags & (O_CREAT | O_TRUNC)) {
        // No rights asked for: create or truncate, then keep a query-only handle.
        int fd = ::open(native.c_str(), (flags & ~O_TRUNC) | O_WRONLY | ((flags & O_TRUNC) ? O_TRUNC : 0), 0644);
        if (fd < 0) {
            Fail(errno);
            return kInvalidHandle;
        }
        ::close(fd);
        // The file exists by now, so the flags start afresh. Keeping O_CREAT and O_EXCL would make
        // the second open fail on the file just created.
        flags = O_PATH | O_CLOEXEC;
    } else {
        // Opening an existing file with no rights needs no read permission on it. The handle can
        // be queried but not read or written.
        flags |= O_PATH;
    }
    if (mode.writeThrough && (flags & O_PATH) == 0) flags |= O_DSYNC;
    // Without O_NONBLOCK, opening a FIFO would wait for the other end before its type could be
    // checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    if (mode.regularOnly) flags |= O_NONBLOCK | O_NOCTTY;
    int fd;
    do {
        fd = ::open(native.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail(errno);
        return kInvalidHandle;
    }
    // Zeroed first: if fstat fails, the mode is 0, which is no regular file, so regularOnly still
    // refuses it below.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail(EISDIR);
        return kInvalidHandle;
    }
    if (mode.regularOnly) {
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            Fail(EACCES);
            return kInvalidHandle;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// Not retried after EINTR: Linux has released the descriptor by then, and a second close could hit
// a number another thread has just been given.
bool Close(Handle handle) {
    if (handle < 0) return Fail(EBADF);
    return ::close(handle) == 0 || Fail(errno);
}

// The copy shares the file position with the original, so a sequential read through one moves the
// other. Each still needs its own Close.
Handle Duplicate(Handle handle) {
    const Handle copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) Fail(errno);
    return copy;
}

// Loops until count bytes or the end of the file. With 60 bytes left and count 100 it returns true
// with done 60; the next call returns false with kErrorHandleEof. A negative offset reads at the
// current position and moves it, while an offset from 0 up leaves it alone.
bool Read(Handle handle, void* buffer, std::uint32_t count, std::int64_t offset, std::uint32_t* done) {
    *done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t total = 0;
    while (total < count) {
        ssize_t n = offset >= 0 ? ::pread(handle, bytes + total, count - total, offset + total)
                                : ::read(handle, bytes + total, count - total);
        if (n < 0) {
            // A signal arrived before any byte of this call was moved, so the same request is
            // simply repeated.
            if (errno == EINTR) continue;
            *done = total;
            return Fail(errno);
        }
        if (n == 0) break;
        total += static_cast<std::uint32_t>(n);
    }
    *done = total;
    // Asking for 0 bytes is a success, not an end of file.
    if (total == 0 && count > 0) {
        t_lastError = kErrorHandleEof;
        return false;
    }
    return true;
}

// Offsets work as in Read. True means that count bytes were accepted; on failure done tells how
// many went out before the error, and those stay written.
bool Write(Handle handle, const void* buffer, std::uint32_t count, std::int64_t offset, std::uint32_t* done) {
    *done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t total = 0;
    while (total < count) {
        ssize_t n = offset >= 0 ? ::pwrite(handle, bytes + total, count - total, offset + total)
                                : ::write(handle, bytes + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return Fail(errno);
        }
        // Zero bytes with more to write would loop forever, so it counts as a full disk.
        if (n == 0) {
            *done = total;
            return Fail(ENOSPC);
        }
        total += static_cast<std::uint32_t>(n);
    }
    *done = total;
    return true;
}

bool GetSize(Handle handle, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return Fail(errno);
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// whence is 0 for the start and 1 for the current position; any other value counts from the end.
// position may be null.
bool Seek(Handle handle, std::int64_t offset, int whence, std::int64_t* position) {
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    off_t p = ::lseek(handle, offset, w);
    if (p < 0) return Fail(errno);
    if (position) *position = p;
    return true;
}

// Cuts or extends the file at the current position, so the caller has to Seek first. Reads and
// writes given an explicit offset don't move that position.
bool SetEndOfFile(Handle handle) {
    off_t p = ::lseek(handle, 0, SEEK_CUR);
    if (p < 0) return Fail(errno);
    int rc;
    do {
        rc = ::ftruncate(handle, p);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || Fail(errno);
}

bool Flush(Handle handle) { return ::fsync(handle) == 0 || Fail(errno); }

// Starts writing dirty pages of the range and does not wait for them. It gives no promise that
// data is on the disk; Flush is the call for that. A size of 0 means up to the end of the file.
bool StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size) {
    return ::sync_file_range(handle, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                             SYNC_FILE_RANGE_WRITE) == 0 || Fail(errno);
}

// Follows a symbolic link and describes its target.
bool GetAttributes(const char* path, Attributes* out) {
    if (!path || !*path) return Fail(ENOENT);
    return StatAt(AT_FDCWD, NativePath(path).c_str(), 0, out);
}

// The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
bool GetHandleAttributes(Handle handle, Attributes* out) {
    return StatAt(handle, "", AT_EMPTY_PATH, out);
}

// Only the owner's write bit is changed: 0644 becomes 0444 with read-only set, and 0444 becomes
// 0644 without it. Other attribute bits are ignored.
bool SetAttributes(const char* path, std::uint32_t attributes) {
    const std::string native = NativePath(path);
    // O_PATH with O_NOFOLLOW never acts through a link planted at the path.
    int fd = ::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(e);
    }
    if (S_ISLNK(st.st_mode)) {
        ::close(fd);
        return Fail(ELOOP);
    }
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & kAttributeReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    // fchmod refuses an O_PATH descriptor, so the mode is set through its entry in /proc, which
    // leads to the very file checked above.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // An unchanged mode needs no call, so asking for the present state succeeds even where chmod
    // would be denied.
    int rc = mode == (st.st_mode & 07777) ? 0 : ::chmod(proc.c_str(), mode);
    int e = errno;
    ::close(fd);
    return rc == 0 || Fail(e);
}

bool SetLastWriteTime(Handle handle, std::int64_t unixNanoseconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t sec = unixNanoseconds / 1000000000LL;
    std::int64_t nsec = unixNanoseconds % 1000000000LL;
    // futimens wants nanoseconds from 0 to 999999999, but division rounds toward zero. -1 gives
    // sec 0 and nsec -1, corrected here to sec -1 and nsec 999999999.
    if (nsec < 0) {
        nsec += 1000000000LL;
        sec -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    return ::futimens(handle, times) == 0 || Fail(errno);
}

// Creates one level only. A missing parent yields kErrorPathNotFound and an existing entry
// kErrorAlreadyExists, where the general table would give other codes for both.
bool CreateDirectory(const char* path) {
    if (!path || !*path) return Fail(ENOENT);
    if (::mkdir(NativePath(path).c_str(), 0755) == 0) return true;
    if (errno == EEXIST) {
        t_lastError = kErrorAlreadyExists;
        return false;
    }
    if (errno == ENOENT) {
        t_lastError = kErrorPathNotFound;
        return false;
    }
    return Fail(errno);
}

bool RemoveDirectory(const char* path) {
    if (!path || !*path) return Fail(ENOENT);
    return ::rmdir(NativePath(path).c_str()) == 0 || Fail(errno);
}

bool DeleteFile(const char* path) {
    if (!path || !*path) return Fail(ENOENT);
    const std::string native = NativePath(path);
    struct stat st {};
    // lstat judges a link itself, so deleting a link leaves its target alone.
    if (::lstat(native.c_str(), &st) != 0) return Fail(errno);
    if (S_ISDIR(st.st_mode)) return Fail(EACCES);
    // Linux would let unlink remove a read-only file, since it checks the directory's permissions.
    // The refusal has to be made here.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return Fail(EACCES);
    return ::unlink(native.c_str()) == 0 || Fail(errno);
}

namespace {

// Empties the directory but leaves it in place, and dirfd stays open for the caller. An entry that
// fails doesn't stop the rest; the result is then false and the latest error is kept. Each level
// of nesting holds one more descriptor open.
bool RemoveBelow(int dirfd) {
    // closedir also closes the descriptor given to fdopendir, while dirfd is still needed for the
    // removals below.
    int copy = ::dup(dirfd);
    if (copy < 0) return Fail(errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        int e = errno;
        ::close(copy);
        return Fail(e);
    }
    bool ok = true;
    // Names are gathered before anything is removed, because deleting during readdir may make it
    // skip entries.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = Fail(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes this fail if the entry has become a link since it was examined, so
            // the recursion stays inside the tree.
            int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                ok = Fail(errno);
                continue;
            }
            bool below = RemoveBelow(child);
            ::close(child);
            // If the level below failed, its error is already stored and is kept; errno is taken
            // only when the removal of the emptied directory fails.
            if (!below || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) ok = below ? Fail(errno) : false;
        } else {
            if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
                ok = Fail(EACCES);
                continue;
            }
            if (::unlinkat(dirfd, name.c_str(), 0) != 0) ok = Fail(errno);
        }
    }
    return ok;
}

}  // namespace

bool RemoveTree(const char* path) {
    if (!path || !*path) return Fail(ENOENT);
    // Trailing slashes have to go before the open: "link/" would be resolved to its target in
    // spite of O_NOFOLLOW. A lone "/" is kept.
    std::string native = NativePath(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    bool ok = RemoveBelow(fd);
    ::close(fd);
    if (!ok) return false;
    return ::rmdir(native.c_str()) == 0 || Fail(errno);
}

// RENAME_NOREPLACE makes the check for an existing target and the rename one step. A move to
// another file system isn't turned into a copy; it fails with kErrorNotSameDevice.
bool MoveFile(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) return Fail(ENOENT);
    const std::string a = NativePath(from), b = NativePath(to);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        t_lastError = kErrorAlreadyExists;
        return false;
    }
    return Fail(errno);
}

DirectoryList::~DirectoryList() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

// Can be called again on the same object: the earlier listing is closed first, even if the new
// path then fails. After success dir_ owns the descriptor.
bool DirectoryList::Open(const char* path) {
    if (dir_) {
        ::closedir(static_cast<DIR*>(dir_));
        dir_ = nullptr;
    }
    if (!path || !*path) return Fail(ENOENT);
    int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        return Fail(e);
    }
    dir_ = dir;
    return true;
}

// Returns one entry per call and skips "." and "..". The end is reported as false with
// kErrorNoMoreFiles, and the outputs are then untouched. A link to a directory doesn't count as a
// directory.
bool DirectoryList::Next(std::string* name, bool* isDirectory) {
    if (!dir_) return Fail(EBADF);
    DIR* dir = static_cast<DIR*>(dir_);
    for (;;) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return Fail(errno);
            t_lastError = kErrorNoMoreFiles;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        bool folder = entry->d_type == DT_DIR;
        // Some file systems don't fill in the type, so the entry has to be examined. If that fails
        // it is listed as no directory.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        *name = entry->d_name;
        *isDirectory = folder;
        return true;
    }
}

bool GetFreeSpace(const char* path, std::uint64_t* bytes) {
    struct statvfs vs {};
    if (::statvfs(NativePath(path).c_str(), &vs) != 0) return Fail(errno);
    *bytes = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
    return true;
}

// Decides by file system type alone: FAT and exFAT give false, and anything else is taken to
// support holes.
bool SupportsSparseFiles(const char* path, bool* result) {
    struct statfs fs {};
    if (::statfs(NativePath(path).c_str(), &fs) != 0) return Fail(errno);
    constexpr long kExfatMagic = 0x2011BAB0;
    *result = !(fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic);
    return true;
}

// Punches a hole, so the range reads as zeros and its whole blocks are freed. The file size stays
// the same. A length of 0 returns early because fallocate rejects it.
bool ZeroRange(Handle handle, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    if (::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return true;
    }
    return Fail(errno);
}

// Reserves blocks from the start up to size and grows the file if it is shorter. Existing data
// stays, and a longer file isn't cut.
bool Allocate(Handle handle, std::uint64_t size) {
    if (size == 0) return true;
    int rc;
    do {
        rc = ::fallocate(handle, 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || Fail(errno);
}

bool GetCurrentDirectory(std::string* out) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            *out = buffer.data();
            return true;
        }
        // ERANGE means that the buffer is too small, so it doubles and tries again; a path can be
        // longer than PATH_MAX.
        if (errno != ERANGE) return Fail(errno);
        buffer.resize(buffer.size() * 2);
    }
}

bool SetCurrentDirectory(const char* path) {
    if (!path || !*path) return Fail(ENOENT);
    return ::chdir(NativePath(path).c_str()) == 0 || Fail(errno);
}

// Works on the text alone: nothing needs to exist, and links are not resolved. In "/home",
// "docs\..\x/./y" becomes "/home/x/y". An empty path gives the current directory.
std::string FullPath(const char* path) {
    std::string input = NativePath(path);
    if (input.empty() || input[0] != '/') {
        std::string cwd;
        if (!GetCurrentDirectory(&cwd)) cwd = "/";
        input = cwd + "/" + input;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < input.size()) {
        std::size_t j = input.find('/', i);
        if (j == std::string::npos) j = input.size();
        std::string part = input.substr(i, j - i);
        if (part == "..") {
            // ".." at the root has nothing to remove and is dropped, so "/../b" gives "/b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    if (out.empty()) out = "/";
    return out;
}

}  // namespace platform::file
