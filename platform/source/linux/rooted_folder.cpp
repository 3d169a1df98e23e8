/*
 * Carries out file operations beneath one open folder. Relative turns a caller's path into one
 * without empty, "." or ".." components, Locate splits off the last name, and Reach opens the
 * folders before it one component at a time, refusing links. The operation then runs on that
 * folder's descriptor plus the last name, so swapping a folder on the way afterwards does not
 * redirect it. Reached folders are shared through m_held under m_heldMutex and are compared by
 * device and inode before reuse.
 */
#include "platform/rooted_folder.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::rooted {

namespace {

// O_NOFOLLOW guards just the last component of a path, which suffices because these flags are used
// with one name at a time, relative to an open parent.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Repeats a call that a signal interrupted. The callable may run several times, so it must not
// consume its captures; errno from the last try is left for the caller.
template <class F>
int NoIntr(F call)
{
    int r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

Kind KindOf(mode_t mode);

// The kind comes from the mode alone, so a link is reported as a link only if the caller's stat
// did not follow it. The time keeps whole seconds.
void Fill(const struct stat& st, Status* out)
{
    out->kind = KindOf(st.st_mode);
    out->size = static_cast<std::uint64_t>(st.st_size);
    out->modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->inode = static_cast<std::uint64_t>(st.st_ino);
}

Kind KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return Kind::File;
    if (S_ISDIR(mode))
        return Kind::Folder;
    if (S_ISLNK(mode))
        return Kind::Link;
    return Kind::Other;
}

// Checks the half-open range [start, end) of text. Only the exact names "." and ".." are refused,
// so "..." and ".x" pass; an empty range, as between the slashes of "a//b", does not.
bool ValidComponent(const std::string& text, size_t start, size_t end)
{
    const size_t n = end - start;
    if (n == 0)
        return false;
    if (n == 1 && text[start] == '.')
        return false;
    return !(n == 2 && text[start] == '.' && text[start + 1] == '.');
}

// A new private file under the folder fd; -1 with errno set.
int CreateAt(int fd, const std::string& leaf, bool readWrite)
{
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link, so the file is one
    // this call made.
    const int out = NoIntr([&] {
        return ::openat(fd, leaf.c_str(), (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    });
    // The mode is set outright so that no umask widens or narrows it.
    if (out >= 0)
        ::fchmod(out, 0600);
    return out;
}

}  // namespace

// Folders below this one kept open at most: a build spread over more folders
// opens the rest again as it goes.
constexpr size_t kHeldLimit = 64;

// Owns the descriptor and closes it when the last shared_ptr goes, whether that is the one in
// m_held or one in a Location. Device and inode are those seen at opening, for Reach to compare
// with what the name stands for later.
struct Folder::Held {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    ~Held()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The folder holding a final name (null: this folder itself), kept open while
// the location lives even if the folder is let go meanwhile.
struct Folder::Location {
    std::shared_ptr<const Held> held;
    // Borrowed, not closed here: either the Folder's own descriptor or held->fd.
    int fd = -1;
    // The relative path of that folder, empty for this folder itself.
    std::string folder;
    std::string leaf;
    // The relative path of the name itself.
    std::string Path() const { return folder.empty() ? leaf : folder + "/" + leaf; }
};

std::unique_ptr<Folder> Folder::Open(const std::string& path)
{
    std::string own = path;
    // Trailing slashes go because Relative compares this text as a prefix: "/srv/data//" is kept
    // as "/srv/data", while "/" stays whole.
    while (own.size() > 1 && own.back() == '/')
        own.pop_back();
    if (own.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Without O_NOFOLLOW, unlike the folders below: the root itself may be named through a link.
    const int fd = NoIntr([&] { return ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Folder>(new Folder(fd, std::move(own)));
}

Folder::Folder(int descriptor, std::string path) : m_descriptor(descriptor), m_path(std::move(path)) {}

Folder::~Folder()
{
    ::close(m_descriptor);
}

// Accepts a relative path or an absolute one that begins with m_path, and yields the part below
// the root, empty for the root itself. This is a check on the text alone; links are dealt with
// when the folders are opened. The output is written only on success.
bool Folder::Relative(const std::string& path, std::string* relative) const
{
    // The system ends a name at its first NUL: "..\0/x" would be the folder above's x.
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    std::string rest;
    if (path.empty() || path[0] != '/') {
        rest = path;
    } else {
        const bool bare = m_path == "/";
        const size_t prefix = bare ? 1 : m_path.size() + 1;
        // The character after the prefix must be a slash, or a sibling would pass. With m_path
        // "/srv/data" (9 characters, prefix 10), "/srv/data/a" gives "a", but "/srv/database" has
        // 'b' at index 9 and is refused. A root of "/" already ends in its slash, hence the bare
        // case.
        if (path.compare(0, m_path.size(), m_path) != 0 || (!bare && path.size() > m_path.size() && path[m_path.size()] != '/')) {
            errno = EINVAL;
            return false;
        }
        rest = path.size() > prefix ? path.substr(prefix) : std::string();
    }
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (!ValidComponent(rest, start, end)) {
            errno = EINVAL;
            return false;
        }
        start = end + 1;
    }
    *relative = std::move(rest);
    return true;
}

bool Folder::Contains(const std::string& path) const
{
    std::string relative;
    return Relative(path, &relative);
}

// Walks a non-empty relative path from the root, opening or reusing a folder per component. For
// "a/b" the first round has prefix and name "a"; the second has prefix "a/b", the key in m_held,
// and name "b", looked up in the descriptor of "a". The local at keeps the parent open even if
// another thread empties the map.
bool Folder::Reach(const std::string& relative, std::shared_ptr<const Held>* out) const
{
    std::shared_ptr<const Held> at;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string prefix = relative.substr(0, end);
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        const int parent = at ? at->fd : m_descriptor;
        std::shared_ptr<const Held> held;
        {
            std::lock_guard<std::mutex> lock(m_heldMutex);
            const auto it = m_held.find(prefix);
            if (it != m_held.end())
                held = it->second;
        }
        if (held) {
            // Still the same folder at that name: not a link, not another folder.
            struct stat st{};
            // The name is looked up in the parent just verified, so a match here extends a chain
            // checked from the root down.
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == held->device && st.st_ino == held->inode) {
                at = std::move(held);
                continue;
            }
            // What was held at this name is stale, and so is what was held below it. Forget locks
            // m_heldMutex itself, so the lock above must already be released.
            Forget(prefix);
        }
        const int next = NoIntr([&] { return ::openat(parent, name.c_str(), kFolderFlags); });
        if (next < 0) {
            int saved = errno;
            // The kernel reports a link opened this way as "not a folder": say which it is.
            struct stat st{};
            if (saved == ENOTDIR && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                saved = ELOOP;
            errno = saved;
            return false;
        }
        at = Hold(prefix, next);
        if (!at)
            return false;
    }
    *out = std::move(at);
    return true;
}

// Takes over fd: once it is stored in held, the early return closes it as well, so callers must
// not close it after this call.
std::shared_ptr<const Folder::Held> Folder::Hold(const std::string& relative, int fd) const
{
    auto held = std::make_shared<Held>();
    held->fd = fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return nullptr;
    held->device = st.st_dev;
    held->inode = st.st_ino;
    std::lock_guard<std::mutex> lock(m_heldMutex);
    // The whole map is dropped rather than one entry chosen. Walks in progress are unaffected,
    // since their own shared_ptr keeps the descriptor open.
    if (m_held.size() >= kHeldLimit)
        m_held.clear();
    m_held[relative] = held;
    return held;
}

void Folder::Forget(const std::string& relative) const
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    // Keys sharing the text prefix are adjacent in the ordered map but are not all below the
    // folder. Forgetting "a" visits "a", "a-b" and "a/c": the first and last go, while "a-b" stays
    // because its next character is not a slash.
    for (auto it = m_held.lower_bound(relative);
         it != m_held.end() && it->first.compare(0, relative.size(), relative) == 0;) {
        if (it->first.size() == relative.size() || it->first[relative.size()] == '/')
            it = m_held.erase(it);
        else
            ++it;
    }
}

// Splits "a/b/c.txt" into the reached folder "a/b" and the leaf "c.txt". The leaf is not looked
// up, so it need not exist and may be a link; each caller decides how to treat it.
bool Folder::Locate(const std::string& path, Location* out, const Location* near) const
{
    std::string relative;
    if (!Relative(path, &relative))
        return false;
    // The root has no name inside itself, so it cannot be created, renamed or removed through
    // here.
    if (relative.empty()) {
        errno = EINVAL;
        return false;
    }
    const size_t slash = relative.rfind('/');
    out->held.reset();
    out->fd = m_descriptor;
    out->folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    out->leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (out->folder.empty())
        return true;
    // A second name in the same folder as a first, just reached.
    if (near && near->folder == out->folder) {
        out->held = near->held;
        out->fd = near->fd;
        return true;
    }
    if (!Reach(out->folder, &out->held))
        return false;
    out->fd = out->held->fd;
    return true;
}

bool Folder::Stat(const std::string& path, Status* out) const
{
    std::string relative;
    if (!Relative(path, &relative))
        return false;
    struct stat st{};
    // Locate refuses the root, so it is examined through its own descriptor.
    if (relative.empty()) {
        if (::fstat(m_descriptor, &st) != 0)
            return false;
    } else {
        Location at;
        if (!Locate(relative, &at))
            return false;
        if (::fstatat(at.fd, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    }
    Fill(st, out);
    return true;
}

// Describes the opened object itself, even if its name has since been moved or given to another
// file.
bool StatOpen(int fd, Status* out)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return false;
    Fill(st, out);
    return true;
}

int Folder::OpenFile(const std::string& path, bool readWrite) const
{
    Location at;
    if (!Locate(path, &at))
        return -1;
    // Non-blocking so that a pipe planted at the name cannot stall the open.
    const int fd = NoIntr([&] {
        return ::openat(at.fd, at.leaf.c_str(), (readWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0)
        return -1;
    struct stat st{};
    // The type is checked on the descriptor, not by name beforehand, so the file tested is the
    // file returned. Folders, pipes and devices end as EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int Folder::CreateFile(const std::string& path, bool readWrite) const
{
    Location at;
    return !Locate(path, &at) ? -1 : CreateAt(at.fd, at.leaf, readWrite);
}

int Folder::ReplaceFile(const std::string& path, bool readWrite) const
{
    Location at;
    if (!Locate(path, &at))
        return -1;
    // Removing the name first leaves the old contents to those who have them open, and removes a
    // link rather than its target. For a moment the name does not exist; if someone else takes it
    // then, the exclusive creation fails.
    if (::unlinkat(at.fd, at.leaf.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    return CreateAt(at.fd, at.leaf, readWrite);
}

bool Folder::MakeFolder(const std::string& path) const
{
    Location at;
    if (!Locate(path, &at))
        return false;
    if (::mkdirat(at.fd, at.leaf.c_str(), 0755) != 0)
        return false;
    // Set outright: the umask neither widens nor narrows it.
    const int fd = NoIntr([&] { return ::openat(at.fd, at.leaf.c_str(), kFolderFlags); });
    // The folder has been made by now, so failing to open it is not reported as a failure.
    if (fd < 0)
        return true;
    ::fchmod(fd, 0755);
    // Held for the files about to be made in it.
    Hold(at.Path(), fd);
    return true;
}

bool Folder::RemoveFolder(const std::string& path) const
{
    Location at;
    if (!Locate(path, &at))
        return false;
    if (::unlinkat(at.fd, at.leaf.c_str(), AT_REMOVEDIR) != 0)
        return false;
    Forget(at.Path());
    return true;
}

bool Folder::RemoveFile(const std::string& path) const
{
    Location at;
    if (!Locate(path, &at))
        return false;
    return ::unlinkat(at.fd, at.leaf.c_str(), 0) == 0;
}

bool Folder::Rename(const std::string& from, const std::string& to) const
{
    return RenameAt(from, to, 0);
}

bool Folder::RenameNew(const std::string& from, const std::string& to) const
{
    return RenameAt(from, to, RENAME_NOREPLACE);
}

bool Folder::Exchange(const std::string& first, const std::string& second) const
{
    if (RenameAt(first, second, RENAME_EXCHANGE))
        return true;
    if (errno == EINVAL || errno == ENOSYS)
        errno = ENOTSUP;
    return false;
}

bool Folder::RenameAt(const std::string& from, const std::string& to, unsigned flags) const
{
    Location a;
    Location b;
    if (!Locate(from, &a) || !Locate(to, &b, &a))
        return false;
    if (::renameat2(a.fd, a.leaf.c_str(), b.fd, b.leaf.c_str(), flags) != 0)
        return false;
    // A folder moved away is opened anew under its new name.
    Forget(a.Path());
    return true;
}

bool Folder::List(const std::string& path, std::vector<Entry>* out) const
{
    std::string relative;
    if (!Relative(path, &relative))
        return false;
    int fd;
    if (relative.empty()) {
        // Opening "." gives a separate read position; a duplicate of m_descriptor would share its
        // position between listings.
        fd = NoIntr([&] { return ::openat(m_descriptor, ".", kFolderFlags); });
    } else {
        Location at;
        if (!Locate(relative, &at))
            return false;
        fd = NoIntr([&] { return ::openat(at.fd, at.leaf.c_str(), kFolderFlags); });
    }
    if (fd < 0)
        return false;
    // On success the stream owns fd, and closedir closes it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    out->clear();
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry;
        entry.name = name;
        switch (d->d_type) {
        case DT_REG:
            entry.kind = Kind::File;
            break;
        case DT_DIR:
            entry.kind = Kind::Folder;
            break;
        case DT_LNK:
            entry.kind = Kind::Link;
            break;
        // Some file systems do not report a type while listing, so the entry is asked directly.
        // One that vanished meanwhile becomes Other.
        case DT_UNKNOWN: {
            struct stat st{};
            entry.kind = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? KindOf(st.st_mode)
                                                                                          : Kind::Other;
            break;
        }
        default:
            entry.kind = Kind::Other;
        }
        out->push_back(std::move(entry));
    }
    ::closedir(dir);
    return true;
}

bool Folder::Sync() const
{
    // Flushes the whole file system that holds the folder, not just this tree.
    return ::syncfs(m_descriptor) == 0;
}

// Something already missing counts as removed. Links are unlinked, not entered. List has closed
// its stream before the recursion starts, so nested levels do not each keep one open.
bool Folder::RemoveTree(const std::string& path) const
{
    Status st;
    if (!Stat(path, &st))
        return errno == ENOENT;
    if (st.kind != Kind::Folder)
        return RemoveFile(path);
    std::vector<Entry> entries;
    if (!List(path, &entries))
        return false;
    bool ok = true;
    for (const Entry& entry : entries) {
        const std::string child = path + "/" + entry.name;
        // The removal stands left of "&& ok" so that it still runs after an earlier failure; the
        // remaining entries are tried, and the folder itself is left if one failed.
        ok = (entry.kind == Kind::Folder ? RemoveTree(child) : RemoveFile(child)) && ok;
    }
    return ok && RemoveFolder(path);
}

}  // namespace platform::rooted
