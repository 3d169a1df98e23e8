/*
 * Wraps the file layer's error records and its reads and writes for the storage code. A caller
 * notes CurrentErrorDepth before an operation and then asks HasErrorCategorySince whether a
 * failure of some category was added.
 */
#include "storage_io.h"

#include <cstdarg>
#include <cstdio>

#include "base/error/error_record.h"

namespace Corvane::Storage {

void RecordError(std::uint32_t code, int category, const char* format, ...) {
    // Longer messages are cut to 1023 characters by vsnprintf.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    File::SetErrorMessage(code, text, category);
}

std::int32_t CurrentErrorDepth() {
    const Debug::ErrorRecord* head = File::GetLastErrorRecord();
    // With no records the depth is -1, so a first record at depth 0 counts as newer.
    return head ? head->depth : -1;
}

bool HasErrorCategorySince(std::int32_t sinceDepth, int category) {
    for (const Debug::ErrorRecord* r = File::GetLastErrorRecord(); r && r->depth > sinceDepth; r = r->next) {
        if (r->flag == static_cast<std::uint32_t>(category)) return true;
    }
    return false;
}

// Splits the count because one call takes 32 bits: 2.5 GiB goes as 1, 1 and 0.5 GiB. After a
// failure the buffer may be partly filled.
bool ReadExact(File::StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint64_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const auto chunk = static_cast<std::uint32_t>(count < (1u << 30) ? count : (1u << 30));
        if (!File::ReadAtExact(stream, out, offset, chunk)) return false;
        out += chunk;
        offset += chunk;
        count -= chunk;
    }
    return true;
}

bool WriteExact(File::StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint64_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        const auto chunk = static_cast<std::uint32_t>(count < (1u << 30) ? count : (1u << 30));
        if (!File::WriteBlock(stream, in, offset, chunk)) return false;
        in += chunk;
        offset += chunk;
        count -= chunk;
    }
    return true;
}

}  // namespace Corvane::Storage
