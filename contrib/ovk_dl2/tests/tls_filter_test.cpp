// The TLS filter alone, over its own buffers: the states a client goes
// through before any peer answers, and what garbage from a peer does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "crv_testing/peers.h"
#include "net/tls.h"
#include "netlog_capture.h"

using namespace ovk;

namespace {

TEST(TlsFilter, StatesGarbageAndAMissingName)
{
    crv::intrusive_ptr<NetworkFilter> filter;
    TLSNetworkFilterParams params;
    // Without a name there is nothing to check the certificate against.
    EXPECT_EQ(CreateTLSNetworkFilter(params, &filter), NET_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(filter);

    params.hostName = "localhost";
    ASSERT_EQ(CreateTLSNetworkFilter(params, &filter), NET_OK);
    // The client hello waits to be sent; a TLS record starts with type 22, version 3.x.
    ASSERT_EQ(filter->GetState(), uint32_t(NetworkFilter::WANT_SEND));
    ASSERT_GT(filter->GetSendSize(), 5u);
    EXPECT_EQ(filter->GetSendData()[0], 22);
    EXPECT_EQ(filter->GetSendData()[1], 3);
    char buffer[64];
    uint32_t count = sizeof buffer;
    EXPECT_EQ(filter->Read(buffer, &count), NET_OK);
    EXPECT_EQ(count, 0u);
    filter->ConsumeSend(filter->GetSendSize());
    EXPECT_EQ(filter->GetState(), uint32_t(NetworkFilter::WANT_RECV));

    // A plain HTTP answer where the server hello belongs fails the filter for good.
    NetLogCapture log;
    const char garbage[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ASSERT_GE(filter->GetRecvSpace(), sizeof garbage);
    memcpy(filter->GetRecvBuffer(), garbage, sizeof garbage - 1);
    EXPECT_EQ(filter->CommitRecv(sizeof garbage - 1), NET_ERR_PROTOCOL);
    EXPECT_EQ(filter->GetState(), uint32_t(NetworkFilter::FAILED));
    EXPECT_EQ(filter->GetError(), NET_ERR_PROTOCOL);
    count = sizeof buffer;
    EXPECT_EQ(filter->Read(buffer, &count), NET_ERR_PROTOCOL);
    count = 4;
    EXPECT_EQ(filter->Write("data", &count), NET_ERR_PROTOCOL);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.Contains("TLS negotiation failed"));
}

// The filter's bytes carried to openssl s_server by hand over a blocking
// socket, until the handshake is through.
bool Handshake(NetworkFilter& filter, int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (filter.GetSendSize()) {
            const ssize_t n = send(fd, filter.GetSendData(), filter.GetSendSize(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            filter.ConsumeSend(static_cast<uint32_t>(n));
            continue;
        }
        if (filter.GetState() == NetworkFilter::IDLE)
            return true;
        if (filter.GetState() != NetworkFilter::WANT_RECV)
            return false;
        const ssize_t n = recv(fd, filter.GetRecvBuffer(), filter.GetRecvSpace(), 0);
        if (n <= 0 || filter.CommitRecv(static_cast<uint32_t>(n)) != NET_OK)
            return false;
    }
    return false;
}

TEST(TlsFilter, SendsStopAtTheCeilingUntilBytesLeave)
{
    crv_testing::TempDir dir("crv-tls-ceiling");
    crv_testing::TestCa ca(dir.Path());
    ASSERT_TRUE(ca.Ok());
    auto leaf = ca.Issue("localhost", {"localhost"});
    crv_testing::OpenSslServer server({leaf.cert, leaf.key, {}});
    ASSERT_TRUE(server.Ok());
    SetTlsTrustFile(ca.CertFile());
    crv::intrusive_ptr<NetworkFilter> filter;
    TLSNetworkFilterParams params;
    params.hostName = "localhost";
    ASSERT_EQ(CreateTLSNetworkFilter(params, &filter), NET_OK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(Handshake(*filter, fd));

    // Nothing leaves: writes are taken until 1 MiB waits, then refused
    // without an error. A TLS record holds at most 16384 bytes of data and
    // adds at most 256 bytes and a 5-byte header (RFC 8446, 5.2), so the
    // buffer ends below the ceiling plus one record.
    const uint32_t ceiling = 1048576;
    std::string chunk(65536, 'x');
    uint64_t taken = 0;
    uint32_t count = 0;
    for (int i = 0; i < 1000; ++i) {
        count = static_cast<uint32_t>(chunk.size());
        ASSERT_EQ(filter->Write(chunk.data(), &count), NET_OK);
        if (count == 0)
            break;
        taken += count;
    }
    EXPECT_EQ(count, 0u);
    EXPECT_GE(filter->GetSendSize(), ceiling);
    EXPECT_LT(filter->GetSendSize(), ceiling + 16384 + 256 + 5);
    EXPECT_GE(taken, ceiling - 16384 - 256 - 5 - 16384);
    EXPECT_LE(taken, filter->GetSendSize());
    EXPECT_EQ(filter->GetState(), uint32_t(NetworkFilter::WANT_SEND));

    // Once part of it has gone, writes are taken again.
    filter->ConsumeSend(filter->GetSendSize() - ceiling + 1);
    count = static_cast<uint32_t>(chunk.size());
    ASSERT_EQ(filter->Write(chunk.data(), &count), NET_OK);
    EXPECT_GT(count, 0u);
    close(fd);
    SetTlsTrustFile("");
}

} // namespace
