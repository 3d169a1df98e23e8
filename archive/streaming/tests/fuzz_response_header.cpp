// The URL client's reading of response header lines, handed on one line at a
// time as libcurl does, with the status, redirect and length libcurl would
// report chosen by the input too. Whatever the lines, a ranged request goes
// on to a body only when its block's Content-Range starts at the range's
// first byte and ends inside it (or a whole resource answers a range from 0),
// and a decided result is one of the client's.
//
// Input: flags (bit 0 ranged, bit 1 wants the body, bit 2 redirected), status
// (u16 LE, modulo 600), first (u32 LE), range length - 1 (u16 LE), announced
// length (i32 LE, negative: none), then the header lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "streaming/url_client.h"
#include "../source/url/response_header.h"

namespace {

namespace url = Corvane::URL;

std::uint64_t Le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// "bytes A-B..." after the field name and blanks, read here on its own.
bool RangeOf(std::string_view line, long long* a, long long* b) {
    line.remove_prefix(14);
    std::string value(line);
    const char* p = value.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (strncmp(p, "bytes", 5) != 0) return false;
    p += 5;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    char* end = nullptr;
    *a = std::strtoll(p, &end, 10);
    if (end == p || *end != '-') return false;
    p = end + 1;
    *b = std::strtoll(p, &end, 10);
    return end != p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 13) return 0;
    const bool ranged = data[0] & 1, wantsBody = data[0] & 2;
    url::ResponseFacts facts;
    facts.redirected = data[0] & 4;
    facts.status = static_cast<long>(Le(data + 1, 2) % 600);
    const std::int64_t first = static_cast<std::int64_t>(Le(data + 3, 4));
    const std::int64_t last = first + static_cast<std::int64_t>(Le(data + 7, 2));
    facts.contentLength = static_cast<std::int32_t>(Le(data + 9, 4));
    if (facts.contentLength < 0) facts.contentLength = -1;

    url::ResponseHeaderReader reader(ranged, first, last, wantsBody);
    const std::string_view text(reinterpret_cast<const char*>(data + 13), size - 13);
    bool rangeGood = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
        at += line.size();
        if (line.size() >= 5 && strncasecmp(line.data(), "HTTP/", 5) == 0) rangeGood = false;
        if (line.size() >= 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
            long long a = 0, b = 0;
            rangeGood = RangeOf(line, &a, &b) && a == first && b >= a && b <= last;
        }
        if (!reader.Line(line)) continue;
        const url::HeaderVerdict verdict = reader.End(facts);
        const long status = facts.status;
        const bool passed = status < 200 || (facts.redirected && status >= 300 && status < 400 && status != 304);
        if (verdict.reportStatus == passed) std::abort();
        if (passed) {
            if (verdict.stop || verdict.announcedLength >= 0) std::abort();
            rangeGood = false;
            continue;
        }
        const bool success = status >= 200 && status <= 299 &&
                             (!ranged || (status == 206 ? rangeGood : (status == 200 && first == 0)));
        if (!success) {
            if (!verdict.stop || verdict.result == url::kResultSuccess || verdict.announcedLength >= 0) std::abort();
            switch (verdict.result) {
            case url::kResultFailure:
            case url::kResultNotFound:
            case url::kResultNotModified:
            case url::kResultForbidden:
            case url::kResultBadRequest: break;
            default: std::abort();
            }
            return 0;
        }
        if (verdict.announcedLength != facts.contentLength) std::abort();
        if (verdict.stop != !wantsBody || (verdict.stop && verdict.result != url::kResultSuccess)) std::abort();
        return 0;
    }
    return 0;
}
