#pragma once
// Drives a network's dispatcher in tests until a condition holds or a
// deadline passes, so a broken completion fails instead of hanging.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "net/network.h"

inline bool RunUntil(ovk::Network& network, const std::function<bool()>& done, int64_t timeoutMs = 5000)
{
    auto expired = std::make_shared<bool>(false);
    network.GetTimerService()->PostAt(ovk::NetworkNow() + timeoutMs * 1000000,
                                      ovk::Action([expired] { *expired = true; }));
    while (!done() && !*expired) {
        if (!network.GetDispatcher()->RunOne())
            break;
    }
    return done();
}

inline std::shared_ptr<ovk::Network> MakeNetwork()
{
    std::shared_ptr<ovk::Network> network;
    EXPECT_EQ(ovk::CreateStandardNetwork(&network), ovk::NET_OK);
    return network;
}

// A listening acceptor on 127.0.0.1 with a port chosen by the system.
struct Listener {
    std::shared_ptr<ovk::NetworkAcceptor> acceptor;
    std::shared_ptr<ovk::NetworkConnection> accepted;
    ovk::NetError result = ovk::NET_ERR_FAILURE;
    bool done = false;

    void Start(ovk::Network& network)
    {
        ASSERT_EQ(network.NewAcceptor(&acceptor, ovk::NetworkAddress::IPv4(127, 0, 0, 1)), ovk::NET_OK);
        acceptor->Accept(&accepted, &result, ovk::Action([this] { done = true; }));
    }
    ovk::NetworkAddress Address() const { return acceptor->LocalAddress(); }
};
