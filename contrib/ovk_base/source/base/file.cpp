/*
 * Carries out file operations on UTF-8 paths through two platform layers: the runtime calls, which
 * report through errno, and the file calls, whose last error ErrnoFromError turns into errno. A
 * path call first checks its path, then makes an attempt, and after an error that may pass it
 * waits and tries again. The wait and the rename primitive go through function pointers shared by
 * the whole process, which tests can swap. A listing keeps its state in the ovk_DIR between
 * opening and closing, and ReplaceFileContents is built from the open, write and close calls here.
 */
#include <ovk/base/file.h>
#include <ovk/base/log.h>
#include <ovk/base/util.h>

#include <base/text/utf.h>

#include <platform/file.h>
#include <platform/runtime_file.h>
#include <platform/volume.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ovk {

namespace {

int RealRename(const char* from, const char* to) { return std::rename(from, to); }

// Neither pointer is ever null, because the setters put the real function back for a null
// argument; callers therefore call through them unchecked.
std::atomic<RenameFunction> g_rename{&RealRename};
std::atomic<DelayFunction> g_delay{&RetryDelay};

void Delay(std::uint32_t ms) { g_delay.load()(ms); }

// True when the path converts into the 260-unit UTF-16 buffer the system's
// file calls take.
bool FitsUnits(const char* path) {
    // Room for 259 units and the terminator. The limit counts UTF-16 units, not bytes, and a
    // character beyond U+FFFF takes two.
    char16_t units[kMaxPathUnits + 1];
    return Corvane::String::Utf8ToUtf16(units, kMaxPathUnits + 1, path) == 0;
}

// The path check every function starts with; sets errno when it fails.
bool PathFits(const char* path) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (!FitsUnits(path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

std::string Native(const char* path) { return platform::file::NativePath(path); }

// Several system errors share one errno. EACCES matters most: ovk_unlink takes it as the sign to
// clear the read-only attribute. A code not listed becomes EIO.
int ErrnoFromError(std::uint32_t error) {
    using namespace platform::file;
    switch (error) {
        case kErrorFileNotFound:
        case kErrorPathNotFound: return ENOENT;
        case kErrorAccessDenied:
        case kErrorSharingViolation:
        case kErrorWriteProtect: return EACCES;
        case kErrorNotEnoughMemory: return ENOMEM;
        case kErrorFilenameTooLong: return ENAMETOOLONG;
        case kErrorInvalidParameter: return EINVAL;
        case kErrorFileExists:
        case kErrorAlreadyExists: return EEXIST;
        case kErrorDirNotEmpty: return ENOTEMPTY;
        case kErrorNotSameDevice: return EXDEV;
        default: return EIO;
    }
}

// The format must hold one conversion, which receives the error number.
void LogFileError(const char* format, std::uint32_t error) {
    LogMessage m(LOG_LEVEL_ERROR, "FileIO", __FILE__, __LINE__, format);
    m.AppendUInt(error);
    m.Send();
}

// a, b and c are the errors that waiting cannot cure. A caller with only two of them passes one
// twice, as ovk_access does.
bool Retryable(int error, int a, int b, int c) { return error != a && error != b && error != c; }

}  // namespace

void SetRenameFunctionForTesting(RenameFunction rename) { g_rename = rename ? rename : &RealRename; }
void SetRetryDelayFunctionForTesting(DelayFunction delay) { g_delay = delay ? delay : &RetryDelay; }

platform::volume::Kind GetVolumeType(const char* path) {
    if (!path || !FitsUnits(path)) return platform::volume::kUnknown;
    const std::string full = platform::file::FullPath(path);
    // Checked a second time because a short relative path can grow past the limit once it is made
    // absolute.
    if (full.empty() || !FitsUnits(full.c_str())) return platform::volume::kUnknown;
    return platform::volume::GetKind(full.c_str());
}

}  // namespace ovk

using ovk::Delay;
using ovk::Native;
using ovk::PathFits;
namespace runtime = platform::runtime;

// The open flags are the runtime's own values.
static_assert(ovk::kOpenCreate == runtime::kOpenCreate && ovk::kOpenTruncate == runtime::kOpenTruncate &&
              ovk::kOpenExclusive == runtime::kOpenExclusive && ovk::kOpenAppend == runtime::kOpenAppend &&
              ovk::kOpenReadWrite == runtime::kOpenReadWrite && ovk::kOpenWriteOnly == runtime::kOpenWriteOnly);

// Of mode, only the write bit has an effect. A missing path or an existing file is reported at
// once; other errors get one more attempt after 10 ms, and errno is then that of the second
// attempt.
int ovk_open(const char* path, int flags, int mode) {
    if (!PathFits(path)) return -1;
    const bool writable = (mode & ovk::kPermissionWrite) != 0;
    int fd = runtime::Open(path, flags, writable);
    if (fd < 0 && ovk::Retryable(errno, ENOENT, ENOTDIR, EEXIST)) {
        Delay(10);
        fd = runtime::Open(path, flags, writable);
    }
    // New files need no marking against content indexing here: there is none.
    return fd;
}

long ovk_write(int fd, const void* bytes, std::size_t count) { return runtime::Write(fd, bytes, count); }
long ovk_read(int fd, void* bytes, std::size_t count) { return runtime::Read(fd, bytes, count); }
int ovk_close(int fd) { return runtime::Close(fd); }

int ovk_rename(const char* from, const char* to) {
    if (!PathFits(from) || !PathFits(to)) return -1;
    const std::string a = Native(from), b = Native(to);
    int error = 0;
    // Makes up to 201 attempts with 200 waits of 10 ms between them, so a target that stays locked
    // blocks the caller for about 2 seconds.
    for (int retries = 0;; ++retries) {
        if (ovk::g_rename.load()(a.c_str(), b.c_str()) == 0) return 0;
        // Kept in a local because the wait and the logging may change errno before it is judged
        // below.
        error = errno;
        switch (error) {
            case ENOENT:
            // Both forms of a missing path are reported as ENOENT, without a retry.
            case ENOTDIR: errno = ENOENT; return -1;
            case ENOMEM:
            case EXDEV: errno = error; return -1;
            default: break;
        }
        if (retries == 200) break;
        Delay(10);
    }
    // A refusal that outlasts the retries is reported as EPERM, not EACCES. Any other error is
    // logged with its number, since the caller sees only EIO.
    if (error == EACCES || error == EPERM) {
        errno = EPERM;
    } else {
        ovk::LogFileError("ovk_rename failed with unexpected error code : %d", platform::file::ErrorFromErrno(error));
        errno = EIO;
    }
    return -1;
}

int ovk_unlink(const char* path) {
    if (!PathFits(path)) return -1;
    namespace pf = platform::file;
    if (pf::DeleteFile(path)) return 0;
    errno = ovk::ErrnoFromError(pf::GetLastError());
    // EACCES also stands for a sharing violation, so clearing the attribute may not help; the
    // delayed attempt further down covers a file that is only held open for a moment.
    if (errno == EACCES) {
        pf::Attributes attributes;
        if (!pf::GetAttributes(path, &attributes) ||
            !pf::SetAttributes(path, attributes.attributes & ~pf::kAttributeReadOnly)) {
            ovk::LogFileError("Removing READ_ONLY attribute failed with error code: %d", pf::GetLastError());
        } else if (pf::DeleteFile(path)) {
            return 0;
        }
        errno = ovk::ErrnoFromError(pf::GetLastError());
    }
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    Delay(10);
    if (pf::DeleteFile(path)) return 0;
    errno = ovk::ErrnoFromError(pf::GetLastError());
    return -1;
}

int ovk_mkdir(const char* path) {
    if (!PathFits(path)) return -1;
    if (runtime::MakeDirectory(path) == 0) return 0;
    // EEXIST is returned at once, so a caller that only wants the folder to be there does not pay
    // for the wait. ovk_rmdir does the same with ENOTEMPTY.
    if (!ovk::Retryable(errno, ENOENT, ENOTDIR, EEXIST)) return -1;
    Delay(1);
    return runtime::MakeDirectory(path);
}

int ovk_rmdir(const char* path) {
    if (!PathFits(path)) return -1;
    if (runtime::RemoveDirectory(path) == 0) return 0;
    if (!ovk::Retryable(errno, ENOENT, ENOTDIR, ENOTEMPTY)) return -1;
    Delay(1);
    return runtime::RemoveDirectory(path);
}

int ovk_access(const char* path, int mode) {
    if (!PathFits(path)) return -1;
    static_assert(ovk::kAccessExists == runtime::kAccessExists && ovk::kAccessRead == runtime::kAccessRead &&
                  ovk::kAccessWrite == runtime::kAccessWrite);
    if (runtime::Access(path, mode) == 0) return 0;
    if (!ovk::Retryable(errno, ENOENT, ENOTDIR, ENOTDIR)) return -1;
    Delay(1);
    return runtime::Access(path, mode);
}

namespace {

// Makes one attempt without waiting; ovk_stat adds the retry. On success the fields not set here,
// such as ino and uid, are 0. On failure errno is set and out is left untouched.
int StatOnce(const char* path, ovk_stat_t* out) {
    runtime::Status st;
    if (runtime::GetStatus(path, &st) == 0) {
        std::memset(out, 0, sizeof *out);
        out->dev = st.device;
        // A writable file gets 0x8000 + 0x0100 + 0x0080 = 0x8180, and a folder that can only be
        // read gets 0x4100.
        out->mode = static_cast<std::uint16_t>((st.directory ? kOvkStatFolder : kOvkStatFile) |
                                               (st.ownerRead ? 0x0100 : 0) | (st.ownerWrite ? 0x0080 : 0));
        out->nlink = static_cast<std::int16_t>(st.links);
        out->size = st.size;
        out->atime = st.accessTime;
        out->mtime = st.writeTime;
        out->ctime = st.changeTime;
        return 0;
    }
    // The attribute query answers for some names the runtime's stat refuses.
    namespace pf = platform::file;
    pf::Attributes a;
    if (!pf::GetAttributes(path, &a)) {
        // An error not listed becomes ENOENT, which ovk_stat does not retry; the listed ones lead
        // to a second attempt.
        switch (pf::GetLastError()) {
            case pf::kErrorAccessDenied:
            case pf::kErrorSharingViolation:
            case 33:
            case 36: errno = EACCES; break;
            case pf::kErrorNotEnoughMemory: errno = ENOMEM; break;
            case 111:
            case pf::kErrorFilenameTooLong: errno = ENAMETOOLONG; break;
            default: errno = ENOENT; break;
        }
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    out->nlink = 1;
    // The attributes tell nothing about reading, so the entry is reported as readable, and as
    // writable unless it is marked read-only.
    out->mode = static_cast<std::uint16_t>((a.directory ? kOvkStatFolder : kOvkStatFile) | 0x0100 |
                                           ((a.attributes & pf::kAttributeReadOnly) ? 0 : 0x0080));
    out->size = static_cast<std::int64_t>(a.size);
    // Nanoseconds become whole seconds, the fraction being dropped: 1500000000 gives 1. On this
    // route ctime is the creation time.
    out->atime = a.lastAccessTime / 1000000000;
    out->mtime = a.lastWriteTime / 1000000000;
    out->ctime = a.creationTime / 1000000000;
    return 0;
}

}  // namespace

int ovk_stat(const char* path, ovk_stat_t* out) {
    if (!PathFits(path)) return -1;
    if (StatOnce(path, out) == 0) return 0;
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    Delay(1);
    return StatOnce(path, out);
}

// The state of one listing. entry is the storage ovk_readdir returns a pointer to, so a result
// lasts only until the next read or the close.
struct ovk_DIR {
    platform::file::DirectoryList list;
    ovk_dirent entry;
    int pendingDots = 2;  // "." and ".." come first
    bool atEnd = false;
    bool valid = false;
};

ovk_DIR* ovk_opendir(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    if (!PathFits(path)) return nullptr;
    auto* dir = new ovk_DIR;
    if (!dir->list.Open(path)) {
        // Any failure to open is tried once more after 1 ms, a missing folder included.
        Delay(1);
        if (!dir->list.Open(path)) {
            errno = ovk::ErrnoFromError(platform::file::GetLastError());
            delete dir;
            return nullptr;
        }
    }
    dir->valid = true;
    return dir;
}

ovk_dirent* ovk_readdir(ovk_DIR* dir) {
    if (!dir || !dir->valid) {
        errno = EBADF;
        return nullptr;
    }
    // Once the end was reached, later calls return null without touching errno or the list.
    if (dir->atEnd) return nullptr;
    // The caller tells the end from a failure by errno, so the value from before the call is put
    // back at the end.
    const int kept = errno;
    ovk_dirent& e = dir->entry;
    for (;;) {
        std::memset(&e, 0, sizeof e);
        e.d_reclen = 260;
        if (dir->pendingDots > 0) {
            std::strcpy(e.d_name, dir->pendingDots == 2 ? "." : "..");
            --dir->pendingDots;
            e.d_type = 4;
            return &e;
        }
        std::string name;
        bool isDirectory = false;
        if (!dir->list.Next(&name, &isDirectory)) {
            if (platform::file::GetLastError() == platform::file::kErrorNoMoreFiles) {
                dir->atEnd = true;
                errno = kept;
            } else {
                // atEnd stays false here, so a later call asks the list again.
                errno = EBADF;
            }
            return nullptr;
        }
        // A name of 255 bytes still fits with its terminator; a longer one is skipped and the loop
        // goes on to the next entry.
        if (name.size() >= sizeof e.d_name) continue;  // cannot be named here
        std::memcpy(e.d_name, name.c_str(), name.size() + 1);
        e.d_type = isDirectory ? 4 : 8;
        return &e;
    }
}

int ovk_closedir(ovk_DIR* dir) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    // Read before the delete, because the flag lives in the object.
    const bool valid = dir->valid;
    delete dir;
    if (!valid) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

namespace ovk {

// Writes into the target itself, so a failure part way leaves a truncated file. A count of 0
// leaves an empty file and succeeds.
bool ReplaceFileContents(const char* path, const void* bytes, std::size_t count) {
    const int fd = ovk_open(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate | kOpenBinary,
                            kPermissionRead | kPermissionWrite);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(bytes);
    bool ok = true;
    while (count > 0) {
        // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next pass
        // offers the other 5904. A result of 0 counts as failure, or the loop might never end.
        const long n = ovk_write(fd, p, count);
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    // The close stands first so that the descriptor is closed even after a failed write; an error
    // from the close also makes the result false.
    return ovk_close(fd) == 0 && ok;
}

}  // namespace ovk
