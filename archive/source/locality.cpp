/*
 * Answers whether the bytes behind a file, or behind a range of it, are already on disk. Logical
 * ranges are turned into stored ranges, the chunk digests that follow the stored bytes are counted
 * in, and TestRange gives the answer from a caller's test or from the storage itself. A file
 * without an archive is asked through its own stream. A patched file is judged by its whole chain
 * of sources, whatever range was asked for. The caller's test is the one piece of shared state and
 * is kept under a lock.
 */
#include "archive/locality.h"

#include <algorithm>
#include <mutex>

#include "archive/io_handlers.h"
#include "streaming/streaming_provider.h"

namespace Corvane::Rikkal {
namespace {

std::mutex g_lock;
RangeTest g_test;

// Positions count from the start of the archive; archiveStart turns them into positions in the
// file that holds it. 1 means local, and any other answer of a caller's test is handed back
// unchanged.
int TestRange(const Archive* a, std::uint64_t position, std::uint64_t length)
{
    RangeTest test;
    {
        // The test is copied under the lock and called after it is released, so a test may itself
        // call SetRangeTest without a deadlock.
        std::lock_guard guard(g_lock);
        test = g_test;
    }
    // An empty range needs no bytes, so even a caller's test is not asked.
    if (length == 0) return 1;
    if (test) return test(a->path, a->archiveStart + position, length);
    // The storage that holds the archive answers: a streamed file knows which
    // of its blocks are on disk, any other file holds all its bytes.
    return Streaming::IsRangeLocal(a->stream, a->archiveStart + position, length) ? 1 : 0;
}

}  // namespace

bool IsArchiveRangeLocal(const Archive* a, std::uint64_t position, std::uint64_t length)
{
    return TestRange(a, position, length) == 1;
}

void SetRangeTest(RangeTest test)
{
    std::lock_guard guard(g_lock);
    g_test = std::move(test);
}

std::uint64_t GetStoredExtent(const Archive* a, std::uint64_t storedSize)
{
    return a ? storedSize + ChunkDigestSize(storedSize, a->header.rawChunkSize) : storedSize;
}

// Walks from the newest patch level down to the base and stops at the first level that is not
// local, with that level's answer. -1 means the file did not open, a level has no source, or 64
// levels went by without a base.
std::int32_t IsDeltaChainLocal(std::uint64_t archiveHandle, const char* name)
{
    FileRef* file = nullptr;
    if (RklFileOpenFile(name, archiveHandle, 0, &file) != 1) return -1;
    for (int level = 0; level < 64; ++level) {
        FileHandle* h = file->get();
        // The whole stored run of this level, record and digests included.
        const std::uint64_t start = h->delta ? h->entry.position - 28 : h->entry.position;
        // The record lies just before entry.position: with position 1028 and 500 stored bytes, the
        // run starts at 1000 and is 528 bytes long.
        const std::uint64_t stored = h->delta ? h->entry.storedSize + 28 : h->entry.storedSize;
        const int answer = TestRange(h->archive, start, GetStoredExtent(h->archive, stored));
        if (answer != 1 || !h->delta) {
            RklFileCloseFile(file);
            return answer;
        }
        FileRef* source = h->delta->source;
        if (!source) {
            RklFileCloseFile(file);
            return -1;
        }
        // The source is owned by the file: walk down without closing it.
        h->delta->source = nullptr;
        // With the link cut above, this close leaves the source open for the next round.
        RklFileCloseFile(file);
        file = source;
    }
    RklFileCloseFile(file);
    return -1;
}

bool LocalityHelper::HRklFileSource::GetPhysicalAddressSpan(std::uint64_t* position, std::uint64_t* size)
{
    // The file's span request maps the range to its stored bytes; the
    // chunk-digest companion widens them to the whole chunks a checked read
    // has to fetch.
    FileHandle* file = file_->get();
    // The span requests take a 32-bit length, so a larger size is cut to 0xFFFFFFFF first.
    auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, 0xFFFFFFFFu));
    if (!file_->GetPhysicalAddressSpan(position, &length, streaming_)) return false;
    if (file->handler && file->handler->Companion() &&
        !file->handler->Companion().GetPhysicalAddressSpan(position, &length, streaming_))
        return false;
    *size = length;
    return true;
}

std::string LocalityHelper::HRklFileSource::GetName() { return file_->get()->name; }

std::uint64_t LocalityHelper::HRklFileSource::GetArchiveHandle()
{
    FileHandle* file = file_->get();
    if (file->ownerHandle) return file->ownerHandle;
    return file->archive ? file->archive->handle : 0;
}

// Refills the same record_ on each call, so a reference kept from an earlier call shows the newer
// values.
const LocalityHelper::FileRecord& LocalityHelper::HRklFileSource::GetFileRecord()
{
    record_.ownerHandle = GetArchiveHandle();
    record_.stream = GetArchiveStreamObject();
    if (!record_.stream) record_.stream = GetFileStreamObject();
    record_.entry = file_->get()->entry;
    return record_;
}

File::StreamRecord* LocalityHelper::HRklFileSource::GetArchiveStreamObject()
{
    Archive* a = file_->get()->archive;
    return a ? a->stream : nullptr;
}

File::StreamRecord* LocalityHelper::HRklFileSource::GetFileStreamObject() { return file_->get()->stream; }

// The entry is read through source_, because the parameter is already moved from; source_ must
// therefore stay declared before entry_.
LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, std::uint64_t position, std::uint64_t size)
    : source_(std::move(source)), entry_(source_->GetHandle()->entry), position_(position), size_(size)
{
}

bool LocalityHelper::IsLocal()
{
    // Patches come first: a range of the patched content does not map to one range of stored
    // bytes.
    if (source_->GetHandle()->delta) return CheckDeltaFile();
    if (position_ == 0 && size_ >= entry_.fileSize) {
        if (source_->GetArchiveStreamObject()) return CheckWholeFile();
        // A file outside an archive answers from its own stream; a file
        // without one cannot say it holds all its bytes.
        File::StreamRecord* own = source_->GetFileStreamObject();
        return own && Streaming::IsRangeLocal(own, position_, size_);
    }
    return CheckRange();
}

bool IsLogicalLocalHelper::CheckDeltaFile()
{
    return IsDeltaChainLocal(source_->GetHandle()->ownerHandle, source_->GetName().c_str()) == 1;
}

bool IsLogicalLocalHelper::CheckWholeFile()
{
    const Archive* a = source_->GetHandle()->archive;
    // IsLocal comes here only when the archive has a stream, so the archive is not null.
    return TestRange(a, entry_.position, GetStoredExtent(a, entry_.storedSize)) == 1;
}

bool IsLogicalLocalHelper::CheckRange()
{
    const Archive* a = source_->GetHandle()->archive;
    std::uint64_t position = position_;
    std::uint64_t size = size_;
    // Uncompressed content lies at the same offsets in storage, so the range is only cut at the
    // file's end. For compressed content the span request replaces position and size with stored
    // ones.
    if ((entry_.flags & kBlockCompressionMask) == 0) {
        if (position >= entry_.fileSize) return CheckNothing();
        size = std::min(size, entry_.fileSize - position);
    } else if (!source_->GetPhysicalAddressSpan(&position, &size)) {
        return false;
    }
    if (size == 0) return CheckNothing();
    if (!source_->GetArchiveStreamObject()) {
        File::StreamRecord* own = source_->GetFileStreamObject();
        return !own || Streaming::IsRangeLocal(own, position, size);
    }
    // The digests start where the stored bytes end, so a range that reaches that end is tested
    // together with all of them in one run.
    if (position + size == entry_.storedSize)
        return TestRange(a, entry_.position + position,
                         size + ChunkDigestSize(entry_.storedSize, a->header.rawChunkSize)) == 1;
    const std::int32_t chunk = a->header.rawChunkSize;
    if (chunk > 0) {
        // One 16-byte digest per chunk: with 16,384-byte chunks, position 20,000 and size 20,000
        // touch chunks 1 and 2, so 32 digest bytes from offset 16 must be local too.
        const std::uint64_t first = position / static_cast<std::uint64_t>(chunk);
        const std::uint64_t last = (position + size - 1) / static_cast<std::uint64_t>(chunk);
        if (TestRange(a, entry_.position + entry_.storedSize + first * 16, (last - first + 1) * 16) != 1)
            return false;
    }
    return TestRange(a, entry_.position + position, size) == 1;
}

bool IsLogicalLocal(FileRef* ref, std::uint64_t position, std::uint64_t size)
{
    // No file means nothing to wait for, so it counts as local; IsFileLocal answers the same.
    if (!ref || !ref->get()) return true;
    IsLogicalLocalHelper helper(std::make_unique<LocalityHelper::HRklFileSource>(ref), position, size);
    return helper.IsLocal();
}

std::uint32_t IsFileLocal(FileRef* ref)
{
    FileHandle* file = ref ? ref->get() : nullptr;
    if (!file) return 1;
    if (file->delta) return IsDeltaChainLocal(file->ownerHandle, file->name.c_str()) == 1 ? 1u : 0u;
    if (!file->archive) return !file->stream || Streaming::IsRangeLocal(file->stream, file->entry.position,
                                                                          file->entry.storedSize)
                                   ? 1u
                                   : 0u;
    return TestRange(file->archive, file->entry.position, GetStoredExtent(file->archive, file->entry.storedSize)) == 1
               ? 1u
               : 0u;
}

}  // namespace Corvane::Rikkal
