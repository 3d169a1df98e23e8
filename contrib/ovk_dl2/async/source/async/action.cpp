#include "async/action.h"

#include <new>

#include "crv/allocator.h"

namespace ovk::detail {

// Whole 8-byte words from the process-wide allocator, as every action block.
void* AllocateActionBlock(size_t size)
{
    size_t rounded = (size + 7) / 8 * 8;
    void* block = crv::default_allocator().allocate(rounded ? rounded : 8, 0);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void FreeActionBlock(void* block) { crv::default_allocator().free(block); }

} // namespace ovk::detail
