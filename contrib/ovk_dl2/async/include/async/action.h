/*
 * Wraps a callable in a reference-counted heap block and runs it through a virtual call. Action is
 * the handle: its constructors place an Impl, or an AllocImpl when a free list is given, into a
 * raw block, and Reset takes the first reference. Copies share the block and its called flag, so
 * running one copy uses up the others. When the last handle lets go, Release calls Destroy, which
 * ends the object and returns the block to where it came from.
 */
#pragma once
// A one-shot action: a type-erased callable that runs at most once. Copies
// share one implementation; the last handle frees it, run or not.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "async/actionfreelist.h"
#include "async/log.h"

namespace ovk {

namespace detail {
void* AllocateActionBlock(size_t size);
void FreeActionBlock(void* block);
} // namespace detail

class Action {
public:
    class ImplBase {
    public:
        void Invoke()
        {
            if (m_called) {
                OVK_ASSERT(!m_called);
                // Checked again because the assertion hook may return; a repeated call then leaves
                // without running the callable.
                if (m_called)
                    return;
            }
            Run();
            m_called = true;
        }
        void AddRef() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
        // The acquire-release order makes writes done through other handles visible to the thread
        // that destroys the callable.
        void Release() noexcept
        {
            if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
                Destroy();
        }
        bool Called() const { return m_called; }

    protected:
        virtual ~ImplBase() = default;
        // Objects are built by placement new in blocks of different origin, so plain delete cannot
        // free them; each implementation returns its own block.
        virtual void Destroy() noexcept = 0;
        virtual void Run() = 0;

    private:
        bool m_called = false;
        // Starts at 0, not 1: the handle's Reset adds the first reference.
        std::atomic<uint32_t> m_refCount{0};
    };

    template <class F>
    class Impl : public ImplBase {
    public:
        explicit Impl(F&& f) : m_f(std::move(f)) {}

    protected:
        void Run() override { m_f(); }
        void Destroy() noexcept override
        {
            this->~Impl();
            detail::FreeActionBlock(this);
        }

    private:
        F m_f;
    };

    // Inheriting the allocator keeps a reference to the list for as long as the block is in use,
    // so an action may outlive the list's owner.
    template <class F, unsigned N>
    class AllocImpl final : public Impl<F>, public ActionFreeListAllocator<N> {
    public:
        AllocImpl(F&& f, const ActionFreeListAllocator<N>& allocator)
            : Impl<F>(std::move(f)), ActionFreeListAllocator<N>(allocator)
        {
        }

    private:
        void Destroy() noexcept override
        {
            // The list must outlive the captures' destruction and take its block back.
            crv::intrusive_ptr<ActionFreeList<N>> list = std::move(this->m_freeList);
            OVK_ASSERT(list != nullptr);
            this->~AllocImpl();
            // The list finds the block by address, so this must be the pointer that Allocate
            // returned.
            list->Free(this);
        }
    };

    Action() noexcept = default;
    Action(std::nullptr_t) noexcept {}

    // Leaves out Action itself, since otherwise copying a non-const Action would pick this
    // template and wrap the handle in another action.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                                std::is_invocable_v<std::decay_t<F>&>>>
    Action(F&& f)
    {
        using Fn = std::decay_t<F>;
        void* block = detail::AllocateActionBlock(sizeof(Impl<Fn>));
        Reset(new (block) Impl<Fn>(Fn(std::forward<F>(f))));
    }

    template <class F, unsigned N>
    Action(F&& f, const ActionFreeListAllocator<N>& allocator)
    {
        using Fn = std::decay_t<F>;
        OVK_ASSERT(allocator.m_freeList != nullptr);
        void* block = allocator.m_freeList->Allocate(sizeof(AllocImpl<Fn, N>));
        Reset(new (block) AllocImpl<Fn, N>(Fn(std::forward<F>(f)), allocator));
    }

    Action(const Action& other) noexcept { Reset(other.m_impl); }
    Action(Action&& other) noexcept : m_impl(std::exchange(other.m_impl, nullptr)) {}
    Action& operator=(const Action& other) noexcept
    {
        if (this != &other)
            Reset(other.m_impl);
        return *this;
    }
    Action& operator=(Action&& other) noexcept
    {
        if (this != &other) {
            Clear();
            m_impl = std::exchange(other.m_impl, nullptr);
        }
        return *this;
    }
    ~Action() { Clear(); }

    void Reset(ImplBase* impl) noexcept
    {
        // The new reference is taken before the old one is dropped. Resetting to the
        // implementation already held goes 1, 2, 1; the other way round it would reach 0 and be
        // freed.
        if (impl)
            impl->AddRef();
        Clear();
        m_impl = impl;
    }
    void Clear() noexcept
    {
        // The handle is emptied before the release, so a capture's destructor that reaches this
        // handle finds it empty.
        if (ImplBase* impl = std::exchange(m_impl, nullptr))
            impl->Release();
    }

    void operator()() const
    {
        if (m_impl)
            m_impl->Invoke();
    }
    explicit operator bool() const noexcept { return m_impl != nullptr; }
    bool Called() const { return m_impl && m_impl->Called(); }

private:
    ImplBase* m_impl = nullptr;
};

} // namespace ovk
