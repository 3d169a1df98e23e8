// Patch manifests from arbitrary bytes, named by the MD5 of their header as a
// publisher names them, so the reader gets past the key check; the block
// walk and the patch look-up then run over the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ovk/base/md5.h>

#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/memorybufferhandler.h"

namespace {

// The header's length from its own fields; 0 when they do not give one.
size_t HeaderSize(const uint8_t* h, size_t size)
{
    if (size < 10)
        return 0;
    size_t extended = 0;
    if (h[9] & 2) {
        const size_t fixed = 10 + h[3] + h[4] + 9;
        if (size < fixed)
            return 0;
        extended = fixed - 10 + h[fixed - 1];
    }
    return 10 + extended + (size_t{h[7]} << 8 | h[8]) * (h[3] + 20u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t header = std::min(HeaderSize(data, size), size);
    uint8_t digest[16];
    ovk::Md5Digest(digest, data, header);
    auto* copy = new uint8_t[size ? size : 1]();
    if (size)
        std::memcpy(copy, data, size);
    vaxo::IQueryHandler* handler = new vaxo::MemoryBufferHandler(copy, size);
    handler->AddRef();
    {
        auto manifest = vaxo::ClientPatchManifest::Load(handler, vaxo::Key(digest, 16));
        if (manifest) {
            vaxo::Key target;
            vaxo::Key source;
            int sets = 0;
            for (auto it = manifest->begin(); !it.AtEnd() && sets < 4096; it.Next(), ++sets) {
                target = it.Current().targetCKey;
                if (!it.Current().patches.empty())
                    source = it.Current().patches.back().sourceKey;
            }
            vaxo::ClientPatchManifest::PatchEntry entry;
            manifest->FindPatch(target, source, &entry);
        }
    }
    handler->Release();
    return 0;
}
