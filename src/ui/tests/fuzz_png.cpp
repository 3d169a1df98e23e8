// Outside bytes into the PNG loader: any input gives an image or null.
#include <cstddef>
#include <cstdint>

#include "ui/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ui::CReadFromBuffer reader(data, size);
    auto image = ui::LoadPngIntoDib(reader);
    if (image) {
        // Premultiplied: no colour byte above its alpha.
        const auto& b = image->Bytes();
        for (std::size_t i = 0; i + 3 < b.size(); i += 4)
            if (b[i] > b[i + 3] || b[i + 1] > b[i + 3] || b[i + 2] > b[i + 3]) __builtin_trap();
    }
    return 0;
}
