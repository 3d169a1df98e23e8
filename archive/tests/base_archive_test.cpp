// Archives over a base archive: names are looked up in the base's tables
// under the archive's own prefix, the tables load once in the base, a file
// found so belongs to the archive it was asked of, files created or deleted
// through it change the base, and its close lets the base go.

#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

class BaseArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("base");
        GetGlobalConfig().repairOnDemandOff = true;
        ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [
            {"name": "sub/a.txt", "text": "alpha in sub"},
            {"name": "sub/b.txt", "fill": [98, 9000], "mode": "zlib"},
            {"name": "top.txt", "text": "top level"}]})",
                                 "base.rkl"));
        // The archive put over the base has tables of its own, with a
        // different sub/a.txt: none of them may be used.
        ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [
            {"name": "sub/a.txt", "text": "the over archive's own copy"},
            {"name": "own.txt", "text": "own"}]})",
                                 "over.rkl"));
    }
    void TearDown() override
    {
        for (std::uint64_t h : open_) Close(h);
        GetGlobalConfig().repairOnDemandOff = false;
        std::filesystem::remove_all(dir_);
    }
    std::uint64_t Open(const char* file, std::uint32_t flags = 0)
    {
        std::uint64_t handle = 0;
        EXPECT_EQ(OpenArchive((dir_ / file).c_str(), flags, &handle), OpenResult::kOk) << file;
        return handle;
    }
    // An archive over the base, closed at the end of the test when still open.
    std::uint64_t Over(std::uint64_t base, const char* file = "over.rkl")
    {
        const std::uint64_t handle = Open(file);
        EXPECT_TRUE(SetBaseArchive(handle, base, "sub"));
        open_.push_back(handle);
        return handle;
    }
    std::string Text(std::uint64_t handle, const std::string& name)
    {
        std::vector<std::uint8_t> bytes;
        if (!ReadArchiveFile(handle, name, &bytes)) return "<none>";
        return {bytes.begin(), bytes.end()};
    }
    // Flips every byte of the hash table as the file holds it.
    void DamageHashTable(const char* file)
    {
        std::uint64_t handle = Open(file);
        const std::uint64_t at = GetArchivePtr(false, handle)->header.HashTablePosition();
        Close(handle);
        std::vector<std::uint8_t> bytes = ReadBytes(dir_ / file);
        for (std::size_t i = at; i < at + 64; ++i) bytes[i] ^= 0xA5;
        WriteBytes(dir_ / file, bytes);
    }
    std::filesystem::path dir_;
    std::vector<std::uint64_t> open_;
};

}  // namespace

TEST_F(BaseArchive, NamesAreFoundInTheBaseUnderThePrefixOfTheArchiveAsked)
{
    const std::uint64_t base = Open("base.rkl");
    open_.push_back(base);
    const std::uint64_t over = Over(base);
    struct Case {
        const char* name;
        std::uint64_t handle;
        std::string text;
    };
    const Case cases[] = {
        {"a.txt", over, "alpha in sub"},
        {"b.txt", over, std::string(9000, 'b')},
        // Outside the prefix, or only in the over archive's own tables.
        {"top.txt", over, "<none>"},
        {"own.txt", over, "<none>"},
        {"sub/a.txt", base, "alpha in sub"},
        {"a.txt", base, "<none>"},
        // Every open archive in turn: only the over archive knows "a.txt".
        {"a.txt", 0, "alpha in sub"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.handle, c.name), c.text) << c.name << " in " << c.handle;

    // The file's data is the base's; it belongs to the archive it was asked of.
    Archive* baseArchive = GetArchivePtr(false, base);
    for (std::uint64_t asked : {over, std::uint64_t{0}}) {
        std::uint64_t owner = 0;
        Archive* found = nullptr;
        std::uint32_t index = kSlotEmpty;
        EXPECT_EQ(GetFileBlockEntry("a.txt", nullptr, asked, 0, &owner, &found, &index, nullptr, -1), 1);
        EXPECT_EQ(owner, over);
        EXPECT_EQ(found, baseArchive);
        EXPECT_NE(index, kSlotEmpty);
        ReleaseArchive(found);
    }
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("a.txt", over, 0, &f), 1);
    EXPECT_EQ((*f)->archive, baseArchive);
    EXPECT_EQ(f->ArchiveHandle(), base);
    EXPECT_EQ(f->OwningArchiveHandle(), over);
    RklFileCloseFile(f);
    EXPECT_EQ(RklFileLocateFile("b.txt", over), 1);
    EXPECT_EQ(ArchiveDisplayName(over), (dir_ / "over.rkl").string() + "#sub");
    char path[260];
    ASSERT_TRUE(GetArchivePath(over, path, sizeof path));
    EXPECT_EQ(path, (dir_ / "over.rkl").string());
    Close(base);
    open_.erase(open_.begin());
    // The over archive holds the base open; once the handle is gone there is no path.
    EXPECT_TRUE(GetArchivePath(base, path, sizeof path));
    Close(over);
    open_.clear();
    EXPECT_FALSE(GetArchivePath(base, path, sizeof path));
    EXPECT_FALSE(GetArchivePath(over, path, sizeof path));
}

TEST_F(BaseArchive, TablesLoadOnceInTheBaseAndTheArchiveReportsTheBasesResult)
{
    const std::uint64_t base = Open("base.rkl");
    open_.push_back(base);
    const std::uint64_t first = Over(base);
    Archive* a = GetArchivePtr(false, first);
    ASSERT_TRUE(InitializeTables(a));
    EXPECT_TRUE(GetArchivePtr(false, base)->tablesInitialized);
    EXPECT_TRUE(a->hashTable.empty());
    EXPECT_TRUE(a->blockTable.empty());
    // With the base's tables on disk destroyed, a second archive over it
    // still finds its files: the tables were not read again.
    DamageHashTable("base.rkl");
    const std::uint64_t second = Over(base);
    EXPECT_TRUE(InitializeTables(GetArchivePtr(false, second)));
    EXPECT_EQ(Text(second, "a.txt"), "alpha in sub");

    // The archive's own tables do not count, damaged or sound; the base's do.
    std::filesystem::copy_file(dir_ / "over.rkl", dir_ / "over_damaged.rkl");
    DamageHashTable("over_damaged.rkl");
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [{"name": "sub/a.txt", "text": "x"}]})", "sound.rkl"));
    // base.rkl's tables are damaged now; a fresh open of it has not loaded them.
    struct Case {
        const char* own;
        const char* baseFile;
        bool loads;
    };
    const Case cases[] = {
        {"over.rkl", "sound.rkl", true},
        {"over_damaged.rkl", "sound.rkl", true},
        {"over.rkl", "base.rkl", false},
        {"over_damaged.rkl", "base.rkl", false},
    };
    for (const Case& c : cases) {
        const std::uint64_t b = Open(c.baseFile);
        const std::uint64_t o = Over(b, c.own);
        Close(b);  // the archive over it keeps it open
        EXPECT_EQ(InitializeTables(GetArchivePtr(false, o)), c.loads) << c.own << " over " << c.baseFile;
        EXPECT_EQ(Text(o, "a.txt"), c.loads ? "x" : "<none>") << c.own << " over " << c.baseFile;
    }
}

TEST_F(BaseArchive, CloseLetsTheBaseGo)
{
    const std::uint64_t base = Open("base.rkl");
    const std::uint64_t over = Open("over.rkl");
    ASSERT_TRUE(SetBaseArchive(over, base, "sub"));
    // The opener's reference goes; the archive over it holds the base open.
    Close(base);
    ASSERT_NE(GetArchivePtr(false, base), nullptr);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("a.txt", over, 0, &f), 1);
    EXPECT_TRUE(ReleaseArchive(GetArchivePtr(false, over)));
    // The open file holds both: still readable, and its close ends them.
    char text[12];
    std::uint32_t got = 0;
    EXPECT_TRUE(RklFileReadFile(f, text, sizeof text, &got));
    EXPECT_EQ(std::string(text, got), "alpha in sub");
    EXPECT_NE(GetArchivePtr(false, over), nullptr);
    EXPECT_NE(GetArchivePtr(false, base), nullptr);
    EXPECT_TRUE(RklFileCloseFile(f));
    EXPECT_EQ(GetArchivePtr(false, over), nullptr);
    EXPECT_EQ(GetArchivePtr(false, base), nullptr);

    // A base that is gone by the close makes the close fail; the archive goes all the same.
    const std::uint64_t gone = Open("base.rkl");
    Close(gone);
    const std::uint64_t orphan = Open("over.rkl");
    GetArchivePtr(false, orphan)->baseArchive = gone;
    EXPECT_FALSE(ReleaseArchive(GetArchivePtr(false, orphan)));
    EXPECT_EQ(GetArchivePtr(false, orphan), nullptr);
}

TEST_F(BaseArchive, FilesCreatedAndDeletedThroughTheArchiveChangeTheBase)
{
    const auto basePath = dir_ / "written.rkl";
    std::uint64_t base = 0;
    ASSERT_TRUE(CreateArchive(basePath.c_str(), 1, 4096, 0, 0, &base));
    const std::string keep = "kept under the prefix";
    const std::string drop(5000, 'd');
    {
        const std::uint64_t over = Over(base);
        EXPECT_TRUE(WriteArchiveFile(over, "keep.txt", std::vector<std::uint8_t>(keep.begin(), keep.end()), CreateOptions{}));
        EXPECT_TRUE(WriteArchiveFile(over, "drop.txt", std::vector<std::uint8_t>(drop.begin(), drop.end()), CreateOptions{}));
        EXPECT_EQ(Text(base, "sub/keep.txt"), keep);
        EXPECT_EQ(RklFileDeleteFile("drop.txt", over), 1);
        EXPECT_EQ(Text(base, "sub/drop.txt"), "<none>");
        Close(over);
        open_.clear();
    }
    Close(base);
    // Read back by the independent reader: the names are the base's, prefixed.
    const std::string listed = archive_test::Run("python3 " + Fixture() + " list " + basePath.string());
    std::uint8_t md5[16];
    Corvane::MD5::Digest(md5, keep.data(), keep.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
    EXPECT_EQ(listed, std::string(R"({"sub\\keep.txt": ")") + hex + "\"}\n");
}
