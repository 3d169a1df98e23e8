// Path normalisation and joins over arbitrary text; a join must never leave its base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/vaxo/path.h"
#include "game/vaxo/pathops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::string copy = text;
    copy.push_back('\0');
    vaxo::PathOps::Normalize(copy.data(), (size & 1) != 0);
    char out[vaxo::PathOps::MAX_PATH_LENGTH + 1];
    const char base[] = "/install/root";
    if (const char* joined = vaxo::PathOps::Combine(out, base, text.c_str())) {
        if (std::strncmp(joined, base, sizeof(base) - 1) != 0)
            std::abort();
        const char next = joined[sizeof(base) - 1];
        if (next != '\0' && next != '/')
            std::abort();
    }
    vaxo::PathOps::IsSafeRelativeName(text.data(), text.size());
    // A valid path prints to a text that parses back to the same text.
    const vaxo::Path path(text.c_str());
    const std::string printed = path.ToStdString();
    if (path.IsValid() && vaxo::Path(printed.c_str()).ToStdString() != printed)
        std::abort();
    path.Join(path).ToStdString();
    return 0;
}
