#pragma once
// Log lines and contract checks of the network library, over the library log:
// printf-style lines with a level, a category and their source position.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "ovk/base/log.h"

namespace ovk {

void NetLog(int level, const char* category, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// A key=value report on the "analytic" channel.
void NetAnalytic(int level, const char* text);

// A key=value record on the "analytic" channel in a 4096-byte buffer: the
// header (source and line from warnings on), then the kind, which holds one
// "%s" per field, each field written as "|key=value".
using RecordField = std::pair<const char*, std::string>;
void SendKeyValueRecord(uint32_t level, const char* subsystem, const char* kind, const char* file, int line,
                        std::initializer_list<RecordField> fields);
// An unsigned field value: all ones reads "ULONGLONG_MAX".
std::string RecordUInt64(uint64_t value);

// A broken promise of a caller, handed to the process-wide assertion hook.
void NetAssertFailed(const char* expression, const char* file, int line);

} // namespace ovk

#define OVK_LOG(level, category, ...) ::ovk::NetLog((level), (category), __FILE__, __LINE__, __VA_ARGS__)
#define OVK_ASSERT(expr) ((expr) ? (void)0 : ::ovk::NetAssertFailed(#expr, __FILE__, __LINE__))
