#include "util/log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/contract.h"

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
    (void)file;
    (void)line;
    std::string text;
    const LogArg* arg = args.begin();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        if (p[1] == '%') {
            text += '%';
            ++p;
            continue;
        }
        // A conversion runs to one of the letters s, d, x, f.
        const char* q = p + 1;
        while (*q && *q != 's' && *q != 'd' && *q != 'x' && *q != 'f')
            ++q;
        const char conv = *q;
        if (!conv) {
            text += p;
            break;
        }
        if (arg == args.end()) {
            text.append(p, q + 1);
        } else {
            char num[32];
            if (arg->kind == LogArg::TEXT) {
                text += arg->text ? arg->text : "(null)";
            } else if (arg->kind == LogArg::SIGNED) {
                if (conv == 'x')
                    std::snprintf(num, sizeof(num), "%" PRIx64, static_cast<uint64_t>(arg->s));
                else
                    std::snprintf(num, sizeof(num), "%" PRId64, arg->s);
                text += num;
            } else {
                std::snprintf(num, sizeof(num), conv == 'x' ? "%" PRIx64 : "%" PRIu64, arg->u);
                text += num;
            }
            ++arg;
        }
        p = q;
    }
    std::lock_guard<std::mutex> hold(ObserverLock());
    if (Observer())
        Observer()(level, category, text);
}

void ContractFailed(const char* expression, const char* file, int line)
{
    std::fprintf(stderr, "contract failed: %s (%s:%d)\n", expression, file, line);
}

}  // namespace internal
}  // namespace vaxo
