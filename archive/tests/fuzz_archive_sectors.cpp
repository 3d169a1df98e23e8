// Sector tables, checksums, decipherment and decoding: one file of a valid
// archive whose flags, sizes and stored bytes come from the input.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"

using namespace Corvane::Rikkal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) return 0;
    static const std::string path = "/tmp/fuzz_archive_sectors." + std::to_string(getpid()) + ".rkl";
    const std::uint32_t flags = (Get32(data) & 0x050F0F00u) | RKLFILE_BLOCK_EXISTS;
    const std::uint32_t fileSize = Get32(data + 4) % (1u << 18);
    const std::uint8_t* stored = data + 8;
    const auto storedSize = static_cast<std::uint32_t>(size - 8);
    // Layout: header (44 bytes, 512-byte sectors), stored bytes, hash table, block table.
    RklHeader h;
    h.version = 1;
    h.sectorShift = 0;
    h.hashTableCount = 1;
    h.blockTableCount = 1;
    h.hashTablePos = 44 + storedSize;
    h.blockTablePos = h.hashTablePos + 16;
    h.archiveSize32 = h.blockTablePos + 16;
    std::vector<std::uint8_t> file = SerializeHeader(h);
    file.insert(file.end(), stored, stored + storedSize);
    std::uint8_t hash[16], block[16];
    Put32(hash, RklHashName("f", kHashCheckA));
    Put32(hash + 4, RklHashName("f", kHashCheckB));
    Put32(hash + 8, 0);
    Put32(hash + 12, 0);
    RklEncryptBlock(hash, 16, kHashTableKey);
    Put32(block, 44);
    Put32(block + 4, storedSize);
    Put32(block + 8, fileSize);
    Put32(block + 12, flags);
    RklEncryptBlock(block, 16, kBlockTableKey);
    file.insert(file.end(), hash, hash + 16);
    file.insert(file.end(), block, block + 16);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = true;
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), 0, &handle) != OpenResult::kOk) return 0;
    FileRef* f = nullptr;
    if (RklFileOpenFile("f", handle, 0, &f) == 1) {
        std::vector<std::uint8_t> buffer(fileSize + 1);
        std::uint32_t got = 0;
        RklFileSetFilePointer(f, 700);
        RklFileReadFile(f, buffer.data(), 1000, &got);
        RklFileSetFilePointer(f, 0);
        RklFileReadFile(f, buffer.data(), fileSize, &got);
        RklFileCloseFile(f);
    }
    ReleaseArchive(GetArchivePtr(false, handle));
    return 0;
}
