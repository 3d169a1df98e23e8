#pragma once
// Named pipes as AF_UNIX SOCK_SEQPACKET sockets (message boundaries kept) in
// a folder only their owner can write. A client accepts a server only when
// its uid is the expected one (or root).

#include <cstdint>
#include <string>
#include <vector>

namespace platform::pipe {

// The socket path for a pipe name such as "\\.\pipe\Agent": the last
// component in the pipe folder. The folder is CRV_PIPE_DIR, else
// $XDG_RUNTIME_DIR, else /run/user/<uid>.
std::string SocketPath(const std::string& pipeName);
std::string PipeFolder();

// The uid a server must run as; by default the owner of the pipe folder.
void SetExpectedServerUid(std::int64_t uid);  // -1: the folder's owner

// How long a busy pipe is waited for (20 s; tests shorten it).
void SetBusyWaitMs(int ms);
int BusyWaitMs();
// Reads and writes on a connection fail after this long (30 s; 0: no limit).
void SetIoTimeoutMs(int ms);
int IoTimeoutMs();
// Waits at most ms for a message (or the peer's end) on a connection; false
// when the time passed first.
bool WaitReadable(int fd, int ms);

// Opens a connection. Errors are Windows numbers: 2 not running, 231 busy,
// 5 a server or folder that fails the owner check.
bool Connect(const std::string& pipeName, int* fd, std::uint32_t* error);
// One message, whole.
bool SendMessage(int fd, const void* data, std::size_t size, std::uint32_t* error);
// One message, whole, however large.
bool ReceiveMessage(int fd, std::vector<std::uint8_t>* message, std::uint32_t* error);
void Close(int fd);

// A server for tests and local peers: listens in the pipe folder.
int Listen(const std::string& pipeName, int backlog, std::uint32_t* error);
int Accept(int listenFd);

}  // namespace platform::pipe
