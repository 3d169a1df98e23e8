/*
 * Backs action blocks with the library's block allocator; a size of 0 asks for 8 bytes, and
 * failure throws std::bad_alloc.
 */
#include "async/action.h"

#include <new>

#include "ovk/base/util.h"

namespace ovk::detail {

void* AllocateActionBlock(size_t size)
{
    void* block = AllocateBlock(size ? size : 8);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void FreeActionBlock(void* block) { FreeBlock(block); }

} // namespace ovk::detail
