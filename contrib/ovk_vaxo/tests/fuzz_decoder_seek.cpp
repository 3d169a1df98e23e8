// Seeks and restarts of the decoder: when the whole input decodes, a decoder
// positioned at any offset (fresh, or after decoding part of it, or after a
// restart) gives exactly the bytes from that offset on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "game/vaxo/decoder.h"

namespace {

// Decodes from enc to the end; false on any error or a stall.
bool DecodeFrom(vaxo::Decoder& d, const uint8_t* data, size_t size, uint64_t enc, size_t piece,
                std::vector<uint8_t>* out)
{
    if (enc > size)
        return false;
    size_t pos = static_cast<size_t>(enc);
    uint8_t room[701];
    for (int guard = 0; guard < 200000; ++guard) {
        size_t in = size - pos < piece ? size - pos : piece;
        size_t n = sizeof(room);
        const uint32_t flags = pos + in == size ? vaxo::DECODE_FINAL : 0u;
        const vaxo::Error e = d.Process(data + pos, &in, room, &n, flags);
        pos += in;
        out->insert(out->end(), room, room + n);
        if (e != vaxo::E_SUCCESS)
            return false;
        if (in == 0 && n == 0) {
            if (pos < size)
                __builtin_trap();  // input and room given, nothing taken or made
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t piece = 1 + data[0] * 13;
    const uint16_t where = uint16_t(data[1] << 8 | data[2]);
    const uint8_t mode = data[3];
    data += 4;
    size -= 4;
    std::vector<uint8_t> whole;
    {
        vaxo::Decoder d(nullptr, 0);
        if (!DecodeFrom(d, data, size, 0, piece, &whole) || whole.empty() || whole.size() > (1u << 22))
            return 0;
    }
    const uint64_t target = where % (whole.size() + 1);
    vaxo::Decoder d(nullptr, 0);
    if (mode & 1) {
        // Part of the data first, then the seek.
        size_t in = size / 2;
        uint8_t room[300];
        size_t n = sizeof(room);
        if (d.Process(data, &in, room, &n, 0) != vaxo::E_SUCCESS)
            return 0;
    }
    uint64_t enc = 0;
    if (mode & 2) {
        if (d.Seek(&enc, 0, vaxo::DECODE_RESET) != vaxo::E_SUCCESS)
            return 0;
    }
    if (d.Seek(&enc, target, (mode & 4) ? uint32_t{vaxo::DECODE_FORCE_SEEK} : 0u) != vaxo::E_SUCCESS)
        return 0;
    std::vector<uint8_t> tail;
    if (!DecodeFrom(d, data, size, enc, piece, &tail))
        __builtin_trap();  // the same data decoded whole
    if (tail.size() != whole.size() - target ||
        (!tail.empty() && std::memcmp(tail.data(), whole.data() + target, tail.size()) != 0))
        __builtin_trap();
    return 0;
}
