// Outside bytes as a pipe reply, cut into pieces as the pipe client hands
// them on: the reply is decoded or refused, never read past its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    Agent::AgentReply reply;
    const std::string name = "pipe";
    Transport::ClientDispatcher dispatcher(&reply, &name);
    std::size_t at = 1;
    do {
        const std::size_t n = std::min(piece, size - at);
        dispatcher.OnReceive(data + at, static_cast<std::uint32_t>(n), at + n == size);
        at += n;
    } while (at < size);
    if (dispatcher.IsActive()) __builtin_trap();
    if (!dispatcher.Malformed() && reply.body.size() + 4 > size - 1) __builtin_trap();
    return 0;
}
