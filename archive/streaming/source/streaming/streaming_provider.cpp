/*
 * Puts a provider on top of the file provider chain that answers for paths in the manifest and
 * passes other requests down. OpOpen turns a path into a file id and hands out one record per id;
 * the record's Extension carries the storage unit that OpReadAt fetches from, and the last OpClose
 * frees both record and Extension. The shared state is g_active, the registry by file id and the
 * set of live record addresses. InstallStreamingProvider must run before paths are taken over, and
 * shut-down frees the records before it releases the manager.
 */
#include "streaming/streaming_provider.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/text/utf.h"
#include "streaming/manifest_info.h"
#include "streaming/partial_file.h"
#include "../storage/storage_io.h"

namespace Corvane::Streaming {

namespace {

constexpr std::uint32_t kExtensionMagic = 0x5354524d;  // tells our records from other providers'
constexpr std::uint32_t kOpenFlagSplitMeta = 0x8000;

// Hangs on each record opened here. openCount changes under the registry's lock, and unit holds on
// to the storage that reads go through.
struct Extension {
    std::uint32_t magic = kExtensionMagic;
    Storage::StorageUnitRef unit;
    std::int32_t fileId = -1;
    std::int32_t openCount = 0;
    File::FileInfo saved;
};

std::atomic<bool> g_active{false};

struct Registry {
    std::mutex lock;
    std::map<std::int32_t, File::StreamRecord*> records;
};

// Touch the pointer only under RegistryCreation(). Returning a reference lets OpShutdown detach
// the registry, after which GetRegistry builds a new one.
Registry*& RegistryPointer() {
    static Registry* registry = nullptr;
    return registry;
}

std::mutex& RegistryCreation() {
    static std::mutex m;
    return m;
}

Registry& GetRegistry() {
    std::lock_guard<std::mutex> guard(RegistryCreation());
    Registry*& registry = RegistryPointer();
    if (!registry) registry = new Registry;
    return *registry;
}

Extension* ExtensionOf(File::StreamRecord* stream) {
    auto* ext = static_cast<Extension*>(File::GetStreamExtension(stream));
    return ext && ext->magic == kExtensionMagic ? ext : nullptr;
}

// The records this provider has open, by address: a close looks a record up
// here before it looks into it, since one the shut-down freed is gone. Its
// lock is taken last, under any other (closes come under a unit's lock too).
struct LiveRecords {
    std::mutex lock;
    std::set<const File::StreamRecord*> records;
};

LiveRecords& Live() {
    // Left allocated until the process ends, so a close that comes during static destruction still
    // finds it.
    static LiveRecords* live = new LiveRecords;
    return *live;
}

bool IsLive(const File::StreamRecord* record) {
    LiveRecords& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    return live.records.count(record) != 0;
}

// The record leaves the live set first, so a repeated close is passed on instead of reading freed
// memory. The extension goes next, while the record that leads to it still exists. A record whose
// open failed has no extension yet, and deleting null does nothing.
void FreeRecord(File::StreamRecord* record) {
    {
        LiveRecords& live = Live();
        std::lock_guard<std::mutex> guard(live.lock);
        live.records.erase(record);
    }
    delete ExtensionOf(record);
    File::SetStreamExtension(record, nullptr);
    File::FreeStreamRecord(record);
}

bool PassOn(File::ProviderRef& node, File::Request& request) { return node.Next().Call(request); }

void FillManifestInfo(File::FileInfo* info, const Manifests::FileEntry& entry, const char* name) {
    *info = File::FileInfo{};
    info->name = name;
    info->size = entry.size;
    info->sizeOnDisk = 0;
    info->attributes = File::kAttributeNormal;
    // Size 0 is how the manifest entry marks a directory; ListFiles and ListSubdirectories skip
    // such entries for the same reason.
    info->kind = entry.size == 0 ? File::kKindDirectory : File::kKindFile;
    info->isRegular = true;
}

bool StreamingOpen(const Manifests::FileEntry& entry, std::int32_t fileId, File::Request& request,
                   Storage::StorageUnitRef& unit, File::StreamRecord* record) {
    Storage::PartialFileBase* store = unit->BackingStore();
    std::unique_ptr<Storage::PartialFileBase> fresh;
    // A store made for another size or content tag can't serve this entry, so a new one is
    // created; otherwise fresh stays null.
    if (!store || !store->Matches(request.path, entry.size, entry.contentTag)) {
        const File::ProviderRef below = File::GetProvidersBelowStreaming();
        if (request.flags & kOpenFlagSplitMeta) {
            fresh = Storage::SplitPartialFile::Create(below, request.path, entry.size, entry.contentTag, nullptr);
        } else {
            fresh = Storage::PartialFile::Create(below, request.path, entry.size, entry.contentTag, nullptr);
        }
        if (!fresh) {
            File::SetErrorMessage(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                                  Storage::kCategoryStreamingOpen);
            return false;
        }
    }
    unit->SetSources(entry.size, std::move(fresh), std::make_unique<Storage::CacheSource>(),
                     std::make_unique<Storage::HttpSource>(fileId, entry.size));
    auto* ext = new Extension;
    ext->unit = unit;
    ext->fileId = fileId;
    File::FileInfo* info = File::GetStreamRecordInfo(record);
    // Has to come before FillManifestInfo, which overwrites the record's own info.
    ext->saved = *info;
    FillManifestInfo(info, entry, File::GetStreamName(record));
    File::SetStreamExtension(record, ext);
    return true;
}

// Opens of one file share one record: the first creates it with openCount 1, a second raises that
// to 2 and its own flags go unused. The registry's lock is held from lookup to insertion, so two
// threads can't both create a record for one id.
bool OpOpen(File::ProviderRef& node, File::Request& request) {
    if (!g_active.load() || !request.path) return PassOn(node, request);
    ManifestInfo* manager = GetStreamingManager();
    const std::int32_t fileId = manager->GetPathId(request.path);
    const Manifests::FileEntry* entry = manager->FindFile(fileId);
    if (!entry) return PassOn(node, request);
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.records.find(fileId);
    if (it != registry.records.end()) {
        ExtensionOf(it->second)->openCount += 1;
        request.stream = it->second;
        return true;
    }
    File::StreamRecord* record = File::NewStreamRecord(request.path, request.flags);
    Storage::StorageUnitRef unit = StorageUnitForPath(request.path);
    if (!unit || !StreamingOpen(*entry, fileId, request, unit, record)) {
        // Neither the registry nor the live set knows the record yet, so freeing it is all the
        // undoing needed here.
        FreeRecord(record);
        return false;
    }
    ExtensionOf(record)->openCount = 1;
    registry.records[fileId] = record;
    {
        LiveRecords& live = Live();
        std::lock_guard<std::mutex> liveGuard(live.lock);
        live.records.insert(record);
    }
    request.stream = record;
    return true;
}

bool OpClose(File::ProviderRef& node, File::Request& request) {
    // A record that is not open here (one the shut-down freed, or another
    // provider's) goes on to the providers below, which own nothing of it.
    if (!IsLive(request.stream)) return PassOn(node, request);
    Extension* ext = ExtensionOf(request.stream);
    Registry& registry = GetRegistry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        // After two opens, the first close brings openCount to 1 and returns; the second reaches 0
        // and takes the id out under the same lock, so no new open can pick up the record about to
        // be freed.
        if (--ext->openCount > 0) return true;
        registry.records.erase(ext->fileId);
    }
    FreeRecord(request.stream);
    return true;
}

bool OpExists(File::ProviderRef& node, File::Request& request) {
    if (!request.path) {
        if (request.info) request.info->kind = File::kKindNone;
        return true;
    }
    if (g_active.load()) {
        if (const Manifests::FileEntry* entry = GetStreamingManager()->FindFileByPath(request.path)) {
            File::FileInfo* info = request.info ? request.info : &request.infoStorage;
            info->kind = entry->size == 0 ? File::kKindDirectory : File::kKindFile;
            return true;
        }
    }
    return PassOn(node, request);
}

// A streamed record has no writes waiting, since OpWriteAt refuses them.
bool OpFlush(File::ProviderRef& node, File::Request& request) {
    return ExtensionOf(request.stream) ? true : PassOn(node, request);
}

bool OpGetInfo(File::ProviderRef& node, File::Request& request) {
    if (request.path) {
        const Manifests::FileEntry* entry =
            g_active.load() ? GetStreamingManager()->FindFileByPath(request.path) : nullptr;
        if (!entry) return PassOn(node, request);
        // Filled in before the call below, whose result is ignored, so a file that is listed but
        // not on disk still gets the manifest's values.
        FillManifestInfo(request.info ? request.info : &request.infoStorage, *entry, nullptr);
        PassOn(node, request);  // a copy on disk tells the truth about itself
        return true;
    }
    if (Extension* ext = ExtensionOf(request.stream)) {
        File::FileInfo* info = File::GetStreamRecordInfo(request.stream);
        if (const Manifests::FileEntry* entry = GetStreamingManager()->FindFile(ext->fileId)) info->size = entry->size;
        request.info = info;
        return true;
    }
    return PassOn(node, request);
}

bool OpRead(File::ProviderRef& node, File::Request& request) {
    Extension* ext = ExtensionOf(request.stream);
    // Streamed records are read by offset through OpReadAt; a plain read fails here rather than
    // going to providers that did not open the record.
    if (ext && ext->unit) return false;
    return PassOn(node, request);
}

bool OpReadAt(File::ProviderRef& node, File::Request& request) {
    Extension* ext = ExtensionOf(request.stream);
    if (!ext || !ext->unit) return PassOn(node, request);
    // FetchData takes a 64-bit count and may change it, so the request's 32-bit count goes through
    // a local and is written back only on success.
    std::uint64_t count = request.count;
    if (!ext->unit->FetchData(request.value, &count, request.buffer)) return false;
    request.count = static_cast<std::uint32_t>(count);
    return true;
}

bool OpDelete(File::ProviderRef& node, File::Request& request) {
    // A streamed path has nothing on disk to delete that is the caller's.
    return IsStreamingFile(request.path) ? true : PassOn(node, request);
}

bool OpWriteAt(File::ProviderRef& node, File::Request& request) {
    return ExtensionOf(request.stream) ? false : PassOn(node, request);
}

struct Listing {
    std::map<std::string, bool> entries;
};

bool Collect(const File::ForEachEntry& entry) {
    // emplace keeps the first entry under a name, so what the providers below report wins over the
    // manifest's entry.
    static_cast<Listing*>(entry.context)->entries.emplace(entry.name, entry.isDirectory);
    return true;
}

bool OpForEachFile(File::ProviderRef& node, File::Request& request) {
    if (!g_active.load() || !request.path || !request.callback) return PassOn(node, request);
    Listing listing;
    // The copy carries the collecting callback down and leaves the caller's own in request for the
    // final pass. The result below is ignored, as a directory may exist in the manifest alone.
    File::Request below = request;
    below.callback = Collect;
    below.callbackContext = &listing;
    PassOn(node, below);
    ManifestInfo* manager = GetStreamingManager();
    for (const std::string& name : manager->ListFiles(request.path)) listing.entries.emplace(name, false);
    for (std::string name : manager->ListSubdirectories(request.path)) {
        if (!name.empty()) name.pop_back();
        listing.entries.emplace(name, true);
    }
    for (const auto& [name, isDirectory] : listing.entries) {
        // Names are cut to 1023 bytes. The callback gets a pointer into text, good only during the
        // call.
        std::string text = name.substr(0, 1023);
        File::ForEachEntry entry{request.path, text.c_str(), request.callbackContext, isDirectory};
        if (!request.callback(entry)) return false;
    }
    return true;
}

bool OpShutdown(File::ProviderRef& node, File::Request& request) {
    // The open records hold units of the manager's tracker: they go first,
    // so no unit outlives the tracker that owns it.
    Registry* registry;
    {
        std::lock_guard<std::mutex> guard(RegistryCreation());
        registry = RegistryPointer();
        RegistryPointer() = nullptr;
    }
    if (registry) {
        // The guard's scope must end before the registry is deleted, because a mutex may not be
        // destroyed while locked.
        std::lock_guard<std::mutex> guard(registry->lock);
        for (auto& [id, record] : registry->records) FreeRecord(record);
        registry->records.clear();
    }
    delete registry;
    // The exchange makes the release run once: UninstallStreamingProvider sends another shut-down
    // into OpShutdown, which then finds g_active false and no registry, and merely passes the
    // request on.
    if (g_active.exchange(false)) {
        ReleaseStreamingManager();
        UninstallStreamingProvider();
    }
    PassOn(node, request);
    return true;
}

const File::ProviderTable kStreamingTable = [] {
    File::ProviderTable table{};
    table.operations[File::kOpClose] = OpClose;
    table.operations[File::kOpForEachFile] = OpForEachFile;
    table.operations[File::kOpExists] = OpExists;
    table.operations[File::kOpFlush] = OpFlush;
    table.operations[File::kOpGetInfo] = OpGetInfo;
    table.operations[File::kOpOpen] = OpOpen;
    table.operations[File::kOpRead] = OpRead;
    table.operations[File::kOpReadAt] = OpReadAt;
    table.operations[File::kOpDelete] = OpDelete;
    table.operations[File::kOpWriteAt] = OpWriteAt;
    table.operations[File::kOpShutdown] = OpShutdown;
    return table;
}();

}  // namespace

const File::ProviderTable* GetStreamingProviderTable() { return &kStreamingTable; }

void InstallStreamingProvider() {
    File::SetStreamingProviderTable(&kStreamingTable);
    File::ProviderRef head = File::GetProviders();
    if (head && head.get()->source == &kStreamingTable) {
        g_active.store(true);
        return;
    }
    // Make sure the standing chain exists before the node goes on top of it.
    File::Exists("/");
    head = File::GetProviders();
    File::ProviderRef node = File::CreateProviderNode(&kStreamingTable);
    node.get()->next = head.get();
    // The raw next pointer stands for a reference, so the count is raised by hand; otherwise the
    // old head could be freed while still linked.
    head.get()->referenceCount.fetch_add(1);
    File::SetProviders(node);
    // Set last, so the operations that check it pass requests on until the node is in place.
    g_active.store(true);
}

// Unlinks the node only if it is on top of the chain. The shut-down goes to a fresh node outside
// the chain, so OpShutdown is reached whether or not a node was unlinked.
void UninstallStreamingProvider() {
    File::ProviderRef head = File::GetProviders();
    if (head && head.get()->source == &kStreamingTable) File::SetProviders(head.Next());
    File::ProviderRef fresh = File::CreateProviderNode(&kStreamingTable);
    File::Request request;
    request.operation = File::kOpShutdown;
    fresh.Call(request);
}

void ShutdownStreaming() {
    File::Request request;
    request.operation = File::kOpShutdown;
    File::ProviderRef head = File::GetProviders();
    if (head && head.get()->source == &kStreamingTable) {
        head.Call(request);
    } else if (g_active.load()) {
        // Another provider is on top, so a call through the head would not start at this provider;
        // its shut-down is run directly.
        OpShutdown(head, request);
    }
}

bool IsStreamingActive() { return g_active.load(); }

bool IsStreamingFile(const char* path) {
    return g_active.load() && path && GetStreamingManager()->FindFileByPath(path) != nullptr;
}

// True means that nothing has to be fetched, hence also for an empty range, inactive streaming or
// a record from another provider.
bool IsRangeLocal(File::StreamRecord* stream, std::uint64_t offset, std::uint64_t length) {
    if (!g_active.load() || length == 0) return true;
    Extension* ext = ExtensionOf(stream);
    if (!ext || !ext->unit) return true;
    return ext->unit->IsRangePresent(offset, length);
}

bool InvalidateStreamRange(File::StreamRecord* stream, std::uint64_t offset, std::uint64_t length) {
    Extension* ext = ExtensionOf(stream);
    if (!ext || !ext->unit || !ext->unit->BackingStore()) return false;
    return ext->unit->BackingStore()->InvalidateRange(offset, length);
}

// OpOpen calls this with the registry's lock held, so nothing on this path may take that lock
// again.
Storage::StorageUnitRef StorageUnitForPath(const char* path) {
    ManifestInfo* manager = GetStreamingManager();
    return manager->GetStorageTracker().GetUnit(manager->GetPathId(path));
}

// Gives an empty reference for a record that another provider opened.
Storage::StorageUnitRef StorageUnitForStream(File::StreamRecord* stream) {
    Extension* ext = ExtensionOf(stream);
    return ext ? ext->unit : Storage::StorageUnitRef();
}

}  // namespace Corvane::Streaming
