// Build and CDN configurations from arbitrary text.
#include <cstddef>
#include <cstdint>

#include "game/vaxo/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input has no guaranteed terminating zero, so size is the only bound both parsers get.
    const char* text = reinterpret_cast<const char*>(data);
    vaxo::BuildConfig build;
    build.Parse(text, size, vaxo::Key());
    vaxo::CdnConfig cdn;
    cdn.Parse(text, size, vaxo::Key());
    return 0;
}
