/*
 * Turns error codes and byte ranges into text, and cuts byte ranges down to a limit.
 */
#include "game/vaxo/error.h"

#include <cstdio>
#include <cinttypes>

namespace vaxo {

const char* GetErrorName(Error error)
{
    // Entries follow the numeric order of the codes starting at -1, so E_CANCEL is -1, E_SUCCESS
    // is 0 and E_BUSY is 27; a new code must go in at its matching place.
    static const char* const names[] = {
        "E_CANCEL", "E_SUCCESS", "E_FAILURE", "E_INVALID_ARGUMENT", "E_UNSUPPORTED_QUERY_TYPE",
        "E_INVALID_KEY_FORMAT", "E_NOT_FOUND", "E_NOT_AVAILABLE", "E_EXISTS", "E_DELETED",
        "E_IS_DIRECTORY", "E_NOT_DIRECTORY", "E_END", "E_ACCESS_DENIED", "E_INSUFFICIENT_CAPACITY",
        "E_DISK_FULL", "E_IO_ERROR", "E_DATA_ERROR", "E_INTERNAL_DATA_ERROR", "E_MISSING_CRYPTKEY",
        "E_INVALID_KESTRELKEY", "E_NOT_VERIFIED", "E_NOT_ALIGNED", "E_ASYNC", "E_INVALID_PATH",
        "E_ROLLBACK", "E_STORAGE_INIT", "E_INVALID_SEGMENT", "E_BUSY",
    };
    const int32_t index = static_cast<int32_t>(error) + 1;
    if (index < 0 || index >= static_cast<int32_t>(sizeof(names) / sizeof(names[0])))
        return "<invalid>";
    return names[index];
}

// An offset past the limit is kept, with size 0. Comparing size with limit - offset avoids an
// overflow in offset + size: offset 100, size 50 and limit 120 give size 20.
Span Span::ClampTo(uint64_t limit) const
{
    Span out{offset, 0};
    if (offset <= limit)
        out.size = size < limit - offset ? size : limit - offset;
    return out;
}

// Returns the length of the whole text without its terminator, which is bufSize or more when the
// text was cut.
size_t FormatSpan(char* buf, size_t bufSize, Span span)
{
    const int n = std::snprintf(buf, bufSize, "{offset=%" PRIu64 ",size=%" PRIu64 "}", span.offset, span.size);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace vaxo
