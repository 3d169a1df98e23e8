// Log records and the text parsers of the network library's base, fed with
// arbitrary bytes: formats, arguments, buffer sizes, decimal and hex texts.

#include <ovk/base/log.h>
#include <ovk/base/util.h>

#include <base/hash/md5.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Byte 0 sets the buffer size, byte 1 the level and argument kinds; the rest is the format up to
// the first zero byte and the argument after it. Inputs under two bytes lack these and are
// skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Gives 1 to 64; at 1 there is room for the terminator alone.
    const std::uint32_t capacity = 1 + data[0] % 64;
    const std::uint8_t kinds = data[1];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split = rest.find('\0');
    const std::string format = rest.substr(0, split);
    const std::string argument = split == std::string::npos ? std::string() : rest.substr(split + 1);

    // Exact-size heap buffers, so the sanitizer sees any byte written past them.
    std::vector<char> buffer(capacity);
    ovk::LogMessage m(kinds % 6, "Fuzz", format.c_str(), buffer.data(), capacity);
    std::uint64_t number = 0;
    std::memcpy(&number, data, size < 8 ? size : 8);
    for (int i = 0; i < 4; ++i) {
        // Each argument takes two bits of kinds from the low end: 0xE4 gives 0, 1, 2, 3 and so one
        // of each kind.
        switch ((kinds >> (2 * i)) & 3) {
            case 0: m.AppendString(argument.c_str()); break;
            case 1: m.AppendSigned(static_cast<std::int64_t>(number), "LIMIT"); break;
            case 2: m.AppendUInt64(number); break;
            case 3: m.AppendDouble(static_cast<double>(number) / 3.0); break;
        }
    }
    if (kinds & 1) {
        ovk::LogMessage field(m);
        field.AppendString(argument.c_str());
        field.AppendInt(static_cast<std::int32_t>(number));
        field.Finish();
    }
    const char* text = m.Finish();
    // Text that was cut short must still be terminated and agree with the counted length.
    if (std::strlen(text) != m.Length() || m.Length() >= capacity) __builtin_trap();
    ovk::DispatchLogMessage(kinds % 6, "fuzz", text);

    std::uint64_t value;
    const std::uint32_t read = ovk::ParseDecimalN(&value, rest.data(), rest.size());
    if (read > rest.size()) __builtin_trap();
    // Two hex digits make one byte; the extra element keeps the array from being empty when rest
    // is.
    std::vector<std::uint8_t> bytes(rest.size() / 2 + 1);
    if (ovk::HexToBytes(rest.data(), rest.data() + rest.size(), bytes.data()) > rest.size() / 2) __builtin_trap();
    std::uint8_t digest[16];
    Corvane::MD5::FromHex(digest, rest.data(), rest.size());
    return 0;
}
