#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "game/vaxo/keyref.h"

namespace vaxo {

// A content, encoding or object key: up to 23 significant bytes kept inline.
class Key {
public:
    static constexpr size_t MAX_SIZE = 23;

    Key() = default;
    Key(const void* bytes, size_t size);
    explicit Key(const KeyRef& ref);

    // Copies size bytes; bytes past the new length keep their old values.
    void Assign(const void* bytes, size_t size);

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const uint8_t* data() const { return m_bytes; }
    uint8_t* data() { return m_bytes; }
    KeyRef Ref() const { return KeyRef(m_bytes, m_size); }

    // Reads the leading run of hex digits (at most count characters). Returns
    // the digits used, or 0 (key unchanged) for an empty, odd or too long run.
    size_t ParseHex(const char* text, size_t count);

    std::string ToString() const;

    // Writes "k0/k1/<hex>" into buf; returns 2 x size + 6 whether or not it fit.
    size_t FormatCdnPath(char* buf, size_t bufSize) const;

    // Writes the lower-case hex digits and a terminator into buf (2 x size + 1 bytes).
    void ToHex(char* buf) const;

    friend bool operator==(const Key& a, const Key& b) { return a.Ref() == b.Ref(); }
    friend bool operator!=(const Key& a, const Key& b) { return !(a == b); }
    friend bool operator<(const Key& a, const Key& b) { return a.Ref() < b.Ref(); }

private:
    uint8_t m_size = 0;
    uint8_t m_bytes[MAX_SIZE] = {};
};

static_assert(sizeof(Key) == 24, "keys are 24-byte values");

}  // namespace vaxo
