#pragma once
// Owning pointer to an object that counts its own references (add_ref/release).
#include <cstddef>
#include <utility>

namespace crv {

template <class T>
class intrusive_ptr {
public:
    using element_type = T;

    intrusive_ptr() noexcept = default;
    intrusive_ptr(std::nullptr_t) noexcept {}
    intrusive_ptr(T* p, bool addRef = true) noexcept : m_p(p)
    {
        if (m_p && addRef)
            m_p->add_ref();
    }
    intrusive_ptr(const intrusive_ptr& o) noexcept : intrusive_ptr(o.m_p) {}
    template <class U>
    intrusive_ptr(const intrusive_ptr<U>& o) noexcept : intrusive_ptr(o.get()) {}
    intrusive_ptr(intrusive_ptr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    intrusive_ptr(intrusive_ptr<U>&& o) noexcept : m_p(o.detach()) {}
    ~intrusive_ptr()
    {
        if (m_p)
            m_p->release();
    }

    intrusive_ptr& operator=(const intrusive_ptr& o) noexcept
    {
        intrusive_ptr(o).swap(*this);
        return *this;
    }
    intrusive_ptr& operator=(intrusive_ptr&& o) noexcept
    {
        intrusive_ptr(std::move(o)).swap(*this);
        return *this;
    }
    intrusive_ptr& operator=(T* p) noexcept
    {
        intrusive_ptr(p).swap(*this);
        return *this;
    }

    void reset() noexcept { intrusive_ptr().swap(*this); }
    void reset(T* p) noexcept { intrusive_ptr(p).swap(*this); }
    // Gives up ownership without releasing.
    T* detach() noexcept { return std::exchange(m_p, nullptr); }
    void swap(intrusive_ptr& o) noexcept { std::swap(m_p, o.m_p); }

    T* get() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const intrusive_ptr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
intrusive_ptr<T> make_intrusive(Args&&... args)
{
    return intrusive_ptr<T>(new T(std::forward<Args>(args)...));
}

} // namespace crv
