// Patch records, chunk scans and the patch engine over a stored patch file
// whose bytes come from the input, with a base file in a second archive.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "one_file_archive.h"

using namespace Corvane::Rikkal;

namespace {

// One plain file "p" of the given flags and sizes, laid out by hand.
std::vector<std::uint8_t> OneFileArchive(const std::uint8_t* stored, std::uint32_t storedSize, std::uint32_t fileSize,
                                         std::uint32_t flags)
{
    RklHeader h;
    h.version = 1;
    h.sectorShift = 3;
    return archive_fuzz::OneFileArchive(h, "p", stored, storedSize, fileSize, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string patchPath = archive_fuzz::ScratchPath("patch.rkl");
    static const std::string basePath = archive_fuzz::ScratchPath("base.rkl");
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = false;
    static const bool made = [] {
        // The base goes through the writer, so its entry carries the MD5 a source is found by.
        std::remove(basePath.c_str());
        std::uint64_t h = 0;
        CreateArchive(basePath.c_str(), 1, 4096, 0, 0, &h);
        FileRef* f = nullptr;
        CreateOptions plain;
        plain.pairs.clear();
        std::vector<std::uint8_t> base(3000);
        for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 13);
        RklFileCreateFileEx("p", 3000, h, plain, &f);
        RklFileWriteFile(f, base.data(), 3000);
        RklFileCloseFile(f);
        ReleaseArchive(GetArchivePtr(false, h));
        return true;
    }();
    (void)made;
    const std::uint32_t fileSize = size >= 44 ? Get32(data + 40) % (1u << 20) : 100;
    archive_fuzz::WriteFile(patchPath, OneFileArchive(data, static_cast<std::uint32_t>(size), fileSize, kBlockPatch | RKLFILE_BLOCK_EXISTS));
    std::uint64_t patchHandle = 0, baseHandle = 0;
    if (OpenArchive(patchPath.c_str(), 0, &patchHandle) != OpenResult::kOk) return 0;
    OpenArchive(basePath.c_str(), 0, &baseHandle);
    FileRef* f = nullptr;
    if (RklFileOpenFile("p", patchHandle, 0, &f) == 1) {
        std::vector<std::uint8_t> out(RklFileGetFileSize(f));
        std::uint32_t got = 0;
        RklFileSetFilePointer(f, 10);
        RklFileReadFile(f, out.data(), 100, &got);
        RklFileSetFilePointer(f, 0);
        RklFileReadFile(f, out.data(), static_cast<std::uint32_t>(out.size()), &got);
        RklFileCloseFile(f);
    }
    ReleaseArchive(GetArchivePtr(false, patchHandle));
    ReleaseArchive(GetArchivePtr(false, baseHandle));
    return 0;
}
