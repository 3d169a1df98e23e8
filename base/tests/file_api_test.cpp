/*
 * Exercises the file layer against real temporary folders. Calls such as Exists and Open travel as
 * requests down a chain of provider nodes, where an empty slot passes the request on, until the
 * disk is reached. Failures come back as false plus a last error and message, so tests read those
 * right after the failing call. The chain is shared by the whole process: the test that installs
 * its own node shuts the chain down before and after. The last tests cover the steps run at
 * program exit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error_record.h"
#include "base/file/file.h"
#include "file_test_support.h"

namespace File = Corvane::File;
using crv_test::TempDir;

namespace {

// A provider that records which slots reached it and forwards everything.
std::vector<std::uint32_t> g_seen;
bool RecordAndForward(File::ProviderRef& node, File::Request& request) {
    g_seen.push_back(request.operation);
    // Forwarding is explicit here: a filled slot ends the walk unless it calls the next node
    // itself, while an empty slot is passed over by the chain.
    return node.Next().Call(request);
}

File::ProviderTable MakeRecordingTable(bool withExists) {
    File::ProviderTable table{};
    table.operations[File::kOpOpen] = RecordAndForward;
    if (withExists) table.operations[File::kOpExists] = RecordAndForward;
    return table;
}

}  // namespace

TEST(FileChain, EmptySlotsFallThroughAndStreamingNodeIsSkipped) {
    TempDir dir;
    crv_test::WriteFile(dir / "a", "x");
    File::Shutdown();
    // Static, since the node keeps the table's address (source is compared with it below) and may
    // live on in the chain.
    static const File::ProviderTable streaming = MakeRecordingTable(false);
    File::ProviderRef below = File::GetProviders();  // builds the standing chain
    EXPECT_EQ(File::Exists((dir / "a").c_str()), File::kKindFile);
    File::ProviderRef node = File::CreateProviderNode(&streaming);
    node.get()->next = File::GetProviders().get();
    // next is a raw pointer, so the reference it holds on the old head is counted by hand; without
    // this, releasing the new node would drop a reference that was not taken.
    File::GetProviders().get()->referenceCount.fetch_add(1);
    File::SetProviders(node);
    // Names the table whose node GetProvidersBelowStreaming has to leave out; installing the node
    // alone does not mark it.
    File::SetStreamingProviderTable(&streaming);

    g_seen.clear();
    // Exists has no slot in the recording node, so it reaches the disk directly.
    EXPECT_EQ(File::Exists((dir / "a").c_str()), File::kKindFile);
    EXPECT_TRUE(g_seen.empty());
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open((dir / "a").c_str(), File::kOpenRead | File::kOpenExisting, &stream));
    EXPECT_EQ(g_seen, std::vector<std::uint32_t>{File::kOpOpen});
    File::Close(stream);

    // The chain below the streaming node leaves it out.
    g_seen.clear();
    ASSERT_TRUE(File::GetProvidersBelowStreaming().Open((dir / "a").c_str(), File::kOpenRead, &stream));
    EXPECT_TRUE(g_seen.empty());
    File::Close(stream);

    File::SetStreamingProviderTable(nullptr);
    File::Shutdown();
    // After shut-down the next request builds a fresh chain without the node.
    g_seen.clear();
    EXPECT_EQ(File::Exists(dir.path().c_str()), File::kKindDirectory);
    EXPECT_NE(File::GetProviders().get()->source, &streaming);
    EXPECT_EQ(File::GetProvidersBelowStreaming().get(), File::GetProviders().get());
    EXPECT_EQ(File::Exists(nullptr), File::kKindNone);
}

TEST(FileChain, NodesOutliveShutdownWhileReferenced) {
    // The handle owns a reference of its own, so Shutdown lets go of the chain without destroying
    // this node. The request only asks about the path's text and needs no open file.
    File::ProviderRef held = File::GetProviders();
    File::Shutdown();
    File::Request request;
    request.operation = File::kOpIsAbsolutePath;
    request.path = "/x";
    EXPECT_TRUE(held.Call(request));
}

TEST(FileProvider, EndOfFileRules) {
    TempDir dir;
    crv_test::WriteFile(dir / "f", std::string(100, 'a'));
    File::StreamRecord* s = nullptr;
    ASSERT_TRUE(File::Open((dir / "f").c_str(), File::kOpenRead | File::kOpenExisting | File::kOpenShareRead, &s));
    char buffer[200];
    std::uint32_t count = 10;
    File::SetLastError(0);
    // Offset 100 in a 100-byte file is exactly the end: the read succeeds with count 0 and still
    // sets the end-of-file error. One byte further, at 101, the read fails.
    ASSERT_TRUE(File::ReadAt(s, buffer, 100, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(File::GetLastError(), File::kErrorEndOfFile);
    EXPECT_NE(std::string(File::GetLastErrorMessage()).find("Win32 Read - End of File - "), std::string::npos);
    count = 10;
    EXPECT_FALSE(File::ReadAt(s, buffer, 101, &count));
    EXPECT_EQ(File::GetLastError(), File::kErrorRead);
    EXPECT_EQ(count, 0u);
    // All or nothing: 60 + 100 = 160 runs past byte 100 and fails, 60 + 40 = 100 just fits.
    EXPECT_FALSE(File::ReadAtExact(s, buffer, 60, 100));
    EXPECT_TRUE(File::ReadAtExact(s, buffer, 60, 40));
    // The reads at given offsets have not moved the stream's own position, so this one starts at
    // 0; it asks for 200 bytes and gets the 100 there are.
    count = 200;
    ASSERT_TRUE(File::Read(s, buffer, &count));
    EXPECT_EQ(count, 100u);
    // A stream opened for reading refuses writes.
    EXPECT_FALSE(File::WriteBlock(s, "x", 0, 1));
    EXPECT_EQ(File::GetLastError(), File::kErrorWrite);
    File::Close(s);
}

TEST(FileProvider, OpenFailureAndFlagsZero) {
    TempDir dir;
    File::StreamRecord* s = nullptr;
    std::string missing = dir / "missing";
    EXPECT_FALSE(File::Open(missing.c_str(), File::kOpenRead | File::kOpenExisting, &s));
    EXPECT_EQ(File::GetLastError(), File::kErrorOpen);
    EXPECT_EQ(File::GetLastSystemError(), 2u);
    std::string backslashed = missing;
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    EXPECT_EQ(std::string(File::GetLastErrorMessage()), "Win32 Open (2) - '" + backslashed + "'");
    // Each failure is pushed on the thread's chain of records, the newest first.
    EXPECT_FALSE(File::Open(missing.c_str(), File::kOpenRead | File::kOpenExisting, &s));
    const Corvane::Debug::ErrorRecord* chain = File::GetLastErrorRecord();
    ASSERT_NE(chain, nullptr);
    const std::string message = chain->message;
    // The bracket at index 2 means a one-digit depth, as in "[1] err=4", so the check holds for
    // depths 0 to 9.
    EXPECT_EQ(message.find("] err=4 text=Win32 Open (2) - '"), 2u) << message;
    EXPECT_NE(message.find("\n[", 1), std::string::npos) << message;

    // Flags 0 creates the file but gives a stream that refuses I/O.
    ASSERT_TRUE(File::Open((dir / "new").c_str(), 0, &s));
    EXPECT_EQ(File::Exists((dir / "new").c_str()), File::kKindFile);
    char b[4];
    std::uint32_t n = 4;
    EXPECT_FALSE(File::ReadAt(s, b, 0, &n));
    EXPECT_FALSE(File::WriteBlock(s, "ab", 0, 2));
    File::Close(s);
}

TEST(FileProvider, WritesSizesAndInfo) {
    TempDir dir;
    File::StreamRecord* s = nullptr;
    ASSERT_TRUE(File::Open((dir / "w").c_str(), 0x0C03, &s));
    const File::FileInfo* info = File::PeekStreamInfo(s);
    ASSERT_NE(info->name, nullptr);
    // A write of nothing keeps the cached information.
    File::FileInfo before;
    ASSERT_TRUE(File::GetStreamInfo(s, &before));
    EXPECT_TRUE(File::Write(s, "", 0));
    // Offsets and sizes beyond 4 GiB stay exact.
    const std::uint64_t far = (5ull << 30) + 3;
    ASSERT_TRUE(File::WriteBlock(s, "tail", far, 4));
    File::FileInfo after;
    ASSERT_TRUE(File::GetStreamInfo(s, &after));
    EXPECT_EQ(after.size, far + 4);
    // Nothing was written between the start and the far offset, so the gap is a hole: the size is
    // 5,368,709,127 bytes while few are stored. This needs a file system with sparse files.
    EXPECT_LT(after.sizeOnDisk, after.size);
    char back[4];
    ASSERT_TRUE(File::ReadAtExact(s, back, far, 4));
    EXPECT_EQ(std::memcmp(back, "tail", 4), 0);
    ASSERT_TRUE(File::SetSize(s, 10));
    // Writes and resizes must drop the cached information, or this would still give the old size.
    ASSERT_TRUE(File::GetStreamInfo(s, &after));
    EXPECT_EQ(after.size, 10u);
    // Set after the last write, which would stamp the file anew; the check by path after Close
    // shows that closing does not touch the time either.
    ASSERT_TRUE(File::SetLastWriteTime(s, 86400LL * 1000000000LL));
    File::Close(s);
    File::FileInfo byPath;
    ASSERT_TRUE(File::GetFileInfo((dir / "w").c_str(), &byPath));
    EXPECT_EQ(byPath.lastWriteTime, 86400LL * 1000000000LL);
    EXPECT_EQ(byPath.name, nullptr);
    EXPECT_EQ(byPath.kind, File::kKindFile);
    EXPECT_TRUE(byPath.isRegular);
    // A null stream still yields a readable record; its size has all bits set, so it must not be
    // taken for a length.
    EXPECT_EQ(File::PeekStreamInfo(nullptr)->size, ~0ull);
}

TEST(FileProvider, AppendStartsAtEnd) {
    TempDir dir;
    crv_test::WriteFile(dir / "log", "abc");
    File::StreamRecord* s = nullptr;
    // Append places the first write at offset 3, after "abc"; starting at 0 it would overwrite
    // that text.
    ASSERT_TRUE(File::Open((dir / "log").c_str(), File::kOpenWrite | File::kOpenAppend, &s));
    ASSERT_TRUE(File::Write(s, "def", 3));
    File::Close(s);
    EXPECT_EQ(crv_test::ReadFile(dir / "log"), "abcdef");
}

TEST(FileProvider, DiskFullIsErrorEleven) {
    File::StreamRecord* s = nullptr;
    // Linux's /dev/full opens normally and refuses every write for lack of space. The message
    // gives that as 112, the Windows disk-full code, not as the errno value 28.
    ASSERT_TRUE(File::Open("/dev/full", File::kOpenWrite | File::kOpenExisting, &s));
    EXPECT_FALSE(File::Write(s, "data", 4));
    EXPECT_EQ(File::GetLastError(), File::kErrorDiskFull);
    EXPECT_EQ(std::string(File::GetLastErrorMessage()), "Win32 Write (112) - \\dev\\full");
    File::Close(s);
}

TEST(FileProvider, CreateDirectoryOnlyCountsFolders) {
    TempDir dir;
    EXPECT_TRUE(File::CreateDirectory((dir / "a/b\\c").c_str(), false));
    EXPECT_EQ(File::Exists((dir / "a/b/c").c_str()), File::kKindDirectory);
    EXPECT_TRUE(File::CreateDirectory((dir / "a/b/c/").c_str(), true));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    // Octal 022 selects the write bits of group and others: 0755 gives 0, 0775 would give 020.
    EXPECT_EQ(st.st_mode & 022, 0u) << "shared folders are never writable by others";

    crv_test::WriteFile(dir / "file", "x");
    EXPECT_FALSE(File::CreateDirectory((dir / "file").c_str(), false));
    EXPECT_EQ(File::GetLastError(), File::kErrorInvalid);
    EXPECT_FALSE(File::CreateDirectory((dir / "file/sub/deeper").c_str(), false));
    EXPECT_EQ(File::GetLastError(), File::kErrorInvalid);

    // A bare name has no folder part, so there is nothing to create and the call succeeds.
    EXPECT_TRUE(File::CreateParentDirectory("bare-name.txt"));
    EXPECT_TRUE(File::CreateParentDirectory((dir / "p/q/r.txt").c_str()));
    EXPECT_EQ(File::Exists((dir / "p/q").c_str()), File::kKindDirectory);
    EXPECT_FALSE(File::CreateParentDirectory((dir / "file/r.txt").c_str()));
}

TEST(FileProvider, ForEachFileSkipsDotsAndStops) {
    TempDir dir;
    crv_test::WriteFile(dir / "one", "");
    std::filesystem::create_directory(dir / "two");
    struct Seen {
        std::vector<std::string> names;
        bool folderSeen = false;
        int limit = 100;
    } seen;
    // Captures nothing: its state arrives through e.context, the &seen passed to ForEachFile.
    // Returning false stops the walk, and ForEachFile then returns false too.
    auto cb = [](const File::ForEachEntry& e) {
        auto* s = static_cast<Seen*>(e.context);
        s->names.push_back(e.name);
        if (e.isDirectory) s->folderSeen = std::string(e.name) == "two";
        return static_cast<int>(s->names.size()) < s->limit;
    };
    EXPECT_TRUE(File::ForEachFile(dir.path().c_str(), &seen, cb, 0));
    EXPECT_EQ(seen.names.size(), 2u);
    seen = Seen{};
    seen.limit = 1;
    EXPECT_FALSE(File::ForEachFile(dir.path().c_str(), &seen, cb, 0));
    EXPECT_FALSE(File::ForEachFile((dir / "nothing").c_str(), &seen, cb, 0));
    EXPECT_EQ(File::GetLastError(), File::kErrorInvalid);
}

TEST(FileProvider, RemoveTreeNeverFollowsLinksAndKeepsReadOnlyFiles) {
    TempDir dir;
    std::filesystem::create_directories(dir / "outside");
    crv_test::WriteFile(dir / "outside/keep", "precious");
    std::filesystem::create_directories(dir / "tree/sub");
    crv_test::WriteFile(dir / "tree/sub/x", "1");
    // The walk has to unlink this link itself; entering it would delete outside/keep.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/sub/link");
    EXPECT_TRUE(File::RemoveDirectory((dir / "tree").c_str()) == false);  // not empty, not recursive
    EXPECT_TRUE(File::RemoveTree((dir / "tree").c_str()));
    EXPECT_EQ(File::Exists((dir / "tree").c_str()), File::kKindNone);
    EXPECT_EQ(crv_test::ReadFile(dir / "outside/keep"), "precious");

    // A link given as the tree itself is refused.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "alias");
    EXPECT_FALSE(File::RemoveTree((dir / "alias").c_str()));
    EXPECT_EQ(crv_test::ReadFile(dir / "outside/keep"), "precious");

    std::filesystem::create_directories(dir / "ro");
    // Linux lets a file without write bits be unlinked if its folder is writable, so refusing it
    // is this layer's own rule. RemoveTree goes on past it: free is removed, locked stays, and the
    // result is false.
    crv_test::WriteFile(dir / "ro/locked", "x", 0444);
    crv_test::WriteFile(dir / "ro/free", "x");
    EXPECT_FALSE(File::RemoveTree((dir / "ro").c_str()));
    EXPECT_EQ(File::Exists((dir / "ro/locked").c_str()), File::kKindFile);
    EXPECT_EQ(File::Exists((dir / "ro/free").c_str()), File::kKindNone);
    EXPECT_FALSE(File::Delete((dir / "ro/locked").c_str()));
    ASSERT_TRUE(File::ClearAttributes((dir / "ro/locked").c_str()));
    EXPECT_TRUE(File::Delete((dir / "ro/locked").c_str()));
}

TEST(FileProvider, CopyNeverRemovesAnExistingTarget) {
    TempDir dir;
    crv_test::WriteFile(dir / "src", "new content");
    crv_test::WriteFile(dir / "dst", "old content");
    EXPECT_FALSE(File::Copy((dir / "src").c_str(), (dir / "dst").c_str(), false));
    EXPECT_EQ(crv_test::ReadFile(dir / "dst"), "old content");
    EXPECT_TRUE(File::Copy((dir / "src").c_str(), (dir / "dst").c_str(), true));
    EXPECT_EQ(crv_test::ReadFile(dir / "dst"), "new content");
    EXPECT_FALSE(File::Copy((dir / "none").c_str(), (dir / "x").c_str(), true));
    EXPECT_EQ(File::GetLastError(), File::kErrorCopySource);
    EXPECT_TRUE(File::Move((dir / "src").c_str(), (dir / "moved").c_str()));
    EXPECT_FALSE(File::Move((dir / "moved").c_str(), (dir / "dst").c_str()));
}

TEST(FilePathText, RootLengthAndAbsolute) {
    struct Case {
        const char* path;
        // Counts the characters up to and including the separator after the root: //srv/share/ is
        // 2 + 3 + 1 + 5 + 1 = 12. A server name alone counts a separator that is not there: \\srv
        // has 5 characters but root 6. The value can thus exceed the path's length and must be
        // checked before indexing with it.
        std::uint32_t root;
        // A root alone is not enough for a drive path: C:/ is not absolute, C:\name is.
        bool absolute;
    };
    const Case cases[] = {
        {"", 0, false},
        {"C:", 2, false},
        {"C:/", 3, false},
        {"C:\\name", 3, true},
        {"//srv/share/folder", 12, true},
        {"\\\\srv", 6, true},
        {"//x", 4, true},
        {"relative/path", 0, false},
        {"/usr/lib", 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(File::GetRootLength(c.path), c.root) << c.path;
        EXPECT_EQ(File::IsAbsolutePath(c.path), c.absolute) << c.path;
    }
}

TEST(FilePathText, MakeAbsolutePath) {
    char cwd[4096];
    ASSERT_TRUE(File::GetWorkingDirectory(cwd, sizeof cwd));
    char out[4096];
    ASSERT_TRUE(File::MakeAbsolutePath("a/./b/../c/", out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(cwd) + "/a/c/");
    ASSERT_TRUE(File::MakeAbsolutePath("\\x\\y\\..\\z", out, sizeof out));
    EXPECT_STREQ(out, "/x/z");
    // A result that does not fit is refused, not cut.
    char tiny[4];
    EXPECT_FALSE(File::MakeAbsolutePath("/long/path", tiny, sizeof tiny));
    std::string owned;
    ASSERT_TRUE(File::MakeAbsolutePath("/a//b", &owned));
    EXPECT_EQ(owned, "/a/b");
}

#include "base/channellog/channel_log.h"
#include "base/crash/crash.h"
#include "base/module/using.h"

// The process-wide registry knows the shut-down steps of the file, log and
// debug modules, so they run when the program ends.
TEST(ModuleShutdown, FileLogAndDebugModulesHaveTheirSteps) {
    namespace Using = Corvane::Using;
    struct Row {
        const char* name;
        Using::ShutdownFunction step;
    };
    for (const Row& row : {Row{"Corvane::File", &File::Shutdown}, Row{"Corvane::Log", &Corvane::Log::Shutdown},
                           Row{"Corvane::Debug", &Corvane::Debug::Shutdown}}) {
        Using::Module* module = Using::GlobalRegistry().FindModule(row.name);
        ASSERT_NE(module, nullptr) << row.name;
        EXPECT_EQ(module->shutdown, row.step) << row.name;
        EXPECT_GT(module->useCount, 0) << row.name;
    }
}

namespace {
// std::exit skips the child's destructors, its TempDir's among them: the
// folder goes first (the record keeps its name, the open file needs none).
void LeakAFileAndExit(const TempDir& dir) {
    File::StreamRecord* stream = nullptr;
    // _Exit skips the exit handlers, and code 3 makes the parent's check for code 0 fail when the
    // file could not be opened.
    if (!File::Open((dir / "left-open.txt").c_str(), File::kOpenWrite | File::kOpenCreate, &stream)) std::_Exit(3);
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    // exit, unlike _Exit, runs the shut-down steps, which print the leak report.
    std::exit(0);
}
}  // namespace

TEST(ModuleShutdownDeathTest, FileLeftOpenIsReportedAtExit) {
    // In this style the child starts the test program again and reruns this test up to
    // EXPECT_EXIT, so it makes its own TempDir, which LeakAFileAndExit has to remove.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(LeakAFileAndExit(dir), testing::ExitedWithCode(0), "Leaked StreamRecord .*left-open");
}
