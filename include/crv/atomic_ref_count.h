#pragma once
// Intrusive atomic reference counting: the count follows the virtual table, a
// new object starts at 0 and the first owning pointer takes the first
// reference; the release that reaches 0 deletes through the virtual destructor.

#include <atomic>
#include <cstdint>
#include <utility>

namespace crv {

template <typename T>
class atomic_ref_count_base {
public:
    atomic_ref_count_base(const atomic_ref_count_base&) = delete;
    atomic_ref_count_base& operator=(const atomic_ref_count_base&) = delete;

    void add_ref() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

    // Returns the new count.
    std::uint32_t release() const noexcept {
        const std::uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    std::uint32_t ref_count() const noexcept { return count_.load(std::memory_order_relaxed); }

protected:
    atomic_ref_count_base() noexcept = default;
    virtual ~atomic_ref_count_base() = default;

private:
    mutable std::atomic<std::uint32_t> count_{0};
};

template <typename T>
class intrusive_ptr {
public:
    intrusive_ptr() noexcept = default;
    intrusive_ptr(std::nullptr_t) noexcept {}
    // Takes a reference unless add_ref is false (adopting one already taken).
    intrusive_ptr(T* p, bool add_ref = true) noexcept : p_(p) {
        if (p_ && add_ref) p_->add_ref();
    }
    intrusive_ptr(const intrusive_ptr& o) noexcept : intrusive_ptr(o.p_) {}
    intrusive_ptr(intrusive_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <typename U>
    intrusive_ptr(const intrusive_ptr<U>& o) noexcept : intrusive_ptr(o.get()) {}
    ~intrusive_ptr() {
        if (p_) p_->release();
    }

    intrusive_ptr& operator=(const intrusive_ptr& o) noexcept {
        intrusive_ptr(o).swap(*this);
        return *this;
    }
    intrusive_ptr& operator=(intrusive_ptr&& o) noexcept {
        intrusive_ptr(std::move(o)).swap(*this);
        return *this;
    }
    intrusive_ptr& operator=(T* p) noexcept {
        intrusive_ptr(p).swap(*this);
        return *this;
    }

    void reset(T* p = nullptr) noexcept { intrusive_ptr(p).swap(*this); }
    // Gives up the reference without releasing it.
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void swap(intrusive_ptr& o) noexcept { std::swap(p_, o.p_); }

    T* get() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const intrusive_ptr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

template <typename T, typename... Args>
intrusive_ptr<T> make_intrusive(Args&&... args) {
    return intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace crv
