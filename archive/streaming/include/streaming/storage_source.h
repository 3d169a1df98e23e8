#pragma once
// Sources of a streamed file's bytes and the range record the fetch planner
// passes between them.
#include <cstdint>

namespace Corvane::Storage {

struct StorageRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int32_t blockCount = 0;
    std::uint8_t reachesEnd = 0;
};

class StorageSource {
public:
    virtual ~StorageSource() = default;
    virtual bool Read(void* buffer, std::uint64_t offset, std::uint64_t count) = 0;
    // Moves the range's start over present blocks; true when it stops on a
    // missing block inside the range.
    virtual bool SkipPresent(StorageRange& range) = 0;
    // Limits the range to the run of missing blocks at its start.
    virtual bool MeasureMissingRun(StorageRange& range) = 0;
    virtual std::int32_t AlignToBlocks(StorageRange& range) = 0;
};

class BackingStore : public StorageSource {};

}  // namespace Corvane::Storage
