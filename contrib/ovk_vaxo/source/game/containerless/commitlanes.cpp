/*
 * Commits pending records in parallel, one lane per folder: records of one folder run in sequence
 * on one thread while other threads take other folders. CanCommitInLanes checks that the lanes do
 * not depend on each other, which CommitInLanes itself does not check. Each lane collects its own
 * undo records, merged after all threads have joined.
 */
#include "commitlanes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "placement.h"

namespace vaxo::vaxo_ContainerlessUpdate {

namespace {

// Threads at most: renames in different folders take different locks of the
// file system, but its journal is shared.
constexpr size_t LANE_THREADS = 6;

// "a/b/c" gives "a/b" and "c" gives an empty string, which ends the walk in CanCommitInLanes.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool CanCommitInLanes(const std::vector<std::unique_ptr<IPostWork>>& pending)
{
    std::set<std::string> finals;
    std::set<std::string> folders;
    for (const auto& r : pending) {
        if (r->nameA.empty())
            continue;
        if (!r->sameFolder || !r->folder || (!r->nameB.empty() && FolderOf(r->nameB) != FolderOf(r->nameA)))
            return false;
        finals.insert(r->nameA);
        folders.insert(FolderOf(r->nameA));
    }
    // A final name that is also a folder of another record would make one lane depend on another.
    // With finals "a/b" and "a/b/c", the walk up from folder "a/b" finds it among the finals and
    // refuses.
    for (std::string folder : folders) {
        for (; !folder.empty(); folder = FolderOf(folder))
            if (finals.count(folder))
                return false;
    }
    return true;
}

Error CommitInLanes(const std::vector<std::unique_ptr<IPostWork>>& pending,
                    std::vector<std::unique_ptr<IPostWork>>& undo)
{
    struct Lane {
        std::vector<IPostWork*> records;
        std::vector<std::unique_ptr<IPostWork>> undo;
    };
    std::map<std::string, Lane> byFolder;
    // Walks pending backwards, so a lane runs its latest record first: a/x, b/y, a/z gives lane
    // "a" the order a/z, a/x.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (!(*it)->nameA.empty())
            byFolder[FolderOf((*it)->nameA)].records.push_back(it->get());
    std::vector<Lane*> lanes;
    for (auto& [folder, lane] : byFolder)
        lanes.push_back(&lane);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    Error first = E_SUCCESS;
    auto run = [&] {
        for (size_t i = next++; i < lanes.size() && !failed.load(); i = next++) {
            for (IPostWork* record : lanes[i]->records) {
                if (failed.load())
                    break;
                const Error e = record->Commit(lanes[i]->undo);
                if (e != E_SUCCESS) {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Only the first failure stores its code. The other threads see the flag
                    // before their next record, so a commit already running still finishes.
                    if (!failed.exchange(true))
                        first = e;
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    // The calling thread works too: 3 lanes start 2 threads, and 1 lane or none starts no thread.
    const size_t count = std::min(LANE_THREADS, lanes.size());
    try {
        for (size_t t = 1; t < count; ++t)
            threads.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer threads, the same work.
    }
    run();
    for (std::thread& t : threads)
        t.join();
    // Runs after a failure as well, so the caller also receives the undo records of commits made
    // before it.
    for (Lane* lane : lanes)
        for (auto& r : lane->undo)
            undo.push_back(std::move(r));
    return first;
}

}  // namespace vaxo::vaxo_ContainerlessUpdate
