/*
 * Serves memory requests by sending a Request down a linked stack of layers: lock, fill, size
 * header and, at the bottom, the C heap. Send builds the stack on first use under StackLock and
 * passes the request to the top layer; a handler may change the request, call Forward for the
 * layer below and adjust the result on the way back. Shutdown takes the same lock, frees the
 * layers and leaves Send refusing requests from then on. The remaining functions give access to
 * per-thread and process-wide state and find the module's directory.
 */
#include <base/memory/memory.h>

#include <base/module/using.h>
#include <base/process/process.h>
#include <base/text/string.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace Corvane::Memory {

namespace {

// The one lock of every lock layer. Never destroyed: a thread may still be
// waiting on it while another shuts the stack down.
std::recursive_mutex& StackLock() {
    static std::recursive_mutex* const lock = new std::recursive_mutex();
    return *lock;
}

// The size header keeps a 64-bit size in a 16-byte word, so blocks keep the
// heap's alignment.
constexpr std::int64_t kHeader = 16;

// Steps back from the address the caller holds, so it works only on a block that ForwardWithHeader
// handed out.
std::int64_t& HeaderOf(void* block) { return *reinterpret_cast<std::int64_t*>(static_cast<char*>(block) - kHeader); }

// The lock must be recursive: Send and Shutdown already hold it when their request gets here.
bool LockAny(Layer* self, Request& r) {
    std::lock_guard<std::recursive_mutex> hold(StackLock());
    return Forward(self, r);
}

// Fills from `from` up to but not including `to`. Zeroing wins when both flags are set.
void FillNew(void* block, std::int64_t from, std::int64_t to, std::uint32_t flags) {
    if (!block || from >= to) return;
    if (flags & kFlagZero) {
        std::memset(static_cast<char*>(block) + from, 0, static_cast<std::size_t>(to - from));
    } else if (flags & kFlagFill) {
        std::memset(static_cast<char*>(block) + from, 0xDD, static_cast<std::size_t>(to - from));
    }
}

bool FillAllocate(Layer* self, Request& r) {
    if (!Forward(self, r)) return false;
    FillNew(r.pointer, 0, r.size, r.flags);
    return true;
}

bool FillFree(Layer* self, Request& r) {
    if (r.pointer && (r.flags & kFlagFill)) {
        Request query;
        query.op = Op::QuerySize;
        query.pointer = r.pointer;
        // The query starts at this layer, whose size handler PushLayer took from the layer below.
        // The pattern has to be written before Forward gives the block up, and an unknown size of
        // -1 writes nothing.
        if (Dispatch(self, query) && query.size > 0)
            std::memset(r.pointer, 0xBB, static_cast<std::size_t>(query.size));
    }
    return Forward(self, r);
}

bool FillReallocate(Layer* self, Request& r) {
    if (!Forward(self, r)) return false;
    // Growing from 24 to 40 bytes fills bytes 24 to 39 and keeps the old contents. A null old
    // block counts as size 0, so the whole new block is filled; a negative oldSize means unknown
    // and skips the fill.
    if (r.oldSize >= 0 && r.oldSize < r.size) FillNew(r.pointer, r.oldSize, r.size, r.flags);
    return true;
}

// Forwards an allocation or reallocation with room for the header in front,
// then writes the size there and hands out the address after it.
bool ForwardWithHeader(Layer* self, Request& r) {
    const std::int64_t wanted = r.size;
    r.size = wanted + kHeader;
    const bool ok = Forward(self, r);
    // The caller's size is put back even on failure, so layers above never see the extra 16 bytes.
    // A request for 10 bytes asks the heap for 26 and returns the heap's address plus 16.
    r.size = wanted;
    if (!ok || !r.pointer) {
        r.pointer = nullptr;
        return false;
    }
    r.pointer = static_cast<char*>(r.pointer) + kHeader;
    HeaderOf(r.pointer) = wanted;
    return true;
}

bool SizeFits(const Request& r) { return r.size >= 0 && r.size <= INT64_MAX - kHeader; }

bool HeaderAllocate(Layer* self, Request& r) { return SizeFits(r) && ForwardWithHeader(self, r); }

bool HeaderQuerySize(Layer*, Request& r) {
    if (!r.pointer) {
        r.size = -1;
        return false;
    }
    r.size = HeaderOf(r.pointer);
    return true;
}

bool HeaderFree(Layer* self, Request& r) {
    if (!r.pointer) return Forward(self, r);
    // Read before Forward, because the header goes with the block, and stored after it, because
    // HeapFree sets oldSize to -1.
    const std::int64_t size = HeaderOf(r.pointer);
    r.pointer = static_cast<char*>(r.pointer) - kHeader;
    const bool ok = Forward(self, r);
    r.oldSize = size;
    return ok;
}

bool HeaderReallocate(Layer* self, Request& r) {
    if (!SizeFits(r)) return false;
    void* const old = r.pointer;
    r.oldSize = old ? HeaderOf(old) : 0;
    r.pointer = old ? static_cast<char*>(old) - kHeader : nullptr;
    const std::int64_t oldSize = r.oldSize;
    const bool ok = ForwardWithHeader(self, r);
    r.oldSize = oldSize;  // the heap below knows no sizes
    // Reports the address the caller knew; the heap layer stored the one 16 bytes lower.
    r.oldPointer = old;
    return ok;
}

bool HeapAllocate(Layer*, Request& r) {
    if (r.size < 0) return false;
    // Zero bytes become 1, so a null result means failure and not an empty block.
    r.pointer = std::malloc(static_cast<std::size_t>(r.size ? r.size : 1));
    return r.pointer != nullptr;
}

bool HeapQuerySize(Layer*, Request& r) {
    r.size = -1;
    return true;
}

bool HeapFree(Layer*, Request& r) {
    std::free(r.pointer);
    r.oldSize = -1;
    return true;
}

bool HeapReallocate(Layer*, Request& r) {
    if (r.size < 0) return false;
    // Only the address is reported; the old block is gone once realloc moved it.
    r.oldPointer = r.pointer;
    r.oldSize = -1;
    // When realloc fails the old block is still allocated, and oldPointer keeps its address.
    void* fresh = std::realloc(r.pointer, static_cast<std::size_t>(r.size ? r.size : 1));
    r.pointer = fresh;
    return fresh != nullptr;
}

bool HeapShutdown(Layer*, Request&) { return true; }

// The head until the first request builds the standard stack; null after Shutdown.
Layer* g_head = nullptr;
// Stays true once set, so neither a failed build nor a shutdown is followed by another build.
bool g_started = false;

Layer* BuildStandardStack() {
    Layer* stack = nullptr;
    // Pushed from the bottom up. Fill sits above the size header because it needs sizes and must
    // not overwrite the header; the lock goes on last so that it encloses the others.
    if (PushLayer(&stack, kHeapLayer) && PushLayer(&stack, kSizeHeaderLayer) && PushLayer(&stack, kFillLayer) &&
        PushLayer(&stack, kLockLayer))
        return stack;
    DestroyStack(stack);
    return nullptr;
}

void ModuleShutdown() { Shutdown(); }

}  // namespace

const Layer kLockLayer{&kLockLayer, nullptr, {&LockAny, &LockAny, &LockAny, &LockAny, &LockAny}};
const Layer kFillLayer{&kFillLayer, nullptr, {&FillAllocate, nullptr, &FillFree, &FillReallocate, nullptr}};
const Layer kSizeHeaderLayer{&kSizeHeaderLayer, nullptr,
                             {&HeaderAllocate, &HeaderQuerySize, &HeaderFree, &HeaderReallocate, nullptr}};
const Layer kHeapLayer{&kHeapLayer, nullptr, {&HeapAllocate, &HeapQuerySize, &HeapFree, &HeapReallocate, &HeapShutdown}};

bool PushLayer(Layer** head, const Layer& layerTemplate) {
    auto* layer = static_cast<Layer*>(std::malloc(sizeof(Layer)));
    if (!layer) return false;
    *layer = layerTemplate;
    layer->id = &layerTemplate;
    layer->next = *head;
    // A missing handler is copied from the layer below, which saves a hop. Dispatch then passes it
    // this upper layer as `self`, so a copied handler that forwards would reach its own layer
    // again; the ones copied in the standard stack ignore `self`.
    for (int i = 0; i < kOpCount; ++i)
        if (!layer->handlers[i] && layer->next) layer->handlers[i] = layer->next->handlers[i];
    *head = layer;
    return true;
}

bool Dispatch(Layer* head, Request& r) {
    const int op = static_cast<int>(r.op);
    if (!head || op < 0 || op >= kOpCount || !head->handlers[op]) return false;
    return head->handlers[op](head, r);
}

bool Forward(Layer* self, Request& r) { return Dispatch(self->next, r); }

void DestroyStack(Layer* head) {
    while (head) {
        Layer* next = head->next;
        std::free(head);
        head = next;
    }
}

bool Send(Request& r) {
    // Entered once, outside the stack's lock; its token gives the use back at
    // exit, which shuts the stack down after every module that depends on it.
    static Corvane::Using::ModuleUse use("Corvane::Memory", &ModuleShutdown);
    std::lock_guard<std::recursive_mutex> hold(StackLock());
    if (!g_started) {
        g_started = true;
        g_head = BuildStandardStack();
    }
    if (!g_head) {
        r.pointer = nullptr;
        return false;
    }
    return Dispatch(g_head, r);
}

void* Allocate(std::size_t size) {
    // A larger value would turn negative in the signed size field.
    if (size > static_cast<std::size_t>(INT64_MAX)) return nullptr;
    Request r;
    r.op = Op::Allocate;
    r.size = static_cast<std::int64_t>(size);
    return Send(r) ? r.pointer : nullptr;
}

void Free(void* block, std::uint32_t flags, const char* name) {
    if (!block) return;
    Request r;
    r.op = Op::Free;
    r.pointer = block;
    r.flags = flags;
    r.name = name ? name : "";
    Send(r);
}

void DefaultFree(void* block) { Free(block, 0, nullptr); }

void Shutdown() {
    std::lock_guard<std::recursive_mutex> hold(StackLock());
    // Set even if nothing was ever allocated, so a later request cannot build a stack after
    // shutdown.
    g_started = true;
    if (!g_head) return;
    Request r;
    r.op = Op::Shutdown;
    Dispatch(g_head, r);
    DestroyStack(g_head);
    g_head = nullptr;
}

}  // namespace Corvane::Memory

namespace Corvane::ThreadLocalStorage {

std::uint32_t& GetThreadCounter() {
    thread_local std::uint32_t counter = 0;
    return counter;
}

}  // namespace Corvane::ThreadLocalStorage

namespace Corvane::Thread {

ThreadList& GetThreadList() {
    // Never deleted, so the list can still be used while static objects are being destroyed.
    static ThreadList* const list = new ThreadList();
    return *list;
}

}  // namespace Corvane::Thread

namespace Corvane::File {

OpenFileList& GetOpenFileList() {
    static OpenFileList* const list = new OpenFileList();
    return *list;
}

}  // namespace Corvane::File

namespace Corvane::Process {

bool GetModuleDirectory(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return false;
    // At least 1024 bytes, so a small caller buffer does not limit the full path, which is longer
    // than the directory wanted from it.
    std::vector<char> path(size < 1024 ? 1024 : size);
    if (!GetModulePath(path.data(), path.size())) return false;
    char name[1];
    String::SplitPath(path.data(), buffer, size, name, 0);
    return true;
}

}  // namespace Corvane::Process
