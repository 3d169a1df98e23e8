#include "placement.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <vector>

#include <ovk/base/file.h>
#include <platform/file.h>
#include <platform/installed_mode.h>
#include <platform/rooted_folder.h>

#include "commitlanes.h"
#include "folderlock.h"
#include "journal.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/installpath.h"
#include "tempname.h"
#include "game/util/folderfiles.h"
#include "util/log.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";
constexpr const char* MARKER = MARKER_NAME;

std::function<bool(const std::string&, const std::string&)> g_renameFault;
std::function<bool(const std::string&)> g_statFault;
// The commit renames on several threads: the fault sees one rename at a time.
std::mutex g_renameFaultMutex;
bool g_sync = true;
// Records from which the commit runs in lanes, folder by folder.
constexpr size_t LANE_RECORDS = 16;
// Journal records of the commit written with one call.
constexpr size_t JOURNAL_BATCH = 512;

bool RenameFault(const std::string& from, const std::string& to)
{
    std::lock_guard<std::mutex> lock(g_renameFaultMutex);
    return g_renameFault(from, to);
}

void SyncFolder(const platform::rooted::Folder* folder)
{
    if (g_sync && folder)
        folder->Sync();
}

enum class Presence { Absent, Present, Unknown };

// Only "no such name" means absent: any other failure of the status call
// (a folder on the way swapped for a link) leaves it unknown.
Presence Look(const platform::rooted::Folder* folder, const std::string& path, platform::rooted::Status* st)
{
    if (g_statFault) {
        std::lock_guard<std::mutex> lock(g_renameFaultMutex);
        if (g_statFault(path)) {
            errno = ELOOP;
            return Presence::Unknown;
        }
    }
    if (StatPath(folder, path, st))
        return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

bool Exists(const platform::rooted::Folder* folder, const std::string& path)
{
    platform::rooted::Status st;
    return StatPath(folder, path, &st);
}

// The file at path is the one the run wrote there (any, when that is not known).
bool IsTheFileWritten(const platform::rooted::Folder* folder, const std::string& path, uint64_t inode)
{
    platform::rooted::Status st;
    if (!StatPath(folder, path, &st) || st.kind != platform::rooted::Kind::File)
        return false;
    return inode == 0 || st.inode == inode;
}

// Records path's content as about to move to aside, on disk before it moves.
Error JournalPark(RunJournal* journal, const std::string& path, const std::string& aside, uint64_t inode)
{
    if (!journal)
        return E_SUCCESS;
    JournalRecord r;
    r.kind = JournalRecord::PARKED;
    r.inode = inode;
    r.path = aside;
    r.other = path;
    Error e = journal->Append(r);
    if (e == E_SUCCESS)
        e = journal->Sync();
    if (e != E_SUCCESS)
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't record the old file in the journal - %s", path);
    return e;
}

bool Move(const platform::rooted::Folder* folder, const std::string& from, const std::string& to)
{
    if (g_renameFault && RenameFault(from, to)) {
        errno = EXDEV;
        return false;
    }
    if (folder)
        return folder->Rename(from, to);
    return ovk_rename(from.c_str(), to.c_str()) == 0;
}

// Move onto a free name only: EEXIST when one stands at to.
bool MoveToFreeName(const platform::rooted::Folder* folder, const std::string& from, const std::string& to)
{
    if (g_renameFault) {
        // Only a rename that would take place meets the fault.
        if (Exists(folder, to)) {
            errno = EEXIST;
            return false;
        }
        if (RenameFault(from, to)) {
            errno = EXDEV;
            return false;
        }
    }
    return folder->RenameNew(from, to);
}

}  // namespace

void SetDiskSyncForTesting(bool enabled)
{
    g_sync = enabled;
}

// Between the write-behind's syncs. Paired runs of a 1 GiB install put 100 ms
// ahead of 250 ms and of 1 s: the disk keeps writing while data arrives,
// and the sync before the commit finds less left.
constexpr auto WRITE_BEHIND_INTERVAL = std::chrono::milliseconds(100);
// Ranges waiting for the thread at most; each holds a handle open.
constexpr size_t WRITE_BACK_QUEUE = 256;

struct WriteBehind::State {
    struct Range {
        int fd;
        uint64_t offset;
        uint64_t size;
    };
    std::shared_ptr<const platform::rooted::Folder> folder;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::vector<Range> ranges;
};

WriteBehind::WriteBehind(std::shared_ptr<const platform::rooted::Folder> folder)
{
    if (!g_sync || !folder)
        return;
    m_state = std::make_shared<State>();
    m_state->folder = std::move(folder);
    std::thread([state = m_state] {
        std::unique_lock<std::mutex> lock(state->mutex);
        auto synced = std::chrono::steady_clock::now();
        while (!state->stop) {
            state->wake.wait_until(lock, synced + WRITE_BEHIND_INTERVAL,
                                   [&] { return state->stop || !state->ranges.empty(); });
            std::vector<State::Range> ranges;
            ranges.swap(state->ranges);
            lock.unlock();
            // Started here, where waiting behind the disk's queue holds up
            // nobody; the sync below waits for them and for the rest.
            for (const State::Range& r : ranges) {
                platform::file::StartWriteBack(r.fd, r.offset, r.size);
                platform::file::Close(r.fd);
            }
            if (std::chrono::steady_clock::now() >= synced + WRITE_BEHIND_INTERVAL) {
                state->folder->Sync();
                synced = std::chrono::steady_clock::now();
            }
            lock.lock();
        }
        for (const State::Range& r : state->ranges)
            platform::file::Close(r.fd);
        state->ranges.clear();
    }).detach();
}

WriteBehind::~WriteBehind()
{
    if (!m_state)
        return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
}

void WriteBehind::StartWriteBack(int fd, uint64_t offset, uint64_t size) const
{
    if (!m_state || fd < 0 || size == 0)
        return;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->stop || m_state->ranges.size() >= WRITE_BACK_QUEUE)
        return;
    const int copy = platform::file::Duplicate(fd);
    if (copy < 0)
        return;
    m_state->ranges.push_back({copy, offset, size});
    m_state->wake.notify_all();
}

void SetRenameFaultForTesting(std::function<bool(const std::string& from, const std::string& to)> fault)
{
    g_renameFault = std::move(fault);
}

void SetStatFaultForTesting(std::function<bool(const std::string& path)> fault)
{
    g_statFault = std::move(fault);
}

namespace vaxo_ContainerlessUpdate {

namespace {

// A record of the same strategy as from.
template <class Strategy>
std::unique_ptr<IPostWork> RecordOf(const IPostWork& from, const std::string& a, const std::string& b, bool created)
{
    auto r = std::make_unique<Strategy>();
    r->nameA = a;
    r->nameB = b;
    r->created = created;
    r->sameFolder = from.sameFolder;
    r->folder = from.folder;
    r->journal = from.journal;
    return r;
}

// New files are written under temporary names; at commit the old file moves
// aside and the new one takes the final name.
class StrategyUseTempForNew final : public IPostWork {
public:
    std::unique_ptr<IPostWork> MakeRecord(const std::string& a, const std::string& b, bool isCreated) const override
    {
        return RecordOf<StrategyUseTempForNew>(*this, a, b, isCreated);
    }
    std::string GetCopyTarget(const std::string& finalPath) const override
    {
        return finalPath.empty() ? std::string() : MakeTempName(finalPath);
    }
    Error GetWriteTarget(const std::string&, const std::string& finalPath, std::string* target,
                         std::vector<std::unique_ptr<IPostWork>>&, bool* moved) const override
    {
        *moved = false;
        *target = finalPath.empty() ? std::string() : MakeTempName(finalPath);
        return E_SUCCESS;
    }
    Error Commit(std::vector<std::unique_ptr<IPostWork>>& undo) override { return CommitRecord(undo); }
    Error EarlyCleanup(bool* done) override
    {
        *done = false;
        if (!IsOwnTempName(nameB) || !sameFolder)
            return E_SUCCESS;
        // One rename over the old file: there is no moment without either.
        if (!IsTheFileWritten(folder, nameB, inode) || !Move(folder, nameB, nameA)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the temp new name into the old name(early cleanup) - %s",
                      nameA);
            return E_FAILURE;
        }
        *done = true;
        return E_SUCCESS;
    }
};

// Old files move aside to parked names and the new files are written under
// their final names.
class StrategyUseTempForOld final : public IPostWork {
public:
    std::unique_ptr<IPostWork> MakeRecord(const std::string& a, const std::string& b, bool isCreated) const override
    {
        return RecordOf<StrategyUseTempForOld>(*this, a, b, isCreated);
    }
    std::string GetCopyTarget(const std::string& finalPath) const override { return finalPath; }
    Error GetWriteTarget(const std::string& oldPath, const std::string& finalPath, std::string* target,
                         std::vector<std::unique_ptr<IPostWork>>& pending, bool* moved) const override
    {
        *moved = false;
        platform::rooted::Status st;
        const Presence old = sameFolder && !oldPath.empty() ? Look(folder, oldPath, &st) : Presence::Absent;
        if (old == Presence::Unknown) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", oldPath);
            return E_FAILURE;
        }
        if (old == Presence::Present) {
            const std::string parkedName = MakeParkedName(oldPath);
            const Error e = JournalPark(journal, oldPath, parkedName, st.inode);
            if (e != E_SUCCESS)
                return e;
            if (!Move(folder, oldPath, parkedName)) {
                VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", oldPath);
                return FileFailure(E_FAILURE);
            }
            auto record = MakeRecord(oldPath, parkedName, false);
            record->parked = true;
            record->inode = st.inode;
            pending.push_back(std::move(record));
            *moved = true;
        }
        *target = finalPath;
        return E_SUCCESS;
    }
    Error Commit(std::vector<std::unique_ptr<IPostWork>>&) override { return E_SUCCESS; }
    Error EarlyCleanup(bool* done) override
    {
        *done = false;
        if (!IsOwnParkedName(nameB) || !sameFolder)
            return E_SUCCESS;
        if (!DeletePath(folder, nameB, true)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the file(early cleanup) - %s", nameA);
            return E_FAILURE;
        }
        *done = true;
        return E_SUCCESS;
    }
};

}  // namespace

bool IPostWork::Rollback()
{
    if (created) {
        if (!DeletePath(folder, nameB)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Rollback: Couldn't delete - %s", nameB);
            return false;
        }
        return true;
    }
    if (!nameB.empty() && !Move(folder, nameB, nameA)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Rollback: Couldn't rename %s > %s", nameB, nameA);
        return false;
    }
    return true;
}

Error IPostWork::CommitRecord(std::vector<std::unique_ptr<IPostWork>>& undo)
{
    if (nameA.empty() || parked)
        return E_SUCCESS;
    // Only the file this run wrote takes a name of the build.
    if (!nameB.empty() && folder && !IsTheFileWritten(folder, nameB, inode)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the new name into the original name - %s", nameB);
        return E_FAILURE;
    }
    // Nothing at the final name (a new file): the new one takes it in one rename.
    if (sameFolder && folder && !nameB.empty()) {
        if (MoveToFreeName(folder, nameB, nameA)) {
            undo.push_back(MakeRecord(nameB, nameA, false));
            return E_SUCCESS;
        }
        if (errno != EEXIST) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the new name into the original name - %s", nameB);
            return FileFailure(E_FAILURE);
        }
    }
    platform::rooted::Status st;
    const Presence old = sameFolder ? Look(folder, nameA, &st) : Presence::Absent;
    if (old == Presence::Unknown) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", nameA);
        return E_FAILURE;
    }
    if (old == Presence::Present) {
        const std::string parkedName = aside.empty() ? MakeParkedName(nameA) : aside;
        if (!Move(folder, nameA, parkedName)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", nameA);
            return FileFailure(E_FAILURE);
        }
        auto record = MakeRecord(nameA, parkedName, false);
        record->parked = true;
        undo.push_back(std::move(record));
    }
    if (!nameB.empty()) {
        if (!Move(folder, nameB, nameA)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the new name into the original name - %s", nameB);
            return FileFailure(E_FAILURE);
        }
        undo.push_back(MakeRecord(nameB, nameA, false));
    }
    return E_SUCCESS;
}

PostWorkArray::PostWorkArray(std::string currentPath, std::string installPath, bool useTempForNew,
                             bool earlyCleanup, ContainerlessReporter* reporter)
    : m_currentPath(std::move(currentPath)),
      m_installPath(std::move(installPath)),
      m_sameFolder(m_currentPath == m_installPath),
      m_earlyCleanup(earlyCleanup),
      m_reporter(reporter)
{
    m_useTempForNew = useTempForNew;
    if (useTempForNew)
        m_strategy = std::make_unique<StrategyUseTempForNew>();
    else
        m_strategy = std::make_unique<StrategyUseTempForOld>();
    m_strategy->sameFolder = m_sameFolder;
}

PostWorkArray::~PostWorkArray()
{
    // A run that ended before its clean-up or rollback made no change that
    // its records would be needed for; one whose rollback failed keeps them.
    if (!m_keepRecords)
        Finish();
}

const std::shared_ptr<const platform::rooted::Folder>& PostWorkArray::Folder()
{
    if (!m_folder && m_openError == E_SUCCESS)
        m_openError = Open();
    return m_folder;
}

Error PostWorkArray::Open()
{
    std::shared_ptr<const platform::rooted::Folder> folder = platform::rooted::Folder::Open(m_installPath);
    if (!folder)
        return errno == ENOENT ? E_SUCCESS : Failed(E_IO_ERROR);
    Error e = E_SUCCESS;
    m_lock = FolderLock::Acquire(folder, m_stop, &e);
    if (!m_lock)
        return Note(e);
    // Under the lock: no other run changes the folder meanwhile.
    if (!RecoverFolder(*folder)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't bring the folder back to one build - %s", m_installPath);
        return E_FAILURE;
    }
    m_journal = RunJournal::Start(folder, &e);
    if (!m_journal) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't create the journal of the update - %s/%s", m_installPath,
                  JOURNAL_NAME);
        return Note(e);
    }
    m_folder = std::move(folder);
    m_strategy->folder = m_folder.get();
    m_strategy->journal = m_journal.get();
    return E_SUCCESS;
}

Error PostWorkArray::Begin(std::function<bool()> stop)
{
    m_stop = std::move(stop);
    Folder();
    return m_openError;
}

Error PostWorkArray::Failed(Error fallback)
{
    return Note(FileFailure(fallback));
}

Error PostWorkArray::Note(Error e)
{
    if (e == E_DISK_FULL)
        m_diskFull = true;
    return e;
}

Error PostWorkArray::NewTempName(const std::string& finalPath, std::string* name)
{
    *name = MakeTempName(finalPath);
    if (!m_journal)
        return E_SUCCESS;
    JournalRecord r;
    r.kind = JournalRecord::TEMP;
    r.path = *name;
    const Error e = m_journal->Append(r);
    if (e != E_SUCCESS)
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't record the temporary in the journal - %s", *name);
    return Note(e);
}

Error PostWorkArray::CreateFolder()
{
    if (Folder())
        return E_SUCCESS;
    if (m_openError != E_SUCCESS)
        return m_openError;
    if (m_installPath.empty())
        return E_INVALID_ARGUMENT;
    if (m_installPath.size() + 1 >= kPathBufferSize)
        return E_INVALID_PATH;
    // Above the install folder the path is the caller's: it is made as given.
    const std::string path = m_installPath + "/";
    size_t start = 0;
    if (path.size() >= 3 && path[1] == ':' && path[2] == '/')
        start = 3;
    while (start < path.size() && path[start] == '/')
        ++start;
    for (size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        ovk_stat_t st{};
        if (ovk_stat(part.c_str(), &st) == 0) {
            if (!(st.mode & kOvkStatFolder))
                return E_EXISTS;
            continue;
        }
        if (ovk_mkdir(part.c_str()) != 0)
            return Failed(E_IO_ERROR);
        Record(std::string(), part, true);
    }
    if (Folder())
        return E_SUCCESS;
    return m_openError != E_SUCCESS ? m_openError : E_IO_ERROR;
}

void PostWorkArray::Record(const std::string& a, const std::string& b, bool created, uint64_t inode)
{
    m_pending.push_back(m_strategy->MakeRecord(a, b, created));
    m_pending.back()->inode = inode;
}

Error PostWorkArray::ParkInTheWay(const std::string& path)
{
    platform::rooted::Status st;
    if (!m_folder->Stat(path, &st))
        return Failed(E_IO_ERROR);
    const std::string aside = MakeParkedName(path);
    Error e = JournalPark(m_journal.get(), path, aside, st.inode);
    if (e != E_SUCCESS)
        return e;
    if (!Move(m_folder.get(), path, aside)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", path);
        return Failed(E_FAILURE);
    }
    // The removal planned for it is this move now; the folder takes the name.
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [&](const std::unique_ptr<IPostWork>& r) {
                                       return r->nameA == path && r->nameB.empty() && !r->created;
                                   }),
                    m_pending.end());
    Record(path, aside, false, st.inode);
    m_pending.back()->parked = true;
    return E_SUCCESS;
}

Error PostWorkArray::MakeFolders(const std::string& path)
{
    if (path.empty())
        return E_INVALID_ARGUMENT;
    if (path.size() + 1 >= kPathBufferSize)
        return E_INVALID_PATH;
    Error e = CreateFolder();
    if (e != E_SUCCESS)
        return e;
    std::string relative;
    if (!m_folder->Relative(path, &relative) || relative.empty()) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Not a path in the install folder - %s", path);
        return E_INVALID_PATH;
    }
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string part = m_installPath + "/" + relative.substr(0, slash);
        platform::rooted::Status st;
        if (m_folder->Stat(part, &st)) {
            if (st.kind == platform::rooted::Kind::Folder)
                continue;
            if (st.kind == platform::rooted::Kind::Link) {
                // Never followed, and never removed: it may be the user's own
                // choice of where the data lives, so the run stops and says so.
                VAXO_LOGA(LOG_ERROR, CATEGORY, "A symbolic link stands where a folder of the build belongs - %s",
                          part);
                return E_INVALID_PATH;
            }
            // A file of the old build, or anything else, in the way of a
            // folder of the new one: moved aside like an obsolete file.
            e = ParkInTheWay(part);
            if (e != E_SUCCESS)
                return e;
        } else if (errno != ENOENT) {
            return errno == ELOOP || errno == ENOTDIR ? E_INVALID_PATH : Failed(E_IO_ERROR);
        }
        if (m_journal) {
            JournalRecord r;
            r.kind = JournalRecord::FOLDER;
            r.path = part;
            e = m_journal->Append(r);
            if (e != E_SUCCESS)
                return Note(e);
        }
        if (!m_folder->MakeFolder(part))
            return errno == ELOOP || errno == ENOTDIR ? E_INVALID_PATH : Failed(E_IO_ERROR);
        Record(std::string(), part, true);
    }
    return E_SUCCESS;
}

Error PostWorkArray::EarlyCleanupLast()
{
    bool done = false;
    const Error e = m_pending.back()->EarlyCleanup(&done);
    if (e != E_SUCCESS)
        return e;
    if (done)
        m_pending.pop_back();
    return E_SUCCESS;
}

Error PostWorkArray::PlaceFile(const std::string& oldPath, const std::string& finalPath, FileBufferHandler& handler,
                               bool modeGiven)
{
    Error e = CreateFolder();
    if (e != E_SUCCESS)
        return e;
    // Early clean-up replaces or deletes the old content at once: the new
    // bytes are on disk before that.
    if (m_earlyCleanup && g_sync && !handler.Sync()) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", handler.Path());
        return Failed(E_IO_ERROR);
    }
    // The installed mode is set before the file takes a name of the build: a
    // run killed after the rename left a whole file with a temporary's private
    // mode, which a later run took as current.
    if (!modeGiven &&
        ((handler.Descriptor() < 0 && !handler.Open()) || !SetInstalledMode(handler.Descriptor(), finalPath))) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", handler.Path());
        return E_IO_ERROR;
    }
    std::string target;
    bool moved = false;
    std::string named;
    unsigned long long counter = 0;
    if (m_useTempForNew && handler.Folder() == m_folder && IsOwnTempName(handler.Path()) &&
        SplitTempName(handler.Path(), &named, &counter) && named == finalPath) {
        // Written under a temporary name of the final path already, in its
        // folder: that name is the target, with no second one.
        target = handler.Path();
    } else {
        e = m_strategy->GetWriteTarget(oldPath, finalPath, &target, m_pending, &moved);
        if (e != E_SUCCESS)
            return Note(e);
        if (!target.empty()) {
            e = MakeFolders(target);
            if (e != E_SUCCESS)
                return e;
        }
        // A new file that takes its name of the build now is recorded
        // first, so that undoing the run can take it away again.
        if (target == finalPath && m_journal && !m_earlyCleanup) {
            JournalRecord r;
            r.kind = JournalRecord::PLACED;
            r.inode = handler.Inode();
            r.path = finalPath;
            r.other = handler.Path();
            e = m_journal->Append(r);
            if (e != E_SUCCESS)
                return Note(e);
        }
        if (!handler.Rename(target, m_folder)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", target);
            return Failed(E_IO_ERROR);
        }
    }
    bool recorded = false;
    if (!(m_earlyCleanup && target == finalPath)) {
        Record(finalPath, target, true, handler.Inode());
        recorded = true;
    }
    if (m_earlyCleanup && (recorded || moved)) {
        handler.Close(false);
        return EarlyCleanupLast();
    }
    return E_SUCCESS;
}

Error PostWorkArray::CopyFile(FileBufferHandler& oldFile, const std::string& finalPath)
{
    const std::string target = m_strategy->GetCopyTarget(finalPath);
    if (!target.empty()) {
        const Error e = MakeFolders(target);
        if (e != E_SUCCESS)
            return e;
    }
    // The copy is written through the install folder, whatever folder the old file is in.
    // The mode is set before the copy's last byte is in, on the file written.
    if (!oldFile.WriteToFile(target, m_folder.get(), [&finalPath](int fd) { return SetInstalledMode(fd, finalPath); })) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", target);
        return E_IO_ERROR;
    }
    Record(finalPath, target, true);
    return E_SUCCESS;
}

Error PostWorkArray::RemoveFile(const std::string& path)
{
    const Error ce = CreateFolder();
    if (ce != E_SUCCESS)
        return ce;
    std::string target;
    bool moved = false;
    const Error e = m_strategy->GetWriteTarget(path, std::string(), &target, m_pending, &moved);
    if (e != E_SUCCESS)
        return Note(e);
    if (m_earlyCleanup && moved) {
        const Error ee = EarlyCleanupLast();
        if (ee != E_SUCCESS)
            return ee;
    }
    Record(path, std::string(), false);
    return E_SUCCESS;
}

Error PostWorkArray::Rollback(std::vector<std::unique_ptr<IPostWork>>* list)
{
    std::vector<std::unique_ptr<IPostWork>>& records = list ? *list : m_pending;
    while (!records.empty()) {
        if (!records.back()->Rollback()) {
            VAXO_LOG(LOG_ERROR, CATEGORY, "Critical error happened while reverting, need to run 'Repair'");
            return E_FAILURE;
        }
        records.pop_back();
    }
    return E_ROLLBACK;
}

std::vector<IPostWork*> PostWorkArray::CommitOrder() const
{
    // Removals first: one below a folder that a new file replaces is done
    // while the folder still stands.
    std::vector<IPostWork*> order;
    for (const auto& r : m_pending)
        if (!r->nameA.empty() && !r->parked && r->nameB.empty())
            order.push_back(r.get());
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it)
        if (!(*it)->nameA.empty() && !(*it)->parked && !(*it)->nameB.empty())
            order.push_back(it->get());
    return order;
}

Error PostWorkArray::JournalCommit()
{
    // Only new files under temporary names change names at the commit.
    if (!m_useTempForNew || !m_journal || !m_folder)
        return E_SUCCESS;
    // One listing per folder says which names stand there: only those are
    // looked at one by one (a new build's names mostly do not).
    std::map<std::string, std::set<std::string>> standing;
    auto stands = [&](const std::string& path) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        auto it = standing.find(folder);
        if (it == standing.end()) {
            std::vector<platform::rooted::Entry> entries;
            std::set<std::string> names;
            if (m_folder->List(folder, &entries)) {
                for (platform::rooted::Entry& e : entries)
                    names.insert(std::move(e.name));
            } else if (errno != ENOENT) {
                // Not listed: every name of it is looked at.
                names.insert(std::string());
            }
            it = standing.emplace(folder, std::move(names)).first;
        }
        return it->second.count(std::string()) != 0 || it->second.count(path.substr(slash + 1)) != 0;
    };
    std::vector<JournalRecord> records;
    for (IPostWork* r : CommitOrder()) {
        if (!r->sameFolder)
            continue;
        platform::rooted::Status st;
        const Presence old = stands(r->nameA) ? Look(m_folder.get(), r->nameA, &st) : Presence::Absent;
        if (old == Presence::Unknown) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", r->nameA);
            return E_FAILURE;
        }
        r->aside = MakeParkedName(r->nameA);
        JournalRecord park;
        park.kind = JournalRecord::PARKED;
        park.inode = old == Presence::Present ? st.inode : 0;
        park.path = r->aside;
        park.other = r->nameA;
        records.push_back(std::move(park));
        if (r->nameB.empty())
            continue;
        JournalRecord place;
        place.kind = JournalRecord::PLACED;
        place.inode = r->inode;
        if (place.inode == 0 && Look(m_folder.get(), r->nameB, &st) == Presence::Present)
            place.inode = st.inode;
        place.path = r->nameA;
        place.other = r->nameB;
        records.push_back(std::move(place));
        // Written a part at a time: a large build's records are never all in memory.
        if (records.size() >= JOURNAL_BATCH) {
            const Error e = AppendCommitRecords(records);
            if (e != E_SUCCESS)
                return e;
        }
    }
    return AppendCommitRecords(records);
}

Error PostWorkArray::AppendCommitRecords(std::vector<JournalRecord>& records)
{
    const Error e = records.empty() ? E_SUCCESS : m_journal->Append(records);
    records.clear();
    if (e != E_SUCCESS)
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't record the commit in the journal - %s/%s", m_installPath,
                  JOURNAL_NAME);
    return Note(e);
}

Error PostWorkArray::CommitAll()
{
    if (m_useTempForNew && m_pending.size() >= LANE_RECORDS && CanCommitInLanes(m_pending))
        return CommitInLanes(m_pending, m_undo);
    for (IPostWork* r : CommitOrder()) {
        const Error e = r->Commit(m_undo);
        if (e != E_SUCCESS)
            return e;
    }
    return E_SUCCESS;
}

Error PostWorkArray::Cleanup()
{
    const Error committed = CommitAll();
    if (committed != E_SUCCESS) {
        Note(committed);
        // Should the process end while reverting, the next run finishes the rollback.
        WriteMarker("Rollback");
        Rollback(&m_undo);
        VAXO_LOG(LOG_INFO, CATEGORY, "Enforced Rollback");
        return Rollback(&m_pending);
    }
    // The new names are on disk before the old files' last copies go (with
    // none to delete, nothing waits for them), and so is the record that
    // the commit is over: from then on a recovery finishes it.
    const bool old = HasOldFiles();
    if (old)
        SyncFolder(m_folder.get());
    if (m_journal) {
        JournalRecord done;
        done.kind = JournalRecord::COMMITTED;
        Error e = m_journal->Append(done);
        if (e == E_SUCCESS && old && g_sync)
            e = m_journal->Sync();
        if (e != E_SUCCESS) {
            Note(e);
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't record the commit in the journal - %s/%s", m_installPath,
                      JOURNAL_NAME);
            Rollback(&m_undo);
            VAXO_LOG(LOG_INFO, CATEGORY, "Enforced Rollback");
            return Rollback(&m_pending);
        }
    }
    if (old)
        DeleteOldFiles();
    return E_SUCCESS;
}

namespace {

// A name the run moved old content to, or a temporary it left.
bool IsOldName(const IPostWork& r)
{
    return (r.parked && IsOwnParkedName(r.nameB)) || IsOwnTempName(r.nameB);
}

}  // namespace

bool PostWorkArray::HasOldFiles() const
{
    auto old = [](const std::unique_ptr<IPostWork>& r) { return IsOldName(*r); };
    return std::any_of(m_undo.begin(), m_undo.end(), old) || std::any_of(m_pending.begin(), m_pending.end(), old);
}

void PostWorkArray::DeleteOldFiles()
{
    // The commit's undo records name what it parked; the pending list what
    // was parked before it (old files moved aside, names in a folder's way).
    std::vector<const IPostWork*> records;
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it)
        records.push_back(it->get());
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it)
        if ((*it)->parked || m_undo.empty())
            records.push_back(it->get());
    std::set<std::string> folders;
    for (const IPostWork* r : records) {
        const std::string& name = r->nameB;
        if (!IsOldName(*r))
            continue;
        if (!DeletePath(m_folder.get(), name, r->parked)) {
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Cleanup: Couldn't delete the old file - %s", name);
            if (m_reporter)
                m_reporter->ReportUndeleted(name.c_str());
            continue;
        }
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos && slash > m_installPath.size() && name.compare(0, m_installPath.size(), m_installPath) == 0)
            folders.insert(name.substr(0, slash));
    }
    if (!m_folder)
        return;
    // Emptied folders go, from the deepest up to the install folder; folders with files stay.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::string folder = *it;
        while (folder.size() > m_installPath.size() + 1 && m_folder->RemoveFolder(folder)) {
            const size_t slash = folder.rfind('/');
            if (slash == std::string::npos || slash <= m_installPath.size())
                break;
            folder.resize(slash);
        }
    }
}

Error PostWorkArray::WriteMarker(const char* text)
{
    if (!Folder())
        return m_openError != E_SUCCESS ? m_openError : E_IO_ERROR;
    // A planted file or link at the name is replaced, never written through.
    const int fd = m_folder->ReplaceFile(MARKER, true);
    if (fd < 0)
        return Failed(E_IO_ERROR);
    const size_t n = std::strlen(text);
    // Whole, or the commit does not begin. Recovery goes by the journal, so
    // the marker need not reach the disk before the renames.
    errno = 0;
    const bool ok = ovk_write(fd, text, n) == long(n);
    if (!ok && errno == 0)
        errno = ENOSPC;
    const Error e = ok ? E_SUCCESS : Failed(E_IO_ERROR);
    ovk_close(fd);
    return e;
}

void PostWorkArray::RemoveMarker()
{
    if (m_folder)
        m_folder->RemoveFile(MARKER);
}

void PostWorkArray::Finish()
{
    if (m_journal)
        m_journal->Remove();
    RemoveMarker();
}

}  // namespace vaxo_ContainerlessUpdate

bool DeletePath(const platform::rooted::Folder* folder, const std::string& path, bool parked)
{
    platform::rooted::Status st;
    if (!StatPath(folder, path, &st))
        return true;
    if (st.kind == platform::rooted::Kind::Folder) {
        // A parked folder is the old build's, with all it holds.
        if (parked && folder ? folder->RemoveTree(path)
                             : (folder ? folder->RemoveFolder(path) : ovk_rmdir(path.c_str()) == 0))
            return true;
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the folder - %s", path);
        return false;
    }
    if (RemoveFileAt(folder, path))
        return true;
    VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the file - %s", path);
    return false;
}

Error CleanupOrRollback(vaxo_ContainerlessUpdate::PostWorkArray& work, bool cleanup)
{
    const char* mode = cleanup ? "Cleanup" : "Rollback";
    VAXO_LOG(LOG_INFO, CATEGORY, mode);
    const auto& folder = work.Folder();
    // Nothing was made in the install folder: nothing to commit or undo there.
    if (!folder)
        return cleanup ? work.Cleanup() : work.Rollback();
    Error marked = cleanup ? work.JournalCommit() : E_SUCCESS;
    // The new files' bytes and the journal reach the disk before any name says the commit began.
    if (cleanup)
        SyncFolder(folder.get());
    if (marked == E_SUCCESS)
        marked = work.WriteMarker(mode);
    if (marked != E_SUCCESS) {
        char marker[kPathBufferSize];
        const bool joined = PathOps::Combine(marker, work.InstallPath().c_str(), MARKER) != nullptr;
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't create the marker file - %s", joined ? marker : MARKER);
    }
    // Without the whole marker on disk the commit never begins: its first
    // rename could not be told from a rollback's.
    const Error result = cleanup && marked != E_SUCCESS ? work.Rollback() : cleanup ? work.Cleanup() : work.Rollback();
    // A rollback that could not finish leaves the journal and the marker for the next run.
    if (result != E_FAILURE)
        work.Finish();
    else
        work.KeepRecords();
    return result;
}

bool SetInstalledMode(int fd, const std::string& finalName)
{
    bool program = finalName.size() >= 4 && (finalName.compare(finalName.size() - 4, 4, ".exe") == 0 ||
                                             finalName.compare(finalName.size() - 4, 4, ".EXE") == 0);
    if (!program) {
        char head[4] = {};
        uint32_t n = 0;
        platform::file::Read(fd, head, sizeof(head), 0, &n);
        program = (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!');
    }
    return platform::installed_mode::Set(fd, program);
}

}  // namespace vaxo
