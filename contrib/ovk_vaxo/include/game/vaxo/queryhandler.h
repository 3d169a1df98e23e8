#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "game/vaxo/error.h"
#include "game/vaxo/key.h"

namespace vaxo {

class IRefCounted {
public:
    virtual ~IRefCounted() = default;
    // Returns the count before the call.
    virtual uint32_t AddRef() = 0;
    // Returns the count after the call; reaching 0 deletes the object.
    virtual uint32_t Release() = 0;
};

// A 32-bit atomic count; new objects start at 0.
class RefCounted {
protected:
    uint32_t AddRefImpl() { return m_refCount.fetch_add(1, std::memory_order_relaxed); }
    uint32_t ReleaseImpl() { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_refCount{0};
};

// Entries a handler attaches to one query (each holds one reference).
class QueryContext {
public:
    QueryContext() = default;
    ~QueryContext();
    QueryContext(const QueryContext&) = delete;
    QueryContext& operator=(const QueryContext&) = delete;
    void Attach(IRefCounted* object);
    size_t Count();

private:
    std::mutex m_lock;
    std::vector<IRefCounted*> m_entries;
};

enum QueryKind : uint32_t {
    QUERY_MAXSIZE = 1,
    QUERY_WRITE = 2,
    QUERY_READ = 4,
    QUERY_SIZE = 8,
};

struct QueryParams {
    uint32_t kind = 0;
    Key key;
    Span span;
    uint64_t maxSize = 0;
    void* data = nullptr;
    uint32_t options = 0;
    QueryContext* context = nullptr;
};

struct QueryResult {
    Error error = E_SUCCESS;
    uint32_t reserved0 = 0;
    uint64_t transferred = 0;
    uint64_t totalSize = 0;
    uint64_t reserved1 = 0;
};

// The span that means "the whole blob".
inline constexpr Span kWholeSpan{0, ~uint64_t{0}};

// Byte-range storage of one blob.
class IQueryHandler : public IRefCounted, protected RefCounted {
public:
    uint32_t AddRef() override { return AddRefImpl(); }
    uint32_t Release() override
    {
        const uint32_t left = ReleaseImpl();
        if (left == 0)
            delete this;
        return left;
    }
    virtual QueryResult Execute(const QueryParams& params) = 0;
};

}  // namespace vaxo
