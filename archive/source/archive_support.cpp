#include <cstdarg>
#include <cstdio>

#include "archive/archive.h"
#include "base/file/file.h"
#include "base/memory/memory.h"

namespace Corvane::Rikkal {

void DebugOutput(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
}

void SetArchiveError(std::uint32_t code, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    File::SetErrorMessage(code, text, 4);
}

GlobalConfig& GetGlobalConfig()
{
    static GlobalConfig config = [] {
        GlobalConfig c;
        char folder[4096];
        if (Process::GetModuleDirectory(folder, sizeof folder)) c.baseFolder = folder;
        return c;
    }();
    return config;
}

std::mutex& GetGlobalLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace Corvane::Rikkal
