/*
 * Turns the asynchronous connection calls into blocking ones for tests, and splits a received HTTP
 * reply into header and body. Each network helper starts one operation, then runs the dispatcher
 * through RunUntil until the completion sets a local flag. A wait that ends without completion is
 * reported as NET_ERR_CONNECTION_TIMED_OUT. The usual order is ConnectNow, SendAll, ReceiveAll,
 * then ParseReply on the collected bytes.
 */
#pragma once
// Blocking helpers over library connections, driven by the network loop.
#include <string>

#include "fetcher/http.h"
#include "net_test_support.h"

inline ovk::NetError ConnectNow(ovk::Network& network, ovk::NetworkConnection& c, int64_t timeoutMs = 5000)
{
    ovk::NetError result = ovk::NET_ERR_FAILURE;
    bool done = false;
    c.Connect(&result, ovk::Action([&] { done = true; }));
    if (!RunUntil(network, [&] { return done; }, timeoutMs))
        return ovk::NET_ERR_CONNECTION_TIMED_OUT;
    return result;
}

inline ovk::NetError SendAll(ovk::Network& network, ovk::NetworkConnection& c, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The count goes in as the bytes offered and comes back as the bytes taken. With 10 bytes
        // and a first send of 6, the next round offers the last 4.
        uint32_t n = static_cast<uint32_t>(bytes.size() - sent);
        ovk::NetError result = ovk::NET_ERR_FAILURE;
        bool done = false;
        c.Send(bytes.data() + sent, &n, &result, ovk::Action([&] { done = true; }));
        if (!RunUntil(network, [&] { return done; }))
            return ovk::NET_ERR_CONNECTION_TIMED_OUT;
        if (result != ovk::NET_OK)
            return result;
        sent += n;
    }
    return ovk::NET_OK;
}

// Receives until the peer ends the stream (or fails); returns what arrived.
inline std::string ReceiveAll(ovk::Network& network, ovk::NetworkConnection& c, ovk::NetError* error = nullptr)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        uint32_t n = sizeof buffer;
        ovk::NetError result = ovk::NET_ERR_FAILURE;
        bool done = false;
        c.Recv(buffer, &n, &result, ovk::Action([&] { done = true; }));
        if (!RunUntil(network, [&] { return done; })) {
            result = ovk::NET_ERR_CONNECTION_TIMED_OUT;
        }
        // NET_OK with zero bytes is the orderly end of the stream, so the error is NET_OK then.
        // After a failure the data received so far is still returned.
        if (result != ovk::NET_OK || n == 0) {
            if (error)
                *error = result;
            return data;
        }
        data.append(buffer, n);
    }
}

struct HttpReply {
    ovk::HTTPResponseHeader header;
    std::string body; // decoded when chunked
    bool ok = false;
};

// Splits a received HTTP/1.1 reply into its parsed header and body.
inline HttpReply ParseReply(const std::string& bytes)
{
    HttpReply reply;
    int64_t end = ovk::FindHTTPHeaderEnd(bytes.data(), bytes.size());
    // Without a complete header the reply goes back with ok still false.
    if (end <= 0)
        return reply;
    reply.header = ovk::HTTPResponseHeader(bytes.data(), static_cast<size_t>(end));
    std::string rest = bytes.substr(static_cast<size_t>(end));
    if (reply.header.transferCodingCount == 1 && reply.header.transferCodings[0] == ovk::HTTP_TRANSFER_CHUNKED) {
        ovk::HTTPChunkedDecoder decoder;
        // Chunk framing only adds bytes, so the decoded body always fits in the encoded size.
        std::string out(rest.size(), '\0');
        size_t in = rest.size(), produced = out.size();
        // A body that decodes without error but lacks its final chunk is not ok.
        reply.ok = decoder.Decode(rest.data(), &in, out.data(), &produced, true) && decoder.IsComplete();
        reply.body = out.substr(0, produced);
    } else {
        // Everything after the header counts as body, whatever Content-Length says, so the input
        // must end with this reply.
        reply.body = rest;
        reply.ok = reply.header.IsValid();
    }
    return reply;
}
