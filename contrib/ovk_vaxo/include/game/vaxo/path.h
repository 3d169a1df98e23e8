/*
 * Stores a relative path as one run of bytes plus a table of offsets, lengths and separators, one
 * entry per component. Short paths use the inline arrays and longer ones the vectors; Table() and
 * Store() choose between them for the other methods.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

// A relative path as components, each with the separator after it. Up to
// eight components and 64 bytes live inline.
class Path {
public:
    enum Separator : uint8_t { SEP_NONE = 0, SEP_SLASH = 1, SEP_COLON = 2 };
    static constexpr size_t MAX_LENGTH = 63;

    struct Component {
        char bytes[64] = {};
        uint32_t length = 0;
        Separator separator = SEP_NONE;
    };

    Path() = default;
    Path(const char* text);
    explicit Path(const Component& component);
    Path(const Path& other);
    Path(Path&& other) noexcept;
    Path& operator=(const Path& other);
    Path& operator=(Path&& other) noexcept;

    // An invalid path is encoded as stored bytes without components. Both counts at 0 is the empty
    // path, which is valid.
    bool IsValid() const { return m_storeLength == 0 || m_numComponents > 0; }
    bool IsEmpty() const { return m_storeLength == 0 && m_numComponents == 0; }
    void Clear();
    void MakeInvalid();

    // Writes what fits, terminated when there is room; returns the full length.
    size_t ToString(char* buffer, size_t capacity) const;
    std::string ToStdString() const;

    Path Join(const Path& other) const;
    Path Join(const char* text) const;

    size_t NumComponents() const { return m_numComponents; }
    std::string_view ComponentBytes(size_t i) const;
    // The index is not checked; i must be below NumComponents().
    Separator ComponentSeparator(size_t i) const { return static_cast<Separator>(Table()[i].separator); }

private:
    struct Entry {
        // Entries hold offsets, not pointers, so they stay correct when the bytes move to another
        // store. Sixteen bits limit an offset to 65535.
        uint16_t offset;
        uint8_t length;
        uint8_t separator;
    };

    void Parse(const char* text);
    void Reserve(size_t components, size_t bytes);
    // A non-empty vector means the heap copy is the live one and the inline array is ignored.
    Entry* Table() { return m_heapTable.empty() ? m_inlineTable : m_heapTable.data(); }
    const Entry* Table() const { return m_heapTable.empty() ? m_inlineTable : m_heapTable.data(); }
    char* Store() { return m_heapStore.empty() ? m_inlineStore : m_heapStore.data(); }
    const char* Store() const { return m_heapStore.empty() ? m_inlineStore : m_heapStore.data(); }

    Entry m_inlineTable[8] = {};
    std::vector<Entry> m_heapTable;
    char m_inlineStore[64] = {};
    std::vector<char> m_heapStore;
    uint16_t m_numComponents = 0;
    uint16_t m_storeLength = 0;
};

}  // namespace vaxo
