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

void AppendKeyHex(ovk::LogMessage& message, const Key& key)
{
    char buf[2 * Key::MAX_SIZE + 1];
    key.ToHex(buf);
    message.AppendString(buf);
}

void AppendKeyHex(ovk::LogMessage& message, const KeyRef& key)
{
    AppendKeyHex(message, Key(key));
}

void AppendError(ovk::LogMessage& message, Error error)
{
    message.AppendString(GetErrorName(error));
}

void AppendSpan(ovk::LogMessage& message, Span span)
{
    char buf[64];
    FormatSpan(buf, sizeof(buf), span);
    message.AppendString(buf);
}

namespace internal {

LogArg::LogArg(Span span) : kind(TEXT), text(buf)
{
    FormatSpan(buf, sizeof(buf), span);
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
