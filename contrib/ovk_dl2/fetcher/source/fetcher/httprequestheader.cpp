/*
 * Builds the text of an HTTP/1.1 request header in one contiguous buffer. Start resets the object
 * and writes the request line and Host, AddField and AddRange append lines, and Close adds the
 * final blank line, after which no field may follow. All of them get their space from Reserve,
 * which moves from the fixed buffer to a heap block when the text outgrows it.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "async/log.h"
#include "fetcher/http.h"

namespace ovk {

char* HTTPRequestHeader::Reserve(uint32_t count)
{
    uint32_t capacity;
    if (m_header == m_fixedBuffer) {
        capacity = sizeof m_fixedBuffer;
    } else {
        OVK_ASSERT(m_header == m_dynamicBuffer.get());
        OVK_ASSERT(m_dynamicBufferSize >= m_headerSize);
        capacity = m_dynamicBufferSize;
    }
    // The subtraction cannot wrap, as m_headerSize never exceeds the capacity. With 1000 bytes
    // used and 100 more not fitting, the new block has 1356.
    if (capacity - m_headerSize < count) {
        uint32_t size = count + 256 + m_headerSize;
        std::unique_ptr<char[]> block(new char[size]);
        memcpy(block.get(), m_header, m_headerSize);
        // Only after the copy, since m_header may point into the block released here.
        m_dynamicBuffer = std::move(block);
        m_dynamicBufferSize = size;
        m_header = m_dynamicBuffer.get();
    }
    char* end = m_header + m_headerSize;
    m_headerSize += count;
    return end;
}

void HTTPRequestHeader::Write(const char* text, size_t length)
{
    memcpy(Reserve(static_cast<uint32_t>(length)), text, length);
}

void HTTPRequestHeader::Start(const char* method, const URL& url, bool absoluteForm)
{
    m_headerSize = 0;
    m_header = m_fixedBuffer;
    m_dynamicBuffer.reset();
    m_dynamicBufferSize = 0;
    m_closed = false;

    // User information never goes on the wire: not to a proxy, not to a server.
    unsigned mask = absoluteForm ? (URL::SCHEME | URL::HOST | URL::PORT | URL::PATH | URL::QUERY)
                                 : (URL::PATH | URL::QUERY);
    std::string target = url.ToString(mask);
    // An empty path, or one without its slash, must still give a valid target such as "/".
    if (!absoluteForm && (target.empty() || target[0] != '/'))
        target.insert(target.begin(), '/');
    std::string line = method;
    line += ' ';
    line += target;
    line += " HTTP/1.1\r\nHost: ";
    line += url.ToString(URL::HOST | URL::PORT | URL::HOST_HEADER);
    line += "\r\n";
    Write(line.data(), line.size());
}

void HTTPRequestHeader::AddField(const char* name, const char* value)
{
    OVK_ASSERT(!m_closed);
    size_t n = strlen(name), v = strlen(value);
    // Four extra bytes for the colon, the space and the line end.
    char* p = Reserve(static_cast<uint32_t>(n + v + 4));
    memcpy(p, name, n);
    p += n;
    *p++ = ':';
    *p++ = ' ';
    memcpy(p, value, v);
    p += v;
    *p++ = '\r';
    *p++ = '\n';
}

void HTTPRequestHeader::AddRange(uint64_t offset, uint64_t size)
{
    char value[64];
    // The last position is inclusive: offset 100 and size 50 give "bytes=100-149". An unknown size
    // leaves the range open.
    if (size == HTTP_SIZE_UNKNOWN)
        snprintf(value, sizeof value, "bytes=%" PRIu64 "-", offset);
    else
        snprintf(value, sizeof value, "bytes=%" PRIu64 "-%" PRIu64, offset, offset + size - 1);
    AddField("Range", value);
}

void HTTPRequestHeader::Close()
{
    OVK_ASSERT(!m_closed);
    Write("\r\n", 2);
    m_closed = true;
}

} // namespace ovk
