// A whole pipe exchange over the real socket: a server thread takes the
// request and answers with the frames the input describes, then hangs up;
// the client's receive loop hands the first frame to the agent client's
// dispatcher in 16,384-byte pieces. Frames that cross piece boundaries, empty
// and short frames, and further frames sent behind the first all come out
// the same way: a frame of at least four bytes is the reply (status word,
// then the body without one trailing zero), anything else fails.
//
// Input: frames, each a u32 LE length (modulo 128 KiB + 1, cut at the end of
// the input) and its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/transport.h"
#include "base/pipe/named_pipe.h"
#include "platform/pipe.h"

namespace {

namespace pp = platform::pipe;

const std::string kPipe = "crv-fuzz-pipe";
const std::string kRequest = "{\"request\":1}";
constexpr std::size_t kMaxFrame = 128 * 1024;

int ListenOnce() {
    static char folder[] = "/tmp/crv-fuzz-pipe.XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    ::setenv("CRV_PIPE_DIR", folder, 1);
    // Nothing of the run is left behind.
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    });
    pp::SetIoTimeoutMs(5000);
    std::uint32_t error = 0;
    const int fd = pp::Listen(kPipe, 4, &error);
    if (fd < 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int listener = ListenOnce();
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + 4 <= size;) {
        std::size_t length = (static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8 |
                              static_cast<std::size_t>(data[at + 2]) << 16 | static_cast<std::size_t>(data[at + 3]) << 24) %
                             (kMaxFrame + 1);
        at += 4;
        if (length > size - at) length = size - at;
        frames.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }

    bool requestSeen = false, firstSent = false;
    std::thread server([&] {
        const int fd = pp::Accept(listener);
        if (fd < 0) return;
        std::vector<std::uint8_t> request;
        std::uint32_t error = 0;
        if (pp::ReceiveMessage(fd, &request, &error)) requestSeen = std::string(request.begin(), request.end()) == kRequest;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const bool sent = pp::SendMessage(fd, frames[i].data(), frames[i].size(), &error);
            if (i == 0) firstSent = sent;
        }
        pp::Close(fd);
    });
    Agent::AgentReply reply;
    Transport::ClientDispatcher dispatcher(&reply, &kPipe);
    dispatcher.Queue(kRequest);
    const int result = Corvane::NamedPipe::SendRequest(dispatcher);
    server.join();
    if (!requestSeen) std::abort();

    const bool replied = result == 0 && !dispatcher.Malformed();
    if (!firstSent || frames[0].size() < 4) {
        if (replied) std::abort();
        return 0;
    }
    if (!replied) std::abort();
    const std::string& frame = frames[0];
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    const std::uint32_t status = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    std::string body = frame.substr(4);
    if (!body.empty() && body.back() == '\0') body.pop_back();
    if (static_cast<std::uint32_t>(reply.status) != status || reply.body != body) std::abort();
    return 0;
}
