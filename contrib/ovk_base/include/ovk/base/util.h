#pragma once
// Small helpers of the network and content libraries: number and hexadecimal
// text conversions, ASCII case-insensitive comparison, word-aligned blocks,
// and the socket start-up guard. None writes a terminator; none throws.

#include <cstddef>
#include <cstdint>

namespace ovk {

// Space, tab, line feed, vertical tab, form feed or carriage return; false for
// NUL and for every byte above 127.
bool IsSpace(int c);

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
int HexDigitValue(char c);

// Digit counts are returned; "0" for 0. The bounded forms write nothing and
// return 0 when the digits do not fit in [begin, end).
std::uint32_t UInt64ToDecimal(char* out, std::uint64_t value);
std::uint32_t UInt64ToDecimalBounded(char* begin, char* end, std::uint64_t value);
std::uint32_t UInt64ToHex(char* out, std::uint64_t value);
std::uint32_t UInt64ToHexBounded(char* begin, char* end, std::uint64_t value);

// Two lower-case digits per byte, high nibble first; returns 2 * count.
std::uint32_t BytesToHex(const void* bytes, std::uint32_t count, char* out);
// True when every character is a hexadecimal digit (also for an empty text).
bool IsHexString(const char* begin, const char* end);
// One byte per two digits; 0 on a bad digit or an odd length.
std::uint32_t HexToBytes(const char* begin, const char* end, void* out);

// Reads the leading decimal digits; returns how many were read. 0, with the
// output 0, when the text does not begin with a digit or the value does not
// fit in 64 bits (these texts come from the network).
std::uint32_t ParseDecimal(std::uint64_t* out, const char* text);
std::uint32_t ParseDecimalN(std::uint64_t* out, const char* text, std::size_t length);

// Three-way comparison with "A"-"Z" taken as "a"-"z".
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseN(const char* a, const char* b, std::size_t count);

// A block of count bytes rounded up to whole 8-byte words, aligned for them.
void* AllocateBlock(std::size_t count);
void FreeBlock(void* block);

// Sleeps 1 to 10 ms (anything else is a caller's fault and is asserted).
void RetryDelay(std::uint32_t delayInMs);

// The socket start-up guard a network holds. There is no start-up on this
// system; it makes sure writing to a closed peer is an error, not a signal.
class SocketResources {
public:
    SocketResources();
    ~SocketResources() = default;
    SocketResources(const SocketResources&) = delete;
    SocketResources& operator=(const SocketResources&) = delete;
    bool IsValid() const { return m_valid; }

private:
    bool m_valid = false;
};

}  // namespace ovk
