#pragma once
// The base library's allocator: a stack of layers through which every
// allocation, size query, free, reallocation and the final shut-down travel as
// one request. The standard stack, from the top: one lock, fill patterns on
// request, a size header in front of each block, the C heap.

#include <cstddef>
#include <cstdint>
#include <new>
#include <set>

#include <base/text/string.h>
#include <base/thread/sync.h>

namespace Corvane::Memory {

enum class Op : std::uint32_t { Allocate = 0, QuerySize = 1, Free = 2, Reallocate = 3, Shutdown = 4 };
inline constexpr int kOpCount = 5;

enum : std::uint32_t {
    kFlagZero = 1,  // clear new bytes
    kFlagFill = 4,  // new bytes 0xDD, freed blocks 0xBB
};

struct Request {
    Op op = Op::Allocate;
    std::int64_t size = 0;         // in: bytes wanted; QuerySize: the answer (-1 unknown)
    void* pointer = nullptr;       // the block, or the result
    std::uint32_t flags = 0;
    const char* file = "";         // diagnostic tags, read by no layer here
    std::int32_t line = 0;
    const char* name = "";
    std::int64_t oldSize = -1;     // out of Free and Reallocate
    void* oldPointer = nullptr;    // out of Reallocate
};

struct Layer;
using Handler = bool (*)(Layer* self, Request& request);

struct Layer {
    const Layer* id = nullptr;  // the template it was copied from: the kind of layer
    Layer* next = nullptr;
    Handler handlers[kOpCount] = {};
};

// Layer templates of the standard stack.
extern const Layer kLockLayer;
extern const Layer kFillLayer;
extern const Layer kSizeHeaderLayer;
extern const Layer kHeapLayer;

// Copies the template into a new heap block above *head; each empty handler
// slot takes the handler the layer beneath uses for that operation now.
bool PushLayer(Layer** head, const Layer& layerTemplate);
// Runs a request from a layer down; false with no layer.
bool Dispatch(Layer* head, Request& request);
// Hands a request to the next layer; false at the bottom.
bool Forward(Layer* self, Request& request);
// Frees the layer records of a stack built with PushLayer.
void DestroyStack(Layer* head);

// Through the process-wide stack, built on first use. After Shutdown every
// allocation gives null and every free does nothing.
bool Send(Request& request);
void* Allocate(std::size_t size);
void Free(void* block, std::uint32_t flags = 0, const char* name = nullptr);
void DefaultFree(void* block);
void Shutdown();

// Standard containers allocating through Allocate and Free.
template <typename T>
struct AllocSTL {
    using value_type = T;
    AllocSTL() noexcept = default;
    template <typename U>
    AllocSTL(const AllocSTL<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        void* p = Allocate(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { Free(p); }
    template <typename U>
    bool operator==(const AllocSTL<U>&) const noexcept {
        return true;
    }
};

}  // namespace Corvane::Memory

namespace Corvane {

// A heap array {count, data} of trivially copyable elements.
template <typename T>
struct DynArray {
    std::size_t count = 0;
    T* data = nullptr;

    DynArray() = default;
    DynArray(const DynArray&) = delete;
    DynArray& operator=(const DynArray&) = delete;
    ~DynArray() { Memory::Free(data); }

    // Keeps the common prefix; 0 frees. False, with nothing changed, when
    // memory runs out.
    bool Resize(std::size_t n) {
        if (n == count) return true;
        if (n == 0) {
            Memory::Free(data);
            data = nullptr;
            count = 0;
            return true;
        }
        if (n > SIZE_MAX / sizeof(T)) return false;
        T* fresh = static_cast<T*>(Memory::Allocate(n * sizeof(T)));
        if (!fresh) return false;
        if (data) Memory::Move(fresh, data, (n < count ? n : count) * sizeof(T));
        Memory::Free(data);
        data = fresh;
        count = n;
        return true;
    }
};

// An array with room for N elements inside it and a heap block beyond. The
// 4096-byte form starts with its whole inline room in use.
template <typename T, std::size_t N>
struct InlineArray {
    std::size_t count = 0;
    T* data = inline_;
    T inline_[N];

    InlineArray() : count(N == 4096 && sizeof(T) == 1 ? N : 0) {}
    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;
    ~InlineArray() {
        if (data != inline_) Memory::Free(data);
    }

    bool IsInline() const { return data == inline_; }

    bool Resize(std::size_t n) {
        const std::size_t common = n < count ? n : count;
        if (n > N) {
            if (n == count) return true;
            if (n > SIZE_MAX / sizeof(T)) return false;
            T* fresh = static_cast<T*>(Memory::Allocate(n * sizeof(T)));
            if (!fresh) return false;
            Memory::Move(fresh, data, common * sizeof(T));
            if (data != inline_) Memory::Free(data);
            data = fresh;
        } else if (data != inline_) {
            Memory::Move(inline_, data, common * sizeof(T));
            Memory::Free(data);
            data = inline_;
        }
        count = n;
        return true;
    }
};

}  // namespace Corvane

namespace Corvane::ThreadLocalStorage {

// This thread's counter word: 0 at first use, gone when the thread ends.
std::uint32_t& GetThreadCounter();

}  // namespace Corvane::ThreadLocalStorage

namespace Corvane::Memory {

// A process-wide list of tracked records; its users take its lock.
template <typename Record>
struct TrackingList {
    Lock::CriticalSection lock;
    std::set<Record*> records;
};

}  // namespace Corvane::Memory

namespace Corvane::Thread {

struct ThreadRecord;
using ThreadList = Memory::TrackingList<ThreadRecord>;
// Built on the first call.
ThreadList& GetThreadList();

}  // namespace Corvane::Thread

namespace Corvane::File {

struct StreamRecord;
using OpenFileList = Memory::TrackingList<StreamRecord>;
OpenFileList& GetOpenFileList();

}  // namespace Corvane::File

namespace Corvane::Process {

// The folder of the running executable with its trailing separator, cut to
// the buffer; false when the path cannot be read.
bool GetModuleDirectory(char* buffer, std::size_t size);

}  // namespace Corvane::Process
