#pragma once
// The base library's channel log: printf-style lines to named text files,
// grouped in channels that set the open mode, headers, time stamps and how
// long a file stays open. A housekeeping thread closes files that have been
// open or idle too long; the next line reopens them.

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Corvane::Log {

struct Channel {
    const char* mode = nullptr;           // "a" or "w"
    std::string (*firstHeader)() = nullptr;
    std::string (*dayHeader)() = nullptr;
    bool muted = false;
    bool noTimeStamp = false;
    std::uint32_t maxOpenMs = 0;
    std::uint32_t maxIdleMs = 0;
    std::string folder;
};

bool Printf(std::uint32_t channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool VPrintf(std::uint32_t channel, const char* fileName, const char* format, va_list args);
bool IsChannelEnabled(std::uint32_t channel);
// Changes a channel's settings (made on demand); false after shut-down.
bool ConfigureChannel(std::uint32_t channel, const Channel& settings);
void SetChannelMuted(std::uint32_t channel, bool muted);
void CloseExpiredFiles(bool force);
void Shutdown();

std::string StartHeader();
std::string DateHeader();

// The clock in milliseconds (the base library's clock by default); tests
// replace it so no test waits for the limits.
void SetClock(std::uint64_t (*nowMs)());
// Open files now (tests).
int OpenFileCount();

}  // namespace Corvane::Log
