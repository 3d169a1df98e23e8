#include "platform/security.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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

// The names of a path, the last first (the walk takes them from the back).
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return {out.rbegin(), out.rend()};
}

// No account but the owner has the group, as its own or as a member: a
// folder the user's private group may write (umask 002) is still theirs alone.
bool GroupOfOwnerAlone(gid_t gid, uid_t owner) {
    std::vector<char> buffer(1 << 16);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    for (char** member = found->gr_mem; member && *member; ++member) {
        std::vector<char> account(1 << 14);
        struct passwd pw {};
        struct passwd* user = nullptr;
        if (::getpwnam_r(*member, &pw, account.data(), account.size(), &user) != 0 || !user ||
            user->pw_uid != owner)
            return false;
    }
    // The account list is one shared walk.
    static std::mutex walk;
    std::lock_guard<std::mutex> hold(walk);
    bool alone = true;
    ::setpwent();
    for (;;) {
        struct passwd pw {};
        struct passwd* user = nullptr;
        if (::getpwent_r(&pw, buffer.data(), buffer.size(), &user) != 0 || !user) break;
        if (user->pw_gid == gid && user->pw_uid != owner) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

// Another user could change the folder's entries.
bool OthersMayWrite(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    return (st.st_mode & S_IWGRP) && !GroupOfOwnerAlone(st.st_gid, st.st_uid);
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
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    auto fail = [&](const std::string& at, const char* why) {
        if (problem) *problem = "'" + at + "' " + why;
        return false;
    };
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(absolute, "is a link");
        // A file in its place is the folder's own error, which its creation
        // reports; only the way to it is checked then.
        if (S_ISDIR(st.st_mode)) {
            if (!TrustedOwner(st.st_uid)) return fail(absolute, "belongs to another user");
            if (OthersMayWrite(st)) return fail(absolute, "can be written by other users");
        }
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
        return fail(absolute, "cannot be read");
    }
    // The way to it, from the root down, as the system walks it: whoever may
    // rename an entry of a folder on the way, or owns a link on it, may send
    // the path to a folder of their choice.
    const std::size_t cut = absolute.find_last_of('/');
    std::vector<std::string> todo = Components(absolute.substr(0, cut));
    std::string at = "/";
    if (::stat("/", &st) != 0) return fail(at, "cannot be read");
    if (!TrustedOwner(st.st_uid)) return fail(at, "belongs to another user");
    if (OthersMayWrite(st) && !(st.st_mode & S_ISVTX)) return fail(at, "can be written by other users");
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            const std::size_t up = at.find_last_of('/');
            at = up == 0 ? std::string("/") : at.substr(0, up);
            continue;
        }
        const std::string next = at == "/" ? "/" + name : at + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) {
            // Not there yet, nor anything below it; or a name longer than the
            // system takes.
            if (errno == ENOENT || errno == ENAMETOOLONG) return true;
            return fail(next, "cannot be read");
        }
        if (S_ISLNK(st.st_mode)) {
            if (!TrustedOwner(st.st_uid)) return fail(next, "is a link that belongs to another user");
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || ++links > 40)
                return fail(next, "is a link that cannot be followed");
            target.resize(static_cast<std::size_t>(n));
            if (target[0] == '/') at = "/";
            const std::vector<std::string> more = Components(target);
            todo.insert(todo.end(), more.begin(), more.end());
            continue;
        }
        // Nothing can be made below a file, and the folders above it, which
        // alone could turn it into a folder, have passed.
        if (!S_ISDIR(st.st_mode)) return true;
        if (!TrustedOwner(st.st_uid)) return fail(next, "belongs to another user");
        if (OthersMayWrite(st) && !(st.st_mode & S_ISVTX)) return fail(next, "can be written by other users");
        at = next;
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
