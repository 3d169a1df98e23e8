#pragma once
// Request and reply messages with a local server over a named pipe.

#include <cstdint>
#include <string>

namespace Corvane::NamedPipe {

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of the reply; complete is false while more of it follows.
    virtual void OnReceive(const std::uint8_t* data, std::uint32_t count, bool complete) = 0;
    virtual void GetRequest(std::string& request) = 0;
    virtual bool IsActive() = 0;
    virtual const char* GetPipeName() = 0;
    // Asked every 50 ms while the client waits for a busy pipe or a reply;
    // false ends the exchange as failed (its owner no longer wants it).
    virtual bool KeepWaiting() { return true; }
    virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {}
};

// Replies are handed on in pieces of at most this many bytes.
inline constexpr std::uint32_t kReadBufferSize = 16384;

// 0 once the dispatcher has ended the exchange, -1 on any failure (a pipe
// name that is not valid UTF-8 included).
int SendRequest(Dispatcher& dispatcher);

}  // namespace Corvane::NamedPipe
