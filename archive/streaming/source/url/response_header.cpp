/*
 * Reads a response's header lines and decides, at the end of each block, whether the transfer goes
 * on. Line keeps the Content-Range value of the current block and reports the blank line; End then
 * weighs that value against the status, redirect and length it is given. Interim answers and
 * followed redirects get the default verdict, so reading goes on with the next block.
 */
#include "response_header.h"

#include <cstdio>

#include "streaming/url_client.h"
#include "../storage/storage_io.h"

namespace Corvane::URL {

namespace {

using Storage::StartsWithNoCase;

std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

HeaderVerdict Stop(HeaderVerdict verdict, std::int32_t result) {
    verdict.stop = true;
    verdict.result = result;
    return verdict;
}

}  // namespace

// For a request of 100 to 199, "bytes 100-149/500" matches, since an answer may end early, but
// "bytes 90-199/500" does not.
bool ContentRangeMatches(const std::string& value, std::int64_t first, std::int64_t last) {
    long long a = -1, b = -1;
    if (std::sscanf(value.c_str(), "bytes %lld-%lld", &a, &b) != 2) return false;
    return a == first && b >= a && b <= last;
}

bool ResponseHeaderReader::Line(std::string_view line) {
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new status line starts a new block, so a redirect's range cannot vouch for the final
        // answer.
        contentRange_.clear();
        return false;
    }
    if (StartsWithNoCase(line, "content-range:")) {
        contentRange_ = Trim(line.substr(14));
        return false;
    }
    return line == "\r\n" || line == "\n";
}

HeaderVerdict ResponseHeaderReader::End(const ResponseFacts& facts) const {
    HeaderVerdict verdict;
    const long status = facts.status;
    if (status < 200) return verdict;  // an interim answer
    if (facts.redirected && status >= 300 && status < 400 && status != 304) return verdict;  // followed
    verdict.reportStatus = true;
    switch (status) {
    case 304: return Stop(verdict, kResultNotModified);
    case 400: return Stop(verdict, kResultBadRequest);
    case 403: return Stop(verdict, kResultForbidden);
    case 404: return Stop(verdict, kResultNotFound);
    default: break;
    }
    if (status > 299) return Stop(verdict, kResultFailure);
    // A ranged request is answered by exactly that range; a whole resource is
    // the range only when the range starts at 0.
    if (rangeSet_) {
        // A 206 without a readable Content-Range fails, and so does a 204, even from 0.
        const bool good = status == 206 ? ContentRangeMatches(contentRange_, first_, last_) : (status == 200 && first_ == 0);
        if (!good) return Stop(verdict, kResultFailure);
    }
    // Set before the head-only stop, so that a request without a body still learns the length.
    if (facts.contentLength >= 0) verdict.announcedLength = facts.contentLength;
    // The head was all that was asked for.
    if (!wantsBody_) return Stop(verdict, kResultSuccess);
    return verdict;
}

}  // namespace Corvane::URL
