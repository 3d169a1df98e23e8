/*
 * Brings a stream's file to a target size ahead of its real content. The fast way asks the
 * platform to move the end of file and reserve the blocks; the slow way writes zeros piece by
 * piece and can report progress. The stream's open flags choose between them, and the slow way
 * also serves as the fallback when the fast one fails. Results travel back through the return
 * value, the status in the parameters and the last error.
 */
#include "base/file/preallocate.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "file_internal.h"

namespace Corvane::File {

namespace pf = platform::file;

namespace {

// Shared by all streams, so fast preallocations run one at a time across the process.
std::mutex& FastLock() {
    static std::mutex lock;
    return lock;
}

void Fail(std::uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 1023 characters is cut off by vsnprintf, which still terminates it.
void Fail(std::uint32_t code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetLastError(code);
    SetErrorMessage(code, text, 1);
}

}  // namespace

// Clamping to 1000000..100000000 bounds the buffer of the slow way and makes the narrowing cast
// lossless: a request of 500 gives 1000000.
std::uint32_t PreallocateChunkSize(const PreallocateParams* params) {
    if (!params) return 1000000;
    std::int64_t chunk = params->chunkSize;
    if (chunk < 1000000) chunk = 1000000;
    if (chunk > 100000000) chunk = 100000000;
    return static_cast<std::uint32_t>(chunk);
}

bool PreallocateFastHandle(StreamRecord* stream, std::uint64_t size) {
    pf::Handle handle = stream->handle;
    const char* name = stream->name.c_str();
    // SetEndOfFile acts at the current file position, so this seek must come first; it also leaves
    // the position at the new end.
    if (!pf::Seek(handle, static_cast<std::int64_t>(size), 0, nullptr)) {
        Fail(kErrorEndOfFile, "PreallocateFast/Win - SetFilePointerEx - err %d - %s", static_cast<int>(pf::GetLastError()), name);
        return false;
    }
    if (!pf::SetEndOfFile(handle)) {
        Fail(kErrorEndOfFile, "PreallocateFast/Win - SetEndOfFile - err %d - %s", static_cast<int>(pf::GetLastError()), name);
        return false;
    }
    // Reserving the blocks keeps their content reading as zeros, so no stale
    // disk data becomes visible the way a valid-data extension would allow.
    if (!pf::Allocate(handle, size)) {
        Fail(kErrorEndOfFile, "PreallocateFast/Win - SetFileValidData - err %d - %s", static_cast<int>(pf::GetLastError()), name);
        return false;
    }
    // The size has just changed behind the cached file information, so the cache must not be used
    // again.
    stream->infoValid = false;
    return true;
}

bool PreallocateFast(StreamRecord* stream, PreallocateParams* params) {
    if (!stream || !params || stream->handle == pf::kInvalidHandle) {
        SetLastError(kErrorInvalid);
        return false;
    }
    std::lock_guard<std::mutex> guard(FastLock());
    // Reserving space needs no extra right here, so the rights step always passes.
    bool ok = PreallocateFastHandle(stream, params->targetSize);
    params->status = ok ? PreallocateParams::kDoneFast : PreallocateParams::kFastFailed;
    return ok;
}

bool PreallocateSlow(StreamRecord* stream, PreallocateParams* params) {
    if (!stream || !params) {
        SetLastError(kErrorInvalid);
        return false;
    }
    const char* name = GetStreamName(stream);
    const std::uint32_t chunk = PreallocateChunkSize(params);
    // The trailing parentheses zero the buffer, which is written to the file as it is. With
    // nothrow, a failed allocation arrives as null and is reported like other errors.
    std::unique_ptr<std::uint8_t[]> zeros(new (std::nothrow) std::uint8_t[chunk]());
    if (!zeros) {
        Fail(kErrorNotImplemented, "PreallocateSlow - memory - %s", name);
        return false;
    }
    FileInfo info;
    if (!GetStreamInfo(stream, &info)) {
        Fail(kErrorNotImplemented, "PreallocateSlow - filewrite - %s", name);
        return false;
    }
    std::uint64_t size = info.size;
    // A file already longer than the target is cut down to it, after which the loop below has
    // nothing to write.
    if (size > params->targetSize) {
        if (!SetSize(stream, params->targetSize)) {
            Fail(kErrorNotImplemented, "PreallocateSlow - filewrite - %s", name);
            return false;
        }
        size = params->targetSize;
    }
    while (size < params->targetSize) {
        std::uint64_t left = params->targetSize - size;
        // The comparison is made in 64 bits before narrowing. Growing from 0 to 2500000 with a
        // chunk of 1000000 writes 1000000, 1000000 and 500000.
        std::uint32_t piece = left < chunk ? static_cast<std::uint32_t>(left) : chunk;
        if (!WriteBlock(stream, zeros.get(), size, piece)) {
            Fail(kErrorNotImplemented, "PreallocateSlow - filewrite - %s", name);
            return false;
        }
        size += piece;
        // The callback gets the size reached so far and stops the work by returning false, even
        // after the last piece. Zeros already written stay in the file.
        if (params->progress && !params->progress(size, params->context)) {
            params->status = PreallocateParams::kCancelled;
            Fail(kErrorNotImplemented, "PreallocateSlow - canceled - %s", name);
            return false;
        }
    }
    params->status = PreallocateParams::kDoneByZeros;
    return true;
}

bool Preallocate(StreamRecord* stream, PreallocateParams* params) {
    std::uint32_t flags = GetStreamFlags(stream);
    // With both flags set, a fast failure falls through to the slow way; with only the fast flag
    // it ends in false.
    if ((flags & kOpenPreallocateFast) && PreallocateFast(stream, params)) return true;
    if (flags & kOpenPreallocateSlow) return PreallocateSlow(stream, params);
    return false;
}

}  // namespace Corvane::File
