/*
 * Declares the URL value type with the character tests, percent-coding helpers and counting writer
 * that go with it. A URL keeps its text in its own buffer and its accessors return pointers into
 * that buffer, so such a pointer must not be used once the URL is changed, moved from or
 * destroyed.
 */
#pragma once
// A parsed URL: the seven parts of RFC 3986, stored decoded in one buffer the
// URL owns (inline up to 128 bytes). An unparsable text gives the empty URL.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ovk {

bool IsUnreserved(unsigned char c);
bool IsSubDelim(unsigned char c);
bool IsPChar(unsigned char c);

size_t PercentDecode(char* output, const char* input, size_t length);
bool IsValidRegName(const char* text, size_t length);

// Writes while there is room but always counts, so length is what the whole
// text needs.
struct BoundedWriter {
    char* buffer;
    size_t capacity;
    size_t length = 0;
    void Put(char c)
    {
        // With capacity 4 and the text "abcdef", "abcd" is stored and length ends at 6, so the
        // caller learns the size to allocate. No terminator is added here, and with capacity 0 the
        // buffer is not touched and may be null.
        if (length < capacity)
            buffer[length] = c;
        ++length;
    }
    void Put(const char* text)
    {
        while (*text)
            Put(*text++);
    }
};
void PercentEncode(BoundedWriter& writer, const char* text, const char* extra);

class URL {
public:
    // Values are single bits so a mask can combine them. ALL is 127, the sum of the seven parts
    // from 1 to 64; HOST_HEADER lies outside it and has to be asked for explicitly.
    enum Component : unsigned {
        SCHEME = 1,
        USER_INFO = 2,
        HOST = 4,
        PORT = 8,
        PATH = 16,
        QUERY = 32,
        FRAGMENT = 64,
        ALL = 127,
        HOST_HEADER = 256,
    };
    static constexpr size_t INLINE_SIZE = 128;

    URL() = default;
    // Not explicit, so plain text converts to a URL wherever one is expected.
    URL(const char* text);
    URL(const std::string& text);
    URL(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path,
        const char* query, const char* fragment);
    URL(const URL& other, unsigned mask);
    // Copies and moves are written by hand because the part pointers may aim into m_inline; a
    // memberwise copy would leave them pointing into the other object.
    URL(const URL& other);
    URL(URL&& other) noexcept;
    URL& operator=(const URL& other);
    URL& operator=(URL&& other) noexcept;
    ~URL();

    bool operator==(const URL& other) const;
    bool operator!=(const URL& other) const { return !(*this == other); }

    void Parse(const char* text);
    size_t Compose(char* buffer, size_t capacity, unsigned mask) const;
    std::string ToString(unsigned mask = ALL) const;
    static URL FromPath(const char* text);
    URL& Merge(const URL& other);
    URL& AppendComponent(const char* text);
    URL Append(const char* text) const;
    bool FindQueryParameter(const char* name, const char** value, size_t* length) const;
    bool GetQueryInt(const char* name, int* value) const;
    void Reset();

    bool IsEmpty() const { return m_data == nullptr; }
    const char* Scheme() const { return m_scheme; }
    const char* UserInfo() const { return m_userInfo; }
    const char* Host() const { return m_host; }
    unsigned Port() const { return m_port; }
    const char* Path() const { return m_path; }
    const char* Query() const { return m_query; }
    const char* Fragment() const { return m_fragment; }
    // Size of the heap block in use, 0 while the parts fit inline.
    size_t HeapSize() const { return m_heap ? m_heapSize : 0; }

private:
    char* Reserve(size_t size);
    // The seven components arrive as six texts plus the port, which is kept as a number and needs
    // no buffer space.
    void Pack(const char* const parts[6], unsigned port);
    void CopyFrom(const URL& other);
    const char** PartSlot(int index);

    char* m_data = nullptr;
    char m_inline[INLINE_SIZE];
    char* m_heap = nullptr;
    size_t m_heapSize = 0;
    const char* m_scheme = nullptr;
    const char* m_userInfo = nullptr;
    const char* m_host = nullptr;
    unsigned m_port = 0;
    const char* m_path = nullptr;
    const char* m_query = nullptr;
    const char* m_fragment = nullptr;
};

} // namespace ovk
