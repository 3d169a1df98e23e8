#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo {

// Result of every fallible operation of the content library; nothing throws.
enum Error : int32_t {
    E_CANCEL = -1,
    E_SUCCESS = 0,
    E_FAILURE = 1,
    E_INVALID_ARGUMENT = 2,
    E_UNSUPPORTED_QUERY_TYPE = 3,
    E_INVALID_KEY_FORMAT = 4,
    E_NOT_FOUND = 5,
    E_NOT_AVAILABLE = 6,
    E_EXISTS = 7,
    E_DELETED = 8,
    E_IS_DIRECTORY = 9,
    E_NOT_DIRECTORY = 10,
    E_END = 11,
    E_ACCESS_DENIED = 12,
    E_INSUFFICIENT_CAPACITY = 13,
    E_DISK_FULL = 14,
    E_IO_ERROR = 15,
    E_DATA_ERROR = 16,
    E_INTERNAL_DATA_ERROR = 17,
    E_MISSING_CRYPTKEY = 18,
    E_INVALID_KESTRELKEY = 19,
    E_NOT_VERIFIED = 20,
    E_NOT_ALIGNED = 21,
    E_ASYNC = 22,
    E_INVALID_PATH = 23,
    E_ROLLBACK = 24,
    E_STORAGE_INIT = 25,
    E_INVALID_SEGMENT = 26,
    E_BUSY = 27,
};

// The code's name, or "<invalid>" for a value outside the enumeration.
const char* GetErrorName(Error error);

// A byte range of a file or buffer.
struct Span {
    uint64_t offset = 0;
    uint64_t size = 0;

    // Cuts the span at limit; an offset past the limit leaves size 0.
    Span ClampTo(uint64_t limit) const;
};

// Writes "{offset=%d,size=%d}" into buf (at least 64 bytes); returns its length.
size_t FormatSpan(char* buf, size_t bufSize, Span span);

}  // namespace vaxo
