// Downloaded block-format bytes: headers and data are the server's word.
#include <cstdint>
#include <string>

#include "streaming/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::int32_t blockSize = 1 + data[0] % 64;
    std::string buffer(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t plain = 0;
    if (Corvane::Streaming::Transport::CheckBlocks(buffer, blockSize, &plain) && plain != buffer.size()) __builtin_trap();
    return 0;
}
