/*
 * Checks how network addresses are printed, compared and converted to and from socket structures,
 * and what the name lookups give for codes outside their range. V6 and Text let the cases be
 * written as literals: one builds an IPv6 address from its groups, the other prints any address
 * through a local buffer. The tests share no state and need no network or dispatcher.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "fetcher/fetch.h"
#include "net/netaddress.h"

using namespace ovk;

namespace {

// Takes at most eight groups, since nothing bounds the index. Bytes go in network order: 0x2001 is
// stored as 0x20, 0x01.
NetworkAddress V6(std::initializer_list<unsigned> groups, uint32_t port = 0, uint32_t scope = 0)
{
    NetworkAddress a;
    a.family = NET_ADDR_INET6;
    int i = 0;
    for (unsigned g : groups) {
        a.address[2 * i] = static_cast<uint8_t>(g >> 8);
        a.address[2 * i + 1] = static_cast<uint8_t>(g);
        ++i;
    }
    a.port = port;
    a.scope = scope;
    return a;
}

std::string Text(const NetworkAddress& a)
{
    char buffer[64];
    return NetworkAddressToText(a, buffer, sizeof buffer);
}

TEST(NetworkAddress, TextForms)
{
    NetworkAddress unknown;
    unknown.family = 3;
    // The IPv6 rows fix the zero compression: the longest run becomes "::", the first run wins a
    // tie, and a single zero group stays written out. A port of 0 is not printed.
    struct Case {
        NetworkAddress address;
        const char* text;
    } cases[] = {
        {NetworkAddress{}, "NET_ADDR_NONE"},
        {NetworkAddress::IPv4(10, 0, 0, 1), "10.0.0.1"},
        {NetworkAddress::IPv4(10, 0, 0, 1, 80), "10.0.0.1:80"},
        {V6({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]"},
        {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443), "[2001:db8::1]:443"},
        {V6({1, 0, 0, 2, 0, 0, 0, 3}), "[1:0:0:2::3]"},
        {V6({1, 0, 2, 3, 4, 5, 6, 7}), "[1:0:2:3:4:5:6:7]"},
        {V6({1, 0, 0, 2, 3, 0, 0, 4}), "[1::2:3:0:0:4]"},
        {V6({0, 0, 0, 0, 0, 0, 0, 0}), "[::]"},
        {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 3), "[fe80::1@3]"},
        {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 8080, 3), "[fe80::1@3]:8080"},
        {unknown, "NET_ADD_<unknown>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.address), c.text);

    char tiny[6];
    NetworkAddressToText(NetworkAddress::IPv4(10, 0, 0, 1, 80), tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "10.0.");
}

TEST(NetworkAddress, EqualityIgnoresScope)
{
    NetworkAddress a = NetworkAddress::IPv4(127, 0, 0, 1, 80), b = a;
    b.scope = 9;
    EXPECT_EQ(a, b);
    b.port = 81;
    EXPECT_NE(a, b);
    EXPECT_NE(V6({0, 0, 0, 0, 0, 0, 0, 1}), V6({0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(NetworkAddress, SocketAddressRoundTripKeepsTheScope)
{
    sockaddr_storage storage;
    NetworkAddress in = V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 443, 5), out;
    ASSERT_EQ(ToSockAddr(in, &storage), sizeof(sockaddr_in6));
    ASSERT_TRUE(FromSockAddrChecked(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6), &out));
    EXPECT_EQ(out, in);
    // Equality ignores the scope, so the comparison above would pass even if the scope were lost.
    EXPECT_EQ(out.scope, 5u);
    // 16 bytes are too few for an IPv6 socket address, so the stated length must be checked before
    // the fields are read.
    EXPECT_FALSE(FromSockAddrChecked(reinterpret_cast<sockaddr*>(&storage), 16, &out));

    NetworkAddress v4 = NetworkAddress::IPv4(192, 168, 1, 2, 1119);
    ASSERT_EQ(ToSockAddr(v4, &storage), sizeof(sockaddr_in));
    ASSERT_TRUE(FromSockAddrChecked(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in), &out));
    EXPECT_EQ(out, v4);
}

TEST(NetworkAddress, Names)
{
    EXPECT_STREQ(GetNetErrorName(0), "NET_OK");
    EXPECT_STREQ(GetNetErrorName(17), "NET_ERR_NOT_FOUND");
    // 17 is the last named code, so 18 tests the first value past the end.
    EXPECT_STREQ(GetNetErrorName(18), "NET_ERR_<unknown>");
    EXPECT_STREQ(GetNetAddressFamilyName(3), "NET_ADD_<unknown>");
    EXPECT_STREQ(GetFetchErrorName(13), "FETCH_ERR_FAILURE");
    EXPECT_STREQ(GetFetchErrorName(14), "FETCH_ERR_<unknown>");
    EXPECT_STREQ(GetFetchErrorName(0xFFFFFFFFu), "FETCH_ERR_<unknown>");
    EXPECT_STREQ(FetchRequestTypeName(2), "FETCH_REQ_SIZE");
    // Unlike the other lookups, this one gives null for an unknown value, not a placeholder text.
    EXPECT_EQ(FetchRequestTypeName(3), nullptr);
}

} // namespace
