/*
 * Holds a path as a table of components, each with an offset and length into a shared byte store
 * and the separator that follows it. Parse fills both from text, decoding "#" escapes, and
 * ToString writes them back with unprintable or reserved bytes escaped again. Join combines two
 * paths by copying tables and stores and shifting the second path's offsets. Short paths use
 * arrays inside the object and longer ones use vectors. A failed parse or join leaves no
 * components but a nonzero store length, unlike an empty path, where both are zero.
 */
#include "game/vaxo/path.h"

#include <cstring>

#include "ovk/base/util.h"
#include "util/contract.h"

namespace vaxo {

namespace {

// Bytes that ToString may write as they are. Both separators and '#' are excluded because Parse
// would give them a meaning.
bool IsPlain(unsigned char c) { return c >= 32 && c <= 126 && c != ':' && c != '/' && c != '#'; }

}  // namespace

Path::Path(const char* text)
{
    Parse(text);
}

Path::Path(const Component& component)
{
    size_t length = component.length;
    if (!VAXO_CHECK(length <= MAX_LENGTH, "componentLength <= MAX_LENGTH"))
        length = MAX_LENGTH;
    // Nothing to store: the result is an empty path, not a path with one empty component.
    if (length == 0 && component.separator == SEP_NONE)
        return;
    Reserve(1, length);
    std::memcpy(Store(), component.bytes, length);
    Table()[0] = Entry{0, static_cast<uint8_t>(length), static_cast<uint8_t>(component.separator)};
    m_numComponents = 1;
}

Path::Path(const Path& other)
{
    *this = other;
}

Path::Path(Path&& other) noexcept
{
    *this = std::move(other);
}

Path& Path::operator=(const Path& other)
{
    if (this == &other)
        return *this;
    // Reserve allocates only for large sizes and does not drop old vectors, so they have to be
    // released first.
    Clear();
    Reserve(other.m_numComponents, other.m_storeLength);
    std::memcpy(Table(), other.Table(), sizeof(Entry) * other.m_numComponents);
    std::memcpy(Store(), other.Store(), other.m_storeLength);
    m_numComponents = other.m_numComponents;
    m_storeLength = other.m_storeLength;
    return *this;
}

Path& Path::operator=(Path&& other) noexcept
{
    if (this == &other)
        return *this;
    // The inline arrays cannot be handed over like the vectors, so they are copied whether or not
    // they are in use. The source ends up as an empty path.
    std::memcpy(m_inlineTable, other.m_inlineTable, sizeof(m_inlineTable));
    std::memcpy(m_inlineStore, other.m_inlineStore, sizeof(m_inlineStore));
    m_heapTable = std::move(other.m_heapTable);
    m_heapStore = std::move(other.m_heapStore);
    m_numComponents = other.m_numComponents;
    m_storeLength = other.m_storeLength;
    other.m_heapTable.clear();
    other.m_heapStore.clear();
    other.m_numComponents = 0;
    other.m_storeLength = 0;
    return *this;
}

void Path::Clear()
{
    // Clearing alone would keep the vectors' memory allocated, hence the shrink_to_fit.
    m_heapTable.clear();
    m_heapTable.shrink_to_fit();
    m_heapStore.clear();
    m_heapStore.shrink_to_fit();
    m_numComponents = 0;
    m_storeLength = 0;
}

void Path::MakeInvalid()
{
    Clear();
    // The 9 characters are stored without a terminator. What matters is the length of 9 beside a
    // component count of 0.
    std::memcpy(m_inlineStore, "<invalid>", 9);
    m_storeLength = 9;
}

// Makes room and sets the store length, but leaves the component count to the caller, who sets it
// once the table is filled. Up to 8 components fit in the inline table.
void Path::Reserve(size_t components, size_t bytes)
{
    if (components > 8)
        m_heapTable.assign(components, Entry{});
    if (bytes > sizeof(m_inlineStore))
        m_heapStore.assign(bytes, 0);
    m_storeLength = static_cast<uint16_t>(bytes);
}

std::string_view Path::ComponentBytes(size_t i) const
{
    const Entry& e = Table()[i];
    return std::string_view(Store() + e.offset, e.length);
}

// Works in two passes over the text: the first counts components so that the table can be sized,
// the second fills it. Null and empty text give an empty path.
void Path::Parse(const char* text)
{
    Clear();
    if (!text)
        return;
    const size_t len = std::strlen(text);
    if (len == 0)
        return;
    // The store length is 16 bits wide.
    if (len > 0xFFFF) {
        MakeInvalid();
        return;
    }
    // Components: a run of non-separators with the separator run after it.
    size_t count = 0;
    // "a/b:c" counts as 3 components. A leading separator makes an empty first component, so "/x"
    // counts as 2.
    for (size_t p = 0; p < len;) {
        while (p < len && text[p] != '/' && text[p] != ':')
            ++p;
        if (p < len) {
            const char sep = text[p];
            // Repeats of the same separator collapse, so "a//b" equals "a/b". A different one does
            // not join the run: in "a/:b" the ':' ends an empty second component, which makes the
            // path invalid.
            while (p < len && text[p] == sep)
                ++p;
        }
        ++count;
    }
    // The text length is enough for the store, because decoding only shortens: each hex pair
    // becomes one byte and the '#' marks vanish.
    Reserve(count, len);
    Entry* table = Table();
    char* store = Store();
    size_t out = 0;
    size_t n = 0;
    bool valid = true;
    for (size_t p = 0; p < len;) {
        const size_t begin = out;
        while (p < len && text[p] != '/' && text[p] != ':') {
            if (text[p] != '#') {
                store[out++] = text[p++];
                continue;
            }
            // "#" opens hex pairs; a closing "#" is skipped.
            size_t q = p + 1;
            // Takes as many whole pairs as follow: "a#23#b" becomes the three bytes "a#b", 0x23
            // being '#'.
            while (q + 1 < len && ovk::HexDigitValue(text[q]) >= 0 && ovk::HexDigitValue(text[q + 1]) >= 0) {
                store[out++] = static_cast<char>(ovk::HexDigitValue(text[q]) << 4 | ovk::HexDigitValue(text[q + 1]));
                q += 2;
            }
            if (q < len && text[q] == '#')
                ++q;
            p = q;
        }
        uint8_t sep = SEP_NONE;
        if (p < len) {
            const char c = text[p];
            sep = c == '/' ? SEP_SLASH : SEP_COLON;
            while (p < len && text[p] == c)
                ++p;
        }
        const size_t length = out - begin;
        // An empty component is accepted only in first place, where it stands for a leading
        // separator.
        if (length > MAX_LENGTH || (length == 0 && n > 0))
            valid = false;
        // The length field is one byte wide, so longer lengths are capped rather than wrapped.
        table[n++] = Entry{static_cast<uint16_t>(begin), static_cast<uint8_t>(length > 255 ? 255 : length), sep};
    }
    m_numComponents = static_cast<uint16_t>(n);
    // The store length set by Reserve stays, which tells this result apart from an empty path.
    if (!valid) {
        m_heapTable.clear();
        m_numComponents = 0;
    }
}

// Returns the full length without the terminator, even when the buffer is null or too small, so a
// first call can measure and a second can write. Output that does not fit is cut and still
// terminated. An invalid path gives length 0.
size_t Path::ToString(char* buffer, size_t capacity) const
{
    static const char digits[] = "0123456789abcdef";
    size_t length = 0;
    auto put = [&](char c) {
        if (buffer && length < capacity)
            buffer[length] = c;
        ++length;
    };
    if (IsValid()) {
        const Entry* table = Table();
        const char* store = Store();
        for (size_t i = 0; i < m_numComponents; ++i) {
            bool escaped = false;
            for (size_t k = 0; k < table[i].length; ++k) {
                const unsigned char c = static_cast<unsigned char>(store[table[i].offset + k]);
                if (IsPlain(c)) {
                    // The closing '#' is needed because following plain characters could be hex
                    // digits themselves and would be read as part of the escape.
                    if (escaped)
                        put('#');
                    escaped = false;
                    put(static_cast<char>(c));
                } else {
                    if (!escaped)
                        put('#');
                    escaped = true;
                    put(digits[c >> 4]);
                    put(digits[c & 15]);
                }
            }
            if (escaped)
                put('#');
            const uint8_t sep = table[i].separator;
            if (sep == SEP_SLASH)
                put('/');
            else if (sep == SEP_COLON)
                put(':');
            else if (sep == SEP_NONE)
                VAXO_CHECK(i + 1 == m_numComponents, "separator != SEP_NONE");
            else
                put('\0');
        }
    }
    if (buffer && capacity > 0)
        buffer[length < capacity ? length : capacity - 1] = '\0';
    return length;
}

std::string Path::ToStdString() const
{
    std::string s(ToString(nullptr, 0), '\0');
    // One byte more than the text, for the terminator that ToString writes.
    std::vector<char> buf(s.size() + 1);
    ToString(buf.data(), buf.size());
    s.assign(buf.data(), s.size());
    return s;
}

// Two empty paths join to "/". An empty path on the left returns the other unchanged, and one on
// the right makes sure that the result ends in a separator, so "a" becomes "a/".
Path Path::Join(const Path& other) const
{
    Path result;
    if (!IsValid() || !other.IsValid()) {
        result.MakeInvalid();
        return result;
    }
    if (m_numComponents == 0 && other.m_numComponents == 0) {
        Component slash;
        slash.separator = SEP_SLASH;
        return Path(slash);
    }
    if (m_numComponents == 0)
        return other;
    if (other.m_numComponents == 0) {
        result = *this;
        Entry& last = result.Table()[result.m_numComponents - 1];
        if (last.separator == SEP_NONE)
            last.separator = SEP_SLASH;
        return result;
    }
    const Entry* mine = Table();
    const Entry* theirs = other.Table();
    uint8_t lastSep = mine[m_numComponents - 1].separator;
    size_t skip = 0;
    // The right side starts with a separator. It merges with the left one if they match, so "a/"
    // and "/b" give "a/b", but "a:" and "/b" are invalid. The empty component is then skipped.
    if (theirs[0].length == 0) {
        if (lastSep != SEP_NONE && lastSep != theirs[0].separator) {
            result.MakeInvalid();
            return result;
        }
        lastSep = theirs[0].separator;
        skip = 1;
    } else if (lastSep == SEP_NONE) {
        lastSep = SEP_SLASH;
    }
    const size_t count = m_numComponents + other.m_numComponents - skip;
    const size_t bytes = size_t{m_storeLength} + other.m_storeLength;
    if (bytes > 0xFFFF || count > 0xFFFF) {
        result.MakeInvalid();
        return result;
    }
    result.Reserve(count, bytes);
    Entry* table = result.Table();
    std::memcpy(table, mine, sizeof(Entry) * m_numComponents);
    table[m_numComponents - 1].separator = lastSep;
    for (size_t i = skip; i < other.m_numComponents; ++i) {
        Entry e = theirs[i];
        // The right store is appended after the whole left store, so its offsets move up by the
        // left length.
        e.offset = static_cast<uint16_t>(e.offset + m_storeLength);
        table[m_numComponents + i - skip] = e;
    }
    std::memcpy(result.Store(), Store(), m_storeLength);
    std::memcpy(result.Store() + m_storeLength, other.Store(), other.m_storeLength);
    result.m_numComponents = static_cast<uint16_t>(count);
    return result;
}

Path Path::Join(const char* text) const
{
    Path parsed(text);
    if (m_numComponents == 0 && parsed.m_numComponents > 0 && IsValid())
        return parsed;
    return Join(parsed);
}

}  // namespace vaxo
