/*
 * Turns the raw bytes of a response header into a status, a body length, a range and a list of
 * transfer codings. The constructor copies the bytes and runs Parse once, which checks the fields
 * against each other and stores the status only as its last step. A status still unset therefore
 * marks a header that was rejected, and the fetcher treats it as a protocol error. FindField works
 * on the same stored text.
 */
#include <cstring>

#include "async/log.h"
#include "fetcher/http.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* SkipBlank(const char* p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

// Returns the position after the digits, or null if there are none or the value cannot be parsed,
// so callers can chain it with the next token.
const char* ReadDecimal(const char* p, uint64_t* value)
{
    const char* start = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == start || ParseDecimalN(value, start, static_cast<size_t>(p - start)) == 0)
        return nullptr;
    return p;
}

// "bytes first-last/total" with total "*" for unknown.
bool ParseContentRange(const char* p, uint64_t* first, uint64_t* last, uint64_t* total)
{
    p = SkipBlank(p);
    if (strncmp(p, "bytes", 5) != 0 || !IsBlank(p[5]))
        return false;
    // Six characters are the word "bytes" and the one blank already checked.
    p = SkipBlank(p + 6);
    if (!(p = ReadDecimal(p, first)))
        return false;
    p = SkipBlank(p);
    if (*p != '-')
        return false;
    p = SkipBlank(p + 1);
    if (!(p = ReadDecimal(p, last)))
        return false;
    p = SkipBlank(p);
    if (*p != '/')
        return false;
    p = SkipBlank(p + 1);
    if (*p == '*') {
        *total = HTTP_SIZE_UNKNOWN;
        ++p;
    } else if (!(p = ReadDecimal(p, total))) {
        return false;
    }
    // Only blanks and line ends may follow; other trailing text makes the whole range invalid.
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    return *p == 0;
}

} // namespace

HTTPResponseHeader::HTTPResponseHeader(const char* bytes, size_t count)
{
    // Two spare zero bytes keep every line terminated whatever the input held.
    m_allocated = count + 2;
    m_text.reset(new char[m_allocated]);
    if (count)
        memcpy(m_text.get(), bytes, count);
    m_text[count] = 0;
    m_text[count + 1] = 0;
    m_length = count;
    Parse();
}

HTTPResponseHeader::HTTPResponseHeader(const HTTPResponseHeader& other) { *this = other; }

HTTPResponseHeader& HTTPResponseHeader::operator=(const HTTPResponseHeader& other)
{
    // Needed because the reset below would free the text before it was copied.
    if (this == &other)
        return *this;
    if (other.m_text) {
        m_text.reset(new char[other.m_allocated]);
        // Copies the allocated size, not m_length, so the closing zero bytes come along.
        memcpy(m_text.get(), other.m_text.get(), other.m_allocated);
    } else {
        m_text.reset();
    }
    m_allocated = other.m_allocated;
    m_length = other.m_length;
    m_statusCode = other.m_statusCode;
    memcpy(version, other.version, sizeof version);
    memcpy(transferCodings, other.transferCodings, sizeof transferCodings);
    transferCodingCount = other.transferCodingCount;
    contentLength = other.contentLength;
    rangeOffset = other.rangeOffset;
    totalSize = other.totalSize;
    return *this;
}

const char* HTTPResponseHeader::FindField(const char* name) const
{
    return m_text ? FindHTTPHeaderField(m_text.get(), m_length, name) : nullptr;
}

void HTTPResponseHeader::Parse()
{
    OVK_ASSERT(m_statusCode == HTTP_NONE);
    // Kept local until the end: each early return below leaves m_statusCode unset and so rejects
    // the header.
    uint32_t status = 0;
    if (ParseHTTPStatusLine(m_text.get(), m_length, version, &status) == 0)
        return;
    // A NUL would end a value early and start a field the server never sent.
    if (memchr(m_text.get(), 0, m_length))
        return;
    m_length = NormalizeHTTPHeader(m_text.get(), m_length + 2);

    const char* lengthField = FindField("Content-Length");
    const char* codingField = FindField("Transfer-Encoding");
    // Repeated lines are one list, in order.
    transferCodingCount = 0;
    for (const char* field = codingField; field;
         field = FindNextHTTPHeaderField(m_text.get(), m_length, "Transfer-Encoding", field)) {
        HTTPTransferCoding line[4];
        uint32_t lineCount = 0;
        // At most four codings are accepted over all lines together, which is the room in the
        // array.
        if (!ParseHTTPTransferEncoding(field, line, &lineCount) || transferCodingCount + lineCount > 4)
            return;
        for (uint32_t i = 0; i < lineCount; ++i)
            transferCodings[transferCodingCount++] = line[i];
    }
    // Identity changes nothing, so it is dropped in place: identity, chunked becomes just chunked.
    // If nothing is left, Content-Length applies as usual.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < transferCodingCount; ++i)
        if (transferCodings[i] != HTTP_TRANSFER_IDENTITY)
            transferCodings[kept++] = transferCodings[i];
    transferCodingCount = kept;
    bool lengthUsed = false;
    uint64_t length = 0;
    if (transferCodingCount) {
        // Chunked marks the end of the body, so it is valid only as the last coding.
        for (uint32_t i = 0; i + 1 < transferCodingCount; ++i)
            if (transferCodings[i] == HTTP_TRANSFER_CHUNKED)
                return;
        // Without chunked at the end the list is reduced to one unknown entry, which StartBody
        // refuses.
        if (transferCodings[transferCodingCount - 1] != HTTP_TRANSFER_CHUNKED) {
            transferCodings[0] = HTTP_TRANSFER_UNKNOWN;
            transferCodingCount = 1;
        }
    } else if (lengthField) {
        // A value that does not fit 64 bits, or lengths that disagree, would
        // frame the body wrongly.
        // All ones stands for "unknown" in memory, so as a length it is invalid.
        if (!ParseHTTPDecimal(lengthField, &length) || length == HTTP_SIZE_UNKNOWN)
            return;
        // Repeated lengths are accepted only when all of them are equal.
        for (const char* more = lengthField;
             (more = FindNextHTTPHeaderField(m_text.get(), m_length, "Content-Length", more));) {
            uint64_t other;
            if (!ParseHTTPDecimal(more, &other) || other != length)
                return;
        }
        lengthUsed = true;
    }

    switch (status) {
    case 200:
        // A 200 must say how its body is framed, by a length or a coding.
        if (!lengthField && !codingField)
            return;
        contentLength = lengthUsed ? length : HTTP_SIZE_UNKNOWN;
        rangeOffset = 0;
        totalSize = contentLength;
        break;
    case 204:
        if (lengthField || codingField)
            return;
        contentLength = 0;
        rangeOffset = 0;
        transferCodingCount = 0;
        totalSize = 0;
        break;
    case 206: {
        const char* range = FindField("Content-Range");
        uint64_t first, last, total;
        if (!range || !ParseContentRange(range, &first, &last, &total))
            return;
        if (first > last || last - first >= total)
            return;
        // Both fields describe the same bytes: 100-149 must come with a length of 50 if one was
        // used.
        if (lengthUsed && length != last - first + 1)
            return;
        contentLength = last - first + 1;
        rangeOffset = first;
        totalSize = total;
        // The codings stay: a chunked 206 is framed by its chunks.
        break;
    }
    // Other statuses keep a usable length, so that their bodies can be read off the connection.
    default:
        contentLength = lengthUsed ? length : HTTP_SIZE_UNKNOWN;
        rangeOffset = 0;
        totalSize = 0;
        break;
    }
    m_statusCode = status;
}

} // namespace ovk
