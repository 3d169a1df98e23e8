// Exact request bytes and reply framing against a scripted peer.
#include <gtest/gtest.h>

#include "crv_testing/scripted_server.h"
#include "peer_exchange.h"

using namespace ovk;
using crv_testing::ScriptedServer;

namespace {

TEST(ScriptedPeer, RequestBytesAndTwoPipelinedRepliesInOneSegment)
{
    // Both replies arrive in one segment; the second one's body is chunked and
    // cut mid-line into a separate segment.
    ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
                             "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nWi",
                             "ki\r\n0\r\n\r\n"},
                            5,
                            true}});
    auto network = MakeNetwork();
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(network->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, server.Port()), "h"), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    HTTPRequestHeader request;
    // The Host field takes its name and port from this URL, so it reads h:8080 even though the
    // connection goes to the server's own port.
    request.Start("GET", URL("http://h:8080/p?q"), false);
    // The arguments are an offset and a length, and the header names the last byte inclusively:
    // 100 + 50 - 1 = 149.
    request.AddRange(100, 50);
    request.AddField("Connection", "keep-alive");
    request.Close();
    ASSERT_EQ(SendAll(*network, *c, std::string(request.Data(), request.Size())), NET_OK);
    // The request asks for keep-alive, so this returns both replies only once the peer closes
    // after its script.
    std::string bytes = ReceiveAll(*network, *c);

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET /p?q HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=100-149\r\nConnection: keep-alive\r\n\r\n");

    // The result is both the header's size and the offset of the body. The first header is 38
    // bytes, so "abc" starts at 38 and the second reply at 41.
    int64_t first = FindHTTPHeaderEnd(bytes.data(), bytes.size());
    ASSERT_GT(first, 0);
    HTTPResponseHeader one(bytes.data(), size_t(first));
    ASSERT_EQ(one.contentLength, 3u);
    EXPECT_EQ(bytes.substr(size_t(first), 3), "abc");
    HttpReply two = ParseReply(bytes.substr(size_t(first) + 3));
    // ok also proves that the closing zero chunk was found after "Wi" and "ki" were joined.
    EXPECT_TRUE(two.ok);
    EXPECT_EQ(two.body, "Wiki");
}

TEST(ScriptedPeer, ClosingAndSilentPeers)
{
    auto network = MakeNetwork();
    ScriptedServer closing({}, ScriptedServer::CLOSE_AT_ONCE);
    std::shared_ptr<NetworkConnection> c;
    ASSERT_EQ(network->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, closing.Port()), ""), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    NetError error = NET_ERR_FAILURE;
    EXPECT_EQ(ReceiveAll(*network, *c, &error), "");
    // A peer that closes at once can show up as an orderly end or as a reset, so both count.
    EXPECT_TRUE(error == NET_OK || error == NET_ERR_CONNECTION_RESET) << GetNetErrorName(error);

    ScriptedServer silent({}, ScriptedServer::SILENT);
    ASSERT_EQ(network->NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, silent.Port()), ""), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    char buffer[8];
    uint32_t n = sizeof buffer;
    // Starts as NET_OK so that the NET_CANCELED below can only come from the receive.
    NetError result = NET_OK;
    bool done = false;
    c->Recv(buffer, &n, &result, Action([&] { done = true; }));
    EXPECT_FALSE(RunUntil(*network, [&] { return done; }, 200)); // nothing comes
    // Closing must complete the pending receive, not drop it. Its action still arrives through the
    // dispatcher, and the buffer, count and flag have to live until then.
    c->Close();
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    EXPECT_EQ(result, NET_CANCELED);
}

} // namespace
