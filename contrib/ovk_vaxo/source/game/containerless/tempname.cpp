/*
 * Builds and parses the dotted names under which an update keeps files beside their targets.
 * Making a name joins the target path, a process-wide counter and a fixed tail holding the process
 * id. Recognising works backwards from the tail, and the split reuses that scan to recover the
 * target path and counter. Nothing here touches the disk.
 */
#include "tempname.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <platform/process.h>

#include "util/contract.h"

namespace vaxo {

namespace {

// The leading dot keeps process ids apart in the tail comparison: ".77.temp" does not match a name
// ending in ".177.temp".
const std::string& ProcessPart()
{
    static const std::string part = "." + std::to_string(platform::process::CurrentProcessId());
    return part;
}

const std::string& Extension()
{
    static const std::string extension = ProcessPart() + ".temp";
    return extension;
}

const std::string& ParkedExtension()
{
    static const std::string extension = ProcessPart() + ".old";
    return extension;
}

// Shared by every update in the process.
std::atomic<unsigned> g_counter{0};

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first, or the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string MakeName(const std::string& path, const std::string& extension)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The atomic increment gives concurrent callers different numbers; with counter 1 and process
    // 77, "data/a.txt" becomes "data/.a.txt.1.77.temp".
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + std::to_string(++g_counter) + extension;
}

// The position of the dot that ends the file name part ("." digits "." digits
// before the tail), or npos.
size_t NameEnd(const std::string& path, const char* tail)
{
    const size_t tailSize = std::strlen(tail);
    if (path.size() < 4 + tailSize || !EndsWith(path, tail))
        return std::string::npos;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path[nameStart] != '.')
        return std::string::npos;
    // Backwards from before the tail: digits and dots only, up to the second dot.
    int dots = 0;
    // Scanning from the end lets the file name itself hold dots and digits: ".a.txt.12.77.temp"
    // meets the dot at 9, then returns the one at 6.
    for (size_t i = path.size() - tailSize; i > nameStart;) {
        --i;
        const char c = path[i];
        if (c == '.') {
            if (++dots == 2)
                return i;
        } else if (c < '0' || c > '9') {
            return std::string::npos;
        }
    }
    return std::string::npos;
}

}  // namespace

std::string MakeTempName(const std::string& path)
{
    return MakeName(path, Extension());
}

std::string MakeParkedName(const std::string& path)
{
    return MakeName(path, ParkedExtension());
}

bool IsTempName(const std::string& path)
{
    return path.size() >= 9 && NameEnd(path, ".temp") != std::string::npos;
}

bool IsParkedName(const std::string& path)
{
    return NameEnd(path, ".old") != std::string::npos;
}

bool IsOwnTempName(const std::string& path)
{
    VAXO_CHECK(!Extension().empty(), "!s_tempExtension.empty()");
    return EndsWith(path, Extension());
}

bool IsOwnParkedName(const std::string& path)
{
    return EndsWith(path, ParkedExtension());
}

// On false, neither output is written.
bool SplitTempName(const std::string& path, std::string* finalPath, unsigned long long* counter)
{
    size_t end = NameEnd(path, ".temp");
    if (end == std::string::npos)
        end = NameEnd(path, ".old");
    if (end == std::string::npos)
        return false;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // ".<name>" must leave a name.
    if (end <= nameStart + 1)
        return false;
    *finalPath = path.substr(0, nameStart) + path.substr(nameStart + 1, end - nameStart - 1);
    // The conversion stops at the dot before the process id, so ".a.txt.12.77.temp" yields 12.
    const size_t digits = end + 1;
    *counter = std::strtoull(path.c_str() + digits, nullptr, 10);
    return true;
}

}  // namespace vaxo
