// The error handlers' choices: the standalone handler reads on past sectors
// that do not decode and names them; the repair-on-demand handler never
// writes into an archive on disk, and reloads a file a cache archive cannot
// read from the archives after it; every repair goes to the log.

#include <gtest/gtest.h>

#include "archive/io_handlers.h"
#include "archive_test_support.h"
#include "repair_log.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

constexpr std::uint32_t kSectors = 10;

std::vector<std::uint8_t> Content()
{
    std::vector<std::uint8_t> b(kSectors * 4096);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>("abcdefgh"[(i * 7 + i / 333) % 8]);
    return b;
}

class RepairHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("handlers");
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override
    {
        GetGlobalConfig().repairOnDemandOff = true;
        std::filesystem::remove_all(dir_);
    }
    // An archive of sectored files; returns the entry of the first.
    BlockEntry Make(const std::filesystem::path& path, std::uint16_t version, std::int32_t chunk,
                    const std::vector<std::string>& names = {"data.bin"})
    {
        std::uint64_t handle = 0;
        EXPECT_TRUE(CreateArchive(path.c_str(), version, 4096, chunk, 0, &handle));
        for (const std::string& name : names) EXPECT_TRUE(WriteArchiveFile(handle, name, Content(), CreateOptions{}));
        Close(handle);
        return Entry(path, names.front());
    }
    BlockEntry Entry(const std::filesystem::path& path, const std::string& name)
    {
        std::uint64_t handle = 0;
        EXPECT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        EXPECT_TRUE(InitializeTables(a));
        const BlockEntry e = a->blockTable[a->hashTable[FindHashEntry(a, name.c_str(), true)].blockIndex];
        Close(handle);
        return e;
    }
    std::filesystem::path dir_;
};

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::uint64_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

TEST_F(RepairHandlers, StandaloneHandlerNamesBadSectorsAndReadsOn)
{
    const auto path = dir_ / "s.rkl";
    const BlockEntry e = Make(path, 1, 0);
    auto bytes = ReadBytes(path);
    // The sector offset table leads the stored file (plain, not enciphered).
    for (std::uint32_t sector : {3u, 7u}) bytes[e.position + Le32(bytes, e.position + 4 * sector) + 3] ^= 0x5A;
    WriteBytes(path, bytes);

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "data.bin", &data));
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handle, kFileOpenStandaloneRepair, &f), 1);
    data.assign(kSectors * 4096, 0xEE);
    std::uint32_t got = 0;
    ASSERT_TRUE(RklFileReadFile(f, data.data(), static_cast<std::uint32_t>(data.size()), &got));
    EXPECT_EQ(got, data.size());
    std::vector<std::uint32_t> bad;
    ASSERT_TRUE((*f)->errorHandler->GetCorruptSectors(&bad));
    EXPECT_EQ(bad, (std::vector<std::uint32_t>{3, 7}));
    const auto content = Content();
    for (std::uint32_t s = 0; s < kSectors; ++s) {
        const bool damaged = s == 3 || s == 7;
        const auto begin = content.begin() + s * 4096;
        EXPECT_EQ(std::equal(begin, begin + 4096, data.begin() + s * 4096), !damaged) << s;
        if (damaged) {
            EXPECT_TRUE(std::all_of(data.begin() + s * 4096, data.begin() + (s + 1) * 4096, [](auto c) { return c == 0; }));
        }
    }
    RklFileCloseFile(f);
    Close(handle);
}

// A chunk of an archive on disk whose digest differs cannot be fetched again:
// the repair says so in the log and the hooks, the read fails and the file
// keeps its bytes. With repair off nothing is tried and nothing is logged.
TEST_F(RepairHandlers, ChunkOfADiskArchiveIsNotRepaired)
{
    ScopedRepairLog log(dir_);
    ASSERT_TRUE(log.Ok());
    ScopedRepairHooks hooks;
    const auto path = dir_ / "bad.rkl";
    const BlockEntry e = Make(path, 3, 4096);
    auto bytes = ReadBytes(path);
    bytes[e.position + e.storedSize + 3] ^= 0x01;  // the first chunk digest
    WriteBytes(path, bytes);
    GetGlobalConfig().repairOnDemandOff = false;

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "data.bin", &data));
    Close(handle);
    EXPECT_EQ(ReadBytes(path), bytes) << "nothing is written into the archive";
    // Told of the damage at each read, never of a repair.
    ASSERT_FALSE(HookCalls().empty());
    for (const std::string& call : HookCalls()) EXPECT_EQ(call, "D MD5block_corrupted");
    const std::string text = log.Text();
    // The whole file codes into one chunk, the first bytes of which hold its
    // sector table: the table's read fails, and so does the file's repair.
    for (const std::string& line :
         {"Detected corruption in " + path.string() + " # data.bin for MD5 block #0, amount = " +
              std::to_string(e.storedSize) + "\n",
          "Could not repair because the storage file (\"" + path.string() + "\") is readonly.\n",
          "Repair of data.bin: failed, " + std::to_string(e.position) + ", " + std::to_string(e.storedSize + 16) + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    GetGlobalConfig().repairOnDemandOff = true;
    const auto before = text.size();
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handle, 0, &f), 1);
    EXPECT_FALSE(RepairAfterReadFailure(f));
    RklFileCloseFile(f);
    Close(handle);
    EXPECT_EQ(log.Text().size(), before);
}

// A sector of a cache archive (open for writing) that does not decode: the
// file is deleted from it and read from the next archive that holds it; a
// cached WAV file is deleted and not reloaded; an archive opened for reading
// cannot delete, and the read fails with the repair's message.
TEST_F(RepairHandlers, UnreadableCachedFileIsReloadedFromTheNextArchive)
{
    ScopedRepairLog log(dir_);
    ASSERT_TRUE(log.Ok());
    ScopedRepairHooks hooks;
    const auto backup = dir_ / "backup.rkl", cache = dir_ / "cache.rkl";
    Make(backup, 1, 0, {"data.bin", "voice.WAV"});
    Make(cache, 1, 0, {"data.bin", "voice.WAV"});
    auto bytes = ReadBytes(cache);
    for (const char* name : {"data.bin", "voice.WAV"}) {
        const BlockEntry e = Entry(cache, name);
        bytes[e.position + Le32(bytes, e.position + 4 * 2) + 3] ^= 0x5A;  // inside sector 2
    }
    WriteBytes(cache, bytes);
    GetGlobalConfig().repairOnDemandOff = false;
    const std::string data = cache.string() + " # data.bin", voice = cache.string() + " # voice.WAV";

    // Opened for reading, the cache cannot give the file up.
    std::uint64_t c = 0, b = 0;
    ASSERT_EQ(OpenArchive(cache.c_str(), 0, &c), OpenResult::kOk);
    ASSERT_EQ(OpenArchive(backup.c_str(), 0, &b), OpenResult::kOk);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(ReadArchiveFile(c, "data.bin", &out));
    EXPECT_TRUE(ErrorChainHas(87, "System_Rikkal::SectorReadHandler::ReadData - fail to repair non-streamed file "
                                  "offset 0 amount 40960"))
        << LastError();
    EXPECT_TRUE(ErrorChainHas(1006, "RepairCacheFile -  Error in deleting " + data)) << LastError();
    EXPECT_NE(log.Text().find("Failed to delete " + data + "\n"), std::string::npos) << log.Text();
    Close(c);
    EXPECT_EQ(ReadBytes(cache), bytes);

    // Opened for writing, it does.
    HookCalls().clear();
    ASSERT_EQ(OpenArchive(cache.c_str(), RKLFILE_OPEN_WRITE, &c), OpenResult::kOk);
    ASSERT_TRUE(ReadArchiveFile(c, "data.bin", &out)) << LastError();
    EXPECT_EQ(out, Content());
    EXPECT_EQ(HookCalls(), std::vector<std::string>{"R A-" + cache.string() + ";F-data.bin;"});
    std::string text = log.Text();
    EXPECT_NE(text.find("Successfully deleted " + data + "\nSuccessfully reloaded " + data + "\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(ReadArchiveFile(c, "voice.WAV", &out));
    EXPECT_NE(log.Text().find("Deleted and skipped reloading cached WAV file " + voice + "\n"), std::string::npos)
        << log.Text();
    FileRef* f = nullptr;
    EXPECT_NE(RklFileOpenFile("data.bin", c, 0, &f), 1) << "given up by the cache";
    EXPECT_NE(RklFileOpenFile("voice.WAV", c, 0, &f), 1);
    Close(c);
    Close(b);

    // With repair off the handler is the disabled one.
    GetGlobalConfig().repairOnDemandOff = true;
    WriteBytes(cache, bytes);
    ASSERT_EQ(OpenArchive(cache.c_str(), 0, &c), OpenResult::kOk);
    EXPECT_FALSE(ReadArchiveFile(c, "data.bin", &out));
    EXPECT_TRUE(ErrorChainHas(104, "'Corvane::Rikkal::RklErrorHandler::HandleNonStreamableFileError' error handler "
                                   "disabled for '" +
                                       data + "'."))
        << LastError();
    Close(c);
}
