// The provider that reaches the disk. It answers every request itself.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/memory/memory.h"
#include "base/thread/sync.h"
#include "file_internal.h"
#include "platform/file.h"

namespace Corvane::File {

namespace pf = platform::file;

namespace {

// Seconds from 1 January 1970 to 1 January 2000, in nanoseconds: 30 years with 7 leap days are
// 10957 days, times 86400 gives 946684800. It is subtracted from times read off the disk and added
// back when one is written, so both directions must use the same constant.
constexpr std::int64_t kUnixTo2000Ns = 946684800LL * 1000000000LL;
// Exactly 10 MiB (10 * 1024 * 1024). OpCopy allocates one buffer of this size per copy.
constexpr std::uint32_t kCopyChunk = 10485760;

// The base library's process-wide list of open streams.
Memory::TrackingList<StreamRecord>& OpenFiles() { return GetOpenFileList(); }

// The format attribute sits on a separate declaration because GCC does not accept it there on a
// definition. It makes the compiler check the arguments against the format string.
void Message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Attaches text to the error code that is current at this moment, so callers must set the code
// first, through FailWith or CheckStream. Text beyond 1023 characters is cut by vsnprintf, which
// still terminates it.
void Message(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetErrorMessage(GetLastError(), text, 1);
}

// Returns false so that a caller can record the error and leave in one statement. With
// withSystemError it copies the platform's last error, so it has to run before another platform
// call can replace that value. Callers pass false when the request itself is at fault and no
// platform call has failed, or when a nested call has already recorded the system error.
bool FailWith(std::uint32_t code, bool withSystemError = true) {
    if (withSystemError) SetLastSystemError(pf::GetLastError());
    SetLastError(code);
    return false;
}

bool IsDiskFull(std::uint32_t error) {
    return error == pf::kErrorDiskFull || error == pf::kErrorHandleDiskFull;
}

// A null path becomes an empty string, so the result can go into a message without a check.
std::string WithBackslashes(const char* path) {
    std::string out = path ? path : "";
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// The normal bit is derived, not just copied: everything that is not a directory gets it, even a
// hidden or read-only file. A directory gets it only if the platform reports it as normal.
std::uint32_t ToApiAttributes(std::uint32_t native) {
    std::uint32_t out = 0;
    if (native & pf::kAttributeReadOnly) out |= kAttributeReadOnly;
    if (native & pf::kAttributeHidden) out |= kAttributeHidden;
    if (native & pf::kAttributeArchive) out |= kAttributeArchive;
    if (native & pf::kAttributeTemporary) out |= kAttributeTemporary;
    if (native & pf::kAttributeDirectory) out |= kAttributeDirectory;
    if (!(native & pf::kAttributeDirectory) || (native & pf::kAttributeNormal)) out |= kAttributeNormal;
    return out;
}

// Leaves name and sizeOnDisk alone; callers set those themselves. A native time of 946684801
// seconds, in nanoseconds, comes out as one second, and times before 2000 come out negative.
void FillFromAttributes(const pf::Attributes& a, FileInfo* info) {
    info->size = a.size;
    info->creationTime = a.creationTime - kUnixTo2000Ns;
    info->lastWriteTime = a.lastWriteTime - kUnixTo2000Ns;
    info->lastAccessTime = a.lastAccessTime - kUnixTo2000Ns;
    info->attributes = ToApiAttributes(a.attributes);
    // Must follow the attribute conversion, since it tests the converted bits and not the native
    // ones.
    info->isRegular = (info->attributes & kAttributeNormal) != 0;
    info->kind = a.directory ? kKindDirectory : kKindFile;
}

// Brings the cached info up to date. A valid cache is reused only if the stream was opened without
// kOpenShareWrite; with it, others may change the file at any time, so each call asks the platform
// again. If the query fails, infoValid stays false and the old field values remain, so callers
// must look at the flag.
void RefreshInfo(StreamRecord* record) {
    if (record->infoValid && !(record->flags & kOpenShareWrite)) return;
    record->infoValid = false;
    pf::Attributes a;
    if (!pf::GetHandleAttributes(record->handle, &a)) return;
    FillFromAttributes(a, &record->info);
    record->info.sizeOnDisk = a.sizeOnDisk;
    record->info.name = record->name.c_str();
    // Set last, so the flag does not announce the info before the fields are filled in.
    record->infoValid = true;
}

// Rejects a missing stream as well as a record without a platform handle, which is what
// NewStreamRecord makes and what a failed OpReopen leaves behind.
bool CheckStream(const Request& request) {
    if (!request.stream || request.stream->handle == pf::kInvalidHandle) {
        SetLastError(kErrorInvalid);
        return false;
    }
    return true;
}

// The creation flags are tested in order of precedence: create-new beats create or truncate, which
// beat open-existing. With kOpenCreateNew and kOpenTruncate both set, the result is CreateNew, so
// an existing file is not emptied. With none of them set, the file is opened, or created if it is
// missing.
pf::OpenMode ModeFromFlags(std::uint32_t flags) {
    pf::OpenMode mode;
    mode.read = flags & kOpenRead;
    mode.write = flags & kOpenWrite;
    mode.writeThrough = flags & kOpenWriteThrough;
    if (flags & kOpenCreateNew) {
        mode.disposition = pf::Disposition::CreateNew;
    } else if (flags & (kOpenCreate | kOpenTruncate)) {
        mode.disposition = pf::Disposition::CreateAlways;
    } else if (flags & kOpenExisting) {
        mode.disposition = pf::Disposition::OpenExisting;
    } else {
        mode.disposition = pf::Disposition::OpenAlways;
    }
    return mode;
}

// The record is allocated only after the platform open succeeds, so the failure path has nothing
// to free. Once it is in the open list, OpClose is what closes the handle and frees it.
bool OpOpen(ProviderRef&, Request& request) {
    std::string name = WithBackslashes(request.path);
    pf::Handle handle = pf::Open(request.path, ModeFromFlags(request.flags));
    if (handle == pf::kInvalidHandle) {
        FailWith(kErrorOpen);
        Message("Win32 Open (%d) - '%s'", static_cast<int>(GetLastSystemError()), name.c_str());
        return false;
    }
    auto* record = new StreamRecord;
    record->handle = handle;
    record->flags = request.flags;
    record->name = std::move(name);
    // Has to come before the append seek, which takes the end position from info.size.
    RefreshInfo(record);
    if (request.flags & kOpenAppend) Seek(record, static_cast<std::int64_t>(record->info.size), 0);
    request.stream = record;
    auto& list = OpenFiles();
    std::lock_guard<Lock::CriticalSection> guard(list.lock);
    list.records.insert(record);
    return true;
}

// Removal from the open list decides who frees the record: the pointer is only compared, not
// followed, until erase has found it. A second close of the same pointer therefore finds nothing
// and returns true, as does a null stream. The handle is closed after the lock is released, so a
// slow close does not hold up other opens.
bool OpClose(ProviderRef&, Request& request) {
    StreamRecord* record = request.stream;
    if (!record) return true;
    {
        auto& list = OpenFiles();
        std::lock_guard<Lock::CriticalSection> guard(list.lock);
        // A record this provider did not open is not touched: it may be one
        // that its own provider has freed already (the streaming shut-down).
        if (list.records.erase(record) == 0) return true;
    }
    // The handle is invalid here if an earlier reopen failed; the record still has to be freed.
    if (record->handle != pf::kInvalidHandle) pf::Close(record->handle);
    delete record;
    return true;
}

// Shared by the sequential and the positional read. On return request.count holds the bytes
// actually read, including on failure. A count of zero succeeds before the access flags are looked
// at, but the stream must still be valid.
bool ReadCommon(Request& request, bool positional) {
    if (!CheckStream(request)) {
        Message("Win32 Execute - %s", request.stream ? request.stream->name.c_str() : "");
        return false;
    }
    StreamRecord* record = request.stream;
    if (request.count == 0) return true;
    if (!(record->flags & kOpenRead)) {
        // No platform call has failed here, so the system error is set by hand for FailWith to
        // pick up.
        pf::SetLastError(pf::kErrorAccessDenied);
        FailWith(kErrorRead);
        Message("Win32 Read (%d) - %s %u %u", static_cast<int>(GetLastSystemError()), record->name.c_str(),
                request.count, 0u);
        request.count = 0;
        return false;
    }
    std::uint32_t asked = request.count;
    std::uint32_t done = 0;
    // The sequential form passes -1 in place of an offset and ignores request.value.
    std::int64_t offset = positional ? static_cast<std::int64_t>(request.value) : -1;
    if (pf::Read(record->handle, request.buffer, asked, offset, &done)) {
        request.count = done;
        return true;
    }
    request.count = done;
    std::uint32_t error = pf::GetLastError();
    // Reaching the end is not a failure as long as the read began at or before it. For a file of
    // 100 bytes, a positional read at 100 returns true with kErrorEndOfFile as the last error,
    // while one at 150 falls through and fails.
    if (error == pf::kErrorHandleEof) {
        std::uint64_t size = 0;
        std::int64_t position = 0;
        bool known = pf::GetSize(record->handle, &size);
        std::uint64_t at = request.value;
        if (!positional && known && pf::Seek(record->handle, 0, 1, &position)) at = static_cast<std::uint64_t>(position);
        if (known && at <= size) {
            SetLastError(kErrorEndOfFile);
            Message("Win32 Read - End of File - %s", record->name.c_str());
            return true;
        }
        // The size and position queries above may have replaced the platform error, so it is put
        // back before FailWith copies it.
        pf::SetLastError(pf::kErrorHandleEof);
    }
    FailWith(kErrorRead);
    Message("Win32 Read (%d) - %s %u %u", static_cast<int>(GetLastSystemError()), record->name.c_str(), asked, done);
    return false;
}

bool OpRead(ProviderRef&, Request& request) { return ReadCommon(request, false); }
bool OpReadAt(ProviderRef&, Request& request) { return ReadCommon(request, true); }

// The write counterpart of ReadCommon: request.count is replaced by the bytes written, also on
// failure.
bool WriteCommon(Request& request, bool positional) {
    if (!CheckStream(request)) return false;
    StreamRecord* record = request.stream;
    if (request.count == 0) return true;
    // Cleared before the write, because even a failed write may have changed the size or times.
    // The next RefreshInfo then queries the platform again.
    record->infoValid = false;
    if (!(record->flags & kOpenWrite)) pf::SetLastError(pf::kErrorAccessDenied);
    std::uint32_t done = 0;
    std::int64_t offset = positional ? static_cast<std::int64_t>(request.value) : -1;
    // The flag is tested again so that a stream not opened for writing never reaches the platform.
    // It drops to the failure path with done at 0 and the access-denied error set above.
    if ((record->flags & kOpenWrite) && pf::Write(record->handle, request.buffer, request.count, offset, &done)) {
        request.count = done;
        return true;
    }
    request.count = done;
    std::uint32_t error = pf::GetLastError();
    FailWith(IsDiskFull(error) ? std::uint32_t{kErrorDiskFull} : std::uint32_t{kErrorWrite});
    Message("Win32 Write (%d) - %s", static_cast<int>(error), record->name.c_str());
    return false;
}

bool OpWrite(ProviderRef&, Request& request) { return WriteCommon(request, false); }
bool OpWriteAt(ProviderRef&, Request& request) { return WriteCommon(request, true); }

// A path takes precedence over a stream. By path, the result goes into the caller's info, or into
// the request's own storage if none was given, and carries no name. By stream, request.info is
// redirected to the record's cached info, so that pointer is good only until the stream is closed.
bool OpGetInfo(ProviderRef&, Request& request) {
    if (request.path) {
        pf::Attributes a;
        if (!pf::GetAttributes(request.path, &a)) return FailWith(kErrorInvalid);
        FileInfo* info = request.info ? request.info : &request.infoStorage;
        info->name = nullptr;
        FillFromAttributes(a, info);
        info->sizeOnDisk = a.sizeOnDisk;
        return true;
    }
    if (request.stream) {
        if (request.stream->handle == pf::kInvalidHandle) return FailWith(kErrorInvalid, false);
        RefreshInfo(request.stream);
        request.info = &request.stream->info;
        if (!request.info->name) request.info->name = request.stream->name.c_str();
        return request.stream->infoValid;
    }
    return FailWith(kErrorInvalid, false);
}

// The request itself always succeeds; the answer is in info->kind. A null path and a failed lookup
// both give kKindNone. No other field of info is written.
bool OpExists(ProviderRef&, Request& request) {
    FileInfo* info = request.info ? request.info : &request.infoStorage;
    pf::Attributes a;
    if (!request.path || !pf::GetAttributes(request.path, &a)) {
        info->kind = kKindNone;
    } else {
        info->kind = a.directory ? kKindDirectory : kKindFile;
    }
    return true;
}

// Each setting that is applied has its bit removed from infoMask, and the result is true only when
// no bit is left. If both are asked for and the attributes fail, the write time has already been
// changed and its bit is gone, so the mask shows what remains undone. Bits not handled here also
// make the result false.
bool OpSetInfo(ProviderRef&, Request& request) {
    FileInfo* info = request.info ? request.info : &request.infoStorage;
    if (request.infoMask & kInfoLastWriteTime) {
        if (!CheckStream(request)) return false;
        if (!pf::SetLastWriteTime(request.stream->handle, info->lastWriteTime + kUnixTo2000Ns)) {
            return FailWith(kErrorInvalid);
        }
        // Keeps the cached info in step without a new query.
        request.stream->info.lastWriteTime = info->lastWriteTime;
        request.infoMask &= ~kInfoLastWriteTime;
    }
    if (request.infoMask & kInfoAttributes) {
        // Attributes are set by path, not by handle, so a stream serves here only through its
        // stored name.
        const char* path = request.path ? request.path : (request.stream ? request.stream->name.c_str() : nullptr);
        if (!path) return FailWith(kErrorInvalid, false);
        // Read-only is the one attribute passed to the platform; the other bits in
        // info->attributes have no effect.
        std::uint32_t native = (info->attributes & kAttributeReadOnly) ? std::uint32_t{pf::kAttributeReadOnly} : 0u;
        if (!pf::SetAttributes(path, native)) return FailWith(kErrorInvalid);
        request.infoMask &= ~kInfoAttributes;
    }
    return request.infoMask == 0;
}

bool OpSeek(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    // Values other than 0 and 1 are all treated as 2, seeking from the end.
    int whence = request.whence == 0 ? 0 : request.whence == 1 ? 1 : 2;
    // request.value is unsigned but carries signed offsets: -10 travels as 2^64 - 10 and the cast
    // turns it back into -10.
    if (pf::Seek(request.stream->handle, static_cast<std::int64_t>(request.value), whence, nullptr)) return true;
    return FailWith(IsDiskFull(pf::GetLastError()) ? kErrorDiskFull : kErrorInvalid);
}

bool OpGetPosition(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    std::int64_t position = 0;
    // A move of 0 bytes from the current position changes nothing and reports where the stream
    // stands.
    if (!pf::Seek(request.stream->handle, 0, 1, &position)) return FailWith(kErrorInvalid);
    request.value = static_cast<std::uint64_t>(position);
    return true;
}

// The platform cuts or extends a file at its current position, so the position is saved, moved to
// the new end and then restored. With the position at 80 and a new size of 50, the stream ends up
// at 80 again, beyond the end.
bool OpSetSize(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    std::uint64_t position = 0;
    if (!GetPosition(request.stream, &position)) return FailWith(kErrorInvalid);
    pf::Handle handle = request.stream->handle;
    int whence = request.whence == 0 ? 0 : request.whence == 1 ? 1 : 2;
    if (!pf::Seek(handle, static_cast<std::int64_t>(request.value), whence, nullptr)) return FailWith(kErrorInvalid);
    bool ok = pf::SetEndOfFile(handle);
    // Recorded before the restoring seek, which could replace the platform error.
    if (!ok) FailWith(IsDiskFull(pf::GetLastError()) ? std::uint32_t{kErrorDiskFull} : std::uint32_t{kErrorInvalid});
    pf::Seek(handle, static_cast<std::int64_t>(position), 0, nullptr);
    request.stream->infoValid = false;
    return ok;
}

// Data is touched only when zeroData is set, and then the whole file from 0 to its current size is
// zeroed. Otherwise the request just confirms that the size can be read.
bool OpMakeSparse(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    std::uint64_t size = 0;
    if (!pf::GetSize(request.stream->handle, &size)) return false;
    // Every regular file on a sparse-capable volume already is one here.
    if (request.zeroData) return pf::ZeroRange(request.stream->handle, 0, size);
    return true;
}

bool OpZeroRange(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    return pf::ZeroRange(request.stream->handle, request.value, request.length);
}

bool OpFlush(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    return pf::Flush(request.stream->handle);
}

bool OpSupportsSparseFiles(ProviderRef&, Request& request) {
    bool result = false;
    if (!pf::SupportsSparseFiles(request.path, &result)) return false;
    request.result = result;
    return true;
}

// The walk stops at the first callback that returns false, and the request then returns false
// without setting an error. So false can mean a deliberate stop as well as a failure.
bool OpForEachFile(ProviderRef&, Request& request) {
    if (!request.path || !request.callback) return FailWith(kErrorInvalid, false);
    pf::DirectoryList list;
    if (!list.Open(request.path)) return FailWith(kErrorInvalid);
    std::string name;
    bool isDirectory = false;
    while (list.Next(&name, &isDirectory)) {
        // The name points into a string that the next step of the loop overwrites, so a callback
        // that wants to keep it must copy it.
        ForEachEntry entry{request.path, name.c_str(), request.callbackContext, isDirectory};
        if (!request.callback(entry)) return false;
    }
    return true;
}

bool IsDirectoryAt(const std::string& path) {
    pf::Attributes a;
    return pf::GetAttributes(path.c_str(), &a) && a.directory;
}

// One folder; "already there" counts only when a folder is there.
bool MakeOneDirectory(const std::string& path) {
    if (pf::CreateDirectory(path.c_str())) return true;
    // Saved because the directory check makes a platform call of its own; the original error is
    // put back for the caller's FailWith.
    std::uint32_t error = pf::GetLastError();
    if (error == pf::kErrorAlreadyExists && IsDirectoryAt(path)) return true;
    pf::SetLastError(error);
    return false;
}

// Trailing separators are dropped first, but a lone "/" is kept. Without recursive the parent must
// already exist.
bool OpCreateDirectory(ProviderRef&, Request& request) {
    if (!request.path) return FailWith(kErrorInvalid, false);
    std::string path = request.path;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    if (!request.recursive) return MakeOneDirectory(path) || FailWith(kErrorInvalid);

    // Walk up to the first folder that exists, then make the rest downwards.
    std::vector<std::string> missing;
    // For "a/b/c" where only "a" exists, the walk collects "a/b/c" and "a/b" and stops at "a". The
    // list is then run backwards, so "a/b" is made before "a/b/c".
    std::string probe = path;
    for (;;) {
        pf::Attributes a;
        if (pf::GetAttributes(probe.c_str(), &a)) {
            // A file in the place of a parent folder ends the request before anything has been
            // created.
            if (!a.directory) {
                pf::SetLastError(pf::kErrorDirectory);
                return FailWith(kErrorInvalid);
            }
            break;
        }
        missing.push_back(probe);
        std::size_t cut = probe.find_last_of("/\\");
        // No separator means the first part of a relative path, and a separator at 0 means a
        // folder directly under the root. In both cases no further parent is left to probe.
        if (cut == std::string::npos || cut == 0) break;
        probe.resize(cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Folders already made stay in place if a later one fails.
        if (!MakeOneDirectory(*it)) return FailWith(kErrorInvalid);
    }
    return true;
}

}  // namespace

// The kind is checked first, so a path that names a file or nothing at all returns false and is
// not passed on for deletion.
bool RemoveTree(const char* path) {
    if (!path || Exists(path) != kKindDirectory) return false;
    return pf::RemoveTree(path);
}

namespace {

bool OpRemoveDirectory(ProviderRef&, Request& request) {
    if (request.recursive) return RemoveTree(request.path);
    if (!request.path) return FailWith(kErrorInvalid, false);
    return pf::RemoveDirectory(request.path);
}

bool OpDelete(ProviderRef&, Request& request) { return request.path && pf::DeleteFile(request.path); }

// Asks about the folder that holds the path, so the file itself need not exist. "/data/save.bin"
// asks about "/data", "/save.bin" about "/", and a bare "save.bin" about ".".
bool OpGetFreeSpace(ProviderRef&, Request& request) {
    if (!request.path || !*request.path) return FailWith(kErrorInvalid, false);
    std::string path = request.path;
    std::size_t cut = path.find_last_of("/\\");
    std::string directory = cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
    std::uint64_t bytes = 0;
    if (pf::GetFreeSpace(directory.c_str(), &bytes)) {
        request.value = bytes;
        return true;
    }
    if (IsDiskFull(pf::GetLastError())) return FailWith(kErrorInvalid);
    // If the folder cannot be queried, the root of the path is tried instead, or "/" for a path
    // without a root prefix.
    std::uint32_t root = GetRootLength(request.path);
    std::string rootPath = root > 0 ? path.substr(0, root) : std::string("/");
    if (!pf::GetFreeSpace(rootPath.c_str(), &bytes)) return FailWith(kErrorInvalid);
    request.value = bytes;
    return true;
}

bool OpGetRootLength(ProviderRef&, Request& request) {
    request.value = internal::RootLength(request.path);
    return true;
}

bool OpIsAbsolutePath(ProviderRef&, Request& request) { return internal::IsAbsolute(request.path); }

bool OpMakeAbsolutePath(ProviderRef&, Request& request) {
    if (!request.path || !request.textBuffer || request.textSize == 0) return FailWith(kErrorInvalid, false);
    std::string full = pf::FullPath(request.path);
    std::size_t length = std::strlen(request.path);
    // Keeps the closing separator of a path such as "saves/" if the full path came back without
    // it. A closing backslash is answered with "/" too.
    if (length > 0 && (request.path[length - 1] == '/' || request.path[length - 1] == '\\') && full.back() != '/') {
        full += '/';
    }
    // A path that does not fit is refused, never cut.
    if (full.size() + 1 > request.textSize) {
        pf::SetLastError(pf::kErrorFilenameTooLong);
        return FailWith(kErrorInvalid);
    }
    // The extra byte is the terminator, so a result of 10 characters needs a textSize of at least
    // 11.
    std::memcpy(request.textBuffer, full.c_str(), full.size() + 1);
    return true;
}

bool OpGetWorkingDirectory(ProviderRef&, Request& request) {
    if (!request.textBuffer || request.textSize == 0) return FailWith(kErrorInvalid, false);
    std::string cwd;
    if (!pf::GetCurrentDirectory(&cwd) || cwd.size() + 1 > request.textSize) return FailWith(kErrorInvalid);
    std::memcpy(request.textBuffer, cwd.c_str(), cwd.size() + 1);
    return true;
}

bool OpSetWorkingDirectory(ProviderRef&, Request& request) {
    if (!request.path) return FailWith(kErrorInvalid, false);
    return pf::SetCurrentDirectory(request.path);
}

bool OpReserved(ProviderRef&, Request&) { return FailWith(kErrorNotImplemented, false); }

// False is returned both for a writable file and for a failed lookup; only the failure sets
// kErrorInvalid.
bool OpIsReadOnly(ProviderRef&, Request& request) {
    pf::Attributes a;
    if (!pf::GetAttributes(request.path, &a)) return FailWith(kErrorInvalid);
    return (a.attributes & pf::kAttributeReadOnly) != 0;
}

bool OpMove(ProviderRef&, Request& request) { return pf::MoveFile(request.path, request.destination); }

// Copies through the public calls Open, ReadAt, WriteBlock and Close, not straight through the
// platform. Both streams are closed on every path once they are open.
bool OpCopy(ProviderRef&, Request& request) {
    StreamRecord* source = nullptr;
    StreamRecord* target = nullptr;
    // Passing false keeps the system error already recorded by the failed open, while
    // kErrorCopySource tells the caller that the source was at fault, not the target.
    if (!Open(request.path, kOpenExisting | kOpenShareRead | kOpenRead, &source)) return FailWith(kErrorCopySource, false);
    // Without replace the target must be new, so a failed copy never removes
    // a file that was there before.
    std::uint32_t targetFlags = request.replace ? (kOpenTruncate | kOpenWrite) : (kOpenCreateNew | kOpenWrite);
    if (!Open(request.destination, targetFlags, &target)) {
        Close(source);
        return FailWith(kErrorOpen, false);
    }
    bool ok = true;
    std::vector<std::uint8_t> chunk(kCopyChunk);
    std::uint64_t offset = 0;
    // A file of 25 MiB takes reads of 10, 10 and 5 MiB, then one at the end that yields a count of
    // 0 and ends the loop. This relies on a read exactly at the end being reported as success.
    for (;;) {
        std::uint32_t count = kCopyChunk;
        if (!ReadAt(source, chunk.data(), offset, &count)) {
            ok = false;
            break;
        }
        if (count == 0) break;
        // Writes count bytes, not the whole chunk, since the last read is usually shorter.
        if (!WriteBlock(target, chunk.data(), offset, count)) {
            ok = false;
            break;
        }
        offset += count;
    }
    Close(source);
    Close(target);
    // Runs after both streams are closed, so that no half-written target is left behind and no
    // handle of this copy is still open on it.
    if (!ok) pf::DeleteFile(request.destination);
    return ok;
}

bool OpReopen(ProviderRef&, Request& request) {
    if (!CheckStream(request)) return false;
    StreamRecord* record = request.stream;
    // Write-through is taken from the request alone: the old setting is dropped unless it is asked
    // for again. The other old flags stay, and those in the request are added.
    std::uint32_t flags = (record->flags & ~kOpenWriteThrough) | request.flags;
    pf::Close(record->handle);
    record->handle = pf::Open(record->name.c_str(), ModeFromFlags(flags));
    record->flags = flags;
    record->infoValid = false;
    // The old handle is already closed, so a failure leaves the record without one. It stays in
    // the open list: CheckStream refuses further use, and OpClose can still free it.
    if (record->handle == pf::kInvalidHandle) {
        FailWith(kErrorOpen);
        Message("Win32 Close (%d)", static_cast<int>(GetLastSystemError()));
        return false;
    }
    return true;
}

// Only reports streams that are still open; it neither closes nor frees them, so pointers held
// elsewhere stay usable. The printed address is cut to its low 32 bits.
bool OpShutdown(ProviderRef&, Request&) {
    auto& list = OpenFiles();
    {
        std::lock_guard<Lock::CriticalSection> guard(list.lock);
        for (StreamRecord* record : list.records) {
            std::fprintf(stderr, "Leaked %s %08X {\"%s\"}\n", "StreamRecord",
                         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record)), record->name.c_str());
        }
    }
    return true;
}

// A handler is found by its place in this list, so the order must match the operation numbers,
// with shutdown last. All handlers share one signature, so the compiler will not notice two that
// are swapped.
const ProviderTable kNativeTable = {{
    OpSupportsSparseFiles, OpSetWorkingDirectory, OpClose, OpReserved, OpGetWorkingDirectory, OpForEachFile,
    OpExists, OpFlush, OpGetInfo, OpGetFreeSpace, OpGetPosition, OpGetRootLength, OpIsAbsolutePath, OpIsReadOnly,
    OpMakeAbsolutePath, OpCreateDirectory, OpMove, OpCopy, OpOpen, OpRead, OpReadAt, OpRemoveDirectory, OpReopen,
    OpSetSize, OpSetInfo, OpSeek, OpMakeSparse, OpZeroRange, OpDelete, OpWrite, OpWriteAt, OpShutdown,
}};

bool DefaultRefuse(ProviderRef&, Request&) { return false; }
bool DefaultShutdown(ProviderRef&, Request&) { return true; }

// Starting table in which each operation before kOpShutdown refuses and shutdown succeeds. The
// loop depends on kOpShutdown being the highest number; an operation numbered after it would keep
// a null entry.
const ProviderTable kDefaultTable = [] {
    ProviderTable t{};
    for (std::uint32_t i = 0; i < kOpShutdown; ++i) t.operations[i] = DefaultRefuse;
    t.operations[kOpShutdown] = DefaultShutdown;
    return t;
}();

}  // namespace

const ProviderTable* GetNativeProviderTable() { return &kNativeTable; }
const ProviderTable* GetDefaultProviderTable() { return &kDefaultTable; }

std::uint32_t GetStreamFlags(const StreamRecord* stream) { return stream ? stream->flags : 0; }
const char* GetStreamName(const StreamRecord* stream) { return stream ? stream->name.c_str() : ""; }

// Makes a record for a stream without a platform handle. It is not put in the open list, so
// OpClose leaves it alone and its maker must release it with FreeStreamRecord. The path is stored
// as given, without the change to backslashes that OpOpen makes.
StreamRecord* NewStreamRecord(const char* path, std::uint32_t flags) {
    auto* record = new StreamRecord;
    record->flags = flags;
    record->name = path ? path : "";
    // Points into the record's own string, so name must not be changed afterwards without setting
    // this again.
    record->info.name = record->name.c_str();
    record->infoValid = true;
    return record;
}

// Frees only the record. The extension must be released by its provider beforehand, and an open
// handle would not be closed.
void FreeStreamRecord(StreamRecord* stream) { delete stream; }
void* GetStreamExtension(const StreamRecord* stream) { return stream ? stream->extension : nullptr; }
void SetStreamExtension(StreamRecord* stream, void* extension) {
    if (stream) stream->extension = extension;
}
// Hands out the record's own info, not a copy, so changes show up in the stream and the pointer
// ends with the record.
FileInfo* GetStreamRecordInfo(StreamRecord* stream) { return stream ? &stream->info : nullptr; }

}  // namespace Corvane::File
