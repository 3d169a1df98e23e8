// Feeds arbitrary bytes through the decoder chain: a top-level decoder and a
// nested one, with piece sizes, output room and seeks taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "game/vaxo/decoder.h"
#include "game/vaxo/keyring.h"

namespace {

vaxo::KeyRing& Keys()
{
    static vaxo::KeyRing* ring = [] {
        auto* r = new vaxo::KeyRing;
        const char text[] = "key-6b657931 = 00112233445566778899aabbccddeeff\nkey-61626364 = 0102\n";
        r->Load(text, sizeof(text) - 1);
        return r;
    }();
    return *ring;
}

void Run(vaxo::Decoder& d, const uint8_t* data, size_t size, uint8_t control)
{
    std::vector<uint8_t> out(4096);
    const size_t piece = 1 + (control & 0x3F) * 37;
    size_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        size_t in = size - pos < piece ? size - pos : piece;
        size_t room = 1 + (guard * 131 + control) % out.size();
        const uint32_t flags = (pos + in == size ? vaxo::DECODE_FINAL : 0u) | ((control & 0x40) ? vaxo::DECODE_VERIFY : 0u);
        const vaxo::Error e = d.Process(data + pos, &in, out.data(), &room, flags);
        pos += in;
        if (e != vaxo::E_SUCCESS && e != vaxo::E_NOT_VERIFIED)
            break;
        if (in == 0 && room == 0) {
            // Input and room given, nothing taken or made: the decoder would stall the caller forever.
            if (pos < size)
                __builtin_trap();
            break;
        }
        if ((control & 0x80) && guard == 3) {
            uint64_t enc = 0;
            if (d.Seek(&enc, guard * 17, 0) != vaxo::E_SUCCESS || enc > size)
                break;
            pos = static_cast<size_t>(enc);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    {
        vaxo::Decoder top(&Keys(), 0);
        Run(top, data + 1, size - 1, control);
    }
    std::unique_ptr<vaxo::Decoder> nested(vaxo::Decoder::CreateNested(&Keys(), 0));
    if (nested) {
        nested->SetBlockIndex(control & 3);
        Run(*nested, data + 1, size - 1, control);
    }
    return 0;
}
