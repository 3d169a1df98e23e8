/*
 * Creates files and folders that only their owner can use, and copies a program into such a file
 * so that it can be run from there. CreateExclusive is the base for Replace and
 * CopyToPrivateExecutable. CreatePrivateFolder makes uniquely named folders under the temporary
 * root, and RemoveStalePrivateFolders later finds them again by the prefix both share. The
 * descriptors returned belong to the caller.
 */
#include "platform/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::private_file {

// O_EXCL makes the open fail when anything already has the name, a dangling symbolic link
// included, so the descriptor always belongs to a file made by this call. A null or empty path
// fails with ENOENT.
int CreateExclusive(const char* path, bool readWrite)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    const int flags = (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do
        fd = ::open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    // The mode is set outright so that no umask widens or narrows it.
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

int Replace(const char* path, bool readWrite)
{
    // A missing file is fine, any other unlink failure stops here. If another process takes the
    // name between the two steps, CreateExclusive fails rather than opening that file.
    if (path && ::unlink(path) != 0 && errno != ENOENT)
        return -1;
    return CreateExclusive(path, readWrite);
}

// O_NOFOLLOW refuses a link only as the last part of the path; links among the parent folders are
// still followed.
int OpenNoFollow(const char* path, bool readWrite)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = ::open(path, (readWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// Changing this prefix leaves folders made under the old one behind, as the clean-up looks for
// this text alone.
constexpr char kPrivatePrefix[] = "crv-elevate.";

std::string TemporaryRoot()
{
    const char* root = std::getenv("TMPDIR");
    return root && *root ? root : "/tmp";
}

}  // namespace

bool CreatePrivateFolder(std::string* path)
{
    std::string pattern = TemporaryRoot() + "/" + kPrivatePrefix + "XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs a writable,
    // NUL-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700.
    if (!::mkdtemp(buffer.data()))
        return false;
    *path = buffer.data();
    return true;
}

// Returns how many folders were removed. The age counts from the folder's last modification and
// must be exceeded: with 3600, a folder exactly 3600 seconds old stays.
int RemoveStalePrivateFolders(long ageSeconds)
{
    const int root = ::open(TemporaryRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return 0;
    // closedir closes the duplicate, while root stays open for the calls that resolve names
    // relative to it.
    DIR* listing = ::fdopendir(::dup(root));
    if (!listing) {
        ::close(root);
        return 0;
    }
    const time_t now = ::time(nullptr);
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof kPrivatePrefix - 1, kPrivatePrefix) != 0)
            continue;
        // Links, folders of other users and folders still young enough are passed over.
        struct stat st {};
        if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid() || now - st.st_mtime <= ageSeconds)
            continue;
        const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        // Only the copies themselves: plain files directly in the folder.
        if (DIR* inside = ::fdopendir(::dup(folder))) {
            while (const dirent* file = ::readdir(inside)) {
                struct stat fst {};
                // The S_ISDIR test also skips "." and "..". A subfolder is left alone, which makes
                // the removal of its parent below fail, and that folder is then not counted.
                if (::fstatat(folder, file->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(fst.st_mode))
                    ::unlinkat(folder, file->d_name, 0);
            }
            ::closedir(inside);
        }
        ::close(folder);
        if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0)
            ++removed;
    }
    ::closedir(listing);
    ::close(root);
    return removed;
}

// The copy has mode 0600 while it is written and becomes executable only once complete. On failure
// the partial file is removed. The descriptor is closed before returning, since Linux refuses to
// execute a file that is open for writing.
bool CopyToPrivateExecutable(int source, const char* path)
{
    const int out = CreateExclusive(path, false);
    if (out < 0)
        return false;
    bool ok = true;
    char chunk[1 << 16];
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset: the copy starts at the first byte wherever the source
        // descriptor stands, and leaves that position unchanged.
        ssize_t n = ::pread(source, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        offset += n;
        // write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
        // remaining 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Kept because close and unlink may change errno before the caller reads it.
    const int saved = errno;
    if (ok)
        ok = ::fchmod(out, 0700) == 0;
    ::close(out);
    if (!ok) {
        ::unlink(path);
        errno = saved;
    }
    return ok;
}

}  // namespace platform::private_file
