#pragma once
// Placement of new files under temporary names, the records that let the whole
// update be committed at the end or undone, and the clean-up and rollback.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/vaxo/error.h"
#include "recovery.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

class ContainerlessReporter;
class FileBufferHandler;
class FolderLock;
class RunJournal;
struct JournalRecord;

namespace vaxo_ContainerlessUpdate {

// A strategy and, made by it, one record of a step: name A is the final name
// (empty for a created folder), name B the other name.
class IPostWork {
public:
    virtual ~IPostWork() = default;
    virtual std::unique_ptr<IPostWork> MakeRecord(const std::string& a, const std::string& b, bool created) const = 0;
    // The target a copy of an old file goes to; empty: the final path.
    virtual std::string GetCopyTarget(const std::string& finalPath) const = 0;
    // The target a new file is written to; may move the old file aside first
    // (recorded in pending, *moved set).
    virtual Error GetWriteTarget(const std::string& oldPath, const std::string& finalPath, std::string* target,
                                 std::vector<std::unique_ptr<IPostWork>>& pending, bool* moved) const = 0;
    virtual Error Commit(std::vector<std::unique_ptr<IPostWork>>& undo) = 0;
    virtual Error EarlyCleanup(bool* done) = 0;
    bool Rollback();
    Error CommitRecord(std::vector<std::unique_ptr<IPostWork>>& undo);

    std::string nameA;
    std::string nameB;
    bool created = false;
    bool sameFolder = false;
    // Name B holds the old content of name A, moved aside: the commit leaves
    // it, the rollback moves it back, the clean-up deletes it.
    bool parked = false;
    // The file at name B the run wrote (0: not known); nothing else takes name A.
    uint64_t inode = 0;
    // Where the commit parks what stands at name A, chosen and recorded before it begins.
    std::string aside;
    // The install folder every name lies in and the run's journal; shared by
    // all records of one placement object.
    const platform::rooted::Folder* folder = nullptr;
    RunJournal* journal = nullptr;
};

class PostWorkArray {
public:
    PostWorkArray(std::string currentPath, std::string installPath, bool useTempForNew, bool earlyCleanup,
                  ContainerlessReporter* reporter);
    ~PostWorkArray();

    // The install folder, opened through its descriptor when it exists; null
    // before. Opening it waits for the folder's lock, then brings back to one
    // build what an earlier run left and starts this run's journal.
    const std::shared_ptr<const platform::rooted::Folder>& Folder();
    // Opens the install folder when it exists (see Folder); the lock's wait
    // ends early when stop answers true. E_SUCCESS also when there is none yet.
    Error Begin(std::function<bool()> stop);
    // Makes the install folder (recorded like any created folder) and opens it.
    Error CreateFolder();
    // A new temporary name for finalPath, recorded before anything is made there.
    Error NewTempName(const std::string& finalPath, std::string* name);
    // A failure of the run's file calls came from a full disk or quota.
    bool DiskFull() const { return m_diskFull; }

    Error MakeFolders(const std::string& path);
    // Moves the finished file of handler into place for finalPath. modeGiven:
    // the file has its installed mode already.
    Error PlaceFile(const std::string& oldPath, const std::string& finalPath, FileBufferHandler& handler,
                    bool modeGiven = false);
    Error CopyFile(FileBufferHandler& oldFile, const std::string& finalPath);
    Error RemoveFile(const std::string& path);
    Error Cleanup();
    // The pending list unless another is given.
    Error Rollback(std::vector<std::unique_ptr<IPostWork>>* list = nullptr);

    const std::string& InstallPath() const { return m_installPath; }
    size_t PendingCount() const { return m_pending.size(); }
    // "cleanup.marker" in the install folder: written whole (replacing
    // whatever is at its name), or removed.
    Error WriteMarker(const char* text);
    void RemoveMarker();
    // Records what the commit will park and place, in the order it will, before it begins.
    Error JournalCommit();
    // Writes records to the journal and empties them.
    Error AppendCommitRecords(std::vector<JournalRecord>& records);
    // The run is over: its journal, then its marker, go.
    void Finish();
    // The journal and the marker stay for the next run to recover from.
    void KeepRecords() { m_keepRecords = true; }
    // Notes a failure's cause and gives it back: E_DISK_FULL when errno says
    // the disk is full, else fallback (Failed); e itself (Note).
    Error Failed(Error fallback);
    Error Note(Error e);

private:
    void Record(const std::string& a, const std::string& b, bool created, uint64_t inode = 0);
    Error Open();
    // Moves what stands at path (not a folder, not a link) aside, recorded first.
    Error ParkInTheWay(const std::string& path);
    // The records the commit acts on, in its order: removals, then the rest from the last.
    std::vector<IPostWork*> CommitOrder() const;
    // Every record's commit, the undo records in m_undo; the first failure.
    Error CommitAll();
    Error EarlyCleanupLast();
    void DeleteOldFiles();
    bool HasOldFiles() const;

    std::shared_ptr<const platform::rooted::Folder> m_folder;
    std::unique_ptr<FolderLock> m_lock;
    std::unique_ptr<RunJournal> m_journal;
    std::function<bool()> m_stop;
    // Opening the folder failed other than for want of it.
    Error m_openError = E_SUCCESS;
    bool m_diskFull = false;
    bool m_keepRecords = false;
    std::unique_ptr<IPostWork> m_strategy;
    std::vector<std::unique_ptr<IPostWork>> m_pending;
    std::vector<std::unique_ptr<IPostWork>> m_undo;
    std::string m_currentPath;
    std::string m_installPath;
    bool m_sameFolder;
    bool m_useTempForNew = true;
    bool m_earlyCleanup;
    ContainerlessReporter* m_reporter;
};

}  // namespace vaxo_ContainerlessUpdate

// Writes "cleanup.marker" around the clean-up or rollback. The new files' data
// and the commit's journal are on disk before the marker, the marker before
// the commit's renames, and the renames before the old files go; a marker
// that cannot be written whole rolls the run back before anything is parked.
// Journal and marker stay when the rollback could not finish.
Error CleanupOrRollback(vaxo_ContainerlessUpdate::PostWorkArray& work, bool cleanup);
// A file, or an empty folder (with everything in it when parked); a missing path counts as deleted.
bool DeletePath(const platform::rooted::Folder* folder, const std::string& path, bool parked = false);
// Gives an open file its installed mode: 0755 for programs (by name or by
// their first bytes, read at the file's start), 0644 otherwise, never the
// private mode of a temporary.
bool SetInstalledMode(int fd, const std::string& finalName);

// While it lives, a thread puts what the folder's file system has written on
// disk every little while, so that the sync before the commit finds little
// left; the commit's own syncs are unchanged. Its end does not wait for a
// sync under way: the thread finishes that on its own.
class WriteBehind {
public:
    explicit WriteBehind(std::shared_ptr<const platform::rooted::Folder> folder);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Bytes just written to an open file: the thread starts writing them to
    // disk soon, through a handle of its own, so the caller never waits on
    // the disk. Dropped when many are waiting; the syncs take those bytes.
    void StartWriteBack(int fd, uint64_t offset, uint64_t size) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Benchmark seam: false leaves out every sync of the placement (the reference
// that shows what putting the data on disk costs).
void SetDiskSyncForTesting(bool enabled);
// Test seam: a rename for which fault answers true fails (EXDEV). Null clears it.
void SetRenameFaultForTesting(std::function<bool(const std::string& from, const std::string& to)> fault);
// Test seam: the placement's status call of a path for which fault answers
// true fails (ELOOP), as when a folder on the way is swapped for a link.
void SetStatFaultForTesting(std::function<bool(const std::string& path)> fault);

}  // namespace vaxo
