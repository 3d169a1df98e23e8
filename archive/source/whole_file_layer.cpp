// Whole-file checksum: follows a file's bytes read in order from position 0
// and checks its CRC-32 and MD5 once the last byte has passed. A mismatch
// asks for a repair of the stored bytes and the file is read again whole.

#include <cstring>
#include <vector>

#include "base/hash/hash.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
using Check = FileHandle::WholeFileCheck;

namespace {

constexpr std::uint64_t kCatchUpPiece = 1024;

bool ZeroDigest(const std::uint8_t* d)
{
    for (int i = 0; i < 16; ++i)
        if (d[i]) return false;
    return true;
}

void Reset(Check& c)
{
    c.fed = 0;
    c.crc = 0;
    Corvane::MD5::Init(c.md5);
}

bool Matches(FileHandle* h)
{
    const Check& c = *h->check;
    std::uint8_t digest[16];
    Corvane::MD5 copy = c.md5;
    Corvane::MD5::Final(copy, digest);
    const bool crcOk = h->entry.crc32 == 0 || h->entry.crc32 == c.crc;
    const bool md5Ok = ZeroDigest(h->entry.md5) || std::memcmp(digest, h->entry.md5, 16) == 0;
    return crcOk && md5Ok;
}

// Feeds {p, n}; false when the file's last byte passed and it does not match.
bool Feed(FileHandle* h, const std::uint8_t* data, std::uint64_t p, std::uint64_t n)
{
    Check& c = *h->check;
    if (p > c.fed || p + n <= c.fed) return true;
    const std::uint64_t skip = c.fed - p;
    const std::uint64_t part = n - skip;
    c.crc = Corvane::Hash::CRC32(data + skip, part, c.crc);
    Corvane::MD5::Update(c.md5, data + skip, part);
    c.fed += part;
    return c.fed < c.fileSize || Matches(h);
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

// The stored bytes are fetched again and the whole file read once more.
bool RepairAndReread(FileHandle* h, IORequest& r)
{
    if (GetGlobalConfig().repairOnDemandOff || !h->archive ||
        !RepairRange(h->archive, h->entry.position, h->entry.storedSize))
        return false;
    Check& c = *h->check;
    Reset(c);
    std::vector<std::uint8_t> all(c.fileSize);
    auto n = static_cast<std::uint32_t>(c.fileSize);
    if (!ReadBelow(h, all.data(), 0, &n) || n != c.fileSize || !Feed(h, all.data(), 0, n)) return false;
    std::memcpy(r.buffer, all.data() + r.position, r.count);
    h->repaired = true;
    return true;
}

bool CheckOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    auto c = std::make_unique<Check>();
    c->fileSize = r.blockEntry ? static_cast<const BlockEntry*>(r.blockEntry)->fileSize : r.file->entry.fileSize;
    Reset(*c);
    r.file->check = std::move(c);
    return true;
}

bool CheckClose(StackNode* node, IORequest& r)
{
    if (r.file->check) r.file->check.reset();
    return PassOn(node, r);
}

bool CheckRead(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (!CatchUp(h, r.position)) return false;
    if (!PassOn(node, r)) return false;
    if (Feed(h, static_cast<const std::uint8_t*>(r.buffer), r.position, r.count)) return true;
    SetArchiveError(1006, "%s - whole-file checksum mismatch of '%s'", "System_Rikkal::FileChecker::Read",
                    h->name.c_str());
    if (RepairAndReread(h, r)) return true;
    // Checked again from the start, so a second read never passes unchecked.
    Reset(*h->check);
    return false;
}

// Written bytes in order give the values stored with the file.
bool CheckWrite(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (!PassOn(node, r)) return false;
    if (!h->check) return true;
    Check& c = *h->check;
    if (r.position != c.fed) return true;
    c.crc = Corvane::Hash::CRC32(static_cast<const std::uint8_t*>(r.buffer), r.count, c.crc);
    Corvane::MD5::Update(c.md5, static_cast<const std::uint8_t*>(r.buffer), r.count);
    c.fed += r.count;
    if (c.fed == c.fileSize) {
        h->entry.crc32 = c.crc;
        Corvane::MD5 copy = c.md5;
        Corvane::MD5::Final(copy, h->entry.md5);
    }
    return true;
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
