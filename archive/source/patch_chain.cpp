// Files stored as binary patches against an older version of themselves:
// the 28-byte patch record, the chain of sources down to a whole base file,
// and reads served from the patched content.

#include <cstring>

#include "archive/file_api.h"
#include "archive/io_handlers.h"
#include "base/hash/md5.h"
#include "base/patch/patch.h"

namespace Corvane::Rikkal {
namespace {

// The record sits directly before the stored patch bytes, so entry.position points just past it.
constexpr std::uint32_t kRecordSize = 28;

std::uint32_t Tag(const char (&t)[5]) { return Patch::FourCc(t); }

// Walks chunk headers from *offset to the wanted tag; "PTCH" always counts 16 bytes.
template <typename Reader>
bool FindChunk(Reader read, std::uint64_t size, std::uint32_t wanted, std::uint64_t* offset)
{
    // The limit on headers bounds the walk through damaged data. On success *offset is left at the
    // wanted chunk's header, not at its content.
    for (int guard = 0; guard < 4096; ++guard) {
        std::uint8_t head[8];
        if (*offset + 8 > size || !read(*offset, head, 8)) return false;
        const std::uint32_t tag = Get32(head);
        // Tested before the "PTCH" skip, so that "PTCH" itself can be searched for.
        if (tag == wanted) return true;
        if (tag == Tag("PTCH")) {
            *offset += 16;
            continue;
        }
        const std::uint32_t length = Get32(head + 4);
        // A chunk's length includes its 8-byte header; a length of 0 would keep the walk on the
        // same spot.
        if (length == 0) return false;
        *offset += length;
    }
    return false;
}

// An all-zero digest stands for one that is not known; the checks on patch bytes and patched
// results are then skipped.
bool Zero16(const std::uint8_t* d)
{
    for (int i = 0; i < 16; ++i)
        if (d[i]) return false;
    return true;
}

// Reads the level's patch bytes and checks them against their digest. A failed first try
// invalidates the stored run, record included, before the second; the second failure is final.
bool ReadPatchData(FileHandle* f, std::vector<std::uint8_t>* out)
{
    DeltaData& d = *f->delta;
    out->resize(d.patchSize);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint8_t digest[16];
        if (f->handler->PerformRead(out->data(), 0, d.patchSize)) {
            MD5::Digest(digest, out->data(), out->size());
            if (Zero16(d.patchMd5) || std::memcmp(digest, d.patchMd5, 16) == 0) return true;
        }
        SetArchiveError(104, "%s - Read delta error %lld %u", "System_Rikkal::DeltaData::PatchLevel",
                        static_cast<long long>(f->entry.position), d.patchSize);
        // One repair of the stored bytes, then one more try.
        if (attempt == 1 || GetGlobalConfig().repairOnDemandOff ||
            !InvalidateArchiveRange(f->archive, f->entry.position - kRecordSize, f->entry.storedSize + kRecordSize))
            return false;
    }
    return false;
}

// Reads the whole base file and, unlike the patch bytes, requires its digest to match in every
// case.
bool ReadSource(FileRef* source, const std::uint8_t expected[16], std::vector<std::uint8_t>* out)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        out->assign(RklFileGetFileSize(source), 0);
        // Earlier reads, the first attempt's among them, may have moved the file pointer.
        RklFileSetFilePointer(source, 0);
        std::uint32_t got = 0;
        std::uint8_t digest[16];
        if (out->empty() || (RklFileReadFile(source, out->data(), static_cast<std::uint32_t>(out->size()), &got) &&
                             got == out->size())) {
            MD5::Digest(digest, out->data(), out->size());
            if (std::memcmp(digest, expected, 16) == 0) return true;
        }
        SetArchiveError(104, "%s - Read source error %u", "System_Rikkal::DeltaData::ReadSource",
                        static_cast<unsigned>(out->size()));
        FileHandle* h = source->get();
        // A source outside an archive has no stored range to repair, so its first failure is
        // final.
        if (attempt == 1 || GetGlobalConfig().repairOnDemandOff || !h->archive ||
            !InvalidateArchiveRange(h->archive, h->entry.position, h->entry.storedSize))
            return false;
    }
    return false;
}

// Applies every level of the chain from the base up into out (target size bytes).
bool PatchIntoBuffer(FileHandle* f, std::uint8_t* out)
{
    // Levels are gathered from the newest down and applied in reverse. If f patches g and g
    // patches a whole file b, the list is f, g: b is read, g is applied to it, then f to that
    // result.
    std::vector<FileHandle*> levels{f};
    FileRef* base = f->delta->source;
    while (base && (*base)->delta) {
        levels.push_back(base->get());
        base = (*base)->delta->source;
    }
    if (!base) return false;
    std::vector<std::uint8_t> current;
    // The last level gathered is the oldest patch, and its md5Before describes the base.
    if (!ReadSource(base, levels.back()->delta->md5Before, &current)) return false;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        FileHandle* level = *it;
        DeltaData& d = *level->delta;
        std::vector<std::uint8_t> patchBytes;
        if (!ReadPatchData(level, &patchBytes)) return false;
        std::string error;
        Patch::Patch* patch = Patch::CreatePatch(patchBytes.data(), patchBytes.size(), &error);
        std::vector<std::uint8_t> next(d.targetSize);
        const bool applied = patch && patch->Apply(current.data(), current.size(), next.data(), next.size());
        // Released before the checks, so the failure path below does not leak it.
        if (patch) patch->Release();
        std::uint8_t digest[16];
        MD5::Digest(digest, next.data(), next.size());
        // Each level is checked before it feeds the next, so a bad result stops here and out stays
        // unwritten.
        if (!applied || (!Zero16(d.md5After) && std::memcmp(digest, d.md5After, 16) != 0)) {
            SetArchiveError(131, "%s - PatchLevel error", "System_Rikkal::DeltaData::PatchIntoBuffer");
            return false;
        }
        current = std::move(next);
    }
    // The last level applied is f itself, so out must hold f's targetSize bytes.
    std::memcpy(out, current.data(), current.size());
    return true;
}

}  // namespace

// Finds the older version that this patch applies to. A source that cannot be opened does not fail
// this call: chainValid turns false, and DeltaRead then refuses every read.
bool OpenSourceFile(FileHandle* f, std::uint32_t openFlags)
{
    DeltaData& d = *f->delta;
    // Without a digest in hand, both are taken from the patch's own "MD5_" chunk: 8 header bytes,
    // 16 before, 16 after, 40 in all.
    if (Zero16(d.md5Before)) {
        auto read = [f](std::uint64_t at, std::uint8_t* out, std::uint32_t n) {
            return f->handler->PerformRead(out, at, n);
        };
        std::uint64_t at = 0;
        std::uint8_t md5s[32];
        if (FindChunk(read, d.patchSize, Tag("MD5_"), &at) && at + 40 <= d.patchSize && read(at + 8, md5s, 32)) {
            std::memcpy(d.md5Before, md5s, 16);
            std::memcpy(d.md5After, md5s + 16, 16);
        }
    }
    // A patch that changes nothing names no source apart from itself.
    if (std::memcmp(d.md5Before, d.md5After, 16) == 0) {
        SetArchiveError(1006, "%s - fail to open ", "System_Rikkal::DeltaData::OpenSrcFile");
        return false;
    }
    if (d.source) return true;
    FileRef* source = nullptr;
    // The same name is opened again with md5Before as the digest to go by. A source whose own
    // chain is broken is refused too, so a break deep down reaches each level above it.
    if (RklFileOpenFileEx(f->name.c_str(), d.md5Before, f->ownerHandle, openFlags | kFileOpenAfterHandle, &source) !=
            1 ||
        !(*source)->chainValid) {
        // Not yet stored in d.source, so CloseDelta would not close it.
        if (source) RklFileCloseFile(source);
        SetArchiveError(1006, "%s - fail to open ", "System_Rikkal::DeltaData::OpenSrcFile");
        f->chainValid = false;
        return true;
    }
    d.source = source;
    return true;
}

bool DeltaRead(FileHandle* f, std::uint8_t* buffer, std::uint64_t position, std::uint32_t* count)
{
    DeltaData& d = *f->delta;
    if (!f->chainValid) return false;
    // Reading at or past the end succeeds with a count of 0. Below this test the subtraction
    // cannot go under zero.
    if (position >= d.targetSize) {
        *count = 0;
        return true;
    }
    if (*count > d.targetSize - position) *count = static_cast<std::uint32_t>(d.targetSize - position);
    if (!d.applied.empty() || d.targetSize == 0) {
        std::memcpy(buffer, d.applied.data() + position, *count);
        return true;
    }
    // A whole-file read is patched straight into the caller's buffer.
    if (position == 0 && *count == d.targetSize) return PatchIntoBuffer(f, buffer);
    // The first partial read patches the whole file and keeps the result, so later reads are plain
    // copies: 10 bytes asked of a 1 MB file build all of it once.
    d.applied.resize(d.targetSize);
    if (!PatchIntoBuffer(f, d.applied.data())) {
        // A filled buffer is the sign that patching is done, so it must be emptied or the next
        // read would serve unfinished bytes.
        d.applied.clear();
        SetArchiveError(131, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "System_Rikkal::DeltaData::Read",
                        static_cast<long long>(position), static_cast<int>(*count),
                        static_cast<unsigned long long>(d.targetSize));
        return false;
    }
    std::memcpy(buffer, d.applied.data() + position, *count);
    return true;
}

void CloseDelta(FileHandle* f)
{
    // The source is closed first, since the reset drops the only link to it.
    if (f->delta && f->delta->source) RklFileCloseFile(f->delta->source);
    f->delta.reset();
}

// Scans written patch bytes for the sizes and digests its record and entry take.
bool ParsePatchHeader(const std::uint8_t* data, std::uint64_t size, DeltaData* out)
{
    auto read = [&](std::uint64_t at, std::uint8_t* bytes, std::uint32_t n) {
        if (at + n > size) return false;
        std::memcpy(bytes, data + at, n);
        return true;
    };
    std::uint64_t at = 0;
    if (!FindChunk(read, size, Tag("PTCH"), &at) || at + 16 > size) return false;
    out->sizeBefore = Get32(data + at + 8);
    out->sizeAfter = Get32(data + at + 12);
    // The search starts over, so the digests are found even when their chunk stands before "PTCH".
    at = 0;
    std::memset(out->md5Before, 0, 16);
    std::memset(out->md5After, 0, 16);
    if (FindChunk(read, size, Tag("MD5_"), &at) && at + 40 <= size) {
        std::memcpy(out->md5Before, data + at + 8, 16);
        std::memcpy(out->md5After, data + at + 24, 16);
    }
    // The digests are optional: without an "MD5_" chunk they stay zero and the header still counts
    // as parsed.
    return true;
}

}  // namespace Corvane::Rikkal
