// The error handlers' choices: the standalone handler reads on past sectors
// that do not decode and names them; the repair-on-demand handler mends a
// damaged chunk and tells the host's hooks; every repair goes to the log.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "archive/io_handlers.h"
#include "archive_test_support.h"
#include "base/channellog/channel_log.h"
#include "base/memory/memory.h"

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

std::vector<std::string> g_hooks;

class RepairHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("handlers");
        GetGlobalConfig().repairOnDemandOff = true;
        g_hooks.clear();
    }
    void TearDown() override
    {
        GetGlobalConfig().repairOnDemandOff = true;
        SetRepairSource(nullptr);
        SetRepairHooks({});
        std::filesystem::remove_all(dir_);
    }
    // An archive of one sectored file; returns its entry.
    BlockEntry Make(const std::filesystem::path& path, std::uint16_t version, std::int32_t chunk)
    {
        std::uint64_t handle = 0;
        EXPECT_TRUE(CreateArchive(path.c_str(), version, 4096, chunk, 0, &handle));
        EXPECT_TRUE(WriteArchiveFile(handle, "data.bin", Content(), CreateOptions{}));
        Close(handle);
        EXPECT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        EXPECT_TRUE(InitializeTables(a));
        const BlockEntry e = a->blockTable[a->hashTable[FindHashEntry(a, "data.bin", true)].blockIndex];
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

TEST_F(RepairHandlers, ChunkRepairTellsTheHooksAndTheLog)
{
    // Channel 0 is also every channel's default; it is set back as the log made it.
    Corvane::Log::Channel saved;
    saved.mode = "a";
    saved.firstHeader = Corvane::Log::StartHeader;
    saved.dayHeader = Corvane::Log::DateHeader;
    saved.maxOpenMs = 30000;
    saved.maxIdleMs = 15000;
    char folder[4096];
    if (Corvane::Process::GetModuleDirectory(folder, sizeof folder)) saved.folder = folder;
    Corvane::Log::Channel channel = saved;
    channel.folder = dir_.string();
    channel.noTimeStamp = true;
    // Files opened by earlier lines elsewhere are closed, so the next line opens ours.
    Corvane::Log::CloseExpiredFiles(true);
    ASSERT_TRUE(Corvane::Log::ConfigureChannel(0, channel));
    RepairHooks hooks;
    hooks.detected = [](const char* kind, std::uint64_t, std::uint32_t) { g_hooks.push_back(std::string("D ") + kind); };
    hooks.repaired = [](const char* key, std::uint64_t, std::uint32_t) { g_hooks.push_back(std::string("R ") + key); };
    hooks.failed = [](const char* key, std::uint64_t, std::uint32_t, const char* reason) {
        g_hooks.push_back(std::string("F ") + key + " " + reason);
    };
    SetRepairHooks(hooks);

    const auto good = dir_ / "good.rkl";
    const BlockEntry e = Make(good, 3, 4096);
    auto bytes = ReadBytes(good);
    bytes[e.position + e.storedSize + 3] ^= 0x01;  // the first chunk digest
    const auto bad = dir_ / "bad.rkl";
    WriteBytes(bad, bytes);
    GetGlobalConfig().repairOnDemandOff = false;

    // No source of good bytes: the chunk repair fails and says so.
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(bad.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "data.bin", &data));
    Close(handle);
    ASSERT_GE(g_hooks.size(), 2u);
    EXPECT_EQ(g_hooks[0], "D MD5block_corrupted");
    EXPECT_EQ(g_hooks[1], "F M-A-" + bad.string() + ";F-data.bin; make_remote_error");

    g_hooks.clear();
    const auto pristine = ReadBytes(good);
    SetRepairSource([&](const std::string&, std::uint64_t position, std::uint8_t* out, std::uint32_t length) {
        std::copy(pristine.begin() + static_cast<std::ptrdiff_t>(position),
                  pristine.begin() + static_cast<std::ptrdiff_t>(position + length), out);
        return true;
    });
    ASSERT_EQ(OpenArchive(bad.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_TRUE(ReadArchiveFile(handle, "data.bin", &data)) << LastError();
    EXPECT_EQ(data, Content());
    Close(handle);
    // The chunk's bytes are read again, then its digest.
    EXPECT_EQ(g_hooks, (std::vector<std::string>{"D MD5block_corrupted", "R M-A-" + bad.string() + ";F-data.bin;",
                                                 "R MD5block_repaired"}));

    Corvane::Log::CloseExpiredFiles(true);
    std::ifstream in(dir_ / "Logs" / "repair-on-demand.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Detected corruption in " + bad.string() + " # data.bin for MD5 block #0, amount = "),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("MarkOffsetRemote failed to mark the data as remote (file = " + bad.string() +
                             " # data.bin, block #0, amount = "),
              std::string::npos);
    EXPECT_NE(log.str().find("Succeeded to re-read MD5 (file = " + bad.string() + " # data.bin, offset = "),
              std::string::npos);

    // With repair off nothing is tried and nothing is written.
    GetGlobalConfig().repairOnDemandOff = true;
    const auto before = log.str().size();
    ASSERT_EQ(OpenArchive(bad.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handle, 0, &f), 1);
    EXPECT_FALSE(RepairAfterReadFailure(f));
    RklFileCloseFile(f);
    Close(handle);
    Corvane::Log::CloseExpiredFiles(true);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "Logs" / "repair-on-demand.log"), before);
    Corvane::Log::CloseExpiredFiles(true);
    Corvane::Log::ConfigureChannel(0, saved);
}
