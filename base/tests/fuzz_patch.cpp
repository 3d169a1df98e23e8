// Patch readers and the transforms over outside bytes: nothing may be read
// or written outside the buffers given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/patch/patch.h"

// Sends the fuzzer's bytes through three decoders in turn: the patch object from CreatePatch, then
// ApplyBinaryDifference, then DecodeRunLength. The last two run even when CreatePatch refuses the
// bytes, so they also meet data that it would have turned away. Return values are ignored, since
// the run looks for bad memory accesses and not for right answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> patch(data, data + size);  // exact-size copy, so ASan sees overreads
    std::string error;
    if (Corvane::Patch::Patch* p = Corvane::Patch::CreatePatch(patch.data(), patch.size(), &error)) {
        // The sizes come from the patch itself. One above 65536 is replaced by 0, so a few input
        // bytes cannot demand a huge buffer.
        const std::size_t sourceSize = p->GetSourceSize() <= (1u << 16) ? p->GetSourceSize() : 0;
        const std::size_t targetSize = p->GetTargetSize() <= (1u << 16) ? p->GetTargetSize() : 0;
        std::vector<std::uint8_t> source(sourceSize, 0x5A), target(targetSize);
        std::size_t count = 0;
        const std::uint8_t* transform = p->GetTransformData(&count);
        if (count > 0) (void)transform[count - 1];
        p->Verify(source.data(), source.size(), &error);
        p->Apply(source.data(), source.size(), target.data(), target.size());
        p->Release();
    }
    std::vector<std::uint8_t> source(64, 0x11);
    for (std::size_t targetSize : {std::size_t{0}, std::size_t{16}, std::size_t{256}}) {
        std::vector<std::uint8_t> target(targetSize);
        Corvane::Patch::ApplyBinaryDifference(patch.data(), patch.size(), target.data(), target.size(), source.data(),
                                              source.size());
    }
    std::vector<std::uint8_t> decoded;
    if (size >= 4) {
        // Low byte first: bytes 0x10 0x01 ask for 272 bytes of output.
        const std::uint32_t want = (data[0] | (data[1] << 8)) & 0xFFFF;
        Corvane::Patch::DecodeRunLength(patch.data() + 4, patch.size() - 4, want, &decoded);
    }
    return 0;
}
