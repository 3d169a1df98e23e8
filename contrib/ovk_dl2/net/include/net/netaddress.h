#pragma once
// Network result codes, the address value type and its text form.
#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;
struct sockaddr_storage;

namespace ovk {

enum NetError : uint32_t {
    NET_OK = 0,
    NET_CANCELED = 1,
    NET_ERR_FAILURE = 2,
    NET_ERR_NOT_CONNECTED = 3,
    NET_ERR_CONNECTED = 4,
    NET_ERR_NOT_IMPLEMENTED = 5,
    NET_ERR_INVALID_ARGUMENT = 6,
    NET_ERR_INSUFFICIENT_CAPACITY = 7,
    NET_ERR_ACCESS_DENIED = 8,
    NET_ERR_CONNECTION_REFUSED = 9,
    NET_ERR_CONNECTION_RESET = 10,
    NET_ERR_CONNECTION_ABORTED = 11,
    NET_ERR_CONNECTION_TIMED_OUT = 12,
    NET_ERR_UNREACHABLE = 13,
    NET_ERR_PROTOCOL = 14,
    NET_ERR_IN_PROGRESS = 15,
    NET_ERR_WOULD_BLOCK = 16,
    NET_ERR_NOT_FOUND = 17,
};

const char* GetNetErrorName(uint32_t code);

enum NetAddressFamily : uint32_t {
    NET_ADDR_NONE = 0,
    NET_ADDR_INET4 = 1,
    NET_ADDR_INET6 = 2,
};

const char* GetNetAddressFamilyName(uint32_t family);

using Socket = int;
constexpr Socket NET_INVALID_SOCKET = -1;

struct NetworkAddress {
    uint32_t family = NET_ADDR_NONE;
    uint8_t address[16] = {};
    uint32_t port = 0;
    uint32_t scope = 0;

    // Family, address bytes and port; the scope is not compared.
    bool operator==(const NetworkAddress& other) const;
    bool operator!=(const NetworkAddress& other) const { return !(*this == other); }

    static NetworkAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port = 0);
};

// Always terminated; at most size - 1 characters.
char* NetworkAddressToText(const NetworkAddress& address, char* buffer, size_t size);

unsigned ToSockAddr(const NetworkAddress& address, sockaddr_storage* out);
void FromSockAddr(const sockaddr_storage& in, NetworkAddress* out);
bool FromSockAddrChecked(const sockaddr* in, size_t length, NetworkAddress* out);

// "%s [%d]" of an errno value.
const char* SocketErrorText(int err, char* buffer, size_t size);

} // namespace ovk

namespace ovk {
class LogMessage;
class URL;
// Fills the next conversion of a log line with the address text.
LogMessage& AppendNetworkAddress(LogMessage& message, const NetworkAddress& address);
// Fills it with the whole URL, user information shown only as "***".
LogMessage& AppendURL(LogMessage& message, const URL& url);
std::string URLLogText(const URL& url);
} // namespace ovk
