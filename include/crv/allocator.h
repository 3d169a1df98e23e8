#pragma once
// The process-wide allocator interface of the network and content libraries and
// its default implementation over the C heap.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace crv {

class allocator {
public:
    virtual ~allocator() = default;
    // Alignment is a power of two; 0 asks for the default.
    virtual void* allocate(std::size_t size, std::size_t alignment) = 0;
    // Null block: as allocate. Size 0: frees and gives null. On failure the old
    // block stays valid.
    virtual void* reallocate(void* block, std::size_t size, std::size_t alignment) = 0;
    // Grow in place; the heap allocator never can and answers null.
    virtual void* expand(void* block, std::size_t size) = 0;
    virtual void free(void* block) = 0;
    virtual std::size_t usable_size(const void* block) = 0;
};

// Each block is preceded by a word holding the address the heap returned. The
// alignment never drops below what the heap itself guarantees, so a block is
// always fit for any scalar type.
class heap_allocator final : public allocator {
public:
    static constexpr std::size_t min_alignment = alignof(std::max_align_t);

    void* allocate(std::size_t size, std::size_t alignment) override {
        if (alignment & (alignment - 1)) return nullptr;
        const std::size_t a = alignment < min_alignment ? min_alignment : alignment;
        const std::size_t extra = sizeof(void*) + a;
        if (size > SIZE_MAX - extra) return nullptr;
        void* raw = std::malloc(size + extra);
        if (!raw) return nullptr;
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t block = (base + extra) & ~static_cast<std::uintptr_t>(a - 1);
        reinterpret_cast<void**>(block)[-1] = raw;
        return reinterpret_cast<void*>(block);
    }

    void* reallocate(void* block, std::size_t size, std::size_t alignment) override {
        if (!block) return allocate(size, alignment);
        if (size == 0) {
            free(block);
            return nullptr;
        }
        void* fresh = allocate(size, alignment);
        if (!fresh) return nullptr;
        const std::size_t old_size = usable_size(block);
        std::memcpy(fresh, block, old_size < size ? old_size : size);
        free(block);
        return fresh;
    }

    void* expand(void*, std::size_t) override { return nullptr; }

    void free(void* block) override {
        if (block) std::free(static_cast<void**>(block)[-1]);
    }

    std::size_t usable_size(const void* block) override {
        if (!block) return 0;
        void* raw = static_cast<void* const*>(block)[-1];
        const std::size_t offset = static_cast<const char*>(block) - static_cast<const char*>(raw);
        return malloc_usable_size(raw) - offset;
    }

    // The heap address stored before a block (tests and diagnostics).
    static void* raw_address(const void* block) { return static_cast<void* const*>(block)[-1]; }
};

// The allocator in use; its static heap allocator is built on the first call
// (thread-safe function-local static) and never destroyed, so objects freed
// during static destruction still find it.
inline allocator& default_allocator() {
    static heap_allocator* const instance = new heap_allocator();
    return *instance;
}

}  // namespace crv
