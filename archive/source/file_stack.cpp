// The stack builder, the process-wide stack manager and the counted file
// reference with its request functions.

#include "archive/file_stack.h"

#include <mutex>
#include <new>

#include "archive/file_api.h"
#include "base/memory/memory.h"
#include "base/module/using.h"
#include "file_layers.h"

namespace System_Rikkal {

// Sits at the bottom of a stack, so a request that the layers above pass down fails here instead
// of meeting an empty slot.
bool RefuseOperation(StackNode*, IORequest&) { return false; }

namespace {

constexpr LayerTable kEmptyStack = {
    0,
    nullptr,
    {&RefuseOperation, &RefuseOperation, &RefuseOperation, &RefuseOperation, &RefuseOperation, &RefuseOperation,
     &RefuseOperation, &RefuseOperation, &RefuseOperation, &RefuseOperation, &RefuseOperation},
};

StackNode* NewNode(const StackNode& from)
{
    void* memory = Corvane::Memory::Allocate(sizeof(StackNode));
    if (!memory) return nullptr;
    return new (memory) StackNode(from);
}

// Takes only nodes made by NewNode. A stack's head lies inside a StackEntry, so callers pass
// head.next.
void FreeChain(StackNode* node)
{
    while (node) {
        StackNode* next = node->next;
        node->~StackNode();
        Corvane::Memory::Free(node);
        node = next;
    }
}

}  // namespace

// Puts a layer on top while the head keeps its address: the old head is copied into a new node
// below, then the table overwrites the head. If that node cannot be allocated, the stack stays as
// it was.
bool PushLayer(StackNode* head, const LayerTable& table)
{
    StackNode* below = NewNode(*head);
    if (!below) return false;
    const std::uint32_t flags = head->flag;
    *head = table;
    head->next = below;
    head->flag = flags | table.flag;
    // Closes the gap for an operation the new layer does not handle by moving that slot's
    // functions up one node along the chain. A layer with only a read function, pushed on the
    // empty stack, gives read slots {layer, refuse} and write slots {refuse, null}. PassOn
    // therefore needs to look only one node down.
    for (std::uint32_t s = 0; s < kIOOperationCount; ++s) {
        if (head->slots[s]) continue;
        StackNode* node = head;
        for (; node->next; node = node->next) node->slots[s] = node->next->slots[s];
        node->slots[s] = nullptr;
    }
    return true;
}

// Pushes from the bottom up, so the last layer pushed sees a request first. On false some layers
// may already be in place; the caller frees them through head->next.
bool BuildStack(StackNode* head, std::uint32_t flags)
{
    const LayerTable* order[12] = {};
    int n = 0;
    // At most one storage layer goes in: archive wins over memory, and memory over disk.
    if (flags & kStackArchiveFile)
        order[n++] = &kArchiveFileLayer;
    else if (flags & kStackMemoryFile)
        order[n++] = &kMemoryFileLayer;
    else if (flags & kStackDiskFile)
        order[n++] = &kDiskFileLayer;
    if (!(flags & kStackNoOffset)) order[n++] = &kOffsetLayer;
    if (flags & kStackWholeFileChecksum) order[n++] = &kWholeFileChecksumLayer;
    if (flags & kStackUnbuffered) order[n++] = &kUnbufferedLayer;
    if (flags & kStackReadBack) {
        order[n++] = &kReadBackLayer;
        order[n++] = &kUnitCacheLayer;
    }
    if (flags & kStackMetadata) order[n++] = &kMetadataLayer;
    if (flags & kStackDelta) order[n++] = &kDeltaLayer;
    if (flags & kStackChunkDigest) order[n++] = &kChunkDigestLayer;
    if (flags & kStackLock) order[n++] = &kLockLayer;
    for (int i = 0; i < n; ++i)
        if (!PushLayer(head, *order[i])) return false;
    return true;
}

// Calls the function one node down and gives it that node, which it needs to pass the request
// further.
bool PassOn(StackNode* node, IORequest& request)
{
    StackNode* below = node ? node->next : nullptr;
    if (!below || request.operation >= kIOOperationCount || !below->slots[request.operation]) return false;
    return below->slots[request.operation](below, request);
}

// For callers without their StackNode: walks the file's stack until the slot for this operation
// holds the caller's own function, then continues below it. If the function is not found, the
// request fails.
bool PassOnBelow(FileHandle* file, LayerFunction own, IORequest& request)
{
    if (!file || request.operation >= kIOOperationCount) return false;
    StackNode* node = file->stack;
    while (node && node->slots[request.operation] != own) node = node->next;
    return node && PassOn(node, request);
}

// count goes in as the bytes wanted and comes out as the count left in the request, or 0 on
// failure.
bool TransferBelow(FileHandle* file, LayerFunction own, std::uint32_t operation, void* buffer,
                   std::uint64_t position, std::uint32_t* count)
{
    IORequest r;
    r.operation = operation;
    r.file = file;
    r.buffer = buffer;
    r.position = position;
    r.count = *count;
    const bool ok = PassOnBelow(file, own, r);
    *count = ok ? r.count : 0;
    return ok;
}

bool Dispatch(StackNode* head, IORequest& request)
{
    if (!head || request.operation >= kIOOperationCount || !head->slots[request.operation]) return false;
    return head->slots[request.operation](head, request);
}

namespace {

// Entries stay linked until Shutdown, so the address of head can be handed out and shared by
// requests for the same flags.
struct StackEntry {
    std::uint32_t flags = 0;
    StackNode head;
    StackEntry* next = nullptr;
};

struct Manager {
    StackEntry* first = nullptr;
    std::mutex lock;
};

constexpr const char* kModuleName = "System_Rikkal::IOStackManager";

std::mutex g_createLock;
std::atomic<Manager*> g_manager{nullptr};

// Creates the manager on first use. The acquire load pairs with the release store below, so a
// non-null pointer means a fully built Manager without taking the lock. A failed allocation stores
// nothing, and the next call tries again.
Manager* GetManager()
{
    Manager* m = g_manager.load(std::memory_order_acquire);
    if (m) return m;
    std::lock_guard guard(g_createLock);
    m = g_manager.load(std::memory_order_relaxed);
    if (m) return m;
    // A user of the allocator: the registry's edge keeps it up until we go.
    Corvane::Using::GlobalRegistry().SetShutdownFunction(kModuleName, &IOStackManager::Shutdown);
    Corvane::Using::AddDependency(kModuleName, "Corvane::Memory");
    void* memory = Corvane::Memory::Allocate(sizeof(Manager));
    if (!memory) return nullptr;
    m = new (memory) Manager;
    g_manager.store(m, std::memory_order_release);
    return m;
}

// Leaves the final entry visited in last, so that a later search can resume behind it; last is
// untouched if there is nothing to visit.
StackEntry* FindFrom(StackEntry* entry, std::uint32_t flags, StackEntry** last)
{
    for (; entry; entry = entry->next) {
        *last = entry;
        if (entry->flags == flags) return entry;
    }
    return nullptr;
}

}  // namespace

StackNode* IOStackManager::GetStack(std::uint32_t flags)
{
    Manager* m = GetManager();
    if (!m) return nullptr;
    StackEntry* last = nullptr;
    {
        std::lock_guard guard(m->lock);
        if (StackEntry* found = FindFrom(m->first, flags, &last)) return &found->head;
    }
    void* memory = Corvane::Memory::Allocate(sizeof(StackEntry));
    if (!memory) return nullptr;
    auto* fresh = new (memory) StackEntry;
    fresh->flags = flags;
    fresh->head = kEmptyStack;
    // Built outside the lock; a lost race frees the duplicate.
    const bool built = BuildStack(&fresh->head, flags);
    std::lock_guard guard(m->lock);
    // Entries are only appended, so the second search starts behind the last one already seen. If
    // nothing was added meanwhile, tail keeps that entry and the new one is linked there.
    StackEntry* tail = last;
    StackEntry* raced = FindFrom(last ? last->next : m->first, flags, &tail);
    // A failed build still gives the caller a stack if another thread has added the same flags in
    // the meantime.
    if (raced || !built) {
        FreeChain(fresh->head.next);
        fresh->~StackEntry();
        Corvane::Memory::Free(fresh);
        return raced ? &raced->head : nullptr;
    }
    if (tail)
        tail->next = fresh;
    else
        m->first = fresh;
    return &fresh->head;
}

std::uint32_t IOStackManager::EntryCount()
{
    Manager* m = g_manager.load(std::memory_order_acquire);
    if (!m) return 0;
    std::lock_guard guard(m->lock);
    std::uint32_t n = 0;
    for (StackEntry* e = m->first; e; e = e->next) ++n;
    return n;
}

// Invalidates the stacks handed out by GetStack, so none may still be in use.
void IOStackManager::Shutdown()
{
    std::lock_guard create(g_createLock);
    Manager* m = g_manager.exchange(nullptr);
    if (!m) return;
    // Freed from the last entry to the first.
    StackEntry* entries[1024];
    int n = 0;
    StackEntry* rest = m->first;
    while (rest) {
        // Takes up to 1024 entries at a time and moves rest past them before they are freed.
        for (n = 0; rest && n < 1024; rest = rest->next) entries[n++] = rest;
        while (n > 0) {
            StackEntry* e = entries[--n];
            FreeChain(e->head.next);
            e->~StackEntry();
            Corvane::Memory::Free(e);
        }
    }
    m->~Manager();
    Corvane::Memory::Free(m);
}

FileRef::FileRef(FileHandle* handle) : handle_(handle)
{
    if (handle_) handle_->references.fetch_add(1);
}

FileRef::FileRef(const FileRef& other) : FileRef(other.handle_) {}

FileRef& FileRef::operator=(const FileRef& other)
{
    if (this == &other) return *this;
    // Counted before the old handle is let go, so the new one cannot drop to zero in between.
    if (other.handle_) other.handle_->references.fetch_add(1);
    Release();
    handle_ = other.handle_;
    return *this;
}

FileRef::~FileRef() { Release(); }

// Only the last reference sends the close request and deletes the handle, and it does so even if
// the close fails; the result then tells how the close went. Earlier releases return true.
// Clearing handle_ first makes a second call, or the destructor after an explicit Release, do
// nothing.
bool FileRef::Release()
{
    FileHandle* h = handle_;
    handle_ = nullptr;
    if (!h || h->references.fetch_sub(1) != 1) return true;
    bool ok = true;
    if (h->stack) {
        IORequest r;
        r.operation = kIOClose;
        r.file = h;
        ok = Dispatch(h->stack, r);
    }
    delete h;
    return ok;
}

namespace {

bool Send(FileHandle* h, IORequest& r)
{
    if (!h || !h->stack) return false;
    r.file = h;
    return Dispatch(h->stack, r);
}

}  // namespace

bool FileRef::Read(void* buffer, std::uint64_t position, std::uint32_t count, std::uint32_t* done) const
{
    IORequest r;
    r.operation = kIORead;
    r.buffer = buffer;
    r.position = position;
    r.count = count;
    if (!Send(handle_, r)) return false;
    if (done) *done = r.count;
    return true;
}

bool FileRef::Write(const void* buffer, std::uint64_t position, std::uint32_t count) const
{
    IORequest r;
    r.operation = kIOWrite;
    r.buffer = const_cast<void*>(buffer);
    r.position = position;
    r.count = count;
    return Send(handle_, r);
}

// An empty reference has nothing to flush and succeeds, unlike Read and Write, which fail through
// Send.
bool FileRef::Flush() const
{
    if (!handle_) return true;
    IORequest r;
    r.operation = kIOFlush;
    return Send(handle_, r);
}

bool FileRef::SetSize(std::uint64_t size) const
{
    if (!handle_) return true;
    IORequest r;
    r.operation = kIOSetSize;
    r.position = size;
    return Send(handle_, r);
}

// The layers return the size in the request's position field; all bits set means failure.
std::uint64_t FileRef::GetSize() const
{
    IORequest r;
    r.operation = kIOGetSize;
    return Send(handle_, r) ? r.position : ~0ull;
}

// Both values are input and result, and they keep their input if the request fails.
bool FileRef::GetPhysicalAddressSpan(std::uint64_t* position, std::uint32_t* length, bool streaming) const
{
    IORequest r;
    r.operation = kIOGetPhysicalAddressSpan;
    r.position = *position;
    r.count = *length;
    r.streamingFlag = streaming ? 1u : 0u;
    if (!Send(handle_, r)) return false;
    *position = r.position;
    *length = r.count;
    return true;
}

std::uint64_t FileRef::CurrentPosition() const
{
    return handle_ ? static_cast<std::uint64_t>(handle_->position) : ~0ull;
}
std::uint64_t FileRef::DataPosition() const { return handle_ ? handle_->entry.position : 0; }
std::uint64_t FileRef::StoredSize() const { return handle_ ? handle_->entry.storedSize : ~0ull; }
const char* FileRef::Name() const { return handle_ ? handle_->name.c_str() : ""; }
Corvane::File::StreamRecord* FileRef::Stream() const { return handle_ ? handle_->stream : nullptr; }
Corvane::File::StreamRecord* FileRef::ArchiveStream() const
{
    return handle_ && handle_->archive ? handle_->archive->stream : nullptr;
}
std::uint64_t FileRef::ArchiveHandle() const { return handle_ && handle_->archive ? handle_->archive->handle : 0; }
std::uint64_t FileRef::OwningArchiveHandle() const
{
    if (!handle_) return 0;
    return handle_->ownerHandle ? handle_->ownerHandle : ArchiveHandle();
}

}  // namespace System_Rikkal
