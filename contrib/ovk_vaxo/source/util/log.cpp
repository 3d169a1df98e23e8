#include "util/log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/contract.h"

#include <crv/assert.h>
#include <ovk/base/log.h>

namespace vaxo {

namespace {

std::mutex& ObserverLock()
{
    static std::mutex lock;
    return lock;
}

LogObserver& Observer()
{
    static LogObserver observer;
    return observer;
}

}  // namespace

void SetLogObserver(LogObserver observer)
{
    std::lock_guard<std::mutex> hold(ObserverLock());
    Observer() = std::move(observer);
}

namespace internal {

LogArg::LogArg(Span span) : kind(TEXT), text(buf)
{
    static_assert(sizeof(buf) >= 47, "");
    // A span's text needs up to 55 characters; keep it in the spare digits buffer
    // when it fits, else print the offset only.
    char tmp[64];
    const size_t n = FormatSpan(tmp, sizeof(tmp), span);
    const size_t keep = n < sizeof(buf) - 1 ? n : sizeof(buf) - 1;
    std::memcpy(buf, tmp, keep);
    buf[keep] = '\0';
}

void LogWrite(int level, const char* category, const char* file, int line, const char* format,
              std::initializer_list<LogArg> args)
{
    // The body first, so that observers see the text without the line header.
    char body[ovk::kLogMessageInlineSize];
    ovk::LogMessage m(static_cast<uint32_t>(level), category, format, body, sizeof(body));
    for (const LogArg& arg : args) {
        if (arg.kind == LogArg::TEXT)
            m.AppendString(arg.text);
        else if (arg.kind == LogArg::SIGNED)
            m.AppendSigned(arg.s);
        else
            m.AppendUnsigned(arg.u);
    }
    const char* text = m.Finish();
    ovk::LogMessage out(static_cast<uint32_t>(level), category, file, line, "%s");
    out.AppendString(text);
    out.Send();
    std::lock_guard<std::mutex> hold(ObserverLock());
    if (Observer())
        Observer()(level, category, text);
}

void ContractFailed(const char* expression, const char* file, int line)
{
    crv::report_assert("Assertion failed", expression, nullptr, file, line, nullptr);
}

}  // namespace internal
}  // namespace vaxo
