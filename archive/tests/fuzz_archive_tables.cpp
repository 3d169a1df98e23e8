// Header, tables, attributes and listfile readers over an archive file whose
// bytes come from the input; every listed file is read to its end. The gaps
// found in the block table, and those left after taking some of them, never
// share a byte with a live entry, each other or the header.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "one_file_archive.h"

using namespace Corvane::Rikkal;

namespace {

void CheckGaps(Archive* a, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& taken)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used = taken;
    for (const auto& b : a->blockTable)
        if ((b.flags & RKLFILE_BLOCK_EXISTS) && b.storedSize)
            used.emplace_back(b.position, b.position + WithDigests(a, b.storedSize));
    const std::uint64_t start = std::max<std::uint64_t>(a->header.headerSize, HeaderSizeForVersion(a->header.version));
    for (const auto& [bytes, index] : a->space.gaps) {
        const BlockEntry& e = a->blockTable.at(index);
        const std::uint64_t end = e.position + bytes;
        if ((e.flags & RKLFILE_BLOCK_EXISTS) || WithDigests(a, e.storedSize) != bytes || e.position < start ||
            end < e.position || end > a->space.dataEnd)
            __builtin_trap();
        for (const auto& [from, to] : used)
            if (from < end && e.position < to) __builtin_trap();
        used.emplace_back(e.position, end);
    }
}

// Some gaps taken, by sizes from the table itself, and the rest checked again.
void TakeGaps(Archive* a)
{
    std::lock_guard guard(a->lock);
    InitSpace(a);
    if (a->blockTable.size() > 2048) return;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    CheckGaps(a, taken);
    for (const auto& b : std::vector<BlockEntry>(a->blockTable)) {
        const std::uint64_t need = WithDigests(a, b.fileSize % 100000 + 1);
        std::uint64_t at = 0;
        if (!AllocateFromGap(a, need, &at)) continue;
        for (const auto& [from, to] : taken)
            if (from < at + need && at < to) __builtin_trap();
        for (const auto& live : a->blockTable)
            if ((live.flags & RKLFILE_BLOCK_EXISTS) && live.storedSize && live.position < at + need &&
                at < live.position + WithDigests(a, live.storedSize))
                __builtin_trap();
        taken.emplace_back(at, at + need);
    }
    CheckGaps(a, taken);
}

void ReadEverything(const std::string& path, std::uint32_t flags)
{
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), flags, &handle) != OpenResult::kOk) return;
    Archive* a = GetArchivePtr(false, handle);
    archive_fuzz::ReadEveryFile(a, handle, 3000, 64);
    if (!a->packedBlockTable) TakeGaps(a);
    ReleaseArchive(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = archive_fuzz::ScratchPath("a.rkl");
    archive_fuzz::WriteFile(path, std::vector<std::uint8_t>(data, data + size));
    GetGlobalConfig().repairOnDemandOff = true;
    // Classic tables, and the compact ones (loaded or converted).
    for (std::uint32_t flags : {0u, std::uint32_t{RKLFILE_OPEN_COMPACT_TABLES}}) ReadEverything(path, flags);
    return 0;
}
