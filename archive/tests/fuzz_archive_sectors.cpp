// Sector tables, checksums, decipherment and decoding: one file of a valid
// archive whose flags, sizes and stored bytes come from the input.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "one_file_archive.h"

using namespace Corvane::Rikkal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) return 0;
    static const std::string path = archive_fuzz::ScratchPath("a.rkl");
    const std::uint32_t flags = (Get32(data) & 0x050F0F00u) | RKLFILE_BLOCK_EXISTS;
    const std::uint32_t fileSize = Get32(data + 4) % (1u << 18);
    const std::uint8_t* stored = data + 8;
    const auto storedSize = static_cast<std::uint32_t>(size - 8);
    // Layout: header (44 bytes, 512-byte sectors), stored bytes, hash table, block table.
    RklHeader h;
    h.version = 1;
    h.sectorShift = 0;
    archive_fuzz::WriteFile(path, archive_fuzz::OneFileArchive(h, "f", stored, storedSize, fileSize, flags));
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
