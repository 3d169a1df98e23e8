// Chunk-digest checks: one file of a digested archive whose chunk size,
// sizes, flags, stored bytes and digests come from the input, read whole and
// in parts.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "one_file_archive.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 24) return 0;
    static const std::string path = archive_fuzz::ScratchPath("a.rkl");
    // The top bit asks for a chunk size larger than any file.
    const std::uint32_t chunkWord = Get32(data);
    const std::int32_t chunk = (chunkWord & 0x80000000u) ? 0x7FFFFFF0 : static_cast<std::int32_t>(1 + chunkWord % 4096);
    const std::uint32_t storedSize = Get32(data + 4);
    const std::uint32_t flags = (Get32(data + 12) & 0x050F0F00u) | RKLFILE_BLOCK_EXISTS;
    // A plain file's sizes agree; a sector file's size stays small, as the
    // sector tables have a target of their own.
    const std::uint32_t fileSize = (flags & 0x0000FF00u) ? Get32(data + 8) % (1u << 18) : storedSize;
    const std::uint32_t readAt = Get32(data + 16);
    const std::uint8_t mode = data[20];
    std::vector<std::uint8_t> body(data + 24, data + size);
    // Mode bit 0: digests of the body's first stored-size bytes follow it, so
    // that reads get past the check to the decoding behind it.
    if ((mode & 1) && storedSize <= body.size()) {
        std::vector<std::uint8_t> digests(ChunkDigestSize(storedSize, chunk));
        for (std::uint64_t at = 0, i = 0; at < storedSize; at += static_cast<std::uint64_t>(chunk), ++i)
            Corvane::MD5::Digest(digests.data() + 16 * i, body.data() + at,
                                 std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk), storedSize - at));
        body.resize(storedSize);
        body.insert(body.end(), digests.begin(), digests.end());
    }
    RklHeader h;
    h.version = 3;
    h.sectorShift = 0;
    h.rawChunkSize = chunk;
    archive_fuzz::WriteFile(path, archive_fuzz::OneFileArchive(h, "f", body.data(), static_cast<std::uint32_t>(body.size()),
                                                               fileSize, flags));
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = true;
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), 0, &handle) != OpenResult::kOk) return 0;
    FileRef* f = nullptr;
    if (RklFileOpenFile("f", handle, 0, &f) == 1) {
        // Bounded by what the input could decode to, not by the stated size.
        const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(fileSize, 1u << 20));
        std::vector<std::uint8_t> buffer(want + 1);
        std::uint32_t got = 0;
        RklFileReadFile(f, buffer.data(), want, &got);
        RklFileSetFilePointer(f, readAt % (std::uint64_t{fileSize} + 1));
        RklFileReadFile(f, buffer.data(), std::min<std::uint32_t>(want, 1 + mode), &got);
        RklFileCloseFile(f);
    }
    ReleaseArchive(GetArchivePtr(false, handle));
    return 0;
}
