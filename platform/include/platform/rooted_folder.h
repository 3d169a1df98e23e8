#pragma once
// A folder reached through its own descriptor, and the file operations below
// it that never follow a symbolic link: every folder on the way is opened
// without following one, and each call acts on the final name itself (a link
// there is a name like any other: removed, replaced or reported, never
// followed). A link put in place while the work runs changes nothing.
//
// The folders on the way are opened once and their descriptors kept (a
// bounded number): each later call checks with one status call per folder
// that the name still leads to the same folder, so a folder swapped for a
// link or another folder is seen at the next call, as if opened anew.
//
// Paths given to it are relative to the folder ("a/b.bin"), or full texts that
// begin with the folder's own path and a "/". A path with an empty, "." or
// ".." component, a NUL byte, or one outside the folder, fails with EINVAL.
// Failures return false or -1 with errno set: ELOOP when a link stands where a
// folder is needed on the way, ENOTDIR when a file does.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::rooted {

enum class Kind { File, Folder, Link, Other };

struct Status {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    // Seconds since 1970-01-01 UTC.
    std::int64_t modified = 0;
    // Which file it is: the same pair names the same file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The identity of an open file, as Stat gives it for a name.
bool StatOpen(int fd, Status* out);

struct Entry {
    std::string name;
    Kind kind = Kind::Other;
};

class Folder {
public:
    // Opens an existing folder (its own path may pass through links: those
    // are the caller's choice); null with errno set on failure.
    static std::unique_ptr<Folder> Open(const std::string& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The path the folder was opened by, without a trailing "/".
    const std::string& Path() const { return m_path; }
    // The relative form of path, false (EINVAL) when it is not below the folder.
    bool Relative(const std::string& path, std::string* relative) const;
    // True for the folder's own path and everything below it.
    bool Contains(const std::string& path) const;

    // The status of the final name itself; ENOENT when it or a folder on the way is missing.
    bool Stat(const std::string& path, Status* out) const;
    // An existing regular file (never a link, pipe or device); -1 otherwise.
    int OpenFile(const std::string& path, bool readWrite) const;
    // A new private file (mode 0600); EEXIST when any name stands there.
    int CreateFile(const std::string& path, bool readWrite) const;
    // Removes a file or a link at path, then creates a new private file.
    int ReplaceFile(const std::string& path, bool readWrite) const;
    // One folder, mode 0755; EEXIST when any name stands there.
    bool MakeFolder(const std::string& path) const;
    // An empty folder; a link or a file is refused (ENOTDIR).
    bool RemoveFolder(const std::string& path) const;
    // A file or a link (never what it points to); a folder is refused.
    bool RemoveFile(const std::string& path) const;
    // Renames from to to, replacing a file or link at to in one step.
    bool Rename(const std::string& from, const std::string& to) const;
    // Renames from to to only when no name stands at to (EEXIST otherwise).
    bool RenameNew(const std::string& from, const std::string& to) const;
    // Trades the two names in one step; ENOTSUP where the file system cannot.
    bool Exchange(const std::string& a, const std::string& b) const;
    // The names in a folder ("." and ".." left out), with the kind of each name itself.
    bool List(const std::string& path, std::vector<Entry>* out) const;
    // Puts every written byte and name change of the file system holding the
    // folder on disk.
    bool Sync() const;
    // Removes a folder with everything below it, never through a link (a
    // link inside is removed itself); a missing path counts as removed.
    bool RemoveTree(const std::string& path) const;

private:
    // The folder holding a path's final name, opened, and that name.
    struct Location;
    // A folder below this one, opened, and which folder it was.
    struct Held;
    Folder(int descriptor, std::string path);
    // The held folder at relative (a path of folders below this one), checked
    // against the name in the folder holding it; opened when not held.
    bool Reach(const std::string& relative, std::shared_ptr<const Held>* out) const;
    // Holds fd, the folder just opened at relative; null (fd closed) on failure.
    std::shared_ptr<const Held> Hold(const std::string& relative, int fd) const;
    // Lets go of the held folder at relative and those below it.
    void Forget(const std::string& relative) const;
    // near: a location just found, whose folder is taken as it is when path
    // lies in the same one.
    bool Locate(const std::string& path, Location* out, const Location* near = nullptr) const;
    bool RenameAt(const std::string& from, const std::string& to, unsigned flags) const;

    int m_descriptor;
    std::string m_path;
    mutable std::mutex m_heldMutex;
    mutable std::map<std::string, std::shared_ptr<const Held>> m_held;
};

}  // namespace platform::rooted
