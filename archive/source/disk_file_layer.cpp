// The base layer of a plain disk file, over the base library's file API.

#include "file_layers.h"
#include "base/file/file.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
namespace File = Corvane::File;

namespace {

// Opens r.path, or r.name when no path is given. When both are null, no provider is there or the
// open fails, it returns false and leaves h->stream unset. A stream whose info cannot be read
// still counts as open; only the entry's two sizes then stay as they were.
bool DiskOpen(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    const char* path = r.path ? r.path : r.name;
    if (!path) return false;
    const File::ProviderRef providers = r.belowStreaming ? File::GetProvidersBelowStreaming() : File::GetProviders();
    File::StreamRecord* stream = nullptr;
    if (!providers || !providers.Open(path, r.openFlags, &stream)) return false;
    h->stream = stream;
    File::FileInfo info;
    if (File::GetStreamInfo(stream, &info)) {
        h->entry.storedSize = info.size;
        h->entry.fileSize = info.size;
    }
    h->entry.position = 0;
    h->name = path;
    h->position = 0;
    return true;
}

// A handle without a stream closes with success, so the close sent after a failed open passes
// here. A failed File::Close keeps the stream in the handle, and a later close can try it again.
bool DiskClose(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    if (!h->stream) return true;
    const bool ok = File::Close(h->stream);
    if (ok) h->stream = nullptr;
    return ok;
}

bool DiskRead(StackNode*, IORequest& r)
{
    return File::ReadAt(r.file->stream, r.buffer, r.position, &r.count);
}

bool DiskWrite(StackNode*, IORequest& r)
{
    return File::WriteAt(r.file->stream, r.buffer, r.position, &r.count);
}

bool DiskFlush(StackNode*, IORequest& r) { return File::Flush(r.file->stream); }

// The size goes back in r.position, the field DiskSetSize takes it from. Without stream info it is
// 0 and the call still succeeds.
bool DiskGetSize(StackNode*, IORequest& r)
{
    const File::FileInfo* info = File::PeekStreamInfo(r.file->stream);
    r.position = info ? info->size : 0;
    return true;
}

bool DiskSetSize(StackNode*, IORequest& r) { return File::SetSize(r.file->stream, r.position); }

bool DiskSetPosition(StackNode*, IORequest& r)
{
    return File::Seek(r.file->stream, static_cast<std::int64_t>(r.position), 0);
}

bool DiskReopen(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    if (!h->stream) return false;
    // Name and flags are copied out first, since they are asked of the stream that the next step
    // closes.
    const std::string path = File::GetStreamName(h->stream);
    const std::uint32_t flags = File::GetStreamFlags(h->stream);
    File::Close(h->stream);
    // Cleared before the new open, so that DiskClose finds nothing to close if that open fails.
    h->stream = nullptr;
    File::StreamRecord* stream = nullptr;
    if (!File::GetProviders().Open(path.c_str(), flags, &stream)) return false;
    h->stream = stream;
    return true;
}

}  // namespace

const LayerTable kDiskFileLayer = {
    kStackDiskFile,
    nullptr,
    {&DiskOpen, &DiskClose, &DiskRead, &DiskWrite, &DiskFlush, &DiskGetSize, &DiskSetSize, &DiskSetPosition,
     &DiskReopen, nullptr, nullptr},
};

}  // namespace System_Rikkal
