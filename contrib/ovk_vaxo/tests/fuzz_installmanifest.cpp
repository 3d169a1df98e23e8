// Binary install manifests and a tag query over them, from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/vaxo/taggedmanifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vaxo::InstallManifest m;
    if (m.Parse(data, size) == 0)
        return 0;
    std::vector<uint8_t> bits;
    std::string query;
    for (const vaxo::Tag& t : m.GetTags().GetTags()) {
        query += t.name;
        query += t.id % 2 ? ":" : " ";
    }
    m.QueryEntries(bits, query);
    for (const vaxo::InstallEntry& e : m.Entries())
        m.GetEntryTagsText(e);
    return 0;
}
