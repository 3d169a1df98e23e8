// The chunk-digest layer: in an archive that keeps chunk digests, every
// chunk of a file's stored bytes has an MD5 right behind the data. A file's
// companion handle carries this layer; the file's handler reads and writes
// its stored bytes through the companion, which checks each chunk a read
// touches and keeps the digests of written chunks, writing them at close.

#include <algorithm>
#include <cstring>

#include "archive/io_handlers.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
using State = FileHandle::ChunkDigestState;

namespace {

constexpr const char* kValidateRead = "System_Rikkal::MD5VerifyData::ValidateRead";
constexpr const char* kValidateBlock = "System_Rikkal::MD5VerifyData::ValidateBlock";
// A verified read reads this much at a time, so each run is hashed while it
// is still in the cache.
constexpr std::uint64_t kReadRun = 256u << 10;

// Request classes of a read.
enum Class : int { kInvalid = 0, kWhole = 1, kOneChunk = 2, kSeveralChunks = 3 };

bool IsZero(const std::uint8_t* d)
{
    for (int i = 0; i < 16; ++i)
        if (d[i]) return false;
    return true;
}

void Resize(State& st, std::uint64_t dataSize)
{
    st.dataSize = dataSize;
    st.chunkCount = (dataSize + st.chunkSize - 1) / st.chunkSize;
}

std::uint64_t ChunkEnd(const State& st, std::uint64_t index)
{
    return std::min(st.dataSize, (index + 1) * st.chunkSize);
}

std::uint8_t* Scratch(FileHandle* h, std::uint64_t size)
{
    State& st = *h->chunkDigest;
    if (st.scratch.size() < size) st.scratch.resize(size);
    return st.scratch.data();
}

bool LoadDigests(FileHandle* h)
{
    State& st = *h->chunkDigest;
    if (!st.digests.empty() || st.chunkCount == 0) return true;
    const std::uint64_t size = st.chunkCount * 16;
    if (size > 0xFFFFFFFFu || !ArchiveHolds(h, st.dataSize, size)) return false;
    st.digests.resize(size);
    if (h->handler->ReadRaw(st.digests.data(), st.dataSize, static_cast<std::uint32_t>(size))) return true;
    st.digests.clear();
    return false;
}

// The chunk's bytes against its digest; a mismatch goes to the error handler,
// which may read both again, up to three times.
bool ValidateBlock(FileHandle* h, std::uint8_t* chunk, std::uint64_t index, std::uint32_t length)
{
    State& st = *h->chunkDigest;
    std::uint8_t* stored = st.digests.data() + index * 16;
    // A chunk written in this session whose digest is not computed yet.
    if (st.writing && IsZero(stored)) return true;
    std::uint8_t digest[16];
    Corvane::MD5::Digest(digest, chunk, length);
    if (std::memcmp(digest, stored, 16) == 0) return true;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const bool handled = h->errorHandler &&
                             h->errorHandler->HandleMD5BlockError(h, chunk, st.dataSize, static_cast<std::uint32_t>(index),
                                                                  st.chunkSize, length, stored);
        Corvane::MD5::Digest(digest, chunk, length);
        const bool ok = handled && std::memcmp(digest, stored, 16) == 0;
        SetArchiveError(1006, "%s - ValidateBlock fail %d %d %d %d", kValidateBlock, static_cast<int>(index),
                        static_cast<int>(length), attempt, ok ? 1 : 0);
        if (ok) return true;
        if (!handled) break;
    }
    return false;
}

// Checks chunk index whose bytes lie in up to two pieces (the part the
// caller asked for and the rest read into the scratch). On a mismatch the
// whole chunk is read into the scratch, validated (and maybe repaired) there
// and the caller's part copied out of it.
bool CheckChunk(FileHandle* h, std::uint64_t index, const std::uint8_t* a, std::uint64_t aSize, const std::uint8_t* b,
                std::uint64_t bSize, std::uint8_t* out, std::uint64_t outFrom, std::uint64_t outSize)
{
    State& st = *h->chunkDigest;
    const std::uint8_t* stored = st.digests.data() + index * 16;
    std::uint8_t digest[16];
    Corvane::MD5 context;
    Corvane::MD5::Init(context);
    Corvane::MD5::Update(context, a, aSize);
    if (bSize) Corvane::MD5::Update(context, b, bSize);
    Corvane::MD5::Final(context, digest);
    if (std::memcmp(digest, stored, 16) == 0 || (st.writing && IsZero(stored))) return true;
    const std::uint64_t begin = index * st.chunkSize;
    const auto length = static_cast<std::uint32_t>(ChunkEnd(st, index) - begin);
    // Not the scratch: it still holds the other end of the request.
    if (!ArchiveHolds(h, begin, length)) return false;
    std::vector<std::uint8_t> chunk(length);
    if (!h->handler->ReadRaw(chunk.data(), begin, length) || !ValidateBlock(h, chunk.data(), index, length))
        return false;
    std::memcpy(out, chunk.data() + outFrom, outSize);
    return true;
}

bool ValidateRead(FileHandle* h, std::uint8_t* buffer, std::uint64_t r, std::uint32_t s)
{
    State& st = *h->chunkDigest;
    int kind = kInvalid;
    if (r <= st.dataSize && s <= st.dataSize - r) {
        const std::uint64_t chunk = st.chunkSize;
        kind = r == 0 && s == st.dataSize ? kWhole : r / chunk == (r + s - 1) / chunk ? kOneChunk : kSeveralChunks;
    }
    if (kind == kInvalid || !LoadDigests(h)) {
        SetArchiveError(1006, "%s - InitializeMD5Buffer fail %d %lld", kValidateRead, kind, static_cast<long long>(r));
        return false;
    }
    if (s == 0) return true;
    const std::uint64_t chunk = st.chunkSize;
    const std::uint64_t first = r / chunk;
    const std::uint64_t last = (r + s - 1) / chunk;
    const std::uint64_t from = first * chunk;
    const std::uint64_t to = ChunkEnd(st, last);
    const std::uint64_t head = r - from;
    const std::uint64_t tail = to - (r + s);
    bool ok = false;
    if (kind == kOneChunk) {
        ok = ArchiveHolds(h, from, to - from);
        std::uint8_t* scratch = ok ? Scratch(h, to - from) : nullptr;
        ok = ok && h->handler->ReadRaw(scratch, from, static_cast<std::uint32_t>(to - from)) &&
             ValidateBlock(h, scratch, first, static_cast<std::uint32_t>(to - from));
        if (ok) std::memcpy(buffer, scratch + head, s);
    } else {
        // The caller's bytes straight into its buffer; only the parts of the
        // first and last chunk outside the request go to the scratch.
        ok = ArchiveHolds(h, from, head + tail);
        std::uint8_t* scratch = ok ? Scratch(h, head + tail) : nullptr;
        ok = ok && (head == 0 || h->handler->ReadRaw(scratch, from, static_cast<std::uint32_t>(head))) &&
             (tail == 0 || h->handler->ReadRaw(scratch + head, r + s, static_cast<std::uint32_t>(tail)));
        // Read in runs that stay in the cache until they are hashed.
        std::uint64_t readTo = r;
        for (std::uint64_t c = first; ok && c <= last; ++c) {
            const std::uint64_t cs = c * chunk;
            const std::uint64_t ce = ChunkEnd(st, c);
            // The requested part of this chunk.
            const std::uint64_t lo = std::max(cs, r);
            const std::uint64_t hi = std::min(ce, r + s);
            std::uint8_t* part = buffer + (lo - r);
            if (hi > readTo) {
                const std::uint64_t n = std::min(r + s, std::max(hi, readTo + kReadRun)) - readTo;
                ok = h->handler->ReadRaw(buffer + (readTo - r), readTo, static_cast<std::uint32_t>(n));
                readTo += n;
                if (!ok) break;
            }
            if (c == first && head) {
                ok = CheckChunk(h, c, scratch, head, part, hi - lo, part, head, hi - lo);
            } else if (c == last && tail) {
                ok = CheckChunk(h, c, part, hi - lo, scratch + head, tail, part, 0, hi - lo);
            } else {
                ok = CheckChunk(h, c, part, hi - lo, nullptr, 0, part, 0, hi - lo);
            }
        }
    }
    if (!ok) {
        SetArchiveError(1006, "%s - InitializeMD5Buffer fail %d %lld", kValidateRead, kind, static_cast<long long>(r));
        // Read again from the file next time.
        if (!st.modified) st.digests.clear();
    }
    return ok;
}

bool ChunkOpen(StackNode*, IORequest& r)
{
    const auto* parent = static_cast<const FileHandle*>(r.blockEntry);
    if (!parent || r.count == 0 || r.count > 0x7FFFFFFFu) return false;
    auto st = std::make_unique<State>();
    st->chunkSize = r.count;
    st->writing = st->modified = (r.openFlags & kFileOpenWrite) != 0;
    Resize(*st, parent->entry.storedSize ? parent->entry.storedSize : parent->entry.fileSize);
    r.file->chunkDigest = std::move(st);
    return true;
}

bool ChunkClose(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    bool ok = true;
    if (State* st = h->chunkDigest.get(); st && h->handler && !st->digests.empty() && st->modified &&
                                          st->writtenThrough > 0) {
        const std::uint64_t count = (st->writtenThrough + st->chunkSize - 1) / st->chunkSize;
        ok = h->handler->WriteRaw(st->digests.data(), st->writtenThrough, std::min<std::uint64_t>(count * 16, st->digests.size()));
    }
    h->chunkDigest.reset();
    h->handler.reset();
    h->errorHandler.reset();
    return ok;
}

bool ChunkRead(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (!h->chunkDigest || !h->handler) return false;
    // Bit 0 of the open flags asks for the bytes unchecked.
    if (r.openFlags & 1) return PassOn(node, r);
    const std::uint64_t base = h->chunkDigest->base;
    if (r.position < base || !ValidateRead(h, static_cast<std::uint8_t*>(r.buffer), r.position - base, r.count)) {
        r.count = 0;
        return false;
    }
    return true;
}

// Keeps the digest of every chunk the write touches, completing partial
// chunks from the bytes already written (zeros past them).
bool ChunkWrite(StackNode*, IORequest& req)
{
    FileHandle* h = req.file;
    if (!h->chunkDigest || !h->handler || req.position < h->chunkDigest->base) return false;
    State& st = *h->chunkDigest;
    const std::uint64_t r = req.position - st.base;
    const std::uint64_t s = req.count;
    const auto* buffer = static_cast<const std::uint8_t*>(req.buffer);
    st.modified = true;
    // The first write from the start replaces the stored bytes: digests read
    // before it (of the file being rewritten) describe bytes that go.
    if (r == 0 && st.writtenThrough == 0) st.digests.clear();
    if (st.digests.empty() || r + s >= st.dataSize) {
        Resize(st, r + s);
        if (st.digests.size() < st.chunkCount * 16) st.digests.resize(st.chunkCount * 16, 0);
    }
    if (s == 0) return true;
    const std::uint64_t chunk = st.chunkSize;
    const std::uint64_t wt = st.writtenThrough;
    // A gap behind the bytes written so far is written as zeros, so its
    // chunks are digested from the first one it touches.
    const std::uint64_t from = std::min(r, wt);
    for (std::uint64_t c = from / chunk; c <= (r + s - 1) / chunk; ++c) {
        const std::uint64_t cs = c * chunk;
        const std::uint64_t ce = ChunkEnd(st, c);
        std::uint8_t* digest = st.digests.data() + c * 16;
        if (r <= cs && r + s >= ce) {
            Corvane::MD5::Digest(digest, buffer + (cs - r), ce - cs);
            continue;
        }
        std::uint8_t* scratch = Scratch(h, ce - cs);
        std::memset(scratch, 0, ce - cs);
        const std::uint64_t have = wt > cs ? std::min(wt, ce) - cs : 0;
        if (have && (!h->handler->ReadRaw(scratch, cs, static_cast<std::uint32_t>(have)) ||
                     !ValidateBlock(h, scratch, c, static_cast<std::uint32_t>(have))))
            return false;
        const std::uint64_t lo = std::max(cs, r);
        const std::uint64_t hi = std::min(ce, r + s);
        if (hi > lo) std::memcpy(scratch + (lo - cs), buffer + (lo - r), hi - lo);
        Corvane::MD5::Digest(digest, scratch, ce - cs);
    }
    if (r > wt) {
        std::uint8_t* zeros = Scratch(h, std::min<std::uint64_t>(chunk, r - wt));
        std::memset(zeros, 0, std::min<std::uint64_t>(chunk, r - wt));
        for (std::uint64_t at = wt; at < r;) {
            const std::uint64_t n = std::min<std::uint64_t>(chunk, r - at);
            if (!h->handler->WriteRaw(zeros, at, n)) return false;
            at += n;
        }
    }
    if (!h->handler->WriteRaw(buffer, r, s)) return false;
    st.writtenThrough = std::max(wt, r + s);
    return true;
}

// Rounds a range of the stored bytes out to whole chunks.
bool ChunkSpan(StackNode*, IORequest& r)
{
    const State* st = r.file->chunkDigest.get();
    if (!st) return false;
    const std::uint64_t chunk = st->chunkSize;
    const std::uint64_t start = r.position / chunk * chunk;
    const std::uint64_t end = std::min(st->dataSize, (r.position + r.count + chunk - 1) / chunk * chunk);
    r.position = start;
    r.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(end > start ? end - start : 0, 0xFFFFFFFFu));
    return true;
}

}  // namespace

const LayerTable kChunkDigestLayer = {
    kStackChunkDigest,
    nullptr,
    {&ChunkOpen, &ChunkClose, &ChunkRead, &ChunkWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &ChunkSpan},
};

void FileRef::SetChunkDigestPosition(std::uint64_t dataPosition) const
{
    if (handle_ && handle_->chunkDigest) handle_->entry.position = dataPosition;
}

void FileRef::DiscardChunkDigests() const
{
    if (handle_ && handle_->chunkDigest) handle_->chunkDigest->modified = false;
}

void FileRef::DropChunkDigests() const
{
    if (handle_ && handle_->chunkDigest && !handle_->chunkDigest->modified) handle_->chunkDigest->digests.clear();
}

}  // namespace System_Rikkal

namespace Corvane::Rikkal {

bool OpenChunkDigestCompanion(FileHandle* parent, std::int32_t chunkSize, std::uint32_t openFlags, FileRef** out)
{
    using namespace System_Rikkal;
    *out = nullptr;
    auto file = std::make_unique<FileHandle>();
    file->stack = IOStackManager::GetStack(kStackChunkDigest);
    if (!file->stack || chunkSize <= 0) return false;
    IORequest r;
    r.operation = kIOOpen;
    r.file = file.get();
    r.openFlags = openFlags;
    r.blockEntry = parent;
    r.count = static_cast<std::uint32_t>(chunkSize);
    if (!Dispatch(file->stack, r)) return false;
    *out = new FileRef(file.release());
    return true;
}

bool AttachChunkDigestCompanion(FileHandle* handle, std::int32_t chunkSize, std::uint32_t openFlags)
{
    FileRef* companion = nullptr;
    if (!handle || !handle->handler || !OpenChunkDigestCompanion(handle, chunkSize, openFlags, &companion))
        return false;
    FileHandle* c = companion->get();
    c->archive = handle->archive;
    c->name = handle->name;
    c->stream = handle->stream;
    c->entry = handle->entry;
    c->blockIndex = handle->blockIndex;
    c->handler = std::make_unique<System_Rikkal::IOHandler>(c);
    c->errorHandler = GetGlobalConfig().repairOnDemandOff ? std::make_unique<RklErrorHandler>()
                                                          : std::make_unique<RklRepairOnDemandErrorHandler>();
    handle->handler->SetCompanion(*companion);
    RklFileCloseFile(companion);
    return true;
}

}  // namespace Corvane::Rikkal
