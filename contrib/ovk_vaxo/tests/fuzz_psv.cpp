// The three info tables read from arbitrary text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "game/vaxo/info.h"

// Each table gets its own stream over the shared copy of the input, since a stream already read to
// its end would leave the next table nothing to parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(text);
        vaxo::CDNInfo t;
        t.Load(in);
    }
    {
        std::istringstream in(text);
        vaxo::VersionInfo t;
        t.Load(in);
    }
    {
        std::istringstream in(text);
        vaxo::InstallationInfo t;
        if (t.Load(in))
            t.Find(nullptr);
    }
    return 0;
}
