/*
 * Recycles fixed-size storage for objects of one type, so that creating and deleting them need not
 * reach the heap each time. Free slots form a linked list threaded through their own bytes:
 * Allocate pops its head, adding a block of N slots when the list is empty, and Free either pushes
 * the slot back or drops the whole block. One mutex per pool guards the list, the blocks and the
 * counts. The macros tie a pool to a class: a DECLARE macro goes into the class body, the matching
 * DEFINE macro into one source file where the type is complete.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace vaxo {

// Receives the text of the broken condition. Free calls it with the pool's lock held, and
// std::mutex is not recursive, so an implementation must not allocate from or free to the same
// pool.
void ReportPoolContract(const char* expression);

// A per-type pool: slots come in heap blocks of N; a block goes back to the
// heap as soon as none of its slots is handed out. With INLINE the first N
// slots live in the pool itself and never go back.
template <size_t SlotSize, size_t N, bool INLINE>
class ObjectPool {
public:
    ObjectPool()
    {
        if (INLINE) {
            // Chains the slots in array order: with N = 3 the list runs 0, 1, 2, null. The null
            // block marks a slot as inline, so Free neither counts it nor releases anything for
            // it.
            for (size_t i = 0; i < N; ++i) {
                m_inline[i].block = nullptr;
                m_inline[i].body.next = i + 1 < N ? &m_inline[i + 1] : nullptr;
            }
            m_head = &m_inline[0];
        }
    }
    // Inline slots are linked by address, so a copied pool would hand out slots that lie inside
    // the original.
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Returns raw storage of SlotSize bytes, aligned for std::max_align_t, or null when a new
    // block is needed and the heap has none. The caller constructs the object.
    void* Allocate()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_head) {
            Block* block = new (std::nothrow) Block;
            if (!block)
                return nullptr;
            // new Block leaves the members uninitialised, so the links, owners, count and list
            // pointer are all set here before a slot is used.
            for (size_t i = 0; i < N; ++i) {
                block->slots[i].block = block;
                block->slots[i].body.next = i + 1 < N ? &block->slots[i + 1] : nullptr;
            }
            block->use = 0;
            block->next = m_blocks;
            m_blocks = block;
            m_head = &block->slots[0];
            ++m_heapBlocks;
        }
        Slot* slot = m_head;
        // The link has to be read before the slot is handed out, because the object will overwrite
        // the same bytes.
        m_head = slot->body.next;
        if (slot->block)
            ++slot->block->use;
        return slot->body.object;
    }

    // Takes back a pointer that Allocate of this same pool returned, after the object's destructor
    // has run. Null is ignored.
    void Free(void* object)
    {
        if (!object)
            return;
        Slot* slot = reinterpret_cast<Slot*>(static_cast<unsigned char*>(object) - offsetof(Slot, body));
        std::lock_guard<std::mutex> hold(m_lock);
        Block* block = slot->block;
        if (block) {
            if (block->use == 0) {
                ReportPoolContract("element->m_block->m_use > 0");
                return;
            }
            // The slot being freed is not on the free list yet, so when the count reaches 0 the
            // block goes away without it being pushed. With N = 4 and one slot out, use drops from
            // 1 to 0 and Release unlinks the other three.
            if (--block->use == 0) {
                Release(block);
                return;
            }
        }
        slot->body.next = m_head;
        m_head = slot;
    }

    // Counts the blocks currently on the heap; inline slots are not included.
    size_t HeapBlocks() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_heapBlocks;
    }

private:
    struct Block;
    // While a slot is free its body holds the list link, while it is in use the same bytes hold
    // the object. The block pointer stays outside the union so that Free can still find the owner
    // afterwards.
    struct Slot {
        union Body {
            Slot* next;
            alignas(std::max_align_t) unsigned char object[SlotSize];
        } body;
        Block* block;
    };
    struct Block {
        Slot slots[N];
        Block* next;
        uint32_t use;
    };

    // Needs m_lock held and block->use at 0. Its cost grows with the length of the free list,
    // which is searched to the end.
    void Release(Block* block)
    {
        Block** link = &m_blocks;
        while (*link && *link != block)
            link = &(*link)->next;
        if (*link)
            *link = block->next;
        // Free slots of this block may be scattered through the list, and all must be unlinked
        // before the delete or m_head would lead into freed memory. After a removal s stays put,
        // since the slot that moved up may belong to the same block.
        Slot** s = &m_head;
        while (*s) {
            if ((*s)->block == block)
                *s = (*s)->body.next;
            else
                s = &(*s)->body.next;
        }
        delete block;
        --m_heapBlocks;
    }

    mutable std::mutex m_lock;
    Slot* m_head = nullptr;
    Block* m_blocks = nullptr;
    size_t m_heapBlocks = 0;
    // Without INLINE one unused slot remains, as an array cannot have length zero; m_head then
    // starts null and the first Allocate makes a heap block.
    Slot m_inline[INLINE ? N : 1];
};

// Gives a class pooled storage: operator new and delete go through the pool
// that VAXO_POOLED_DEFINE sets up in the class's source file.
#define VAXO_POOLED_DECLARE()                                                  \
public:                                                                        \
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;    \
    static void* operator new(size_t size);                                    \
    static void operator delete(void* p) noexcept;                             \
    static void operator delete(void* p, size_t size) noexcept;                \
    static void operator delete(void* p, const std::nothrow_t&) noexcept;      \
    static size_t PoolHeapBlocks();

// The pool lives for the whole process, so late frees at exit stay valid.
#define VAXO_POOL_INSTANCE(Type, N, INLINE)                                    \
    namespace {                                                                \
    using Type##Pool = ::vaxo::ObjectPool<sizeof(Type), N, INLINE>;            \
    Type##Pool& Type##GetPool()                                                \
    {                                                                          \
        static Type##Pool* pool = new Type##Pool;                              \
        return *pool;                                                          \
    }                                                                          \
    [[maybe_unused]] Type##Pool& Type##PoolAtStart = Type##GetPool();          \
    }

// Use it inside the class's own namespace with the unqualified class name, which is pasted into
// identifiers. A size other than sizeof(Type), as from a derived class, gets no slot: the nothrow
// form returns null and the plain form throws std::bad_alloc.
#define VAXO_POOLED_DEFINE(Type, N, INLINE)                                    \
    VAXO_POOL_INSTANCE(Type, N, INLINE)                                        \
    void* Type::operator new(size_t size, const std::nothrow_t&) noexcept      \
    {                                                                          \
        return size == sizeof(Type) ? Type##GetPool().Allocate() : nullptr;    \
    }                                                                          \
    void* Type::operator new(size_t size)                                      \
    {                                                                          \
        void* p = operator new(size, std::nothrow);                            \
        if (!p)                                                                \
            throw std::bad_alloc();                                            \
        return p;                                                              \
    }                                                                          \
    void Type::operator delete(void* p) noexcept { Type##GetPool().Free(p); }  \
    void Type::operator delete(void* p, size_t) noexcept { Type##GetPool().Free(p); } \
    void Type::operator delete(void* p, const std::nothrow_t&) noexcept        \
    {                                                                          \
        Type##GetPool().Free(p);                                               \
    }                                                                          \
    size_t Type::PoolHeapBlocks() { return Type##GetPool().HeapBlocks(); }

// The same for reference-counted types, made only through Create: the object
// is built in place in a pool slot, and its deleting destructor gives the slot
// back. Null when memory is short.
#define VAXO_POOLED_CREATE_DECLARE(Type)                                       \
public:                                                                        \
    template <class... Args>                                                   \
    static Type* Create(Args&&... args)                                        \
    {                                                                          \
        void* slot = PoolAllocate();                                           \
        return slot ? ::new (slot) Type(static_cast<Args&&>(args)...) : nullptr; \
    }                                                                          \
    static void* operator new(size_t) = delete;                                \
    static void operator delete(void* p) noexcept;                             \
    static void operator delete(void* p, size_t) noexcept;                     \
    static size_t PoolHeapBlocks();                                            \
                                                                               \
private:                                                                       \
    static void* PoolAllocate() noexcept;

// No size check is needed here, because Create builds exactly a Type. Deleting through a base
// pointer with a virtual destructor still reaches this operator delete, so the slot returns to the
// right pool.
#define VAXO_POOLED_CREATE_DEFINE(Type, N, INLINE)                             \
    VAXO_POOL_INSTANCE(Type, N, INLINE)                                        \
    void* Type::PoolAllocate() noexcept { return Type##GetPool().Allocate(); } \
    void Type::operator delete(void* p) noexcept { Type##GetPool().Free(p); }  \
    void Type::operator delete(void* p, size_t) noexcept { Type##GetPool().Free(p); } \
    size_t Type::PoolHeapBlocks() { return Type##GetPool().HeapBlocks(); }

}  // namespace vaxo
