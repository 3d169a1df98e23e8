#pragma once
// Placement of new files under temporary names, the records that let the whole
// update be committed at the end or undone, and the clean-up and rollback.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/vaxo/error.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

class ContainerlessReporter;
class FileBufferHandler;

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
    // The install folder every name lies in; shared by all records of one placement object.
    const platform::rooted::Folder* folder = nullptr;
};

class PostWorkArray {
public:
    PostWorkArray(std::string currentPath, std::string installPath, bool useTempForNew, bool earlyCleanup,
                  ContainerlessReporter* reporter);
    ~PostWorkArray();

    // The install folder, opened through its descriptor when it exists; null before.
    const std::shared_ptr<const platform::rooted::Folder>& Folder();
    // Makes the install folder (recorded like any created folder) and opens it.
    Error CreateFolder();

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
    // "cleanup.marker" in the install folder: written (replacing whatever is
    // at its name) or removed.
    bool WriteMarker(const char* text);
    void RemoveMarker();

private:
    void Record(const std::string& a, const std::string& b, bool created);
    // Every record's commit, the undo records in m_undo; the first failure.
    Error CommitAll();
    Error EarlyCleanupLast();
    void DeleteOldFiles();
    bool HasOldFiles() const;

    std::shared_ptr<const platform::rooted::Folder> m_folder;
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

// Deletes leftover temporary files and ".incomp" folders below folder (all of
// it with removeAll), never through a link. Parked old files are left alone.
void CleanFolder(const std::string& folder, bool removeAll);
// Brings a folder an earlier run left part-way back to one build before a run
// plans anything: without its marker, or with "Rollback" in it, the parked old
// files are put back; with "Cleanup" (the commit had begun, every new file was
// complete) the new files take their final names and the parked old files
// go. Then the temporaries go. False when that could not be done; the marker
// then stays.
bool RecoverFolder(const platform::rooted::Folder& folder);
// Writes "cleanup.marker" around the clean-up or rollback. The new files' data
// is on disk before the marker and the commit's renames, and the renames are
// before the old files go. The marker stays when the rollback could not finish.
Error CleanupOrRollback(vaxo_ContainerlessUpdate::PostWorkArray& work, bool cleanup);
// A file, or an empty folder; a missing path counts as deleted.
bool DeletePath(const platform::rooted::Folder* folder, const std::string& path);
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

}  // namespace vaxo
