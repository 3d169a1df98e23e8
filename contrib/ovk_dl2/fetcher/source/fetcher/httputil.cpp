/*
 * Splits and reads the head of an HTTP response held in a plain byte buffer. FindHTTPHeaderEnd
 * works on raw bytes, looking for the empty line and checking the status line; NormalizeHTTPHeader
 * then rewrites a head in place as zero-terminated lines, the form the field search expects.
 * Values found that way are terminated text, as the transfer-encoding and decimal parsers need.
 * Nothing here allocates: returned pointers lead into the caller's buffer or into static tables.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "async/log.h"
#include "fetcher/http.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Digits into a u32 that stops growing instead of wrapping.
const char* ReadSmallNumber(const char* p, const char* end, uint32_t* value)
{
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // After six digits the rest are dropped but still consumed: "1234567" gives 123456 with p
        // past the 7. The result stays at or below 999999, so an overlong status code cannot wrap
        // round into 100..599.
        if (v < 100000)
            v = v * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    *value = static_cast<uint32_t>(v);
    return p;
}

// Entries of names may point into text, so a copy of this object would still refer to its source;
// the one static instance in HTTPStatusName is not copied.
struct StatusNames {
    char text[600][12];
    const char* names[600];
    StatusNames()
    {
        static const struct {
            int code;
            const char* name;
        } named[] = {
            {0, "HTTP_NONE"},
            {100, "HTTP_100_Continue"},
            {200, "HTTP_200_OK"},
            {204, "HTTP_204_No_Content"},
            {206, "HTTP_206_Partial_Content"},
            {300, "HTTP_300_Multiple_Choices"},
            {301, "HTTP_301_Moved_Permanently"},
            {302, "HTTP_302_Found"},
            {303, "HTTP_303_See_Other"},
            {304, "HTTP_304_Not_Modified"},
            {305, "HTTP_305_Use_Proxy"},
            {307, "HTTP_307_Temporary_Redirect"},
            {400, "HTTP_400_Bad_Request"},
            {401, "HTTP_401_Unauthorized"},
            {403, "HTTP_403_Forbidden"},
            {404, "HTTP_404_Not_Found"},
            {416, "HTTP_416_Request_Range_Not_Satisfiable"},
            {500, "HTTP_500_Internal_Server_Error"},
            {502, "HTTP_502_Bad_Gateway"},
            {503, "HTTP_503_Service_Unavailable"},
            {504, "HTTP_504_Gateway_Timeout"},
            {505, "HTTP_505_HTTP_Version_Not_Supported"},
        };
        // Each slot first gets a numeric name, then the listed codes replace theirs: 418 stays
        // "HTTP_418", 404 ends as "HTTP_404_Not_Found". The longest numeric name takes 9 of the 12
        // bytes.
        for (int i = 0; i < 600; ++i) {
            snprintf(text[i], sizeof text[i], "HTTP_%d", i);
            names[i] = text[i];
        }
        for (const auto& n : named)
            names[n.code] = n.name;
    }
};

} // namespace

const char* HTTPStatusName(uint32_t code)
{
    // Built on the first call, once even if several threads arrive together, and only read after
    // that.
    static const StatusNames table;
    return code < 600 ? table.names[code] : nullptr;
}

HTTPTransferCoding ParseHTTPTransferCoding(const char* text)
{
    static const char* const words[] = {"chunked", "identity", "gzip", "compress", "deflate"};
    static const char* const names[] = {"HTTP_TRANSFER_CHUNKED", "HTTP_TRANSFER_IDENTITY", "HTTP_TRANSFER_GZIP",
                                        "HTTP_TRANSFER_COMPRESS", "HTTP_TRANSFER_DEFLATE"};
    if (!text)
        return HTTP_TRANSFER_UNKNOWN;
    // The index plus one is the enum value, so both arrays must keep the order of
    // HTTPTransferCoding: "gzip" is at index 2 and becomes 3. Header words match in any case, the
    // enum names only exactly.
    for (int i = 0; i < 5; ++i)
        if (CompareNoCase(text, words[i]) == 0 || strcmp(text, names[i]) == 0)
            return static_cast<HTTPTransferCoding>(i + 1);
    return HTTP_TRANSFER_UNKNOWN;
}

// Lists the codings in header order, at most four. One unknown or empty element, even after good
// ones, replaces the whole result by a single HTTP_TRANSFER_UNKNOWN and still returns true; false
// is kept for a fifth known coding.
bool ParseHTTPTransferEncoding(const char* value, HTTPTransferCoding codings[4], uint32_t* count)
{
    *count = 0;
    const char* p = value;
    for (;;) {
        while (IsSpace(*p))
            ++p;
        const char* token = p;
        while (*p && *p != ',' && !IsSpace(*p))
            ++p;
        size_t n = static_cast<size_t>(p - token);
        HTTPTransferCoding coding = HTTP_TRANSFER_UNKNOWN;
        // One byte is needed for the terminator, so tokens above 15 characters stay unknown.
        if (n < 16) {
            char word[16];
            memcpy(word, token, n);
            word[n] = 0;
            coding = ParseHTTPTransferCoding(word);
        }
        if (coding == HTTP_TRANSFER_UNKNOWN) {
            codings[0] = HTTP_TRANSFER_UNKNOWN;
            *count = 1;
            return true;
        }
        if (*count == 4)
            return false;
        codings[(*count)++] = coding;
        // Text between a word and the next comma is passed over: "gzip x, chunked" reads as gzip
        // and chunked.
        while (*p && *p != ',')
            ++p;
        if (*p == 0)
            return true;
        ++p;
    }
}

// Returns the length of the line with its line end, or 0 if it does not parse. On 0, version may
// already have been written; status is set only on success.
size_t ParseHTTPStatusLine(const char* bytes, size_t count, uint32_t version[2], uint32_t* status)
{
    // Fourteen bytes is the shortest line accepted: "HTTP/1.1 200 " and a newline.
    if (count < 14 || memcmp(bytes, "HTTP/", 5) != 0)
        return 0;
    const char* end = bytes + count;
    const char* p = bytes + 5;
    const char* start = p;
    p = ReadSmallNumber(p, end, &version[0]);
    if (p == start || p >= end || *p != '.')
        return 0;
    start = ++p;
    p = ReadSmallNumber(p, end, &version[1]);
    if (p == start || p >= end || !IsBlank(*p))
        return 0;
    while (p < end && IsBlank(*p))
        ++p;
    start = p;
    uint32_t code;
    p = ReadSmallNumber(p, end, &code);
    if (p == start || code < 100 || code > 599 || p >= end || !IsBlank(*p))
        return 0;
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    if (p >= end)
        return 0;
    if (*p == '\r')
        ++p;
    if (p < end && *p == '\n')
        ++p;
    *status = code;
    return static_cast<size_t>(p - bytes);
}

// Returns the length of the head with its empty line, 0 while that line has not arrived, or -1 if
// a complete head does not begin with a valid status line.
int64_t FindHTTPHeaderEnd(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != '\n')
            continue;
        size_t end = 0;
        if (i + 1 < count && bytes[i + 1] == '\n')
            end = i + 2;
        else if (i + 2 < count && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            end = i + 3;
        if (!end)
            continue;
        uint32_t version[2], status;
        if (ParseHTTPStatusLine(bytes, end, version, &status) == 0)
            return -1;
        return static_cast<int64_t>(end);
    }
    return 0;
}

// Reads at r and writes at w in one buffer; a step never writes more than it has read, so w cannot
// overtake r. "A: b\r\n\tc\r\n\r\n" becomes "A: b c" and two zero bytes, and the result is 8.
size_t NormalizeHTTPHeader(char* header, size_t length)
{
    size_t w = 0;
    size_t lineStart = 0;
    for (size_t r = 0; r < length; ++r) {
        char c = header[r];
        if (c != '\n') {
            header[w++] = c;
            continue;
        }
        while (w > lineStart && IsSpace(header[w - 1]))
            --w;
        if (w > lineStart && r + 1 < length && IsBlank(header[r + 1])) {
            // A folded continuation joins its line with one space.
            header[w++] = ' ';
            while (r + 1 < length && IsBlank(header[r + 1]))
                ++r;
            continue;
        }
        header[w++] = 0;
        lineStart = w;
    }
    // Never writes at or past length: callers that need the two closing
    // zero bytes of a header without its empty line leave room for them.
    if (w > lineStart && w < length)
        header[w++] = 0;
    while (w < length && !(w >= 2 && header[w - 1] == 0 && header[w - 2] == 0))
        header[w++] = 0;
    return w;
}

const char* FindHTTPHeaderField(const char* header, size_t length, const char* name)
{
    return FindNextHTTPHeaderField(header, length, name, nullptr);
}

// Passing the value returned before as after continues behind its line, which is how repeated
// fields are walked. Null, or a pointer outside the header, starts over below the status line.
const char* FindNextHTTPHeaderField(const char* header, size_t length, const char* name, const char* after)
{
    if (!name || !*name || !header)
        return nullptr;
    size_t nameLength = strlen(name);
    const char* end = header + length;
    const char* line = after && after >= header && after < end ? after : header;
    // The status line is never a field; nor is the line of the value before.
    line += strnlen(line, static_cast<size_t>(end - line)) + 1;
    while (line < end) {
        size_t n = strnlen(line, static_cast<size_t>(end - line));
        // The colon has to fit behind the name, so the line must be longer. The colon test then
        // keeps "Content" from matching "Content-Length".
        if (n > nameLength) {
            if (CompareNoCaseN(line, name, nameLength) == 0) {
                const char* p = line + nameLength;
                const char* lineEnd = line + n;
                while (p < lineEnd && IsBlank(*p))
                    ++p;
                if (p < lineEnd && *p == ':') {
                    ++p;
                    while (p < lineEnd && IsBlank(*p))
                        ++p;
                    return p;
                }
            }
        }
        line += n + 1;
    }
    return nullptr;
}

// Takes leading blanks, digits and trailing white space, nothing else: " 42 " gives 42, "12abc"
// fails. Blank text succeeds as 0. On failure value is left untouched.
bool ParseHTTPDecimal(const char* text, uint64_t* value)
{
    const char* p = text;
    while (IsBlank(*p))
        ++p;
    uint64_t v = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    // A run too long for 64 bits would frame the body wrongly.
    if (p != digits && ParseDecimalN(&v, digits, static_cast<size_t>(p - digits)) == 0)
        return false;
    while (IsSpace(*p))
        ++p;
    if (*p)
        return false;
    *value = v;
    return true;
}

} // namespace ovk
