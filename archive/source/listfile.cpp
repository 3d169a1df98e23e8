// "(listfile)": the names of an archive's files, one per CR LF line, kept in
// a name store, and the name list built from it.

#include <algorithm>
#include <cstring>
#include <set>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "archive/file_api.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {

namespace {

std::unique_ptr<NamePoolBlock> NewBlock(std::uint32_t capacity)
{
    auto block = std::make_unique<NamePoolBlock>();
    block->data = std::make_unique<char[]>(capacity);
    block->capacity = capacity;
    block->freeBytes = capacity;
    return block;
}

// The chain's last link, where a new block goes.
std::unique_ptr<NamePoolBlock>* ChainEnd(ListfileNames* store)
{
    std::unique_ptr<NamePoolBlock>* end = &store->pool;
    while (*end) end = &(*end)->next;
    return end;
}

}  // namespace

ListfileNames::~ListfileNames() { FreePool(std::move(pool)); }

void FreePool(std::unique_ptr<NamePoolBlock> first)
{
    // Block by block, so a long chain never recurses through the destructors.
    while (first) first = std::move(first->next);
}

void SplitLines(ListfileNames* store, char* text, std::int64_t size)
{
    std::int64_t start = 0;
    for (std::int64_t i = 0; i < size; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        text[i] = '\0';
        if (i + 1 < size && text[i + 1] == '\n') text[++i] = '\0';
        store->names.push_back(text + start);
        start = i + 1;
    }
}

bool SetListfileText(ListfileNames* store, const char* text, std::int64_t size)
{
    store->names.clear();
    FreePool(std::move(store->pool));
    const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(size, 0, 0xFFFFFFFF));
    store->pool = NewBlock(n);
    if (n) std::memcpy(store->pool->data.get(), text, n);
    store->pool->freeBytes = 0;
    SplitLines(store, store->pool->data.get(), n);
    return true;
}

const char* AddName(ListfileNames* store, const char* name)
{
    const std::size_t length = std::strlen(name);
    // Each copy takes its zero as well, and a block never fills to its last byte.
    if (length + 1 >= kNamePoolBlockSize) return nullptr;
    if (!store->pool) store->pool = NewBlock(kNamePoolBlockSize);
    NamePoolBlock* block = store->pool.get();
    while (block && block->freeBytes <= length + 1) {
        if (!block->next) block->next = NewBlock(kNamePoolBlockSize);
        block = block->next.get();
    }
    char* copy = block->data.get() + (block->capacity - block->freeBytes);
    std::memcpy(copy, name, length);
    block->freeBytes -= static_cast<std::uint32_t>(length + 1);
    store->names.push_back(copy);
    return copy;
}

bool LoadListfile(ListfileNames* store, std::uint64_t archiveHandle)
{
    FileRef* file = nullptr;
    const int opened = RklFileOpenFile(kListfileName, archiveHandle, kFileOpenIgnoreAvailability, &file);
    // Only the archive's own listfile names its files; a loose one does not.
    if (opened != 1) {
        RklFileCloseFile(file);
        return false;
    }
    const std::uint64_t size = RklFileGetFileSize(file);
    const Archive* holder = (*file)->archive;
    // Names are at most 259 bytes and a line end: a bigger listfile is damage,
    // and its stated size is not worth a block.
    if (size >= 0xFFFFFFFFu || size > (std::uint64_t{holder ? BlockCount(holder) : 0} + 1) * 261) {
        RklFileCloseFile(file);
        return false;
    }
    auto block = NewBlock(static_cast<std::uint32_t>(size));
    std::uint32_t got = 0;
    const bool read = size == 0 || (RklFileReadFile(file, block->data.get(), block->capacity, &got) && got == size);
    RklFileCloseFile(file);
    // A block half filled by a failed read is dropped: names added later
    // would end in its stray bytes instead of zeros.
    if (!read) return false;
    block->freeBytes = 0;
    char* text = block->data.get();
    *ChainEnd(store) = std::move(block);
    SplitLines(store, text, static_cast<std::int64_t>(size));
    return true;
}

namespace {

struct CheckRecord {
    std::uint32_t hashA, hashB, blockIndex;
    bool matched;
};

bool IsPatchMetadata(const char* name) { return std::strcmp(String::GetFileName(name), kPatchMetadataName) == 0; }

// The store's names in order, each marked special or not; the special names
// the listfile did not hold come at the end.
class NameIterator {
public:
    explicit NameIterator(const std::vector<const char*>& names)
        : names_(names), pending_{kListfileName, kAttributesName, kSignatureName}
    {
    }
    bool Next(const char** name, bool* special)
    {
        if (at_ < names_.size()) {
            *name = names_[at_++];
            const auto it = std::find_if(pending_.begin(), pending_.end(),
                                         [&](const char* s) { return std::strcmp(s, *name) == 0; });
            *special = it != pending_.end();
            if (*special)
                pending_.erase(it);
            else
                *special = IsPatchMetadata(*name);
            return true;
        }
        if (pending_.empty()) return false;
        *name = pending_.back();
        pending_.pop_back();
        *special = true;
        return true;
    }

private:
    const std::vector<const char*>& names_;
    std::size_t at_ = 0;
    std::vector<const char*> pending_;
};

const std::vector<const char*>& StoreNames(const Archive* a)
{
    static const std::vector<const char*> kNone;
    return a->listfileNames ? a->listfileNames->names : kNone;
}

}  // namespace

void BuildNameListFromHashEntryTable(Archive* a)
{
    a->nameList.clear();
    NameIterator names(StoreNames(a));
    const char* name = nullptr;
    bool special = false;
    while (names.Next(&name, &special))
        if (!special) a->nameList.push_back({name, FindBlockIndex(a, name)});
    a->listfileComplete = true;
}

void BuildNameList(Archive* a)
{
    std::vector<CheckRecord> records;
    for (const auto& e : a->hashTable)
        if (e.blockIndex < kSlotDeleted) records.push_back({e.hashA, e.hashB, e.blockIndex, false});
    auto less = [](const CheckRecord& x, const CheckRecord& y) {
        return x.hashB != y.hashB ? x.hashB < y.hashB : x.hashA < y.hashA;
    };
    std::sort(records.begin(), records.end(), less);
    std::size_t unmatched = records.size();
    a->nameList.clear();
    a->nameList.reserve(4);
    auto match = [&](const char* name, bool special) {
        const CheckRecord key{RklHashName(name, kHashCheckA), RklHashName(name, kHashCheckB), 0, false};
        auto it = std::lower_bound(records.begin(), records.end(), key, less);
        if (it == records.end() || it->hashA != key.hashA || it->hashB != key.hashB) {
            if (!special) DebugOutput("Listfile references unknown file \"%s\"!\n", name);
            return;
        }
        a->nameList.push_back({name, special ? kSlotEmpty : it->blockIndex});
        for (; it != records.end() && it->hashA == key.hashA && it->hashB == key.hashB; ++it)
            if (!it->matched) {
                it->matched = true;
                --unmatched;
            }
    };
    for (const char* special : {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName})
        match(special, true);
    for (const char* name : StoreNames(a)) match(name, false);
    std::stable_sort(a->nameList.begin(), a->nameList.end(), [](const NameItem& x, const NameItem& y) {
        const int c = Corvane::String::CompareNoCase(x.name.c_str(), y.name.c_str());
        return c != 0 ? c < 0 : x.blockIndex < y.blockIndex;
    });
    a->listfileComplete = unmatched == 0;
    if (!a->listfileComplete) DebugOutput("Archive \"%s\" has an incomplete listfile!\n", a->path.c_str());
}

bool AcquireListfile(Archive* a)
{
    std::lock_guard guard(a->lock);
    if (a->listfileAcquires++ < 1) {
        InitializeTables(a);
        // Loaded once: a later acquire builds the list again from the store.
        if (!a->listfileNames) {
            a->listfileNames = std::make_unique<ListfileNames>();
            LoadListfile(a->listfileNames.get(), a->handle);
        }
        if (a->hashTable.empty() && a->hashEntryTable)
            BuildNameListFromHashEntryTable(a);
        else
            BuildNameList(a);
    }
    return a->listfileComplete;
}

void ReleaseListfile(Archive* a)
{
    std::lock_guard guard(a->lock);
    if (a->listfileAcquires > 0) --a->listfileAcquires;
    if (a->listfileAcquires < 1) {
        a->nameList.clear();
        a->listfileComplete = false;
    }
}

void AddListedName(Archive* a, const char* name, std::uint32_t blockIndex)
{
    const char* stored = a->listfileNames ? AddName(a->listfileNames.get(), name) : nullptr;
    a->nameList.push_back({stored ? stored : name, blockIndex});
}

}  // namespace Corvane::Rikkal
