// Key-ring text and Kestrel-style key use from arbitrary input.
#include <cstddef>
#include <cstdint>

#include "game/vaxo/keyring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vaxo::KeyRing ring;
    ring.Load(reinterpret_cast<const char*>(data), size);
    uint8_t key[16];
    for (size_t n = 0; n + 4 <= size && n < 64; n += 4)
        ring.GetKey(data, static_cast<uint32_t>(n + 4), key, sizeof(key), 0);
    return 0;
}
