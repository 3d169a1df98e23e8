#pragma once
// Intrusive atomic reference count for library objects shared between the
// caller's thread, the dispatcher thread and timers.
#include <atomic>
#include <cstdint>

namespace crv {

template <class T>
class atomic_ref_count_base {
public:
    virtual ~atomic_ref_count_base() = default;

    void add_ref() const noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }

    // Deletes the object when the last reference goes.
    void release() const noexcept
    {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    uint32_t ref_count() const noexcept { return m_refCount.load(std::memory_order_acquire); }

protected:
    atomic_ref_count_base() = default;
    // A copy is a new object: it starts without holders.
    atomic_ref_count_base(const atomic_ref_count_base&) noexcept {}
    atomic_ref_count_base& operator=(const atomic_ref_count_base&) noexcept { return *this; }

private:
    mutable std::atomic<uint32_t> m_refCount{0};
};

} // namespace crv
