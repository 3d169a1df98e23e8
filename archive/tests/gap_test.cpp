// Gaps: removed files keep their block entries, which describe free space
// that later files take whole or split. Every layout is checked by the
// independent reader: no two entries, the header or a table share a byte.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Layout {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> live, free;
    std::vector<std::string> overlaps;
    bool read = false;
};

// The independent reader's view of the block entries.
Layout ReadLayout(const std::filesystem::path& path)
{
    Layout out;
    const std::string json = Run("python3 " + Fixture() + " layout " + path.string() + " 2>&1");
    rapidjson::Document d;
    d.Parse(json.c_str());
    if (d.HasParseError() || !d.IsObject()) {
        ADD_FAILURE() << json;
        return out;
    }
    for (const auto& [key, into] : {std::pair{"live", &out.live}, std::pair{"free", &out.free}})
        for (const auto& r : d[key].GetArray()) into->emplace_back(r[0].GetUint64(), r[1].GetUint64());
    for (const auto& o : d["overlaps"].GetArray()) out.overlaps.emplace_back(o.GetString());
    out.read = true;
    return out;
}

std::string Md5Hex(const Bytes& data)
{
    std::uint8_t digest[16];
    Corvane::MD5::Digest(digest, data.data(), data.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Every file reads back whole through the library (checked against its
// stored MD5 when verify is set) and, by its MD5, through the independent
// reader, which also finds no shared byte in the layout.
void ExpectIntact(const std::filesystem::path& path, const std::map<std::string, Bytes>& files, const std::string& what,
                  bool verify = true)
{
    const Layout layout = ReadLayout(path);
    EXPECT_TRUE(layout.read) << what;
    for (const auto& o : layout.overlaps) ADD_FAILURE() << what << ": " << o;
    const std::string listing = Run("python3 " + Fixture() + " list " + path.string() + " 2>&1");
    rapidjson::Document listed;
    listed.Parse(listing.c_str());
    ASSERT_TRUE(!listed.HasParseError() && listed.IsObject()) << what << ": " << listing;
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk) << what;
    for (const auto& [name, data] : files) {
        Bytes back;
        ScopedVerification verification(verify);
        EXPECT_TRUE(ReadArchiveFile(handle, name, &back)) << what << " " << name << " " << LastError();
        EXPECT_TRUE(back == data) << what << " " << name;
        ASSERT_TRUE(listed.HasMember(name.c_str())) << what << " " << name;
        EXPECT_EQ(listed[name.c_str()].GetString(), Md5Hex(data)) << what << " " << name;
    }
    EXPECT_EQ(listed.MemberCount(), files.size()) << what;
    Close(handle);
}

// The gap map as {bytes, position}, each checked against the entry it names.
std::multiset<std::pair<std::uint64_t, std::uint64_t>> Gaps(std::uint64_t handle)
{
    Archive* a = GetArchivePtr(false, handle);
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [bytes, index] : a->space.gaps) {
        const BlockEntry& e = a->blockTable.at(index);
        EXPECT_FALSE(e.flags & RKLFILE_BLOCK_EXISTS);
        EXPECT_EQ(WithDigests(a, e.storedSize), bytes) << "at " << e.position;
        out.emplace(bytes, e.position);
    }
    return out;
}

CreateOptions Plain()
{
    CreateOptions o;
    o.pairs.clear();
    return o;
}

class ArchiveGaps : public RepairOffTest {
protected:
    ArchiveGaps() : RepairOffTest("gaps") {}
};

}  // namespace

// Chunks of 4,096 bytes carry 16 digest bytes each: n data bytes take
// n + 16 * ceil(n / 4096), worked out by hand below for every size used.
TEST_F(ArchiveGaps, RemovedFilesAreReusedWholeOrSplitAfterTheirCommit)
{
    const auto path = dir_ / "a.rkl";
    std::map<std::string, Bytes> files;
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 4096, 0, &handle));
    const std::pair<const char*, std::size_t> first[] = {{"a", 9000},  {"b", 12000}, {"c", 3000}, {"d", 20000},
                                                          {"g", 6000}, {"e", 8192},  {"f", 5000}};
    unsigned seed = 1;
    for (const auto& [name, size] : first) {
        files[name] = Noise(size, seed++);
        ASSERT_TRUE(WriteArchiveFile(handle, name, files[name], Plain())) << name;
    }
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const BlockEntry b = EntryOf(handle, "b"), d = EntryOf(handle, "d"), e = EntryOf(handle, "e"),
                     f = EntryOf(handle, "f");
    Close(handle);
    const std::uint64_t dataEnd = f.position + 5000 + 32;

    // Removed in this session: their bytes are still the committed files', so
    // a file of the same size goes to the end.
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    for (const char* name : {"b", "d", "e"}) {
        ASSERT_EQ(RklFileDeleteFile(name, handle), 1) << name;
        files.erase(name);
    }
    files["held"] = Noise(12000, seed++);
    ASSERT_TRUE(WriteArchiveFile(handle, "held", files["held"], Plain()));
    EXPECT_GE(EntryOf(handle, "held").position, dataEnd);
    Close(handle);
    ExpectIntact(path, files, "after the removals");
    const Layout removed = ReadLayout(path);
    // 12,000 bytes take 12,048 (3 chunks), 20,000 take 20,080 (5), 8,192 take 8,224 (2).
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    for (const Range& gone : {Range{b.position, 12048}, Range{d.position, 20080}, Range{e.position, 8224}})
        EXPECT_EQ(std::count(removed.free.begin(), removed.free.end(), gone), 1) << "no free entry at " << gone.first;
    // The special files the next session removes, read before it does.
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const BlockEntry listfile = EntryOf(handle, "(listfile)"), attributes = EntryOf(handle, "(attributes)");
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    struct Step {
        const char* name;
        std::size_t size;
        std::uint64_t position;
    };
    const Step steps[] = {
        // 12,000 bytes take 12,048: gap b whole.
        {"exact", 12000, b.position},
        // 4,088 take 4,104. Gap e (8,224) would keep 4,120, which no size
        // fills (4,096 take 4,112, 4,097 take 4,129): gap d (20,080) is split
        // and keeps 15,976 (15,912 data bytes in 4 chunks).
        {"split", 4088, d.position},
        // 15,000 take 15,064 of the rest of d, which keeps 912 (896 + 16).
        {"rest", 15000, d.position + 4104},
        // 8,192 take 8,224: gap e whole.
        {"whole", 8192, e.position},
    };
    for (const Step& s : steps) {
        files[s.name] = Noise(s.size, seed++);
        ASSERT_TRUE(WriteArchiveFile(handle, s.name, files[s.name], Plain())) << s.name;
        EXPECT_EQ(EntryOf(handle, s.name).position, s.position) << s.name;
    }
    const auto kept = Gaps(handle);
    EXPECT_EQ(kept.count({912, d.position + 4104 + 15064}), 1u);
    // Rebuilt from the entries, the map is the one kept while allocating.
    {
        Archive* a = GetArchivePtr(false, handle);
        std::lock_guard guard(a->lock);
        RebuildGapMap(a);
    }
    EXPECT_EQ(Gaps(handle), kept);
    Close(handle);
    ExpectIntact(path, files, "after the reuse");

    // After the commit the special files of the session before are free too,
    // one run of two entries: the map at the next open is the kept one and that run.
    ASSERT_EQ(listfile.position + 16 * ((listfile.storedSize + 4095) / 4096) + listfile.storedSize,
              attributes.position);
    const std::uint64_t run = attributes.position + attributes.storedSize + 16 * ((attributes.storedSize + 4095) / 4096) -
                              listfile.position;
    auto expected = kept;
    expected.emplace(run, listfile.position);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    ASSERT_TRUE(PrepareArchiveForWriting(GetArchivePtr(false, handle)));
    EXPECT_EQ(Gaps(handle), expected);
    Close(handle);
    ExpectIntact(path, files, "after the last commit");
}

// Entries as a damaged or foreign table may hold them; chunks of 4,096.
TEST(ArchiveGapMap, RunsJoinAndEntriesOverDataAreLeftOut)
{
    constexpr std::uint32_t kLive = RKLFILE_BLOCK_EXISTS;
    struct Entry {
        std::uint64_t position, stored;
        std::uint32_t flags;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::uint64_t dataEnd;
        // {bytes, position, stored size} of each gap.
        std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> gaps;
    };
    const Case cases[] = {
        // 1,000 + 16 and 2,000 + 16 bytes: one run of 3,032, 3,016 data bytes in one chunk.
        {"two in a row", {{208, 1000, 0}, {1224, 2000, 0}, {3240, 100, kLive}}, 3356, {{3032, 208, 3016}}},
        // 4,080 + 16 and 1 + 16 make 4,113, which no size fills (4,096 take
        // 4,112, 4,097 take 4,129): 4,081 (4,065 + 16) and the last 32 (16 + 16).
        {"no size fills the run", {{208, 4080, 0}, {4304, 1, 0}, {4321, 10, kLive}}, 4347, {{4081, 208, 4065}, {32, 4289, 16}}},
        // A live entry between keeps them apart.
        {"live between", {{208, 100, 0}, {324, 100, kLive}, {440, 100, 0}, {556, 10, kLive}}, 582,
         {{116, 208, 100}, {116, 440, 100}}},
        // A byte between that no entry names is not taken.
        {"a byte between", {{208, 100, 0}, {325, 100, 0}, {441, 10, kLive}}, 467, {{116, 208, 100}, {116, 325, 100}}},
        {"over a live entry", {{208, 500, kLive}, {400, 100, 0}, {724, 10, kLive}}, 750, {}},
        {"reaching into a live entry", {{208, 500, 0}, {600, 100, kLive}}, 716, {}},
        {"twice the same bytes", {{208, 100, 0}, {208, 100, 0}, {324, 10, kLive}}, 350, {{116, 208, 100}}},
        {"past the data end", {{208, 100, kLive}, {324, 100, 0}}, 324, {}},
        {"over the header", {{100, 100, 0}, {216, 10, kLive}}, 242, {}},
        {"no size", {{208, 0, 0}, {208, 10, kLive}}, 234, {}},
    };
    for (const Case& c : cases) {
        Archive a;
        a.header.version = 3;
        a.header.headerSize = 208;
        a.header.rawChunkSize = 4096;
        for (const Entry& e : c.entries) {
            BlockEntry b;
            b.position = e.position;
            b.storedSize = e.stored;
            b.flags = e.flags;
            a.blockTable.push_back(b);
        }
        a.space.dataEnd = c.dataEnd;
        RebuildGapMap(&a);
        std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> got;
        for (const auto& [bytes, index] : a.space.gaps)
            got.emplace(bytes, a.blockTable[index].position, a.blockTable[index].storedSize);
        EXPECT_EQ(got, c.gaps) << c.what;
        EXPECT_EQ(a.space.gaps.size(), c.gaps.size()) << c.what;
    }
}

// Sessions of random removals and writes, plain and in sectors: whatever
// reuses which gap, no file is ever laid over another or over a table.
TEST_F(ArchiveGaps, NothingIsPlacedOverLiveData)
{
    const auto path = dir_ / "a.rkl";
    std::map<std::string, Bytes> files;
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 4096, 0, &handle));
    files["first"] = Noise(30000, 1);
    ASSERT_TRUE(WriteArchiveFile(handle, "first", files["first"], Plain()));
    Close(handle);
    std::mt19937 rng(20261219);
    int next = 0, reused = 0;
    for (int session = 0; session < 8; ++session) {
        const Layout before = ReadLayout(path);
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
        std::vector<std::string> added;
        for (int op = 0; op < 14; ++op) {
            if (!files.empty() && rng() % 3 == 0) {
                auto it = std::next(files.begin(), static_cast<long>(rng() % files.size()));
                ASSERT_EQ(RklFileDeleteFile(it->first.c_str(), handle), 1) << it->first;
                files.erase(it);
                continue;
            }
            const std::string name = "f" + std::to_string(next++);
            // Sizes from a few bytes to several chunks, some compressible.
            Bytes data = Noise(1 + rng() % (rng() % 4 ? 9000 : 40000), static_cast<unsigned>(next));
            if (rng() % 2)
                for (std::size_t i = 0; i < data.size(); i += 3) data[i] = 0;
            const CreateOptions options = rng() % 3 ? Plain() : CreateOptions{};
            ASSERT_TRUE(WriteArchiveFile(handle, name, data, options)) << name << " " << LastError();
            files[name] = std::move(data);
            added.push_back(name);
        }
        for (const auto& name : added) {
            if (!files.count(name)) continue;
            const std::uint64_t at = EntryOf(handle, name.c_str()).position;
            for (const auto& [position, bytes] : before.free) reused += at >= position && at < position + bytes;
        }
        Close(handle);
        ExpectIntact(path, files, "session " + std::to_string(session));
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(reused, 5);
}

// The special files written at the close start the tail the next backup
// copies: were they put in a gap low in the archive, that backup would copy
// nearly all of it.
TEST_F(ArchiveGaps, SpecialFilesStayAtTheEndSoTheBackupStaysSmall)
{
    const auto path = dir_ / "a.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 0, 0, &handle));
    for (const char* name : {"small", "low", "big"})
        ASSERT_TRUE(WriteArchiveFile(handle, name, Noise(name[0] == 'b' ? 3 << 20 : 50000, 7), Plain()));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    ASSERT_EQ(RklFileDeleteFile("low", handle), 1);
    Close(handle);
    // Next session: "low" is a gap; everything else that is free is filled,
    // so a new listfile could only go there.
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    Archive* a = GetArchivePtr(false, handle);
    ASSERT_TRUE(PrepareArchiveForWriting(a));
    const std::uint64_t low = EntryOf(handle, "small").position + 50000;
    std::vector<std::uint64_t> fill;
    for (const auto& [bytes, index] : a->space.gaps)
        if (a->blockTable[index].position != low) fill.push_back(bytes);
    ASSERT_EQ(a->space.gaps.size(), fill.size() + 1);
    for (std::size_t i = 0; i < fill.size(); ++i)
        ASSERT_TRUE(WriteArchiveFile(handle, "fill" + std::to_string(i), Noise(fill[i], 8), Plain()));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    EXPECT_GT(EntryOf(handle, "(listfile)").position, EntryOf(handle, "big").position);
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    ASSERT_TRUE(PrepareArchiveForWriting(GetArchivePtr(false, handle)));
    EXPECT_LT(std::filesystem::file_size(path.string() + ".writeCacheBackup"), 16384u);
    Close(handle);
}

// Removed files of an archive from the independent writer: their entries
// follow each other, so they make one gap, which new files fill.
TEST_F(ArchiveGaps, RemovedEntriesOfAnotherWriterAreJoinedAndFilled)
{
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [
        {"name": "a", "fill": [1, 7000]}, {"name": "b", "fill": [2, 3000], "removed": true},
        {"name": "c", "fill": [3, 2000], "removed": true}, {"name": "d", "fill": [4, 5000]}]})",
                             "a.rkl"));
    const auto path = dir_ / "a.rkl";
    std::map<std::string, Bytes> files{{"a", Bytes(7000, 1)}, {"d", Bytes(5000, 4)}};
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    ASSERT_TRUE(PrepareArchiveForWriting(GetArchivePtr(false, handle)));
    // After the 44-byte header and a: 3,000 + 2,000 bytes at 7,044.
    EXPECT_EQ(Gaps(handle), (std::multiset<std::pair<std::uint64_t, std::uint64_t>>{{5000, 7044}}));
    files["x"] = Noise(4000, 1);
    files["y"] = Noise(1000, 2);
    ASSERT_TRUE(WriteArchiveFile(handle, "x", files["x"], Plain()));
    ASSERT_TRUE(WriteArchiveFile(handle, "y", files["y"], Plain()));
    EXPECT_EQ(EntryOf(handle, "x").position, 7044u);
    EXPECT_EQ(EntryOf(handle, "y").position, 11044u);
    EXPECT_TRUE(Gaps(handle).empty());
    Close(handle);
    // The other writer kept no MD5 of a and d.
    ExpectIntact(path, files, "after filling", false);
}
