// The name store: listfile lines, names added into 260,000-byte pool blocks,
// loading "(listfile)" from an archive (empty, missing, unreadable), the name
// list built from the store and round trips of created names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::string> Names(const ListfileNames& store) { return {store.names.begin(), store.names.end()}; }

std::vector<const NamePoolBlock*> Blocks(const ListfileNames& store)
{
    std::vector<const NamePoolBlock*> blocks;
    for (const NamePoolBlock* b = store.pool.get(); b; b = b->next.get()) blocks.push_back(b);
    return blocks;
}

// A 250-character name, distinct per number.
std::string LongName(int i)
{
    std::string name = "dir\\" + std::to_string(i) + "_";
    return name + std::string(250 - name.size(), 'n');
}

}  // namespace

TEST(NameStore, LinesOfAListfileText)
{
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a\r\nb", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        // The second line feed belongs to the first line end.
        {"a\n\nb\n", {"a", "b"}},
        {"a\r\rb\n", {"a", "", "b"}},
        {"\r\n", {""}},
        {"no line end", {}},
        {"", {}},
    };
    ListfileNames store;
    for (const Case& c : cases) {
        EXPECT_TRUE(SetListfileText(&store, c.text.data(), static_cast<std::int64_t>(c.text.size())));
        EXPECT_EQ(Names(store), c.names) << c.text;
        // The text replaces whatever the store held: one block, full.
        ASSERT_EQ(Blocks(store).size(), 1u);
        EXPECT_EQ(store.pool->freeBytes, 0u);
    }
    const char text[] = "x\r\n";
    SetListfileText(&store, text, -4);
    EXPECT_TRUE(store.names.empty());
}

TEST(NameStore, AddedNamesFillABlockThenStartAnother)
{
    ListfileNames store;
    const std::string listed = "listed.bin\r\n";
    SetListfileText(&store, listed.data(), static_cast<std::int64_t>(listed.size()));
    // A name of 250 characters takes 251 bytes and goes where more than 251
    // are free: 251 x 1035 = 259,785 fit in 260,000 bytes, leaving 215.
    std::vector<const char*> added;
    for (int i = 0; i < 1035; ++i) added.push_back(AddName(&store, LongName(i).c_str()));
    ASSERT_EQ(Blocks(store).size(), 2u);  // the full listfile block and one of added names
    const NamePoolBlock* first = Blocks(store)[1];
    EXPECT_EQ(first->capacity, kNamePoolBlockSize);
    EXPECT_EQ(first->freeBytes, 215u);
    EXPECT_EQ(added[0], first->data.get());
    // 213 characters need 214 bytes: they fit the 215 left; 214 characters
    // need 215 and free bytes must exceed that, so they start a new block.
    const std::string fits(213, 'f'), starts(214, 's');
    EXPECT_EQ(AddName(&store, fits.c_str()), first->data.get() + 259785);
    EXPECT_EQ(first->freeBytes, 1u);
    const char* next = AddName(&store, starts.c_str());
    ASSERT_EQ(Blocks(store).size(), 3u);
    EXPECT_EQ(next, Blocks(store)[2]->data.get());
    // Every name reads back whole, in order after the listed one.
    ASSERT_EQ(store.names.size(), 1u + 1035 + 2);
    EXPECT_STREQ(store.names[0], "listed.bin");
    for (int i = 0; i < 1035; ++i) ASSERT_STREQ(store.names[1 + i], LongName(i).c_str());
    EXPECT_EQ(store.names[1036], fits);
    EXPECT_EQ(store.names[1037], starts);
    // A name no block can hold is refused and leaves the store as it was.
    const std::string huge(kNamePoolBlockSize, 'h');
    EXPECT_EQ(AddName(&store, huge.c_str()), nullptr);
    EXPECT_EQ(store.names.size(), 1038u);
    EXPECT_EQ(Blocks(store).size(), 3u);
}

namespace {

class ListfileLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("listfile");
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override
    {
        for (std::uint64_t h : open_) Close(h);
        GetGlobalConfig().repairOnDemandOff = false;
        std::filesystem::remove_all(dir_);
    }
    std::uint64_t Build(const std::string& spec, const char* name, std::uint32_t flags = 0)
    {
        EXPECT_TRUE(BuildFixture(dir_, spec, name)) << name;
        return Open(name, flags);
    }
    std::uint64_t Open(const char* name, std::uint32_t flags = 0)
    {
        std::uint64_t handle = 0;
        EXPECT_EQ(OpenArchive((dir_ / name).c_str(), flags, &handle), OpenResult::kOk) << name;
        open_.push_back(handle);
        return handle;
    }
    std::vector<std::pair<std::string, bool>> List(Archive* a)
    {
        std::vector<std::pair<std::string, bool>> items;
        for (const NameItem& i : a->nameList) items.emplace_back(i.name, i.blockIndex == kSlotEmpty);
        return items;
    }
    std::filesystem::path dir_;
    std::vector<std::uint64_t> open_;
};

}  // namespace

TEST_F(ListfileLoad, EmptyMissingAndUnreadableListfiles)
{
    // Empty: loads, with no names; the archive holds only the listfile, so it is complete.
    const std::uint64_t empty = Build(R"({"files": []})", "empty.rkl");
    ListfileNames store;
    EXPECT_TRUE(LoadListfile(&store, empty));
    EXPECT_TRUE(store.names.empty());
    Archive* e = GetArchivePtr(false, empty);
    EXPECT_TRUE(AcquireListfile(e));
    EXPECT_EQ(List(e), (std::vector<std::pair<std::string, bool>>{{"(listfile)", true}}));

    // Missing: the load fails and a file nobody names leaves the archive incomplete.
    const std::uint64_t missing = Build(R"({"listfile": false, "files": [{"name": "x.bin", "text": "x"}]})", "m.rkl");
    ListfileNames none;
    EXPECT_FALSE(LoadListfile(&none, missing));
    EXPECT_EQ(none.pool, nullptr);
    EXPECT_FALSE(AcquireListfile(GetArchivePtr(false, missing)));

    // Unreadable: a listfile whose compressed bytes are damaged.
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "x.bin\\r\\n";
    EXPECT_TRUE(BuildFixture(dir_,
                             R"j({"listfile": false, "files": [{"name": "x.bin", "text": "x"},
                                 {"name": "(listfile)", "mode": "zlib", "text": ")j" + lines + R"j("}]})j",
                             "bad.rkl"));
    std::uint64_t bad = Open("bad.rkl");
    ListfileNames sound;
    EXPECT_TRUE(LoadListfile(&sound, bad));
    EXPECT_EQ(sound.names.size(), 100u);
    BlockEntry entry;
    ASSERT_TRUE(GetFileBlockInfo("(listfile)", nullptr, bad, kFileOpenIgnoreAvailability, nullptr, nullptr, &entry));
    ASSERT_LT(entry.storedSize, 1200u);  // compressed: the damage lands in the zlib stream
    std::vector<std::uint8_t> bytes = ReadBytes(dir_ / "bad.rkl");
    bytes[entry.position + entry.storedSize / 2] ^= 0xFF;
    WriteBytes(dir_ / "bad.rkl", bytes);
    bad = Open("bad.rkl");
    ListfileNames failed;
    EXPECT_FALSE(LoadListfile(&failed, bad));
    EXPECT_TRUE(failed.names.empty());
    // Nothing of the failed read stays in the pool: added names start a clean block.
    EXPECT_EQ(failed.pool, nullptr);
    EXPECT_STREQ(AddName(&failed, "later.bin"), "later.bin");
    EXPECT_FALSE(AcquireListfile(GetArchivePtr(false, bad)));
}

TEST_F(ListfileLoad, NameListFromTheStore)
{
    // One file in two locales needs one line; a name listed twice gives two items.
    Archive* a = GetArchivePtr(false, Build(R"({"listfile_text": "l.bin\r\nd.bin\r\nd.bin\r\n", "files": [
        {"name": "l.bin", "text": "neutral"},
        {"name": "l.bin", "text": "local", "locale": 1031},
        {"name": "d.bin", "text": "d"}]})",
                                            "names.rkl"));
    EXPECT_TRUE(AcquireListfile(a));
    const std::vector<std::pair<std::string, bool>> built = {
        {"(listfile)", true}, {"d.bin", false}, {"d.bin", false}, {"l.bin", false}};
    EXPECT_EQ(List(a), built);
    // Released to zero the list goes; the next acquire builds it from the
    // store again, not from the archive: a store emptied meanwhile shows.
    ReleaseListfile(a);
    EXPECT_TRUE(a->nameList.empty());
    EXPECT_FALSE(a->listfileComplete);
    EXPECT_TRUE(AcquireListfile(a));
    EXPECT_EQ(List(a), built);
    ReleaseListfile(a);
    SetListfileText(a->listfileNames.get(), "", 0);
    EXPECT_FALSE(AcquireListfile(a));
    EXPECT_EQ(List(a), (std::vector<std::pair<std::string, bool>>{{"(listfile)", true}}));
    ReleaseListfile(a);

    // Compact tables: every listed name that is not special, found or not, unsorted.
    Archive* c = GetArchivePtr(false, Build(R"({"files": [{"name": "b.bin", "text": "b"}, {"name": "a.bin", "text": "a"}]})",
                                            "compact.rkl", RKLFILE_OPEN_COMPACT_TABLES));
    ASSERT_TRUE(InitializeTables(c));
    ASSERT_TRUE(c->hashTable.empty());
    const std::string text = "(attributes)\r\nb.bin\r\nsub/(patch_metadata)\r\nmissing.bin\r\na.bin\r\n";
    SetListfileText(c->listfileNames.get(), text.data(), static_cast<std::int64_t>(text.size()));
    EXPECT_TRUE(AcquireListfile(c));
    EXPECT_EQ(List(c), (std::vector<std::pair<std::string, bool>>{{"b.bin", false}, {"missing.bin", true}, {"a.bin", false}}));
}

TEST_F(ListfileLoad, CreatedNamesCrossPoolBlocksAndRoundTrip)
{
    const auto path = dir_ / "many.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    // 1,100 names of 250 characters: 1,035 fill the first block (see above).
    constexpr int kFiles = 1100;
    CreateOptions plain;
    plain.pairs.clear();
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = LongName(i);
        ASSERT_TRUE(WriteArchiveFile(handle, name, std::vector<std::uint8_t>(name.begin(), name.begin() + 1 + i % 50), plain)) << i;
    }
    Archive* a = GetArchivePtr(false, handle);
    ASSERT_EQ(Blocks(*a->listfileNames).size(), 2u);
    EXPECT_EQ(a->listfileNames->names[1035], Blocks(*a->listfileNames)[1]->data.get());
    Close(handle);

    // The independent reader finds every name with its bytes.
    const std::string listed = archive_test::Run("python3 " + Fixture() + " list " + path.string());
    for (int i = 0; i < kFiles; ++i) {
        std::string name = LongName(i);
        std::uint8_t md5[16];
        Corvane::MD5::Digest(md5, name.data(), 1 + i % 50);
        char hex[33];
        for (int k = 0; k < 16; ++k) std::snprintf(hex + 2 * k, 3, "%02x", md5[k]);
        name.replace(name.find('\\'), 1, "\\\\");
        ASSERT_NE(listed.find("\"" + name + "\": \"" + hex + "\""), std::string::npos) << i;
    }

    // Loaded again: one block holds the whole listfile; a name added next starts a new block.
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    open_.push_back(handle);
    a = GetArchivePtr(false, handle);
    EXPECT_TRUE(AcquireListfile(a));
    ASSERT_EQ(a->listfileNames->names.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(a->listfileNames->names[i], LongName(i)) << i;
    ASSERT_EQ(Blocks(*a->listfileNames).size(), 1u);
    EXPECT_EQ(a->listfileNames->pool->freeBytes, 0u);
    ASSERT_TRUE(WriteArchiveFile(handle, "one more.bin", std::vector<std::uint8_t>{'1'}, plain));
    ASSERT_EQ(Blocks(*a->listfileNames).size(), 2u);
    EXPECT_STREQ(Blocks(*a->listfileNames)[1]->data.get(), "one more.bin");
    ReleaseListfile(a);
}
