#pragma once
// The streaming file provider: at the head of the file API's provider chain,
// it opens paths listed in the streaming manifest as shared streaming records
// whose reads the file's storage unit serves, shows manifest files that are
// not on disk yet, and passes everything else to the providers below.
#include <cstdint>

#include "base/file/file.h"
#include "streaming/storage_tracker.h"

namespace Corvane::Streaming {

const File::ProviderTable* GetStreamingProviderTable();

// Puts the streaming provider at the head of the chain and turns streaming
// on; the component that starts streaming calls it once its manifest is loaded.
void InstallStreamingProvider();
// Takes the provider off the head of the chain and runs its shut-down once.
void UninstallStreamingProvider();
// The streaming shut-down through the chain (the provider's operation 31).
void ShutdownStreaming();

bool IsStreamingActive();
bool IsStreamingFile(const char* path);
bool IsRangeLocal(File::StreamRecord* stream, std::uint64_t offset, std::uint64_t length);
bool InvalidateStreamRange(File::StreamRecord* stream, std::uint64_t offset, std::uint64_t length);
Storage::StorageUnitRef StorageUnitForPath(const char* path);
// The storage unit behind an open streaming record (empty for other streams).
Storage::StorageUnitRef StorageUnitForStream(File::StreamRecord* stream);

}  // namespace Corvane::Streaming
