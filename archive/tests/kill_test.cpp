// A writer killed at random points: on reopening, the archive is restored
// from its write-cache backup and every file of every finished write session
// is intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Content(int session, int index)
{
    std::vector<std::uint8_t> b(static_cast<std::size_t>(500 + (session * 7919 + index * 104729) % 30000));
    std::mt19937 rng(static_cast<unsigned>(session * 1000 + index));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = (i / 900) % 2 ? 0 : static_cast<std::uint8_t>(rng());
    return b;
}

std::string Name(int session, int index) { return "s" + std::to_string(session) + "/f" + std::to_string(index); }

constexpr int kFilesPerSession = 12;

// The child: sessions of writes, each ending in a close that commits; the
// session number goes to the journal only after the commit returned.
[[noreturn]] void Writer(const std::filesystem::path& archive, const std::filesystem::path& journal, int firstSession)
{
    for (int session = firstSession;; ++session) {
        std::uint64_t handle = 0;
        if (OpenArchive(archive.c_str(), RKLFILE_OPEN_WRITE, &handle) != OpenResult::kOk) _exit(3);
        // Every other session extends the file past the archive's end at its
        // commit, so a kill can also land there, and later opens meet the longer file.
        Archive* a = GetArchivePtr(false, handle);
        a->preallocate = session % 2 == 1;
        a->preallocatedEnd = a->archiveEnd + (4u << 20);
        // Each session also removes a file of an earlier one, so space is reused.
        if (session > firstSession) RklFileDeleteFile(Name(session - 1, 0).c_str(), handle);
        for (int i = 0; i < kFilesPerSession; ++i) {
            CreateOptions options;
            if (i % 3 == 0) options.pairs.clear();
            if (!WriteArchiveFile(handle, Name(session, i), Content(session, i), options)) {
                std::fprintf(stderr, "write of %s failed: %s\n", Name(session, i).c_str(), LastError().c_str());
                _exit(4);
            }
        }
        if (!ReleaseArchive(GetArchivePtr(false, handle))) _exit(5);
        std::ofstream(journal, std::ios::app) << session << "\n";
    }
}

}  // namespace

TEST(ArchiveKill, EveryCommittedFileSurvives)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("kill");
    const auto archive = dir / "a.rkl";
    const auto journal = dir / "journal";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(archive.c_str(), 3, 4096, 8192, 0, &handle));
    Close(handle);
    std::mt19937 rng(20261219);
    std::set<int> committed;
    int restored = 0;
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Each writer numbers its sessions afresh: one killed after its commit
        // but before its journal line must not be written again.
        if (pid == 0) Writer(archive, journal, round * 1000 + 1);
        // Every third writer first commits a session of its own, so a slow
        // machine still sees commits; then it dies at a random point.
        if (round % 3 == 0) {
            const auto lines = [&] {
                std::ifstream in(journal);
                return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
            };
            const auto before = lines();
            for (int wait = 0; wait < 2000 && lines() == before; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 120000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
        std::ifstream in(journal);
        for (int s; in >> s;) committed.insert(s);
        restored += std::filesystem::exists(archive.string() + ".writeCacheBackup");
        // A session killed before its journal line may still have committed.
        ASSERT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kOk) << round;
        EXPECT_FALSE(std::filesystem::exists(archive.string() + ".writeCacheBackup"));
        for (int s : committed) {
            for (int i = 0; i < kFilesPerSession; ++i) {
                std::vector<std::uint8_t> data;
                // The first file of a session is removed by the next one, which may
                // have committed without reaching the journal.
                if (i == 0 && !ReadArchiveFile(handle, Name(s, i), &data)) continue;
                ScopedVerification verification;
                ASSERT_TRUE(ReadArchiveFile(handle, Name(s, i), &data))
                    << "round " << round << " " << Name(s, i) << " " << LastError();
                ASSERT_EQ(data, Content(s, i)) << Name(s, i);
            }
        }
        Close(handle);
    }
    EXPECT_GT(committed.size(), 2u);
    EXPECT_GT(restored, 3);  // most kills land inside a write session
    std::filesystem::remove_all(dir);
}

// A writer that removes a committed file and writes one of the same size
// dies before its commit: the restored archive still names the removed file,
// whose bytes must not have been taken by the new one.
TEST(ArchiveKill, SpaceFreedInTheSessionIsNotTakenBeforeItsCommit)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("kill_freed");
    const auto archive = dir / "a.rkl";
    CreateOptions plain;
    plain.pairs.clear();
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(archive.c_str(), 3, 4096, 4096, 0, &handle));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteArchiveFile(handle, Name(0, i), Content(0, i), plain));
    Close(handle);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (OpenArchive(archive.c_str(), RKLFILE_OPEN_WRITE, &handle) != OpenResult::kOk) _exit(3);
        if (RklFileDeleteFile(Name(0, 1).c_str(), handle) != 1) _exit(4);
        // Exactly the room the removed file leaves.
        if (!WriteArchiveFile(handle, "new", std::vector<std::uint8_t>(Content(0, 1).size(), 0x5A), plain)) _exit(5);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
    ASSERT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kOk);
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> data;
        ScopedVerification verification;
        ASSERT_TRUE(ReadArchiveFile(handle, Name(0, i), &data)) << Name(0, i) << " " << LastError();
        EXPECT_EQ(data, Content(0, i)) << Name(0, i);
    }
    Close(handle);
    std::filesystem::remove_all(dir);
}
