// "(listfile)": the names of an archive's files, one per CR LF line, and the
// name list built from it.

#include <algorithm>
#include "base/text/string.h"

#include "archive/archive.h"
#include "archive/file_api.h"

namespace Corvane::Rikkal {

void SplitLines(const char* text, std::size_t size, std::vector<std::string>* names)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        names->emplace_back(text + start, i - start);
        if (i + 1 < size && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
}

namespace {

bool LoadListfile(Archive* a)
{
    a->listfileNames.clear();
    FileRef* file = nullptr;
    if (RklFileOpenFileEx(kListfileName, nullptr, a->handle, kFileOpenIgnoreAvailability, &file) != 1) return false;
    const std::uint64_t size = RklFileGetFileSize(file);
    // Names are at most 259 bytes and a line end: a bigger listfile is damage.
    if (size > (std::uint64_t{BlockCount(a)} + 1) * 261) {
        RklFileCloseFile(file);
        return false;
    }
    std::string text(size, '\0');
    std::uint32_t got = 0;
    const bool ok = size == 0 || (size < 0xFFFFFFFFu &&
                                  RklFileReadFile(file, text.data(), static_cast<std::uint32_t>(size), &got) &&
                                  got == size);
    RklFileCloseFile(file);
    if (ok) SplitLines(text.data(), text.size(), &a->listfileNames);
    return ok;
}

struct CheckRecord {
    std::uint32_t hashA, hashB, blockIndex;
    bool matched;
};

}  // namespace

void BuildNameList(Archive* a)
{
    if (a->hashTable.empty()) {
        // Compact tables: each listed name with whatever the hash entry table finds.
        a->nameList.clear();
        for (const auto& name : a->listfileNames) a->nameList.push_back({name, FindBlockIndex(a, name.c_str())});
        a->listfileComplete = true;
        return;
    }
    std::vector<CheckRecord> records;
    for (const auto& e : a->hashTable)
        if (e.blockIndex < kSlotDeleted) records.push_back({e.hashA, e.hashB, e.blockIndex, false});
    auto less = [](const CheckRecord& x, const CheckRecord& y) {
        return x.hashB != y.hashB ? x.hashB < y.hashB : x.hashA < y.hashA;
    };
    std::sort(records.begin(), records.end(), less);
    std::size_t unmatched = records.size();
    a->nameList.clear();
    auto match = [&](const std::string& name, bool special) {
        const CheckRecord key{RklHashName(name.c_str(), kHashCheckA), RklHashName(name.c_str(), kHashCheckB), 0, false};
        auto it = std::lower_bound(records.begin(), records.end(), key, less);
        if (it == records.end() || it->hashA != key.hashA || it->hashB != key.hashB) {
            if (!special) DebugOutput("Listfile references unknown file \"%s\"!\n", name.c_str());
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
    for (const auto& name : a->listfileNames) match(name, false);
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
    if (a->listfileAcquires++ == 0 && !a->listfileLoaded) {
        InitializeTables(a);
        LoadListfile(a);
        BuildNameList(a);
        a->listfileLoaded = true;
    }
    return a->listfileComplete;
}

void ReleaseListfile(Archive* a)
{
    std::lock_guard guard(a->lock);
    if (a->listfileAcquires > 0) --a->listfileAcquires;
}

}  // namespace Corvane::Rikkal
