#include "platform/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/user.h"

namespace platform::security {

namespace {

// A descriptor for the object at path itself, never for a link's target.
int OpenNoFollow(const char* path, struct stat* st) {
    if (!path || !*path) return -1;
    int fd = ::open(file::NativePath(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // A file with a second name may be a hard link planted to a file elsewhere.
    if (::fstat(fd, st) != 0 || (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) ||
        (S_ISREG(st->st_mode) && st->st_nlink > 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ChmodFd(int fd, mode_t mode) {
    // chmod through the descriptor's own entry acts on the opened inode.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(proc.c_str(), mode) == 0;
}

bool TrustedOwner(uid_t owner) {
    if (owner == ::geteuid() || owner == 0) return true;
    // The elevated program hands what it repairs to the desktop user.
    if (::geteuid() == 0) {
        if (auto desktop = user::DesktopUser()) return owner == desktop->uid;
    }
    return false;
}

}  // namespace

bool IsPrivateFolder(const std::string& path, std::string* problem) {
    std::string absolute = file::NativePath(path.c_str());
    if (absolute.empty()) {
        if (problem) *problem = "no folder named";
        return false;
    }
    if (absolute[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) {
            if (problem) *problem = "the current folder cannot be read";
            return false;
        }
        absolute = std::string(cwd) + "/" + absolute;
        std::free(cwd);
    }
    auto fail = [&](const std::string& at, const char* why) {
        if (problem) *problem = "'" + at + "' " + why;
        return false;
    };
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(absolute, "is a link");
        if (!S_ISDIR(st.st_mode)) return fail(absolute, "is not a folder");
        if (!TrustedOwner(st.st_uid)) return fail(absolute, "belongs to another user");
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail(absolute, "can be written by other users");
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
        return fail(absolute, "cannot be read");
    }
    // Each folder above it, as far as they exist: whoever may rename an
    // entry there may swap the folder for one of their own.
    std::string above = absolute;
    while (above.size() > 1) {
        const std::size_t cut = above.find_last_of('/');
        above = cut == 0 ? std::string("/") : above.substr(0, cut);
        if (::stat(above.c_str(), &st) != 0) {
            // Not there yet, or a name longer than the system takes.
            if (errno == ENOENT || errno == ENAMETOOLONG) continue;
            return fail(above, "cannot be read");
        }
        if (!S_ISDIR(st.st_mode)) return fail(above, "is not a folder");
        if (!TrustedOwner(st.st_uid)) return fail(above, "belongs to another user");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return fail(above, "can be written by other users");
    }
    return true;
}

bool CheckAccess(const char* path) {
    if (!path || !*path) return false;
    const std::string native = file::NativePath(path);
    struct stat st {};
    // A link is never taken for what it points to, nor a file with a second name.
    if (::fstatat(AT_FDCWD, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return false;
    int want = R_OK | W_OK | (S_ISDIR(st.st_mode) ? X_OK : 0);
    return ::faccessat(AT_FDCWD, native.c_str(), want, AT_EACCESS) == 0;
}

bool GrantAccess(const char* path) {
    struct stat st {};
    int fd = OpenNoFollow(path, &st);
    if (fd < 0) return false;
    bool ok = true;
    if (user::IsAdmin() && ::geteuid() == 0) {
        if (auto desktop = user::DesktopUser()) {
            ok = ::fchownat(fd, "", desktop->uid, desktop->gid, AT_EMPTY_PATH) == 0;
            if (ok && ::fstat(fd, &st) != 0) ok = false;
        }
    }
    mode_t mode = st.st_mode & 07777;
    // chown clears set-id bits; never add them back.
    mode &= ~(S_ISUID | S_ISGID);
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) mode |= S_IXUSR;
    mode &= ~(S_IWGRP | S_IWOTH);
    if (ok && mode != (st.st_mode & 07777)) ok = ChmodFd(fd, mode);
    ::close(fd);
    return ok;
}

bool ResetToOwnerOnly(const char* path) {
    struct stat st {};
    int fd = OpenNoFollow(path, &st);
    if (fd < 0) return false;
    bool ok = true;
    if (st.st_uid != ::geteuid()) ok = ::fchownat(fd, "", ::geteuid(), ::getegid(), AT_EMPTY_PATH) == 0;
    mode_t mode = S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) mode |= S_IXUSR;
    if (ok) ok = ChmodFd(fd, mode);
    ::close(fd);
    return ok;
}

}  // namespace platform::security
