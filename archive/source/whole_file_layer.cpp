// Whole-file checksum: follows a file's bytes in order from position 0 with
// CRC-32 and MD5. A file marked for verification (with a checksum hook set)
// is checked against its expected MD5 once its last byte has passed; any
// other file gets the values stored as its attributes.

#include <cstdio>
#include <cstring>
#include <string>

#include "base/file/file.h"
#include "base/hash/hash.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
using Check = FileHandle::WholeFileCheck;

namespace {

constexpr std::uint64_t kCatchUpPiece = 1024;
constexpr std::size_t kReportLimit = 4096;

void Reset(Check& c)
{
    c.fed = 0;
    c.crc = 0;
    Corvane::MD5::Init(c.md5);
}

void Append(std::string* report, const std::string& line)
{
    if (report->size() + line.size() <= kReportLimit - 1) report->append(line);
}

// Where the file and each level of its chain live, one line each.
std::string Locations(FileHandle* h)
{
    std::string out;
    for (int level = 0; h && level < 64; ++level) {
        std::string line;
        if (h->ownerHandle && h->archive)
            line = ArchiveDisplayName(h->ownerHandle);
        else if (h->archive)
            line = h->archive->path;
        else
            line = "<<Direct File>>";
        Append(&out, line + "\n");
        if (!(h->entry.flags & 0x00F00000)) break;
        if (!h->delta || !h->delta->source) {
            Append(&out, "<<Broken Delta File Found>>\n");
            break;
        }
        h = h->delta->source->get();
    }
    return out;
}

void Report(FileHandle* h, const std::uint8_t digest[16])
{
    char hex[33];
    Corvane::MD5::ToHex(digest, hex);
    const bool streaming = Corvane::File::GetProviders().get() != Corvane::File::GetProvidersBelowStreaming().get();
    char head[96];
    std::snprintf(head, sizeof head, "%s %lld %d\n", hex, static_cast<long long>(h->check->fileSize), streaming ? 1 : 0);
    std::string report = head;
    Append(&report, Locations(h));
    if (auto hook = GetGlobalConfig().verificationFailureHook) hook(h->name.c_str(), report.c_str());
}

// The finish of a verified file; false on a mismatch.
bool Verify(FileHandle* h, bool fedBefore)
{
    Check& c = *h->check;
    std::uint8_t digest[16];
    Corvane::MD5 copy = c.md5;
    Corvane::MD5::Final(copy, digest);
    if (std::memcmp(digest, c.expected, 16) == 0) {
        if (h->archive) ClearBlockMark(h->archive, h->blockIndex);
        return true;
    }
    SetArchiveError(1006, "%s - whole-file MD5 mismatch of '%s'", "System_Rikkal::FileChecker::Verify", h->name.c_str());
    if (!h->repaired && !fedBefore) {
        // A first whole pass that fails may be damage a repair can mend: quietly start over.
        Reset(c);
        return false;
    }
    Report(h, digest);
    if (h->archive) ClearBlockMark(h->archive, h->blockIndex);
    c.failed = true;
    return false;
}

// The values computed stand as the file's attributes.
bool Store(FileHandle* h)
{
    Check& c = *h->check;
    const std::uint32_t flags = h->archive ? h->archive->attributesPresent : (ATTRIBUTES_CRC32 | ATTRIBUTES_MD5);
    if (flags & ATTRIBUTES_CRC32) h->entry.crc32 = c.crc;
    if (flags & ATTRIBUTES_MD5) {
        Corvane::MD5 copy = c.md5;
        Corvane::MD5::Final(copy, h->entry.md5);
    }
    Archive* a = h->archive;
    if (a && h->blockIndex < a->blockTable.size()) {
        std::lock_guard guard(a->lock);
        a->blockTable[h->blockIndex] = h->entry;
    }
    return true;
}

// Feeds {p, n}; the finish's result once the file's last byte has passed.
bool Feed(FileHandle* h, const std::uint8_t* data, std::uint64_t p, std::uint64_t n)
{
    Check& c = *h->check;
    if (p > c.fed || p + n <= c.fed) return true;
    const bool fedBefore = c.fed > 0;
    const std::uint64_t skip = c.fed - p;
    const std::uint64_t part = n - skip;
    if (!c.verify) c.crc = Corvane::Hash::CRC32(data + skip, part, c.crc);
    Corvane::MD5::Update(c.md5, data + skip, part);
    c.fed += part;
    if (c.fed != c.fileSize) return true;
    return c.verify ? Verify(h, fedBefore) : Store(h);
}

bool ReadBelow(FileHandle* h, std::uint8_t* buffer, std::uint64_t position, std::uint32_t* count)
{
    return TransferBelow(h, kWholeFileChecksumLayer.slots[kIORead], kIORead, buffer, position, count);
}

// A small gap before the read is read and fed, so a read that skips a
// little still gets checked.
bool CatchUp(FileHandle* h, std::uint64_t p)
{
    Check& c = *h->check;
    const std::uint64_t gap = p > c.fed ? p - c.fed : 0;
    if (gap == 0 || (gap > kCatchUpPiece && gap > c.fileSize / 10)) return true;
    std::uint8_t piece[kCatchUpPiece];
    while (c.fed < p) {
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCatchUpPiece, p - c.fed));
        const std::uint64_t at = c.fed;
        if (!ReadBelow(h, piece, at, &n) || n == 0 || !Feed(h, piece, at, n)) return false;
    }
    return true;
}

bool CheckOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    FileHandle* h = r.file;
    auto c = std::make_unique<Check>();
    c->fileSize = r.blockEntry && !(r.openFlags & kFileOpenReopen)
                      ? static_cast<const BlockEntry*>(r.blockEntry)->fileSize
                      : h->entry.fileSize;
    if (h->delta) c->fileSize = h->delta->targetSize;
    Reset(*c);
    c->verify = h->entry.mark && GetGlobalConfig().checksumHook && !(r.openFlags & kFileOpenWrite);
    if (c->verify) {
        std::memcpy(c->expected, h->entry.md5, 16);
        if (h->archive) {
            h->archive->nameDigests.Lookup(h->name.c_str(), c->expected);
            ResumeRecord record;
            if (TakeResumeRecord(h->archive, h->blockIndex, &record)) {
                c->fed = record.fed;
                c->md5 = record.md5;
                c->crc = record.crc;
            }
        }
    }
    h->check = std::move(c);
    return true;
}

bool CheckClose(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (h->check) {
        const Check& c = *h->check;
        // A half-verified file goes on where this one stopped at its next open.
        if (c.verify && c.fed > 0 && c.fed < c.fileSize && h->archive)
            PushResumeRecord(h->archive->handle, ResumeRecord{h->blockIndex, c.fed, c.md5, c.crc});
        h->check.reset();
    }
    return PassOn(node, r);
}

bool CheckRead(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (h->check->failed) {
        SetArchiveError(1006, "%s - '%s' failed its whole-file check", "System_Rikkal::FileChecker::Read",
                        h->name.c_str());
        return false;
    }
    if (!CatchUp(h, r.position)) return false;
    if (!PassOn(node, r)) return false;
    return Feed(h, static_cast<const std::uint8_t*>(r.buffer), r.position, r.count);
}

bool CheckWrite(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    const std::uint64_t at = r.position;
    if (!PassOn(node, r)) return false;
    return !h->check || Feed(h, static_cast<const std::uint8_t*>(r.buffer), at, r.count);
}

bool CheckSetSize(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    r.file->check->fileSize = r.position;
    return true;
}

}  // namespace

const LayerTable kWholeFileChecksumLayer = {
    kStackWholeFileChecksum,
    nullptr,
    {&CheckOpen, &CheckClose, &CheckRead, &CheckWrite, nullptr, nullptr, &CheckSetSize, nullptr, nullptr, nullptr,
     nullptr},
};

}  // namespace System_Rikkal
