/*
 * Small helpers for number and hex text, case-blind comparison, memory blocks, short waits and
 * socket setup. The text writers add no terminator and return the length written, and the parsers
 * report failure by returning zero.
 */
#include <ovk/base/log.h>
#include <ovk/base/util.h>

#include <crv/assert.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ovk {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

std::uint32_t CountDigits(std::uint64_t value, unsigned base) {
    std::uint32_t n = 1;
    while (value >= base) {
        value /= base;
        ++n;
    }
    return n;
}

// Counting the digits first lets them be written from the back straight into place, with no
// scratch copy.
std::uint32_t WriteDigits(char* out, std::uint64_t value, unsigned base) {
    const std::uint32_t n = CountDigits(value, base);
    for (std::uint32_t i = n; i > 0; --i) {
        out[i - 1] = kLowerHex[value % base];
        value /= base;
    }
    return n;
}

// Writes all digits or none. Even zero needs one digit, so a return of 0 always means the range
// was missing or too small.
std::uint32_t WriteDigitsBounded(char* begin, char* end, std::uint64_t value, unsigned base) {
    if (!begin || end <= begin) return 0;
    if (CountDigits(value, base) > static_cast<std::size_t>(end - begin)) return 0;
    return WriteDigits(begin, value, base);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint32_t UInt64ToDecimal(char* out, std::uint64_t value) { return WriteDigits(out, value, 10); }
std::uint32_t UInt64ToDecimalBounded(char* begin, char* end, std::uint64_t value) {
    return WriteDigitsBounded(begin, end, value, 10);
}
std::uint32_t UInt64ToHex(char* out, std::uint64_t value) { return WriteDigits(out, value, 16); }
std::uint32_t UInt64ToHexBounded(char* begin, char* end, std::uint64_t value) {
    return WriteDigitsBounded(begin, end, value, 16);
}

// Needs room for two characters per byte; 0x4f gives "4f".
std::uint32_t BytesToHex(const void* bytes, std::uint32_t count, char* out) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        out[2 * i] = kLowerHex[p[i] >> 4];
        out[2 * i + 1] = kLowerHex[p[i] & 15];
    }
    return 2 * count;
}

// An empty range counts as hex.
bool IsHexString(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p)
        if (HexDigitValue(*p) < 0) return false;
    return true;
}

// Returns 0 for an odd length or a bad digit, but also for an empty range. Bytes before a bad
// digit have already been written to out.
std::uint32_t HexToBytes(const char* begin, const char* end, void* out) {
    if (end < begin || (end - begin) % 2 != 0) return 0;
    auto* dst = static_cast<std::uint8_t*>(out);
    const std::size_t count = static_cast<std::size_t>(end - begin) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const int hi = HexDigitValue(begin[2 * i]), lo = HexDigitValue(begin[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        dst[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return static_cast<std::uint32_t>(count);
}

// Stops at the first character that is not a digit and returns how many were used: "12ab" gives 12
// and returns 2. No digits or an overflow give 0 for both.
std::uint32_t ParseDecimalN(std::uint64_t* out, const char* text, std::size_t length) {
    std::uint64_t value = 0;
    std::size_t n = 0;
    for (; n < length && text[n] >= '0' && text[n] <= '9'; ++n) {
        const unsigned digit = static_cast<unsigned>(text[n] - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. After 1844674407370955161 a
        // 5 is still accepted and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            *out = 0;
            return 0;
        }
        value = value * 10 + digit;
    }
    *out = n ? value : 0;
    return static_cast<std::uint32_t>(n);
}

std::uint32_t ParseDecimal(std::uint64_t* out, const char* text) {
    return ParseDecimalN(out, text, text ? std::strlen(text) : 0);
}

int CompareNoCaseN(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char x = static_cast<unsigned char>(Lower(a[i]));
        const unsigned char y = static_cast<unsigned char>(Lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
        // Both characters are equal here, so a zero means both strings ended. CompareNoCase relies
        // on this, as its count sets no real limit.
        if (x == 0) return 0;
    }
    return 0;
}

int CompareNoCase(const char* a, const char* b) { return CompareNoCaseN(a, b, SIZE_MAX); }

// Rounds up to a multiple of 8, so 13 becomes 16, and a request for 0 still gets 8 bytes. Release
// the block with FreeBlock.
void* AllocateBlock(std::size_t count) {
    const std::size_t rounded = (count + 7) & ~std::size_t{7};
    // Rounding wrapped past the largest size, so the request cannot be met.
    if (rounded < count) return nullptr;
    return std::malloc(rounded ? rounded : 8);
}

void FreeBlock(void* block) { std::free(block); }

void RetryDelay(std::uint32_t delayInMs) {
    CRV_ASSERT(delayInMs <= 10 && delayInMs > 0);
    // Where the assertion does not stop the program, the delay is forced into 1 to 10 ms: 25
    // becomes 10.
    if (delayInMs > 10) delayInMs = 10;
    if (delayInMs == 0) delayInMs = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayInMs));
}

SocketResources::SocketResources() {
    // A write to a peer that went away must come back as EPIPE on every socket
    // of the process, as it does on the system this library was made for.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    // The signal call runs once per process, so later objects share its result, but each one logs
    // a failure again.
    m_valid = ignored;
    if (!m_valid) {
        LogMessage m(LOG_LEVEL_ERROR, "SocketResources", __FILE__, __LINE__, "Failed to initialize sockets resources.");
        m.Send();
    }
}

}  // namespace ovk
