/*
 * Lends out up to N blocks of one size and keeps them for reuse when they come back, falling back
 * to the heap for the rest. The first size asked for becomes the list's size. Slots below
 * m_blocksLent are lent, those from there on are cached or still null, and the mutex guards this
 * split because actions may end on another thread.
 */
#pragma once
// A small per-owner cache of equally sized action blocks, so actions that an
// owner makes again and again cost no heap call once warm.
#include <cstdint>
#include <mutex>

#include "async/log.h"
#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"

namespace ovk {

namespace detail {
void* AllocateActionBlock(size_t size);
void FreeActionBlock(void* block);
} // namespace detail

template <unsigned N>
class ActionFreeList : public crv::atomic_ref_count_base<ActionFreeList<N>> {
public:
    ActionFreeList() = default;
    ActionFreeList(const ActionFreeList&) = delete;
    ActionFreeList& operator=(const ActionFreeList&) = delete;
    ~ActionFreeList() override
    {
        for (void* block : m_blocks)
            if (block)
                detail::FreeActionBlock(block);
    }

    void* Allocate(size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if ((m_blockSize == 0 || m_blockSize == size) && m_blocksLent < N) {
            m_blockSize = static_cast<uint32_t>(size);
            void*& slot = m_blocks[m_blocksLent];
            // The slot is filled before the count rises, so an allocation that throws leaves the
            // lent range as it was.
            if (!slot)
                slot = detail::AllocateActionBlock(size);
            ++m_blocksLent;
            return slot;
        }
        return detail::AllocateActionBlock(size);
    }

    void Free(void* block)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (uint32_t i = 0; i < m_blocksLent; ++i) {
            if (m_blocks[i] != block)
                continue;
            // Swapping with the last lent slot keeps the lent ones in front. With A, B, C lent,
            // freeing A gives C, B, A and a count of 2, and the next Allocate hands out A.
            if (i != m_blocksLent - 1)
                std::swap(m_blocks[i], m_blocks[m_blocksLent - 1]);
            --m_blocksLent;
            return;
        }
        // Not among the lent slots, so it came from the heap because of its size or a full list.
        detail::FreeActionBlock(block);
    }

    uint32_t BlocksLent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocksLent;
    }

private:
    mutable std::mutex m_mutex;
    uint32_t m_blockSize = 0;
    uint32_t m_blocksLent = 0;
    void* m_blocks[N] = {};
};

template <unsigned N>
class ActionFreeListAllocator {
public:
    explicit ActionFreeListAllocator(ActionFreeList<N>* freeList) : m_freeList(freeList)
    {
        OVK_ASSERT(freeList != nullptr);
    }
    crv::intrusive_ptr<ActionFreeList<N>> m_freeList;
};

} // namespace ovk
