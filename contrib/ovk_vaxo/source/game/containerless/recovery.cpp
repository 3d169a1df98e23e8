#include "recovery.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <ovk/base/file.h>
#include <platform/rooted_folder.h>

#include "game/vaxo/installpath.h"
#include "folderlock.h"
#include "journal.h"
#include "util/log.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
using platform::rooted::Kind;

// The name holds the file the record is about: never a link, and the same
// file when the record knows which.
bool Holds(const platform::rooted::Folder& root, const std::string& path, uint64_t inode, Kind* kind = nullptr)
{
    platform::rooted::Status st;
    if (!root.Stat(path, &st) || st.kind == Kind::Link || (inode != 0 && st.inode != inode))
        return false;
    if (kind)
        *kind = st.kind;
    return true;
}

bool HoldsFile(const platform::rooted::Folder& root, const std::string& path, uint64_t inode)
{
    Kind kind = Kind::Other;
    return inode != 0 && Holds(root, path, inode, &kind) && kind == Kind::File;
}

void RemoveTemporary(const platform::rooted::Folder& root, const std::string& path)
{
    platform::rooted::Status st;
    if (root.Stat(path, &st) && st.kind == Kind::File)
        root.RemoveFile(path);
}

bool Move(const platform::rooted::Folder& root, const std::string& from, const std::string& to)
{
    if (root.Rename(from, to))
        return true;
    VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't put back the file - %s", to);
    return false;
}

// The latest change first: new files leave their names, folders made go
// when empty, parked content comes back, temporaries go.
bool Undo(const platform::rooted::Folder& root, const std::vector<JournalRecord>& records)
{
    bool ok = true;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const JournalRecord& r = *it;
        switch (r.kind) {
        case JournalRecord::PLACED:
            if (HoldsFile(root, r.path, r.inode) && !root.RemoveFile(r.path))
                ok = false;
            break;
        case JournalRecord::PARKED:
            if (Holds(root, r.path, r.inode))
                ok = Move(root, r.path, r.other) && ok;
            break;
        case JournalRecord::FOLDER:
            root.RemoveFolder(r.path);
            break;
        case JournalRecord::TEMP:
            RemoveTemporary(root, r.path);
            break;
        case JournalRecord::COMMITTED:
            break;
        }
    }
    return ok;
}

// In order: what is still at a name to be parked moves aside, each new file
// not yet in place takes its name; then the parked content and the
// temporaries go.
bool Finish(const platform::rooted::Folder& root, const std::vector<JournalRecord>& records)
{
    bool ok = true;
    for (const JournalRecord& r : records) {
        if (r.kind == JournalRecord::PARKED && r.inode != 0 && Holds(root, r.other, r.inode))
            ok = Move(root, r.other, r.path) && ok;
        else if (r.kind == JournalRecord::PLACED && HoldsFile(root, r.other, r.inode))
            ok = Move(root, r.other, r.path) && ok;
    }
    if (!ok)
        return false;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->kind == JournalRecord::PARKED && Holds(root, it->path, it->inode) && !root.RemoveTree(it->path))
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Cleanup: Couldn't delete the old file - %s", it->path);
        else if (it->kind == JournalRecord::TEMP)
            RemoveTemporary(root, it->path);
    }
    return true;
}

// The marker's whole text; empty when there is none or nothing could be read.
std::string ReadMarker(const platform::rooted::Folder& root, bool* present)
{
    platform::rooted::Status st;
    *present = root.Stat(MARKER_NAME, &st) || errno != ENOENT;
    const int fd = root.OpenFile(MARKER_NAME, false);
    if (fd < 0)
        return std::string();
    char text[16] = {};
    const long n = ovk_read(fd, text, sizeof(text));
    ovk_close(fd);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
}

// Walks a folder through its descriptor (never into a link), deleting what
// CleanFolder deletes.
void Walk(const platform::rooted::Folder& root, const std::string& folder, bool removeAll)
{
    std::vector<platform::rooted::Entry> entries;
    if (!root.List(folder, &entries))
        return;
    for (const auto& entry : entries) {
        char child[kPathBufferSize];
        if (!PathOps::Combine(child, folder.c_str(), entry.name.c_str()))
            continue;
        const std::string path = child;
        if (entry.kind == Kind::Folder) {
            const bool all = removeAll || entry.name == ".incomp";
            Walk(root, path, all);
            if (all)
                root.RemoveFolder(path);
        } else if (removeAll) {
            root.RemoveFile(path);
        }
    }
}

}  // namespace

bool RecoverFolder(const platform::rooted::Folder& root)
{
    std::vector<JournalRecord> records;
    bool journal = false;
    const bool readable = ReadJournal(root, &records, &journal);
    bool marker = false;
    ReadMarker(root, &marker);
    if (!journal && !marker)
        return true;
    // Until every name of the build was in place each parked file is there
    // to go back: the run is undone, whatever the marker says. After that
    // the commit is finished.
    const bool forward = std::any_of(records.begin(), records.end(), [](const JournalRecord& r) {
        return r.kind == JournalRecord::COMMITTED;
    });
    if (readable && !records.empty()) {
        VAXO_LOGA(LOG_INFO, CATEGORY, "Recovering the folder after an interrupted run - %s",
                  forward ? "commit" : "rollback");
        if (!(forward ? Finish(root, records) : Undo(root, records)))
            return false;
    }
    // The journal goes first: a marker without one lists nothing to do.
    if (journal && !root.RemoveFile(JOURNAL_NAME) && errno != ENOENT)
        return false;
    if (marker && !root.RemoveFile(MARKER_NAME) && errno != ENOENT)
        return false;
    return true;
}

bool RecoverIdleFolder(const std::string& path)
{
    std::shared_ptr<const platform::rooted::Folder> root = platform::rooted::Folder::Open(path);
    if (!root)
        return errno == ENOENT;
    Error e = E_SUCCESS;
    const auto lock = FolderLock::Acquire(root, [] { return true; }, &e);
    if (!lock)
        return e == E_CANCEL;
    return RecoverFolder(*root);
}

void CleanFolder(const std::string& folder, bool removeAll)
{
    const auto root = platform::rooted::Folder::Open(folder);
    if (root)
        Walk(*root, root->Path(), removeAll);
}

}  // namespace vaxo
