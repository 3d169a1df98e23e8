// Finding files by name: the given archive, all of them, those after one,
// loose files in the base folder, deletion markers and name prefixes.

#include <gtest/gtest.h>

#include <algorithm>

#include "archive_test_support.h"
#include "base/error/error_record.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each test gets its own folder with a loose file and two open archives. Both archives hold
// dup.bin with different text, so the bytes read back show which archive answered a search.
class FileLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("lookup");
        // The base folder is shared by the whole process. The old value is kept here and put back
        // in TearDown, or later tests would look for loose files in a removed folder.
        savedFolder_ = GetGlobalConfig().baseFolder;
        GetGlobalConfig().baseFolder = dir_.string() + "/";
        WriteBytes(dir_ / "loose.txt", Bytes("loose bytes"));
        a_ = Make("a.rkl", {{"a.bin", "in a"}, {"dup.bin", "dup of a"}});
        b_ = Make("b.rkl", {{"b.bin", "in b"}, {"dup.bin", "dup of b"}, {"pre\\p.bin", "prefixed"}});
        // Searches of all archives expect a to be reached before b, and the after-handle cases
        // expect b to follow a, so the results below depend on this order.
        ASSERT_LT(a_, b_);
    }
    void TearDown() override
    {
        Close(a_);
        Close(b_);
        GetGlobalConfig().baseFolder = savedFolder_;
        std::filesystem::remove_all(dir_);
    }
    // Writes the files, closes the archive and opens it again by path, so the tests search tables
    // read from disk. The handle returned is the one from the second open.
    std::uint64_t Make(const char* file, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const auto path = dir_ / file;
        std::uint64_t handle = 0;
        EXPECT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
        for (const auto& [name, text] : files) EXPECT_TRUE(WriteArchiveFile(handle, name, Bytes(text), CreateOptions{}));
        Close(handle);
        EXPECT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        return handle;
    }
    // The open's result code and what the file holds.
    std::pair<int, std::string> Open(const std::string& name, std::uint64_t handle, std::uint32_t flags)
    {
        // Stays null when nothing is found, which leaves the text empty and matches the {0, ""}
        // rows. A read that fails gives a marker text that no row expects.
        FileRef* f = nullptr;
        const int result = RklFileOpenFile(name.c_str(), handle, flags, &f);
        std::string text;
        if (f) {
            text.assign(RklFileGetFileSize(f), '\0');
            std::uint32_t got = 0;
            if (!RklFileReadFile(f, text.data(), static_cast<std::uint32_t>(text.size()), &got)) text = "<failed>";
            RklFileCloseFile(f);
        }
        return {result, text};
    }
    std::filesystem::path dir_;
    std::string savedFolder_;
    std::uint64_t a_ = 0, b_ = 0;
};

}  // namespace

TEST_F(FileLookup, WhereANameIsFound)
{
    const std::string loose = (dir_ / "loose.txt").string();
    struct Case {
        std::string name;
        int archive;  // 0 none, 1 a, 2 b
        std::uint32_t flags;
        // 0 is not found, 1 is found in an archive, 2 is read from a loose file.
        int result;
        std::string text;
    };
    // A given handle limits the search: b.bin is not found through a. With the after flag the
    // search starts past the handle, so dup.bin through a gives b's copy and through b gives
    // nothing. The loose-name flag drops the folder part, so sub/loose.txt finds loose.txt, while
    // the plain loose flag keeps it and fails. In the last row no loose a.bin exists, so the
    // search falls back to the archive.
    const Case cases[] = {
        {"a.bin", 1, 0, 1, "in a"},
        {"b.bin", 1, 0, 0, ""},
        {"b.bin", 0, 0, 1, "in b"},
        {"dup.bin", 0, 0, 1, "dup of a"},
        {"dup.bin", 1, kFileOpenAfterHandle, 1, "dup of b"},
        {"dup.bin", 2, kFileOpenAfterHandle, 0, ""},
        {"sub/loose.txt", 1, kFileOpenLooseFileName, 2, "loose bytes"},
        {"loose.txt", 1, kFileOpenLooseFile, 2, "loose bytes"},
        {loose, 0, kFileOpenLooseFile, 2, "loose bytes"},
        {"sub/loose.txt", 1, kFileOpenLooseFile, 0, ""},
        {"loose.txt", 1, kFileOpenLooseFile | kFileOpenNoArchives, 2, "loose bytes"},
        {"a.bin", 1, kFileOpenNoArchives, 0, ""},
        {"a.bin", 1, kFileOpenLooseFile, 1, "in a"},
    };
    for (const Case& c : cases) {
        const std::uint64_t handle = c.archive == 1 ? a_ : c.archive == 2 ? b_ : 0;
        EXPECT_EQ(Open(c.name, handle, c.flags), std::make_pair(c.result, c.text)) << c.name << " " << c.flags;
    }
    EXPECT_EQ(RklFileLocateFile("b.bin", 0), 1);
    EXPECT_EQ(RklFileLocateFile("nothing.bin", 0), 0);
    FileRef* f = nullptr;
    EXPECT_EQ(RklFileOpenFile("nothing.bin", a_, 0, &f), 0);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(LastError(), "RklFileOpenFileEx - nothing.bin");
}

TEST_F(FileLookup, DeletionMarkersAndPrefixes)
{
    Archive* a = GetArchivePtr(false, a_);
    // The hash and block tables must be loaded before the next line indexes them.
    ASSERT_TRUE(InitializeTables(a));
    a->blockTable[a->hashTable[FindHashEntry(a, "dup.bin", true)].blockIndex].flags |= kBlockDeletionMarker;
    // A marker ends the search: the later archive's copy is not reached.
    EXPECT_EQ(Open("dup.bin", 0, 0).first, 0);
    EXPECT_EQ(Corvane::File::GetLastErrorRecord()->code, 2u);
    EXPECT_EQ(RklFileLocateFile("dup.bin", 0), 0);

    Archive* b = GetArchivePtr(false, b_);
    b->namePrefix = "pre";
    // With the prefix set, p.bin is looked up as pre\p.bin, the name stored in SetUp. The plain
    // b.bin is then no longer found, because its stored name lacks the prefix.
    EXPECT_EQ(Open("p.bin", b_, 0), std::make_pair(1, std::string("prefixed")));
    EXPECT_EQ(Open("b.bin", b_, 0).first, 0);
    EXPECT_EQ(ArchiveDisplayName(b_), (dir_ / "b.rkl").string() + "#pre");
    b->namePrefix.clear();
}

TEST_F(FileLookup, AvailabilityAndBlockingCountersAndTheFlagThatIgnoresThem)
{
    Archive* a = GetArchivePtr(false, a_);
    // The opener leaves an archive searchable.
    EXPECT_EQ(a->availability.load(), 1);
    EXPECT_EQ(a->blocking.load(), 0);
    // Its own tables load through the flag while nobody may search it.
    a->availability = 0;
    EXPECT_TRUE(AcquireListfile(a));
    // A block index other than kSlotEmpty shows that the listed name was also matched to a stored
    // file.
    EXPECT_TRUE(std::any_of(a->nameList.begin(), a->nameList.end(),
                            [](const NameItem& i) { return i.name == "a.bin" && i.blockIndex != kSlotEmpty; }));
    ReleaseListfile(a);
    struct Case {
        std::int32_t availability, blocking;
        std::uint64_t handle;
        std::uint32_t flags;
        std::pair<int, std::string> opened;
    };
    // The rows fit one rule: an archive is searched when availability is greater than blocking. So
    // 2 against 0 opens, while 1 against 1 and -1 against 0 do not, unless the flag is given.
    const Case cases[] = {
        {0, 0, a_, 0, {0, ""}},
        {0, 0, a_, kFileOpenIgnoreAvailability, {1, "in a"}},
        {1, 1, a_, 0, {0, ""}},
        {1, 1, a_, kFileOpenIgnoreAvailability, {1, "in a"}},
        {2, 0, a_, 0, {1, "in a"}},
        {-1, 0, a_, 0, {0, ""}},
        // A search of every archive passes over the one it may not search.
        {0, 0, 0, 0, {1, "dup of b"}},
        {1, 3, 0, 0, {1, "dup of b"}},
        {0, 0, 0, kFileOpenIgnoreAvailability, {1, "dup of a"}},
    };
    for (const Case& c : cases) {
        a->availability = c.availability;
        a->blocking = c.blocking;
        // A search of all archives uses dup.bin, since its text tells whether a was passed over or
        // answered first.
        const char* name = c.handle ? "a.bin" : "dup.bin";
        EXPECT_EQ(Open(name, c.handle, c.flags), c.opened)
            << c.availability << " " << c.blocking << " " << c.handle << " " << c.flags;
    }
    a->availability = 0;
    // Locating by handle still finds the file at availability 0, where an open without the flag is
    // refused.
    EXPECT_EQ(RklFileLocateFile("a.bin", a_), 1);
    // Both counters go back to the values the opener left before TearDown closes the archive.
    a->availability = 1;
    a->blocking = 0;
}
