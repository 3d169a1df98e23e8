#pragma once
// Giving an open file its final size before its content is written.

#include <cstdint>

#include "base/file/file.h"

namespace Corvane::File {

struct PreallocateParams {
    enum : std::uint32_t {
        kUntouched = 1,
        kFastFailed = 2,
        kDoneByZeros = 3,
        kDoneFast = 4,
        kCancelled = 5,
    };
    std::uint64_t targetSize = 0;
    std::uint32_t status = kUntouched;
    // Called after each chunk of zeros with the size reached; false cancels.
    bool (*progress)(std::uint64_t bytesDone, void* context) = nullptr;
    void* context = nullptr;
    std::int32_t chunkSize = 1000000;
    // The caller wants a sparse file: space is taken only as data arrives.
    bool sparse = false;
};

// The stream's open flags choose the way: kOpenPreallocateFast reserves the
// space at once, kOpenPreallocateSlow writes zeros; both try fast first.
bool Preallocate(StreamRecord* stream, PreallocateParams* params);
bool PreallocateFast(StreamRecord* stream, PreallocateParams* params);
bool PreallocateSlow(StreamRecord* stream, PreallocateParams* params);
bool PreallocateFastHandle(StreamRecord* stream, std::uint64_t size);

// The chunk actually written for a requested chunk size.
std::uint32_t PreallocateChunkSize(const PreallocateParams* params);

}  // namespace Corvane::File
