#include "tempname.h"

#include <atomic>
#include <cstring>

#include <platform/process.h>

#include "util/contract.h"

namespace vaxo {

namespace {

const std::string& Extension()
{
    static const std::string extension = "." + std::to_string(platform::process::CurrentProcessId()) + ".temp";
    return extension;
}

// Shared by every update in the process.
std::atomic<unsigned> g_counter{0};

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string MakeTempName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + std::to_string(++g_counter) +
           Extension();
}

bool IsTempName(const std::string& path)
{
    if (path.size() < 9 || !EndsWith(path, ".temp"))
        return false;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path[nameStart] != '.')
        return false;
    // Backwards from before ".temp": digits and dots only, up to the second dot.
    int dots = 0;
    for (size_t i = path.size() - 5; i > nameStart;) {
        --i;
        const char c = path[i];
        if (c == '.') {
            if (++dots == 2)
                return true;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return false;
}

bool IsOwnTempName(const std::string& path)
{
    VAXO_CHECK(!Extension().empty(), "!s_tempExtension.empty()");
    return EndsWith(path, Extension());
}

}  // namespace vaxo
