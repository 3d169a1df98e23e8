#pragma once

#include <cstdint>
#include <memory>

#include "game/vaxo/key.h"
#include "game/vaxo/queryhandler.h"

namespace vaxo {

// Read side of a patch run (the base file or the patch), through a handler.
class BsPatchInputFile {
public:
    BsPatchInputFile(IQueryHandler* handler, const Key& key, uint32_t options);
    ~BsPatchInputFile();
    BsPatchInputFile(const BsPatchInputFile&) = delete;
    BsPatchInputFile& operator=(const BsPatchInputFile&) = delete;

    void Execute(QueryResult* result, void* buffer, uint64_t offset, uint64_t size, uint32_t kind);

private:
    IQueryHandler* m_handler;
    Key m_key;
    uint32_t m_options;
    QueryContext m_context;
};

// Write side of a patch run (the new file), with an optional write-back buffer.
class BsPatchOutputFile {
public:
    BsPatchOutputFile(IQueryHandler* handler, const Key& key);
    ~BsPatchOutputFile();
    BsPatchOutputFile(const BsPatchOutputFile&) = delete;
    BsPatchOutputFile& operator=(const BsPatchOutputFile&) = delete;

    Error Open(uint64_t targetSize, uint64_t bufferSize);
    Error Write(const void* bytes, uint64_t count);
    Error Flush();
    Error WriteAt(const void* bytes, uint64_t offset, uint64_t count);

private:
    IQueryHandler* m_storage;
    Key m_key;
    uint64_t m_targetSize = 0;
    uint64_t m_position = 0;
    uint64_t m_capacity = 0;
    uint64_t m_bufferPosition = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    QueryContext m_context;
};

struct BsPatchInfo {
    uint64_t newSize = 0;
    uint64_t controlOffset = 0;
    uint64_t controlLength = 0;
    uint64_t diffOffset = 0;
    uint64_t diffLength = 0;
    uint64_t extraOffset = 0;
    uint64_t extraLength = 0;
};

// Applies a patch: base + patch -> output. Both sizes at least 1.
QueryResult BsPatch(BsPatchInputFile& base, BsPatchInputFile& patch, BsPatchOutputFile& output, uint64_t chunkSize,
                    uint64_t baseWindowSize);

}  // namespace vaxo

namespace vaxo {

// Patches base into output and checks the result against the target's content
// key and size; a result that does not match is E_DATA_ERROR, so the caller
// falls back to fetching the whole file.
Error ApplyPatchChecked(IQueryHandler* base, IQueryHandler* patch, IQueryHandler* output, const Key& targetCKey,
                        uint64_t targetSize);

}  // namespace vaxo
