// Any "blobs" text is read or refused without a fault; a digest found in it
// matches only a body whose MD5 it spells out whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/vaxo_product.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string md5;
    if (Bootstrapper::ReadBlobsDigest(text, &md5) && Bootstrapper::BlobDigestMatches(md5, text) && md5.size() != 32) {
        __builtin_trap();
    }
    return 0;
}
