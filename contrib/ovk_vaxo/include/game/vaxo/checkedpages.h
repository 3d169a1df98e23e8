#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vaxo {

// One bit per page of a loaded table: set once the page's checksum has
// matched, so later look-ups into the same bytes skip the hash. A page whose
// check fails is never marked and is checked (and refused) again each time.
// Safe to query and mark from several threads.
class CheckedPages {
public:
    void Reset(uint32_t count)
    {
        m_count = count;
        const size_t words = (size_t{count} + 63) / 64;
        m_bits.reset(words ? new std::atomic<uint64_t>[words] : nullptr);
        for (size_t i = 0; i < words; ++i)
            m_bits[i].store(0, std::memory_order_relaxed);
    }

    bool IsChecked(uint32_t page) const
    {
        return page < m_count && (m_bits[page / 64].load(std::memory_order_acquire) >> (page % 64)) & 1u;
    }

    void MarkChecked(uint32_t page)
    {
        if (page < m_count)
            m_bits[page / 64].fetch_or(uint64_t{1} << (page % 64), std::memory_order_release);
    }

private:
    std::unique_ptr<std::atomic<uint64_t>[]> m_bits;
    uint32_t m_count = 0;
};

}  // namespace vaxo
