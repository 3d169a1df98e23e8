#include "placement.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <ovk/base/file.h>
#include <platform/installed_mode.h>
#include <platform/private_file.h>

#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/installpath.h"
#include "tempname.h"
#include "util/log.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "ContainerlessUpdate";

bool Exists(const std::string& path)
{
    ovk_stat_t st{};
    return ovk_stat(path.c_str(), &st) == 0;
}

bool Move(const std::string& from, const std::string& to)
{
    return ovk_rename(from.c_str(), to.c_str()) == 0;
}

bool WriteWholeFile(const std::string& path, const char* text)
{
    // A planted file or link at the name is replaced, never written through.
    const int fd = platform::private_file::Replace(path.c_str(), false);
    if (fd < 0)
        return false;
    const size_t n = std::strlen(text);
    const bool ok = ovk_write(fd, text, n) == long(n);
    return ovk_close(fd) == 0 && ok;
}

}  // namespace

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
        if (!Move(nameB, nameA)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the temp new name into the old name(early cleanup) - %s",
                      nameA);
            return E_FAILURE;
        }
        *done = true;
        return E_SUCCESS;
    }
};

// Old files move aside to temporary names and the new files are written
// under their final names.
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
        if (sameFolder && !oldPath.empty() && Exists(oldPath)) {
            const std::string aside = MakeTempName(oldPath);
            if (!Move(oldPath, aside)) {
                VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", oldPath);
                return E_FAILURE;
            }
            pending.push_back(MakeRecord(oldPath, aside, false));
            *moved = true;
        }
        *target = finalPath;
        return E_SUCCESS;
    }
    Error Commit(std::vector<std::unique_ptr<IPostWork>>&) override { return E_SUCCESS; }
    Error EarlyCleanup(bool* done) override
    {
        *done = false;
        if (!IsOwnTempName(nameB) || !sameFolder)
            return E_SUCCESS;
        if (!DeletePath(nameB)) {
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
        if (!DeletePath(nameB)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Rollback: Couldn't delete - %s", nameB);
            return false;
        }
        return true;
    }
    if (!nameB.empty() && !Move(nameB, nameA)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Rollback: Couldn't rename %s > %s", nameB, nameA);
        return false;
    }
    return true;
}

Error IPostWork::CommitRecord(std::vector<std::unique_ptr<IPostWork>>& undo)
{
    if (nameA.empty())
        return E_SUCCESS;
    if (sameFolder && Exists(nameA)) {
        const std::string aside = MakeTempName(nameA);
        if (!Move(nameA, aside)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the old name into the temp old name - %s", nameA);
            return E_FAILURE;
        }
        undo.push_back(MakeRecord(nameA, aside, false));
    }
    if (!nameB.empty()) {
        if (!Move(nameB, nameA)) {
            VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't rename the new name into the original name - %s", nameB);
            return E_FAILURE;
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
    if (useTempForNew)
        m_strategy = std::make_unique<StrategyUseTempForNew>();
    else
        m_strategy = std::make_unique<StrategyUseTempForOld>();
    m_strategy->sameFolder = m_sameFolder;
}

PostWorkArray::~PostWorkArray() = default;

void PostWorkArray::Record(const std::string& a, const std::string& b, bool created)
{
    m_pending.push_back(m_strategy->MakeRecord(a, b, created));
}

Error PostWorkArray::MakeFolders(const std::string& path)
{
    if (path.empty())
        return E_INVALID_ARGUMENT;
    if (path.size() + 1 >= kPathBufferSize)
        return E_INVALID_PATH;
    // After a drive prefix ("X:/") or the leading "/" of an absolute path.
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
            return E_IO_ERROR;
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

Error PostWorkArray::PlaceFile(const std::string& oldPath, const std::string& finalPath, FileBufferHandler& handler)
{
    std::string target;
    bool moved = false;
    Error e = m_strategy->GetWriteTarget(oldPath, finalPath, &target, m_pending, &moved);
    if (e != E_SUCCESS)
        return e;
    if (!target.empty()) {
        e = MakeFolders(target);
        if (e != E_SUCCESS)
            return e;
    }
    if (!handler.Rename(target)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", target);
        return E_IO_ERROR;
    }
    if (!SetInstalledMode(target, finalPath)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", target);
        return E_IO_ERROR;
    }
    bool recorded = false;
    if (!(m_earlyCleanup && target == finalPath)) {
        Record(finalPath, target, true);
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
    if (!oldFile.WriteToFile(target) || !SetInstalledMode(target, finalPath)) {
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Failed to create file - %s", target);
        return E_IO_ERROR;
    }
    Record(finalPath, target, true);
    return E_SUCCESS;
}

Error PostWorkArray::RemoveFile(const std::string& path)
{
    std::string target;
    bool moved = false;
    const Error e = m_strategy->GetWriteTarget(path, std::string(), &target, m_pending, &moved);
    if (e != E_SUCCESS)
        return e;
    if (m_earlyCleanup && moved) {
        const Error ce = EarlyCleanupLast();
        if (ce != E_SUCCESS)
            return ce;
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

Error PostWorkArray::Cleanup()
{
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if ((*it)->Commit(m_undo) != E_SUCCESS) {
            Rollback(&m_undo);
            VAXO_LOG(LOG_INFO, CATEGORY, "Enforced Rollback");
            return Rollback(&m_pending);
        }
    }
    DeleteOldFiles();
    return E_SUCCESS;
}

void PostWorkArray::DeleteOldFiles()
{
    const auto& records = m_undo.empty() ? m_pending : m_undo;
    std::set<std::string> folders;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const std::string& name = (*it)->nameB;
        if (!IsOwnTempName(name))
            continue;
        if (!DeletePath(name)) {
            VAXO_LOGA(LOG_WARNING, CATEGORY, "Cleanup: Couldn't delete the old file - %s", name);
            if (m_reporter)
                m_reporter->ReportUndeleted(name.c_str());
            continue;
        }
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos && slash > m_installPath.size() && name.compare(0, m_installPath.size(), m_installPath) == 0)
            folders.insert(name.substr(0, slash));
    }
    // Emptied folders go, from the deepest up to the install folder; folders with files stay.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::string folder = *it;
        while (folder.size() > m_installPath.size() + 1 && ovk_rmdir(folder.c_str()) == 0) {
            const size_t slash = folder.rfind('/');
            if (slash == std::string::npos || slash <= m_installPath.size())
                break;
            folder.resize(slash);
        }
    }
}

}  // namespace vaxo_ContainerlessUpdate

bool DeletePath(const std::string& path)
{
    ovk_stat_t st{};
    if (ovk_stat(path.c_str(), &st) != 0)
        return true;
    if (st.mode & kOvkStatFolder) {
        if (ovk_rmdir(path.c_str()) == 0)
            return true;
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the folder - %s", path);
        return false;
    }
    if (ovk_unlink(path.c_str()) == 0)
        return true;
    VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't delete the file - %s", path);
    return false;
}

void CleanFolder(const std::string& folder, bool removeAll)
{
    ovk_DIR* dir = ovk_opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::pair<std::string, bool>> entries;
    while (ovk_dirent* entry = ovk_readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char child[kPathBufferSize];
        if (!PathOps::Combine(child, folder.c_str(), entry->d_name))
            continue;
        // The listing reports a link as a non-folder: it is never descended.
        entries.emplace_back(child, entry->d_type == 4);
    }
    ovk_closedir(dir);
    for (const auto& [path, isFolder] : entries) {
        const size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (isFolder) {
            const bool all = removeAll || name == ".incomp" || IsTempName(path);
            CleanFolder(path, all);
            if (all)
                ovk_rmdir(path.c_str());
        } else if (removeAll || IsTempName(path)) {
            ovk_unlink(path.c_str());
        }
    }
}

Error CleanupOrRollback(vaxo_ContainerlessUpdate::PostWorkArray& work, bool cleanup)
{
    const char* mode = cleanup ? "Cleanup" : "Rollback";
    VAXO_LOG(LOG_INFO, CATEGORY, mode);
    char marker[kPathBufferSize];
    const bool haveMarker = PathOps::Combine(marker, work.InstallPath().c_str(), "cleanup.marker") != nullptr;
    if (!haveMarker || !WriteWholeFile(marker, mode))
        VAXO_LOGA(LOG_ERROR, CATEGORY, "Couldn't create the marker file - %s", haveMarker ? marker : "cleanup.marker");
    const Error result = cleanup ? work.Cleanup() : work.Rollback();
    if (haveMarker)
        ovk_unlink(marker);
    return result;
}

bool SetInstalledMode(const std::string& path, const std::string& finalName)
{
    bool program = finalName.size() >= 4 && (finalName.compare(finalName.size() - 4, 4, ".exe") == 0 ||
                                             finalName.compare(finalName.size() - 4, 4, ".EXE") == 0);
    if (!program) {
        const int fd = ovk_open(path.c_str(), ovk::kOpenReadOnly | ovk::kOpenBinary, ovk::kPermissionRead);
        if (fd >= 0) {
            char head[4] = {};
            const long n = ovk_read(fd, head, sizeof(head));
            ovk_close(fd);
            program = (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!');
        }
    }
    return platform::installed_mode::SetPath(path.c_str(), program);
}

}  // namespace vaxo
