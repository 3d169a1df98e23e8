#pragma once
// Pieces shared by the front end, the disk provider and preallocation.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/file/file.h"
#include "platform/file.h"

namespace Corvane::File {

struct StreamRecord {
    platform::file::Handle handle = platform::file::kInvalidHandle;
    std::uint32_t flags = 0;
    // Threads writing one stream at different places each clear it.
    std::atomic<bool> infoValid{false};
    FileInfo info;
    std::string name;  // as opened, with backslashes
    void* extension = nullptr;  // owned by the provider that made the record
};

namespace internal {

// Length of the root prefix: drive letters and server shares as text, and "/".
std::uint32_t RootLength(const char* path);
bool IsAbsolute(const char* path);

}  // namespace internal

}  // namespace Corvane::File
