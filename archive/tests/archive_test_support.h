#pragma once
// Temporary folders, the fixture builder and small archive helpers shared by
// the archive tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "base/error/error_record.h"
#include "base/file/file.h"

namespace archive_test {

inline std::filesystem::path TempDir(const std::string& tag)
{
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("rkl_" + tag + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string Fixture() { return std::string(CRV_REPO_ROOT) + "/tools/archive_fixtures/rkl_fixture.py"; }

inline std::string Run(const std::string& command)
{
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        if (pclose(p) != 0) out = "FAILED:" + out;
    }
    return out;
}

// Builds an archive with the independent builder from a JSON spec.
inline bool BuildFixture(const std::filesystem::path& dir, const std::string& spec, const std::string& name)
{
    const auto specPath = dir / (name + ".json");
    std::ofstream(specPath) << spec;
    return Run("python3 " + Fixture() + " build " + specPath.string() + " " + (dir / name).string() + " 2>&1").empty();
}

// Bytes that no compressor shrinks, the same for a given seed.
inline std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// Reads a whole file from an archive; false when opening or any read fails.
inline bool ReadArchiveFile(std::uint64_t handle, const std::string& name, std::vector<std::uint8_t>* out,
                            std::uint32_t flags = 0)
{
    using namespace Corvane::Rikkal;
    FileRef* f = nullptr;
    if (RklFileOpenFile(name.c_str(), handle, flags, &f) != 1) return false;
    out->assign(RklFileGetFileSize(f), 0);
    std::uint32_t got = 0;
    const bool ok = out->empty() || (RklFileReadFile(f, out->data(), static_cast<std::uint32_t>(out->size()), &got) &&
                                     got == out->size());
    RklFileCloseFile(f);
    return ok;
}

// Reads count bytes at position of a file; false when any step fails.
inline bool ReadAt(std::uint64_t handle, const char* name, std::uint64_t position, std::uint32_t count,
                   std::vector<std::uint8_t>* out)
{
    using namespace Corvane::Rikkal;
    FileRef* f = nullptr;
    if (RklFileOpenFile(name, handle, 0, &f) != 1) return false;
    out->assign(count, 0);
    RklFileSetFilePointer(f, static_cast<std::int64_t>(position));
    std::uint32_t got = 0;
    const bool ok = RklFileReadFile(f, out->data(), count, &got) && got == count;
    RklFileCloseFile(f);
    return ok;
}

inline bool WriteArchiveFile(std::uint64_t handle, const std::string& name, const std::vector<std::uint8_t>& data,
                             const Corvane::Rikkal::CreateOptions& options)
{
    using namespace Corvane::Rikkal;
    FileRef* f = nullptr;
    if (!RklFileCreateFileEx(name.c_str(), static_cast<std::uint32_t>(data.size()), handle, options, &f)) return false;
    bool ok = true;
    // Written in uneven pieces, so sector boundaries fall inside writes.
    for (std::size_t at = 0; ok && at < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1000 + at % 7777);
        ok = RklFileWriteFile(f, data.data() + at, static_cast<std::uint32_t>(n));
        at += n;
    }
    return RklFileCloseFile(f) && ok;
}

// Whole-file verification of marked files on for the holder's lifetime.
class ScopedVerification {
public:
    explicit ScopedVerification(bool on = true)
    {
        static int hook;
        if (on) Corvane::Rikkal::GetGlobalConfig().checksumHook = &hook;
    }
    ~ScopedVerification() { Corvane::Rikkal::GetGlobalConfig().checksumHook = nullptr; }
    ScopedVerification(const ScopedVerification&) = delete;
    ScopedVerification& operator=(const ScopedVerification&) = delete;
};

// A temporary folder per test, and repair on demand off before and after it.
class RepairOffTest : public ::testing::Test {
protected:
    explicit RepairOffTest(const char* tag) : tag_(tag) {}
    void SetUp() override
    {
        dir_ = TempDir(tag_);
        Corvane::Rikkal::GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override
    {
        Corvane::Rikkal::GetGlobalConfig().repairOnDemandOff = true;
        std::filesystem::remove_all(dir_);
    }
    const char* tag_;
    std::filesystem::path dir_;
};

inline void Close(std::uint64_t handle)
{
    Corvane::Rikkal::ReleaseArchive(Corvane::Rikkal::GetArchivePtr(false, handle));
}

// Puts an archive over a base: its names are looked up in the base's tables,
// under its own name prefix. The archive keeps a reference on the base, let
// go at its close. False when either handle is not open.
inline bool SetBaseArchive(std::uint64_t handle, std::uint64_t base, const std::string& namePrefix)
{
    using namespace Corvane::Rikkal;
    Archive* a = GetArchivePtr(false, handle);
    Archive* b = a ? GetArchivePtr(true, base) : nullptr;
    if (!b) return false;
    a->baseArchive = base;
    a->namePrefix = namePrefix;
    return true;
}

// The block entry a name is found by (through the archive or its base).
inline Corvane::Rikkal::BlockEntry EntryOf(std::uint64_t handle, const char* name)
{
    using namespace Corvane::Rikkal;
    BlockEntry e;
    Archive* owner = nullptr;
    EXPECT_TRUE(GetFileBlockInfo(name, nullptr, handle, 0, nullptr, &owner, &e)) << name;
    if (owner) ReleaseArchive(owner);
    return e;
}

inline std::string LastError()
{
    const char* m = Corvane::File::GetLastErrorMessage();
    return m ? m : "";
}

// Whether the thread's error records hold one of the code whose text has the words.
inline bool ErrorChainHas(std::int32_t code, const std::string& words)
{
    for (const auto* r = Corvane::File::GetLastErrorRecord(); r; r = r->next)
        if (r->code == code && r->text && std::string(r->text).find(words) != std::string::npos) return true;
    return false;
}

}  // namespace archive_test
