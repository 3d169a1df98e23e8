// The chunked decoder on arbitrary bytes, fed in pieces whose sizes come from
// the input; it must finish, fail or ask for more, never spin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fetcher/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t step = data[0] % 64 + 1;
    size_t room = data[1] % 32 + 1;
    data += 2;
    size -= 2;
    ovk::HTTPChunkedDecoder decoder;
    char out[64];
    size_t pos = 0;
    for (;;) {
        size_t in = size - pos < step ? size - pos : step;
        size_t outCount = room;
        bool end = pos + in == size;
        if (!decoder.Decode(data + pos, &in, out, &outCount, end) || decoder.IsComplete())
            return 0;
        pos += in;
        if (pos == size)
            return 0;
        // Input and output room were offered: something must move.
        if (in == 0 && outCount == 0)
            abort();
    }
}
