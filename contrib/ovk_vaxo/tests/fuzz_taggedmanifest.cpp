// The text form of a tagged manifest (a PSV header with tag definitions and
// rows with tag lists) from arbitrary text, then a tag query over it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "util/vaxo/taggedmanifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vaxo::InstallManifest manifest;
    if (!manifest.LoadPSV(in))
        return 0;
    std::string query;
    for (const vaxo::Tag& t : manifest.GetTags().GetTags()) {
        query += t.name;
        query += t.id % 3 == 0 ? "?" : (t.id % 3 == 1 ? ":" : " ");
    }
    std::vector<uint8_t> bits;
    manifest.QueryEntries(bits, query);
    for (const vaxo::InstallEntry& e : manifest.Entries())
        manifest.GetEntryTagsText(e);
    return 0;
}
