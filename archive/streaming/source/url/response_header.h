#pragma once
// What the URL client makes of a response's header lines, as libcurl hands
// them on one at a time: the status line, the fields, and the blank line that
// ends each header block (interim answers and followed redirects have blocks
// of their own before the final one).

#include <cstdint>
#include <string>
#include <string_view>

namespace Corvane::URL {

// What libcurl reports of the response once a header block has ended.
struct ResponseFacts {
    long status = 0;
    // libcurl follows this answer to another URL.
    bool redirected = false;
    // The announced body length, -1 when none.
    std::int64_t contentLength = -1;
};

// The client's answer at the end of a header block.
struct HeaderVerdict {
    // The status is reported to the caller.
    bool reportStatus = false;
    // The announced body length, reported to the caller; -1: none.
    std::int64_t announcedLength = -1;
    // The transfer ends here with `result`; else the body follows.
    bool stop = false;
    std::int32_t result = -1;
};

class ResponseHeaderReader {
public:
    // A ranged request asked for [first, last]; one for the head alone wants no body.
    ResponseHeaderReader(bool rangeSet, std::int64_t first, std::int64_t last, bool wantsBody)
        : rangeSet_(rangeSet), first_(first), last_(last), wantsBody_(wantsBody) {}

    // True when the line is the blank line that ends a header block.
    bool Line(std::string_view line);
    // The verdict on the block just ended; `facts` must describe that block.
    HeaderVerdict End(const ResponseFacts& facts) const;

private:
    bool rangeSet_;
    std::int64_t first_, last_;
    bool wantsBody_;
    // The Content-Range value of the current block.
    std::string contentRange_;
};

// "bytes a-b/total" must start where the request did and end inside it.
bool ContentRangeMatches(const std::string& value, std::int64_t first, std::int64_t last);

}  // namespace Corvane::URL
