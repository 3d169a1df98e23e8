// A reader in another process opens an archive while a writer is in the
// middle of a write session: the writer's backup is its own, and the reader
// must neither restore nor discard it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Content(int seed, std::size_t size)
{
    std::vector<std::uint8_t> b(size);
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

const std::vector<std::uint8_t>& Old() { static const auto b = Content(1, 30000); return b; }
const std::vector<std::uint8_t>& First() { static const auto b = Content(2, 50000); return b; }
const std::vector<std::uint8_t>& Second() { static const auto b = Content(3, 20000); return b; }

bool ReadByte(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1;
}

void WriteByte(int fd)
{
    const char c = 1;
    if (write(fd, &c, 1) != 1) _exit(9);
}

// The writer: one file, then a pause while the other process opens the
// archive, then a second file and the commit.
[[noreturn]] void Writer(const std::filesystem::path& archive, int ready, int go)
{
    std::uint64_t handle = 0;
    if (OpenArchive(archive.c_str(), RKLFILE_OPEN_WRITE, &handle) != OpenResult::kOk) _exit(3);
    if (!WriteArchiveFile(handle, "first", First(), CreateOptions{})) _exit(4);
    WriteByte(ready);
    if (!ReadByte(go)) _exit(5);
    if (!WriteArchiveFile(handle, "second", Second(), CreateOptions{})) _exit(6);
    _exit(ReleaseArchive(GetArchivePtr(false, handle)) ? 0 : 7);
}

}  // namespace

TEST(ArchiveLiveWriter, ReaderInAnotherProcessLeavesTheWriteAlone)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("live_writer");
    const auto archive = dir / "a.rkl";
    const std::string backup = archive.string() + ".writeCacheBackup";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(archive.c_str(), 3, 4096, 8192, 0, &handle));
    ASSERT_TRUE(WriteArchiveFile(handle, "old", Old(), CreateOptions{}));
    Close(handle);

    // Several rounds, each with its own writer: the fault showed in every trial.
    for (int round = 0; round < 3; ++round) {
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) Writer(archive, ready[1], go[0]);
        ASSERT_TRUE(ReadByte(ready[0]));
        ASSERT_TRUE(std::filesystem::exists(backup));
        const auto during = ReadBytes(archive);
        const auto backupBytes = ReadBytes(backup);

        // The header is wiped while the write runs: nothing to read yet.
        EXPECT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kBackupPending) << round;
        EXPECT_EQ(ReadBytes(archive), during) << "the reader changed the archive in round " << round;
        EXPECT_EQ(ReadBytes(backup), backupBytes) << round;

        WriteByte(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "writer failed in round " << round;
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        EXPECT_FALSE(std::filesystem::exists(backup));

        ASSERT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kOk);
        for (const auto& [name, bytes] : {std::pair{"old", &Old()}, {"first", &First()}, {"second", &Second()}}) {
            std::vector<std::uint8_t> data;
            ScopedVerification verification;
            ASSERT_TRUE(ReadArchiveFile(handle, name, &data)) << name << " in round " << round << ": " << LastError();
            EXPECT_EQ(data, *bytes) << name << " in round " << round;
        }
        Close(handle);
        // The next writer replaces both files.
        ASSERT_EQ(OpenArchive(archive.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
        ASSERT_TRUE(RklFileDeleteFile("first", handle));
        ASSERT_TRUE(RklFileDeleteFile("second", handle));
        Close(handle);
    }
    std::filesystem::remove_all(dir);
}

namespace {

struct ReaderReport {
    bool opened = false;
    bool read = false;
    bool gotOld = false;
    bool gotNew = false;
};

// The reader: opens and loads the tables, waits while the other process runs
// its write sessions, then reads "old" by the tables it loaded.
[[noreturn]] void Reader(const std::filesystem::path& archive, int ready, int go, int report)
{
    ReaderReport r;
    std::uint64_t handle = 0;
    r.opened = OpenArchive(archive.c_str(), 0, &handle) == OpenResult::kOk &&
               InitializeTables(GetArchivePtr(false, handle));
    WriteByte(ready);
    if (!ReadByte(go)) _exit(5);
    if (r.opened) {
        std::vector<std::uint8_t> data;
        r.read = ReadArchiveFile(handle, "old", &data);
        r.gotOld = data == Old();
        r.gotNew = data == Content(4, Old().size());
        Close(handle);
    }
    _exit(write(report, &r, sizeof r) == sizeof r ? 0 : 6);
}

// One write session: with remove, "old" goes; else "new" of the same size
// comes, into the room "old" left. The open's result.
OpenResult Session(const std::filesystem::path& archive, bool remove)
{
    std::uint64_t handle = 0;
    const OpenResult opened = OpenArchive(archive.c_str(), RKLFILE_OPEN_WRITE, &handle);
    if (opened != OpenResult::kOk) return opened;
    CreateOptions plain;
    plain.pairs.clear();
    EXPECT_TRUE(remove ? RklFileDeleteFile("old", handle) == 1
                       : WriteArchiveFile(handle, "new", Content(4, Old().size()), plain));
    Close(handle);
    return opened;
}

}  // namespace

// A reader in another process that loaded the tables before two write
// sessions, the first removing a file and the second putting one of the same
// size in its place: it must never be handed the new file's bytes as the old
// one's (its chunk digests agree, as the new file wrote its own).
TEST(ArchiveLiveWriter, ReaderOpenBeforeTwoSessionsNeverGetsAnotherFile)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("reader_sessions");
    const auto archive = dir / "a.rkl";
    CreateOptions plain;
    plain.pairs.clear();
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(archive.c_str(), 3, 4096, 8192, 0, &handle));
    ASSERT_TRUE(WriteArchiveFile(handle, "old", Old(), plain));
    ASSERT_TRUE(WriteArchiveFile(handle, "other", First(), plain));
    Close(handle);

    int ready[2], go[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Reader(archive, ready[1], go[0], report[1]);
    ASSERT_TRUE(ReadByte(ready[0]));
    // The reader holds the archive: neither session may begin beside it.
    const OpenResult first = Session(archive, true);
    const OpenResult second = Session(archive, false);
    WriteByte(go[1]);
    ReaderReport r;
    EXPECT_EQ(read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) close(fd);
    ASSERT_TRUE(r.opened);
    EXPECT_FALSE(r.read && r.gotNew) << "the reader was handed the new file's bytes as the old one's";
    if (r.read) {
        EXPECT_TRUE(r.gotOld);
    }
    EXPECT_EQ(first, OpenResult::kLocked);
    EXPECT_EQ(second, OpenResult::kLocked);

    // With the reader gone, the sessions run, and a new reader sees their result byte for byte.
    ASSERT_EQ(Session(archive, true), OpenResult::kOk);
    ASSERT_EQ(Session(archive, false), OpenResult::kOk);
    ASSERT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "old", &data));
    ASSERT_TRUE(ReadArchiveFile(handle, "new", &data)) << LastError();
    EXPECT_EQ(data, Content(4, Old().size()));
    ASSERT_TRUE(ReadArchiveFile(handle, "other", &data)) << LastError();
    EXPECT_EQ(data, First());
    EXPECT_EQ(EntryOf(handle, "new").position, EntryOf(handle, "other").position - Old().size() - 16 * 4)
        << "the new file took the room the old one left";
    Close(handle);
    std::filesystem::remove_all(dir);
}
