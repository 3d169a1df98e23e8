#pragma once
// Archives of one file laid out by hand, for the fuzz targets: the header,
// the file's stored bytes, then a one-entry hash table and block table.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "base/hash/md5.h"

namespace archive_fuzz {

// The header's version, sector shift and chunk size are the caller's; the
// table fields are filled in (with the tables' digests when it keeps chunk
// digests).
inline std::vector<std::uint8_t> OneFileArchive(Corvane::Rikkal::RklHeader h, const char* name,
                                                const std::uint8_t* stored, std::uint32_t storedSize,
                                                std::uint32_t fileSize, std::uint32_t flags)
{
    using namespace Corvane::Rikkal;
    h.hashTableCount = 1;
    h.blockTableCount = 1;
    const auto headerSize = static_cast<std::uint32_t>(SerializeHeader(h).size());
    h.hashTablePos = headerSize + storedSize;
    h.blockTablePos = h.hashTablePos + 16;
    h.archiveSize32 = h.blockTablePos + 16;
    if (h.version >= 2) h.archiveSize64 = h.archiveSize32;
    if (h.version >= 3) h.hashTableSize = h.blockTableSize = 16;
    std::uint8_t hash[16], block[16];
    Put32(hash, RklHashName(name, kHashCheckA));
    Put32(hash + 4, RklHashName(name, kHashCheckB));
    Put32(hash + 8, 0);
    Put32(hash + 12, 0);
    RklEncryptBlock(hash, 16, kHashTableKey);
    Put32(block, headerSize);
    Put32(block + 4, storedSize);
    Put32(block + 8, fileSize);
    Put32(block + 12, flags);
    RklEncryptBlock(block, 16, kBlockTableKey);
    if (h.rawChunkSize > 0) {
        Corvane::MD5::Digest(h.hashTableMd5, hash, 16);
        Corvane::MD5::Digest(h.blockTableMd5, block, 16);
    }
    std::vector<std::uint8_t> file = SerializeHeader(h);
    file.insert(file.end(), stored, stored + storedSize);
    file.insert(file.end(), hash, hash + 16);
    file.insert(file.end(), block, block + 16);
    return file;
}

// The one folder a fuzz process writes its archives in, reused by every
// input and removed at exit. The path lives in a plain array, so the exit-time
// clean-up never reads a string that is already destroyed.
inline std::string ScratchPath(const char* name)
{
    static char folder[64] = "/tmp";
    static const bool made = [] {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            char pattern[64];
            std::snprintf(pattern, sizeof pattern, "%s/crv-fuzz-archive.XXXXXX", base);
            if (::mkdtemp(pattern)) {
                std::snprintf(folder, sizeof folder, "%s", pattern);
                std::atexit([] { std::filesystem::remove_all(folder); });
                return true;
            }
        }
        return false;
    }();
    (void)made;
    return std::string(folder) + "/" + name;
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// Opens every file the archive's name list gives and reads up to reads steps
// of step bytes from each.
inline void ReadEveryFile(Corvane::Rikkal::Archive* a, std::uint64_t handle, std::uint32_t step, int reads)
{
    using namespace Corvane::Rikkal;
    InitializeTables(a);
    AcquireListfile(a);
    std::vector<std::string> names;
    for (const auto& item : a->nameList) names.push_back(item.name);
    ReleaseListfile(a);
    std::vector<std::uint8_t> buffer(step);
    for (const auto& name : names) {
        FileRef* file = nullptr;
        if (RklFileOpenFile(name.c_str(), handle, 0, &file) != 1) continue;
        std::uint32_t got = 0;
        for (int i = 0; i < reads && RklFileReadFile(file, buffer.data(), step, &got) && got > 0; ++i) {
        }
        RklFileCloseFile(file);
    }
}

}  // namespace archive_fuzz
