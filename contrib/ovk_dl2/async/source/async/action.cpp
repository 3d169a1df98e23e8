#include "async/action.h"

#include <cstdlib>

namespace ovk::detail {

// Whole 8-byte words, as every action block of the library.
void* AllocateActionBlock(size_t size)
{
    size_t rounded = (size + 7) / 8 * 8;
    return ::operator new(rounded == 0 ? 8 : rounded);
}

void FreeActionBlock(void* block) { ::operator delete(block); }

} // namespace ovk::detail
