#pragma once

#include <cstddef>

namespace vaxo {

// zlib allocation hooks: 32 KiB and 64 KiB requests come from static pools
// (4 and 2 slots), everything else from the heap.
void* ZlibPoolAlloc(void* opaque, unsigned items, unsigned size);
void ZlibPoolFree(void* opaque, void* address);

// Slots of each pool in use (for tests).
size_t ZlibPoolSlotsInUse(size_t slotSize);

}  // namespace vaxo
