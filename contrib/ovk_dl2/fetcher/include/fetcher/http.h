#pragma once
// The HTTP/1.1 message layer: request headers, response headers, status
// names, transfer codings and the chunked decoder. No state beyond the
// objects themselves; one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/url.h"

namespace ovk {

constexpr uint64_t HTTP_SIZE_UNKNOWN = ~uint64_t(0);
constexpr uint32_t HTTP_NONE = 0;

enum HTTPTransferCoding : uint32_t {
    HTTP_TRANSFER_UNKNOWN = 0,
    HTTP_TRANSFER_CHUNKED = 1,
    HTTP_TRANSFER_IDENTITY = 2,
    HTTP_TRANSFER_GZIP = 3,
    HTTP_TRANSFER_COMPRESS = 4,
    HTTP_TRANSFER_DEFLATE = 5,
};

const char* HTTPStatusName(uint32_t code);
HTTPTransferCoding ParseHTTPTransferCoding(const char* text);
bool ParseHTTPTransferEncoding(const char* value, HTTPTransferCoding codings[4], uint32_t* count);

// Length of the header including its empty line; 0 while incomplete; -1 when
// the status line is invalid.
int64_t FindHTTPHeaderEnd(const char* bytes, size_t count);
size_t ParseHTTPStatusLine(const char* bytes, size_t count, uint32_t version[2], uint32_t* status);
// In place: lines become zero-terminated, folded lines are joined.
size_t NormalizeHTTPHeader(char* header, size_t length);
// Field names are matched without regard to ASCII case.
const char* FindHTTPHeaderField(const char* header, size_t length, const char* name);
// The same, for the next field of that name after a value found before.
const char* FindNextHTTPHeaderField(const char* header, size_t length, const char* name, const char* after);
// Strict decimal: digits, then only whitespace; false on overflow.
bool ParseHTTPDecimal(const char* text, uint64_t* value);

class HTTPRequestHeader {
public:
    HTTPRequestHeader() = default;
    HTTPRequestHeader(const HTTPRequestHeader&) = delete;
    HTTPRequestHeader& operator=(const HTTPRequestHeader&) = delete;

    void Start(const char* method, const URL& url, bool absoluteForm);
    void AddField(const char* name, const char* value);
    // "bytes=first-last"; a size of all ones asks for the rest.
    void AddRange(uint64_t offset, uint64_t size);
    char* Reserve(uint32_t count);
    // Writes the empty line that ends the header.
    void Close();

    const char* Data() const { return m_header; }
    uint32_t Size() const { return m_headerSize; }
    bool IsClosed() const { return m_closed; }
    bool IsInline() const { return m_header == m_fixedBuffer; }

private:
    void Write(const char* text, size_t length);

    char m_fixedBuffer[256];
    std::unique_ptr<char[]> m_dynamicBuffer;
    uint32_t m_dynamicBufferSize = 0;
    char* m_header = m_fixedBuffer;
    uint32_t m_headerSize = 0;
    bool m_closed = false;
};

class HTTPResponseHeader {
public:
    HTTPResponseHeader() = default;
    HTTPResponseHeader(const char* bytes, size_t count);
    HTTPResponseHeader(const HTTPResponseHeader& other);
    HTTPResponseHeader& operator=(const HTTPResponseHeader& other);

    uint32_t StatusCode() const { return m_statusCode; }
    bool IsValid() const { return m_statusCode != HTTP_NONE; }
    const char* FindField(const char* name) const;

    uint32_t version[2] = {0, 0};
    HTTPTransferCoding transferCodings[4] = {};
    uint32_t transferCodingCount = 0;
    uint64_t contentLength = HTTP_SIZE_UNKNOWN;
    uint64_t rangeOffset = 0;
    uint64_t totalSize = HTTP_SIZE_UNKNOWN;

private:
    void Parse();

    std::unique_ptr<char[]> m_text;
    size_t m_allocated = 0;
    size_t m_length = 0;
    uint32_t m_statusCode = HTTP_NONE;
};

class Coder {
public:
    virtual ~Coder() = default;
    // Counts give the room on entry and what was consumed/produced on return.
    virtual bool Decode(const void* input, size_t* inputCount, void* output, size_t* outputCount,
                        bool endOfInput) = 0;
    virtual bool IsComplete() const = 0;
    virtual bool IsFinished() const = 0;
};

class HTTPChunkedDecoder : public Coder {
public:
    bool Decode(const void* input, size_t* inputCount, void* output, size_t* outputCount, bool endOfInput) override;
    bool IsComplete() const override;
    bool IsFinished() const override { return IsComplete(); }

private:
    bool ParseSizeLine(bool* parsed, size_t* lineLength);

    char m_buffer[256];
    uint32_t m_bufferOffset = 0;
    uint64_t m_chunkSize = 0;
    uint64_t m_chunkOffset = 0;
    bool m_lastChunk = false;
    uint32_t m_crlfCount = 2;
};

} // namespace ovk
