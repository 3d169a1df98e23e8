/*
 * Runs the client end of a message pipe for a Dispatcher, which supplies the pipe name and the
 * requests, takes the replies and decides how long to go on. SendRequest checks the name as UTF-8,
 * connects, then alternates strictly: one request sent, one reply awaited, that reply handed over
 * in pieces. It blocks its caller until IsActive turns false, which returns 0, or until a step
 * fails, which logs and returns -1.
 */
#include "base/pipe/named_pipe.h"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/pipe.h"

namespace Corvane::NamedPipe {

namespace pp = platform::pipe;

namespace {

// Decodes sequence by sequence: extra is the number of continuation bytes the lead byte announces,
// or -1 for a byte that cannot lead. E2 82 AC has extra 2 and decodes to 0x20AC. An empty text
// passes.
bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // The remaining length is checked before the loop below indexes ahead: E2 with one byte
        // after it gives 2 <= 2 and fails.
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
        std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((n & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (n & 0x3F);
        }
        // Smallest code point for each length, to reject overlong forms: C0 80 decodes to 0, which
        // is below 0x80. Surrogates are refused as well.
        static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Waits for the reply in short steps, so that a dispatcher that no longer
// wants it (its owner shuts down) ends the wait; the connection's own read
// limit still bounds it.
bool WaitForReply(int fd, Dispatcher& dispatcher) {
    const int limitMs = pp::IoTimeoutMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (!dispatcher.KeepWaiting()) return false;
        if (pp::WaitReadable(fd, 50)) return true;
        // Tested after the wait, so a reply that arrives during the last step still counts. A
        // limit of zero or less sets no deadline here.
        if (limitMs > 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace

int SendRequest(Dispatcher& dispatcher) {
    const char* nameText = dispatcher.GetPipeName();
    const std::string name = nameText ? nameText : "";
    if (!IsValidUtf8(name)) {
        dispatcher.Log("Unable to convert pipename (%s) to wide character string.\n", name.c_str());
        return -1;
    }

    int fd = -1;
    // An inactive dispatcher skips the connect and leaves fd at -1, which the check after the loop
    // turns into a failure.
    while (dispatcher.IsActive()) {
        std::uint32_t error = 0;
        if (pp::Connect(name, &fd, &error)) break;
        if (error != platform::file::kErrorPipeBusy) {
            dispatcher.Log("Could not open pipe (%s). Last error: %d\n", name.c_str(), static_cast<int>(error));
            return -1;
        }
        // Busy: wait for a free instance, as long as the pipe wait allows.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pp::BusyWaitMs());
        bool connected = false;
        while (dispatcher.KeepWaiting() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (pp::Connect(name, &fd, &error)) {
                connected = true;
                break;
            }
            if (error != platform::file::kErrorPipeBusy) break;
        }
        if (connected) break;
        if (error == platform::file::kErrorPipeBusy) {
            dispatcher.Log("Could not open pipe (%s): 20 second wait timed out.\n", name.c_str());
        } else {
            dispatcher.Log("Could not open pipe (%s). Last error: %d\n", name.c_str(), static_cast<int>(error));
        }
        return -1;
    }
    // Message mode is the socket's own; only a handle that never opened fails it.
    if (fd < 0) {
        dispatcher.Log("SetNamedPipeHandleState failed (%s). Last error: %d\n", name.c_str(),
                       static_cast<int>(platform::file::kErrorInvalidHandle));
        return -1;
    }

    // Declared once fd is known to be open, so that each return from here on closes it.
    struct Closer {
        int fd;
        ~Closer() { pp::Close(fd); }
    } closer{fd};
    std::vector<std::uint8_t> reply;
    while (dispatcher.IsActive()) {
        std::string request;
        dispatcher.GetRequest(request);
        std::uint32_t error = 0;
        if (!pp::SendMessage(fd, request.data(), request.size(), &error)) {
            dispatcher.Log("Write to pipe (%s) failed. Last error: %d\n", name.c_str(), static_cast<int>(error));
            return -1;
        }
        if (!WaitForReply(fd, dispatcher)) {
            dispatcher.Log("Read from pipe (%s) ended without a reply.\n", name.c_str());
            return -1;
        }
        if (!pp::ReceiveMessage(fd, &reply, &error)) {
            dispatcher.Log("Read from pipe (%s) failed. Last error: %d\n", name.c_str(), static_cast<int>(error));
            return -1;
        }
        std::size_t offset = 0;
        // Runs at least once, so an empty reply is still reported, as a last piece of length zero.
        // A reply of kReadBufferSize + 1 bytes gives a full piece with false, then one byte with
        // true.
        do {
            const std::size_t left = reply.size() - offset;
            const std::uint32_t piece = left > kReadBufferSize ? kReadBufferSize : static_cast<std::uint32_t>(left);
            dispatcher.OnReceive(reply.data() + offset, piece, offset + piece == reply.size());
            offset += piece;
        } while (offset < reply.size());
    }
    return 0;
}

}  // namespace Corvane::NamedPipe
