// The TLS filter alone, over its own buffers: the states a client goes
// through before any peer answers, and what garbage from a peer does.
#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
