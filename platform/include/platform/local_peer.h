#pragma once
// Facts about local peers and the files that name them: which process owns
// a listening loopback TCP port, which executable a process runs, and who
// owns a file.

#include <cstdint>
#include <string>

namespace platform::local_peer {

// The process that holds the socket listening on 127.0.0.1:port; -1 when
// none is found (or it belongs to a process this user cannot inspect).
int FindLoopbackListener(std::uint16_t port);
// The resolved path of the executable a process runs; empty when unknown.
std::string ProcessExecutable(int pid);
// The real uid a process runs as; -1 when unknown.
std::int64_t ProcessUid(int pid);

struct FileOwnership {
    bool exists = false;
    bool regular = false;
    std::uint32_t uid = 0;
    // Group or others may write the file.
    bool writableByOthers = false;
};
FileOwnership GetFileOwnership(const char* path);

}  // namespace platform::local_peer
