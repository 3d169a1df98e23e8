/*
 * Offers the file API as thin calls that pack their arguments into a Request and send it down a
 * chain of providers, where the first node with a function for the operation answers. The chain
 * starts as one startup node that builds the native and default providers on the first request and
 * then passes that request on. Nodes are counted through ProviderRef, so a chain stays alive
 * during a call even if the head is replaced. Error codes and messages are kept apart from this,
 * for each thread. Shutdown ends the chain, and a later request would build a new one.
 */
#include "base/file/file.h"

#include "base/error/error_record.h"
#include "base/module/using.h"

#include <cstring>
#include <string>

namespace Corvane::File {

namespace {

// Falls back to a plain thread-local state when GetThreadError gives null, so the error functions
// below need no null check.
ThreadError& CurrentError() {
    static thread_local ThreadError fallback;
    ThreadError* state = GetThreadError();
    return state ? *state : fallback;
}

// The head is made and dropped without a lock: the first request and Shutdown
// run while no other thread uses the file API.
ProviderRef* g_head = nullptr;
const ProviderTable* g_streamingTable = nullptr;

void AddRef(ProviderNode* node) {
    if (node) node->referenceCount.fetch_add(1, std::memory_order_relaxed);
}

// A node holds a count on the next one, so deleting it passes that release on. The loop does this
// without recursion and stops at the first node that someone else still holds.
void Release(ProviderNode* node) {
    while (node && node->referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ProviderNode* next = node->next;
        delete node;
        node = next;
    }
}

bool StartupOperation(ProviderRef& node, Request& request);

// Points every operation at StartupOperation, so it does not matter which request comes first.
const ProviderTable& StartupTable() {
    static const ProviderTable table = [] {
        ProviderTable t{};
        for (auto& op : t.operations) op = StartupOperation;
        return t;
    }();
    return table;
}

ProviderRef& Head() {
    if (!g_head) g_head = new ProviderRef(CreateProviderNode(&StartupTable()));
    return *g_head;
}

// Replaces the startup node with the native providers above the defaults, then runs the request
// again on the new chain. The startup node survives the swap because ProviderRef::Call still holds
// it.
bool StartupOperation(ProviderRef& node, Request& request) {
    ProviderRef defaults = CreateProviderNode(GetDefaultProviderTable());
    ProviderRef native = CreateProviderNode(GetNativeProviderTable());
    native.get()->next = defaults.get();
    // The next pointer is raw and takes no count by itself; without this the defaults would be
    // deleted when the local reference ends.
    AddRef(defaults.get());
    Head() = native;
    return native.Call(request);
}

bool SimplePathCall(std::uint32_t op, const char* path) {
    Request request;
    request.operation = op;
    request.path = path;
    return GetProviders().Call(request);
}

bool SimpleStreamCall(std::uint32_t op, StreamRecord* stream) {
    Request request;
    request.operation = op;
    request.stream = stream;
    return GetProviders().Call(request);
}

// A single static object, so that its address can mark "no info"; its size is the largest 64-bit
// value.
const FileInfo& EmptyInfo() {
    static FileInfo info = [] {
        FileInfo i;
        i.size = ~0ull;
        return i;
    }();
    return info;
}

}  // namespace

ProviderRef::ProviderRef(ProviderNode* node) : node_(node) { AddRef(node_); }
ProviderRef::ProviderRef(const ProviderRef& other) : node_(other.node_) { AddRef(node_); }
ProviderRef::ProviderRef(ProviderRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }

ProviderRef& ProviderRef::operator=(const ProviderRef& other) {
    if (this != &other) {
        // The new node is counted before the old one is released. If the old node is all that
        // keeps the new one alive, the other order would delete it too early.
        AddRef(other.node_);
        Release(node_);
        node_ = other.node_;
    }
    return *this;
}

ProviderRef& ProviderRef::operator=(ProviderRef&& other) noexcept {
    if (this != &other) {
        // In ref = ref.Next() the temporary already holds the next node, so releasing the current
        // one here cannot take it away.
        Release(node_);
        node_ = other.node_;
        other.node_ = nullptr;
    }
    return *this;
}

ProviderRef::~ProviderRef() { Release(node_); }

ProviderRef ProviderRef::Next() const { return ProviderRef(node_ ? node_->next : nullptr); }

// Finds the first node from here down that has the operation. Its answer is final: a false is
// returned as it is and no lower node is tried.
bool ProviderRef::Call(Request& request) const {
    // Guards the array index below.
    if (request.operation >= kOperationCount) return false;
    ProviderRef ref(*this);
    while (ref) {
        OperationFn op = ref.get()->operations[request.operation];
        // The function gets the node it was found in, so it can pass the request on to the nodes
        // below through Next().
        if (op) return op(ref, request);
        ref = ref.Next();
    }
    return false;
}

// Returns kKindNone for a null path and for a failed call alike, so a caller cannot tell an error
// from a missing file.
std::uint32_t ProviderRef::Exists(const char* path) const {
    if (!path) return kKindNone;
    Request request;
    request.operation = kOpExists;
    request.path = path;
    request.info = &request.infoStorage;
    if (!Call(request)) return kKindNone;
    return request.info->kind;
}

bool ProviderRef::Open(const char* path, std::uint32_t flags, StreamRecord** stream) const {
    Request request;
    request.operation = kOpOpen;
    request.path = path;
    request.flags = flags;
    // On failure the caller's stream pointer is left as it was.
    if (!Call(request)) return false;
    *stream = request.stream;
    return true;
}

bool ProviderRef::Delete(const char* path) const {
    Request request;
    request.operation = kOpDelete;
    request.path = path;
    return Call(request);
}

bool ProviderRef::RemoveDirectory(const char* path) const {
    Request request;
    request.operation = kOpRemoveDirectory;
    request.path = path;
    return Call(request);
}

bool ProviderRef::ForEachFile(const char* path, void* context, ForEachCallback callback, std::uint32_t flags) const {
    Request request;
    request.operation = kOpForEachFile;
    request.path = path;
    request.callbackContext = context;
    request.callback = callback;
    request.flags = flags;
    return Call(request);
}

// Copies the functions out of the table and remembers the table as source, by which
// GetProvidersBelowStreaming recognises the node.
ProviderRef CreateProviderNode(const ProviderTable* table) {
    auto* node = new ProviderNode;
    node->source = table;
    for (std::uint32_t i = 0; i < kOperationCount; ++i) node->operations[i] = table->operations[i];
    return ProviderRef(node);
}

ProviderRef GetProviders() { return Head(); }

// Gives the part of the chain under the streaming node, for questions the streaming provider
// should not answer. Without such a node, or with nothing below it, the whole chain comes back.
ProviderRef GetProvidersBelowStreaming() {
    ProviderRef top = GetProviders();
    if (!g_streamingTable) return top;
    for (ProviderRef ref = top; ref; ref = ref.Next()) {
        if (ref.get()->source == g_streamingTable) {
            ProviderRef below = ref.Next();
            return below ? below : top;
        }
    }
    return top;
}

void SetStreamingProviderTable(const ProviderTable* table) { g_streamingTable = table; }

// StartupOperation overwrites the head, so a chain set before the first request must not contain
// the startup node, or it would be replaced.
void SetProviders(const ProviderRef& chain) { Head() = chain; }

bool SupportsSparseFiles(const char* rootPath) {
    Request request;
    request.operation = kOpSupportsSparseFiles;
    request.path = rootPath;
    return GetProviders().Call(request) && request.result;
}

bool Close(StreamRecord* stream) { return SimpleStreamCall(kOpClose, stream); }

bool CreateDirectory(const char* path, bool sharedAccess) {
    Request request;
    request.operation = kOpCreateDirectory;
    request.path = path;
    // Missing parent folders are made as well.
    request.recursive = true;
    request.sharedAccess = sharedAccess;
    return GetProviders().Call(request);
}

bool Delete(const char* path) { return GetProviders().Delete(path); }

std::uint32_t Exists(const char* path) { return path ? GetProviders().Exists(path) : kKindNone; }

bool Flush(StreamRecord* stream) { return SimpleStreamCall(kOpFlush, stream); }

bool GetFileInfo(const char* path, FileInfo* info) {
    Request request;
    request.operation = kOpGetInfo;
    request.path = path;
    request.info = &request.infoStorage;
    if (!GetProviders().Call(request)) return false;
    *info = *request.info;
    return true;
}

const FileInfo* PeekStreamInfo(StreamRecord* stream) {
    Request request;
    request.operation = kOpGetInfo;
    request.stream = stream;
    request.info = &request.infoStorage;
    // The provider must point info at data of its own. If it still points at the local request,
    // that memory ends with this call, so EmptyInfo is returned instead.
    if (!GetProviders().Call(request) || request.info == &request.infoStorage) return &EmptyInfo();
    return request.info;
}

// Recognises failure by the address of EmptyInfo, and leaves info alone in that case.
bool GetStreamInfo(StreamRecord* stream, FileInfo* info) {
    const FileInfo* peek = PeekStreamInfo(stream);
    if (peek == &EmptyInfo()) return false;
    *info = *peek;
    return true;
}

// Gives 0 on failure too, so a failed call looks like a full disk.
std::uint64_t GetFreeSpace(const char* path) {
    Request request;
    request.operation = kOpGetFreeSpace;
    request.path = path;
    return GetProviders().Call(request) ? request.value : 0;
}

std::uint32_t GetRootLength(const char* path) {
    Request request;
    request.operation = kOpGetRootLength;
    request.path = path;
    return GetProviders().Call(request) ? static_cast<std::uint32_t>(request.value) : 0;
}

bool GetWorkingDirectory(char* buffer, std::size_t size) {
    // Leaves an empty string, not old content, if the call fails.
    if (buffer && size > 0) buffer[0] = '\0';
    Request request;
    request.operation = kOpGetWorkingDirectory;
    request.textBuffer = buffer;
    request.textSize = size;
    return GetProviders().Call(request);
}

bool IsAbsolutePath(const char* path) { return SimplePathCall(kOpIsAbsolutePath, path); }

bool MakeAbsolutePath(const char* path, char* buffer, std::size_t size) {
    Request request;
    request.operation = kOpMakeAbsolutePath;
    request.path = path;
    request.textBuffer = buffer;
    request.textSize = size;
    return GetProviders().Call(request);
}

bool MakeAbsolutePath(const char* path, std::string* out) {
    if (!path) return false;
    // Sized from the input: the result is at most the working folder plus the path.
    std::size_t size = std::strlen(path) + 4096 + 2;
    std::string buffer(size, '\0');
    if (!MakeAbsolutePath(path, buffer.data(), buffer.size())) return false;
    // Cuts the string at the terminator. A path of 10 characters starts with a buffer of 4108
    // bytes, most of which would otherwise stay as zeros.
    buffer.resize(std::strlen(buffer.c_str()));
    *out = std::move(buffer);
    return true;
}

bool Open(const char* path, std::uint32_t flags, StreamRecord** stream) {
    return GetProviders().Open(path, flags, stream);
}

bool ForEachFile(const char* path, void* context, ForEachCallback callback, std::uint32_t flags) {
    return GetProviders().ForEachFile(path, context, callback, flags);
}

// Count is the room in the buffer on entry and the bytes read on return; a failed read sets it to
// 0.
bool Read(StreamRecord* stream, void* buffer, std::uint32_t* count) {
    Request request;
    request.operation = kOpRead;
    request.stream = stream;
    request.buffer = static_cast<std::uint8_t*>(buffer);
    request.count = *count;
    bool ok = GetProviders().Call(request);
    *count = ok ? request.count : 0;
    return ok;
}

bool ReadAt(StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint32_t* count) {
    Request request;
    request.operation = kOpReadAt;
    request.stream = stream;
    request.buffer = static_cast<std::uint8_t*>(buffer);
    request.count = *count;
    request.value = offset;
    bool ok = GetProviders().Call(request);
    *count = ok ? request.count : 0;
    return ok;
}

// A short read, as at the end of the file, counts as failure; the buffer may then be partly
// filled.
bool ReadAtExact(StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint32_t count) {
    std::uint32_t got = count;
    return ReadAt(stream, buffer, offset, &got) && got == count;
}

bool RemoveDirectory(const char* path) { return GetProviders().RemoveDirectory(path); }

bool ClearAttributes(const char* path) {
    Request request;
    request.operation = kOpSetInfo;
    request.path = path;
    request.info = &request.infoStorage;
    request.infoStorage.attributes = kAttributeNormal;
    // The mask names the field to change; the other fields of the info carry no meaning here.
    request.infoMask = kInfoAttributes;
    return GetProviders().Call(request);
}

bool SetSize(StreamRecord* stream, std::uint64_t size) {
    Request request;
    request.operation = kOpSetSize;
    request.stream = stream;
    request.value = size;
    request.whence = 0;
    return GetProviders().Call(request);
}

bool MakeSparse(StreamRecord* stream, bool zeroData) {
    Request request;
    request.operation = kOpMakeSparse;
    request.stream = stream;
    request.zeroData = zeroData;
    return GetProviders().Call(request);
}

bool ZeroRange(StreamRecord* stream, std::uint64_t offset, std::uint64_t length) {
    Request request;
    request.operation = kOpZeroRange;
    request.stream = stream;
    request.value = offset;
    request.length = length;
    return GetProviders().Call(request);
}

bool SetLastWriteTime(StreamRecord* stream, std::int64_t time) {
    Request request;
    request.operation = kOpSetInfo;
    request.stream = stream;
    request.info = &request.infoStorage;
    request.infoStorage.lastWriteTime = time;
    request.infoMask = kInfoLastWriteTime;
    return GetProviders().Call(request);
}

bool Seek(StreamRecord* stream, std::int64_t offset, std::uint32_t whence) {
    Request request;
    request.operation = kOpSeek;
    request.stream = stream;
    // A negative offset travels as its unsigned bit pattern, -4 as 0xFFFFFFFFFFFFFFFC, so the
    // provider has to read it as signed.
    request.value = static_cast<std::uint64_t>(offset);
    request.whence = whence;
    return GetProviders().Call(request);
}

bool GetPosition(StreamRecord* stream, std::uint64_t* position) {
    Request request;
    request.operation = kOpGetPosition;
    request.stream = stream;
    if (!GetProviders().Call(request)) return false;
    *position = request.value;
    return true;
}

bool Write(StreamRecord* stream, const void* buffer, std::uint32_t count) {
    Request request;
    request.operation = kOpWrite;
    request.stream = stream;
    // Request has one buffer pointer for reading and writing, so const is cast away; a provider
    // must not change the data of a write.
    request.buffer = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
    request.count = count;
    // A write of fewer bytes than asked counts as failure, although some data may be in the file.
    return GetProviders().Call(request) && request.count == count;
}

bool WriteAt(StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint32_t* count) {
    Request request;
    request.operation = kOpWriteAt;
    request.stream = stream;
    request.buffer = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
    request.count = *count;
    request.value = offset;
    // Unlike ReadAt, a failure leaves count as the caller set it.
    if (!GetProviders().Call(request)) return false;
    *count = request.count;
    return true;
}

bool WriteBlock(StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint32_t count) {
    std::uint32_t done = count;
    return WriteAt(stream, buffer, offset, &done) && done == count;
}

bool Move(const char* from, const char* to) {
    Request request;
    request.operation = kOpMove;
    request.path = from;
    request.destination = to;
    return GetProviders().Call(request);
}

bool Copy(const char* from, const char* to, bool replace) {
    Request request;
    request.operation = kOpCopy;
    request.path = from;
    request.destination = to;
    request.replace = replace;
    return GetProviders().Call(request);
}

// Makes the folder part of a file path: "a/b/c.txt" needs "a/b". A bare name, or a file directly
// under the root, needs nothing and gives true.
bool CreateParentDirectory(const char* filePath) {
    if (!filePath) return false;
    std::string path = filePath;
    std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0) return true;
    std::string directory = path.substr(0, cut);
    ProviderRef below = GetProvidersBelowStreaming();
    // Asks below the streaming provider, so that only a folder known to the lower providers counts
    // as present.
    if (below.Exists(directory.c_str()) == kKindDirectory) return true;
    if (CreateDirectory(directory.c_str(), true)) return true;
    // Someone else may have made it meanwhile; only a folder counts.
    return below.Exists(directory.c_str()) == kKindDirectory;
}

std::uint32_t GetLastError() { return CurrentError().lastError; }
void SetLastError(std::uint32_t code) { CurrentError().lastError = code; }
std::uint32_t GetLastSystemError() { return CurrentError().systemError; }
void SetLastSystemError(std::uint32_t error) { CurrentError().systemError = error; }

// If memory runs out, the new message is lost and the old chain stays. The codes read by
// GetLastError and GetLastSystemError are not touched.
void SetErrorMessage(std::uint32_t code, const char* text, int flag) {
    ThreadError& state = CurrentError();
    if (Debug::ErrorRecord* head = Debug::PushErrorRecord(state.records, static_cast<std::int32_t>(code), text,
                                                           static_cast<std::uint32_t>(flag))) {
        state.records = head;
    }
}

// The head keeps its address between errors while its contents change, so copy what is needed
// before the next one.
const Debug::ErrorRecord* GetLastErrorRecord() { return CurrentError().records; }

// Gives the newest error's own text, not the joined message that also holds the earlier ones; ""
// when there is none.
const char* GetLastErrorMessage() {
    const Debug::ErrorRecord* head = CurrentError().records;
    return head && head->text ? head->text : "";
}

void Shutdown() {
    Request request;
    request.operation = kOpShutdown;
    // Runs before the head is deleted, as the providers must still be there to answer. If nothing
    // was requested before, this call first builds the chain.
    GetProviders().Call(request);
    delete g_head;
    // Lets Head() start afresh if a request comes after this.
    g_head = nullptr;
}

namespace {
// The file module shuts down when the last static user gives it back at exit:
// its chain is shut down and still-open files are reported as leaked.
Using::ModuleUse g_module("Corvane::File", &Shutdown);
}  // namespace

}  // namespace Corvane::File
