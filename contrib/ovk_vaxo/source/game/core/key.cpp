/*
 * Stores a short binary key inline, up to MAX_SIZE bytes with its length in m_size, and converts
 * it to and from lowercase or mixed-case hex text. Input longer than MAX_SIZE is cut after its
 * check fails, so m_size stays within the array and the formatting loops can rely on it.
 */
#include "game/vaxo/key.h"

#include "ovk/base/util.h"
#include "util/contract.h"

namespace vaxo {

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

Key::Key(const void* bytes, size_t size)
{
    if (!VAXO_CHECK(size <= MAX_SIZE, "size <= MAX_SIZE"))
        size = MAX_SIZE;
    // memcpy must not be given a null pointer even for zero bytes, so an empty key skips it.
    if (size)
        std::memcpy(m_bytes, bytes, size);
    m_size = static_cast<uint8_t>(size);
}

Key::Key(const KeyRef& ref)
{
    size_t size = ref.size;
    if (!VAXO_CHECK(size <= MAX_SIZE, "fsize <= Key::MAX_SIZE"))
        size = MAX_SIZE;
    if (size)
        std::memcpy(m_bytes, ref.data, size);
    m_size = static_cast<uint8_t>(size);
}

void Key::Assign(const void* bytes, size_t size)
{
    if (!VAXO_CHECK(size <= MAX_SIZE, "size <= MAX_SIZE"))
        size = MAX_SIZE;
    // memmove, because the source may overlap this key's own bytes.
    if (size)
        std::memmove(m_bytes, bytes, size);
    m_size = static_cast<uint8_t>(size);
}

// Reads the leading run of hex digits and returns its length, or 0 with the key unchanged if the
// run is empty, odd or too long. "a1b2-" with count 5 stores two bytes and returns 4, so a caller
// wanting the whole text used must compare the result with count.
size_t Key::ParseHex(const char* text, size_t count)
{
    size_t run = 0;
    while (run < count && ovk::HexDigitValue(text[run]) >= 0)
        ++run;
    if (run == 0 || (run & 1) != 0 || run > 2 * MAX_SIZE)
        return 0;
    for (size_t i = 0; i < run / 2; ++i)
        m_bytes[i] = static_cast<uint8_t>(ovk::HexDigitValue(text[2 * i]) << 4 | ovk::HexDigitValue(text[2 * i + 1]));
    m_size = static_cast<uint8_t>(run / 2);
    return run;
}

// buf must hold 2 * m_size + 1 bytes.
void Key::ToHex(char* buf) const
{
    for (size_t i = 0; i < m_size; ++i) {
        buf[2 * i] = kHex[m_bytes[i] >> 4];
        buf[2 * i + 1] = kHex[m_bytes[i] & 15];
    }
    buf[2 * m_size] = '\0';
}

std::string Key::ToString() const
{
    char buf[2 * MAX_SIZE + 1];
    ToHex(buf);
    return std::string(buf, 2 * m_size);
}

// Writes the first two bytes as folders, then the whole key: ab cd ef gives "ab/cd/abcdef".
// Returns the uncut length without terminator, here 12, so a result of bufSize or more means the
// text was cut.
size_t Key::FormatCdnPath(char* buf, size_t bufSize) const
{
    const size_t full = 2 * static_cast<size_t>(m_size) + 6;
    if (bufSize == 0)
        return full;
    // The prefix and its terminator need 7 bytes.
    if (bufSize < 7) {
        buf[0] = '\0';
        return full;
    }
    // Whole bytes that fit before the terminator.
    size_t fit = (bufSize - 7) / 2;
    if (fit > m_size)
        fit = m_size;
    // Only whole byte pairs are written: with bufSize 10, fit is (10 - 7) / 2 = 1 and the example
    // ends as "ab/cd/ab".
    for (size_t i = 0; i < fit; ++i) {
        buf[6 + 2 * i] = kHex[m_bytes[i] >> 4];
        buf[6 + 2 * i + 1] = kHex[m_bytes[i] & 15];
    }
    buf[6 + 2 * fit] = '\0';
    // Bytes a short key lacks are shown as "00", so the prefix stays six characters long.
    buf[0] = m_size > 0 ? kHex[m_bytes[0] >> 4] : '0';
    buf[1] = m_size > 0 ? kHex[m_bytes[0] & 15] : '0';
    buf[2] = '/';
    buf[3] = m_size > 1 ? kHex[m_bytes[1] >> 4] : '0';
    buf[4] = m_size > 1 ? kHex[m_bytes[1] & 15] : '0';
    buf[5] = '/';
    return full;
}

}  // namespace vaxo
