#pragma once
// Whether the bytes a read will need are on disk: the stored bytes of a file
// range, the chunk digests that guard them and, for a patch, every level of
// its chain. The answers come from the streaming storage that holds the
// archive (a range test set for a test takes its place); an archive in an
// ordinary file has every range present.

#include <cstdint>
#include <functional>
#include <string>

#include "archive/file_api.h"

namespace Corvane::Rikkal {

// 1 when [position, position + length) of the file at path is present.
using RangeTest = std::function<int(const std::string& path, std::uint64_t position, std::uint64_t length)>;
void SetRangeTest(RangeTest test);

// Whether [position, position + length) of the archive (from its start) is present.
bool IsArchiveRangeLocal(const Archive* archive, std::uint64_t position, std::uint64_t length);

// Stored size plus its chunk digests.
std::uint64_t GetStoredExtent(const Archive* archive, std::uint64_t storedSize);
// A null file is local.
bool IsLogicalLocal(FileRef* file, std::uint64_t position, std::uint64_t size);
// 1 when the whole stored file (and its chain) is local.
std::uint32_t IsFileLocal(FileRef* file);
// 1 when every level is local, the range test's answer for the first that is
// not, -1 when a level cannot be found.
std::int32_t IsDeltaChainLocal(std::uint64_t archiveHandle, const char* name);

}  // namespace Corvane::Rikkal
