/*
 * Backs zlib's allocation hooks with two fixed pools and falls back to malloc when a request has
 * another size or its pool is full. Freeing tells the sources apart by address alone, so blocks
 * carry no header. Each pool guards its slot bits with its own mutex.
 */
#include "game/encoding/zlibpool.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "game/vaxo/bitarray.h"

namespace vaxo {

namespace {

template <size_t SLOT, size_t COUNT>
struct StaticPool {
    alignas(64) unsigned char storage[SLOT * COUNT];
    // One byte marks at most 8 slots, so COUNT must not exceed 8.
    uint8_t bits[1] = {0};
    std::mutex lock;

    void* Take()
    {
        std::lock_guard<std::mutex> hold(lock);
        const size_t slot = FindBit(bits, 0, COUNT, false);
        if (slot == COUNT)
            return nullptr;
        SetBit(bits, slot, true);
        return storage + slot * SLOT;
    }

    bool Give(void* p)
    {
        unsigned char* c = static_cast<unsigned char*>(p);
        if (c < storage || c >= storage + sizeof(storage))
            return false;
        std::lock_guard<std::mutex> hold(lock);
        // In the 32768-byte pool, a pointer at storage + 65536 gives slot 2.
        SetBit(bits, static_cast<size_t>(c - storage) / SLOT, false);
        return true;
    }

    size_t InUse()
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (size_t k = 0; k < COUNT; ++k)
            n += GetBit(bits, k) ? 1 : 0;
        return n;
    }
};

StaticPool<32768, 4> g_pool32;
StaticPool<65536, 2> g_pool64;

}  // namespace

void* ZlibPoolAlloc(void*, unsigned items, unsigned size)
{
    // Widened before multiplying, since the product of two 32-bit counts can overflow 32 bits.
    const uint64_t total = uint64_t{items} * size;
    void* p = nullptr;
    if (total == 32768)
        p = g_pool32.Take();
    else if (total == 65536)
        p = g_pool64.Take();
    if (!p && total <= SIZE_MAX)
        p = std::malloc(static_cast<size_t>(total));
    return p;
}

void ZlibPoolFree(void*, void* address)
{
    if (!address || g_pool32.Give(address) || g_pool64.Give(address))
        return;
    std::free(address);
}

size_t ZlibPoolSlotsInUse(size_t slotSize)
{
    return slotSize == 32768 ? g_pool32.InUse() : slotSize == 65536 ? g_pool64.InUse() : 0;
}

}  // namespace vaxo
