#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "game/vaxo/error.h"
#include "game/vaxo/key.h"
#include "util/vaxo/log.h"

namespace vaxo::internal {

// One argument of a log line, filling the next conversion of the format.
struct LogArg {
    enum Kind { TEXT, SIGNED, UNSIGNED };
    Kind kind;
    const char* text = nullptr;
    int64_t s = 0;
    uint64_t u = 0;
    char buf[64];  // key hex or a span's text

    LogArg(const char* t) : kind(TEXT), text(t) {}
    LogArg(const std::string& t) : kind(TEXT), text(t.c_str()) {}
    LogArg(int v) : kind(SIGNED), s(v) {}
    LogArg(long v) : kind(SIGNED), s(v) {}
    LogArg(unsigned v) : kind(UNSIGNED), u(v) {}
    LogArg(unsigned long v) : kind(UNSIGNED), u(v) {}
    LogArg(unsigned long long v) : kind(UNSIGNED), u(v) {}
    LogArg(bool v) : kind(TEXT), text(v ? "true" : "false") {}
    // Codes print by name, keys as lower-case hex.
    LogArg(Error e) : kind(TEXT), text(GetErrorName(e)) {}
    LogArg(const Key& k) : kind(TEXT), text(buf) { k.ToHex(buf); }
    LogArg(const KeyRef& r) : kind(TEXT), text(buf) { Key(r).ToHex(buf); }
    LogArg(Span span);
};

void LogWrite(int level, const char* category, const char* file, int line, const char* format,
              std::initializer_list<LogArg> args);

}  // namespace vaxo::internal

#define VAXO_LOG(level, category, ...) \
    ::vaxo::internal::LogWrite(level, category, __FILE__, __LINE__, __VA_ARGS__, {})
#define VAXO_LOGA(level, category, format, ...) \
    ::vaxo::internal::LogWrite(level, category, __FILE__, __LINE__, format, {__VA_ARGS__})
