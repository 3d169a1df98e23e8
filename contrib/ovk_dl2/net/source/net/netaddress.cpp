/*
 * Converts addresses between NetworkAddress, the socket API's sockaddr structures and readable
 * text, and names error codes and address families. NetworkAddress holds its address bytes in
 * network order but its port as an ordinary number, so the port is swapped on the way in and out
 * of a sockaddr. FromSockAddrChecked tests family and length before it hands over to FromSockAddr,
 * which expects a complete structure. The log helpers at the end build on these texts and mask the
 * user info of a URL.
 */
#include "net/netaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "async/log.h"

namespace ovk {

const char* GetNetErrorName(uint32_t code)
{
    // The code is the index, so the order must follow the numeric values of the error codes. There
    // are 18 names: code 17 gives NET_ERR_NOT_FOUND, and 18 or more gives the fallback.
    static const char* const names[] = {
        "NET_OK",
        "NET_CANCELED",
        "NET_ERR_FAILURE",
        "NET_ERR_NOT_CONNECTED",
        "NET_ERR_CONNECTED",
        "NET_ERR_NOT_IMPLEMENTED",
        "NET_ERR_INVALID_ARGUMENT",
        "NET_ERR_INSUFFICIENT_CAPACITY",
        "NET_ERR_ACCESS_DENIED",
        "NET_ERR_CONNECTION_REFUSED",
        "NET_ERR_CONNECTION_RESET",
        "NET_ERR_CONNECTION_ABORTED",
        "NET_ERR_CONNECTION_TIMED_OUT",
        "NET_ERR_UNREACHABLE",
        "NET_ERR_PROTOCOL",
        "NET_ERR_IN_PROGRESS",
        "NET_ERR_WOULD_BLOCK",
        "NET_ERR_NOT_FOUND",
    };
    return code < sizeof names / sizeof names[0] ? names[code] : "NET_ERR_<unknown>";
}

const char* GetNetAddressFamilyName(uint32_t family)
{
    switch (family) {
    case NET_ADDR_NONE:
        return "NET_ADDR_NONE";
    case NET_ADDR_INET4:
        return "NET_ADDR_INET4";
    case NET_ADDR_INET6:
        return "NET_ADDR_INET6";
    default:
        return "NET_ADD_<unknown>";
    }
}

bool NetworkAddress::operator==(const NetworkAddress& other) const
{
    if (family != other.family || port != other.port)
        return false;
    // Compares just the bytes the family uses, so leftovers in the unused part cannot make two
    // IPv4 addresses differ. For other families n is 0 and memcmp reports equality.
    size_t n = family == NET_ADDR_INET4 ? 4 : family == NET_ADDR_INET6 ? 16 : 0;
    return memcmp(address, other.address, n) == 0;
}

NetworkAddress NetworkAddress::IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port)
{
    NetworkAddress address;
    address.family = NET_ADDR_INET4;
    address.address[0] = a;
    address.address[1] = b;
    address.address[2] = c;
    address.address[3] = d;
    address.port = port;
    return address;
}

char* NetworkAddressToText(const NetworkAddress& a, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    // The longest result is IPv6: 39 characters of groups and colons, two brackets, and up to 11
    // characters each for the scope and the port, which is 63 plus the terminator.
    char text[96];
    if (a.family == NET_ADDR_NONE) {
        snprintf(text, sizeof text, "NET_ADDR_NONE");
    } else if (a.family == NET_ADDR_INET4) {
        if (a.port)
            snprintf(text, sizeof text, "%d.%d.%d.%d:%u", a.address[0], a.address[1], a.address[2], a.address[3],
                     a.port);
        else
            snprintf(text, sizeof text, "%d.%d.%d.%d", a.address[0], a.address[1], a.address[2], a.address[3]);
    } else if (a.family == NET_ADDR_INET6) {
        unsigned groups[8];
        // Joins two bytes, high one first, into a group: 0x20 and 0x01 become 0x2001.
        for (int i = 0; i < 8; ++i)
            groups[i] = (unsigned(a.address[2 * i]) << 8) | a.address[2 * i + 1];
        // Longest run of at least two zero groups, the first on ties.
        int bestStart = -1, bestLength = 1;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0)
                ++j;
            // For 2001:db8:0:0:1:0:0:1 the runs start at 2 and 5, both of length 2. The strict
            // comparison keeps the first, so the text is [2001:db8::1:0:0:1]. Since bestLength
            // begins at 1, a lone zero group never replaces it and prints as 0.
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j;
        }
        size_t n = 0;
        auto put = [&](const char* format, unsigned value) {
            n += static_cast<size_t>(snprintf(text + n, sizeof text - n, format, value));
        };
        text[n++] = '[';
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                text[n++] = ':';
                text[n++] = ':';
                // Skips all but one group of the run; the loop's own increment skips the last.
                i += bestLength - 1;
                continue;
            }
            // The group after the run needs no colon because "::" already supplies it. Without a
            // run, bestStart + bestLength is -1 + 1 = 0, which leaves the colons of later groups
            // in place.
            if (i > 0 && i != bestStart + bestLength)
                text[n++] = ':';
            put("%x", groups[i]);
        }
        text[n] = 0;
        if (a.scope)
            put("@%u", a.scope);
        text[n++] = ']';
        text[n] = 0;
        if (a.port)
            put(":%u", a.port);
    } else {
        snprintf(text, sizeof text, "NET_ADD_<unknown>");
    }
    // Cuts the text to the caller's size if needed and still terminates it.
    snprintf(buffer, size, "%s", text);
    return buffer;
}

unsigned ToSockAddr(const NetworkAddress& address, sockaddr_storage* out)
{
    // Clears fields that are not set below, such as the IPv6 flow information.
    memset(out, 0, sizeof *out);
    if (address.family == NET_ADDR_INET4) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(address.port));
        memcpy(&in->sin_addr, address.address, 4);
        return sizeof(sockaddr_in);
    }
    if (address.family == NET_ADDR_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(address.port));
        memcpy(&in6->sin6_addr, address.address, 16);
        in6->sin6_scope_id = address.scope;
        return sizeof(sockaddr_in6);
    }
    // A negated string literal is false, so reaching this line always fails the assertion. Where
    // assertions do not stop the program, the length 0 marks that no address was written.
    OVK_ASSERT(!"unsupported IP protocol");
    return 0;
}

void FromSockAddr(const sockaddr_storage& in, NetworkAddress* out)
{
    if (in.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
        out->family = NET_ADDR_INET4;
        memcpy(out->address, &v4->sin_addr, 4);
        out->port = ntohs(v4->sin_port);
        // IPv4 has no scope, so a value left from earlier use of the structure is cleared.
        out->scope = 0;
    } else if (in.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
        out->family = NET_ADDR_INET6;
        memcpy(out->address, &v6->sin6_addr, 16);
        out->port = ntohs(v6->sin6_port);
        out->scope = v6->sin6_scope_id;
    } else {
        OVK_ASSERT(in.ss_family == AF_INET || in.ss_family == AF_INET6);
    }
}

bool FromSockAddrChecked(const sockaddr* in, size_t length, NetworkAddress* out)
{
    if (!in)
        return false;
    sockaddr_storage storage;
    // Copying into a sockaddr_storage gives FromSockAddr correct alignment and size whatever
    // buffer the caller's pointer refers to. On every false return *out is left as it was.
    memset(&storage, 0, sizeof storage);
    if (in->sa_family == AF_INET) {
        if (length < sizeof(sockaddr_in))
            return false;
        memcpy(&storage, in, sizeof(sockaddr_in));
    } else if (in->sa_family == AF_INET6) {
        if (length < sizeof(sockaddr_in6))
            return false;
        memcpy(&storage, in, sizeof(sockaddr_in6));
    } else {
        return false;
    }
    *out = NetworkAddress{};
    FromSockAddr(storage, out);
    return true;
}

const char* SocketErrorText(int err, char* buffer, size_t size)
{
    char message[64];
    // This is the GNU form of strerror_r, which may return a static string and leave message
    // unused, so the returned pointer is what must be printed.
    const char* text = strerror_r(err, message, sizeof message);
    snprintf(buffer, size, "%s [%d]", text, err);
    return buffer;
}

} // namespace ovk

#include "net/url.h"
#include "ovk/base/log.h"

namespace ovk {

LogMessage& AppendNetworkAddress(LogMessage& message, const NetworkAddress& address)
{
    char text[256];
    message.AppendString(NetworkAddressToText(address, text, sizeof text));
    return message;
}

std::string URLLogText(const URL& url)
{
    // Tests for null, not for empty text, so user info that is present but empty is masked as
    // well.
    if (!url.UserInfo())
        return url.ToString(URL::ALL);
    // Credentials never reach a log, a record or a file.
    std::string head = url.ToString(URL::SCHEME);
    std::string rest = url.ToString(URL::HOST | URL::PORT | URL::PATH | URL::QUERY | URL::FRAGMENT);
    if (rest.rfind("//", 0) == 0)
        rest.erase(0, 2);
    return head + "//***@" + rest;
}

LogMessage& AppendURL(LogMessage& message, const URL& url)
{
    std::string text = URLLogText(url);
    message.AppendString(text.c_str());
    return message;
}

} // namespace ovk
